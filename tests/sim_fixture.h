// Test fixture over the simulated platform: a clean simulator with one
// unpaced card, and after every test the proof that nothing was left open.
#pragma once

#include "platform/sim/sim_control.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

class SimTest : public ::testing::Test {
protected:
  void SetUp() override;
  void TearDown() override;

  // Attaches one card (unpaced, counter waveform unless told otherwise).
  int AttachCard(oxasim::CardConfig config = {});

  int card_ = -1;
};

// Calls of one operation from the log, optionally only those whose target ends
// with `suffix`.
std::vector<oxasim::Call> CallsOf(oxasim::Op op, const std::string& suffix = {});
// The frames written to PIPE01, in order, from the call log.
std::vector<oxasim::Bytes> FramesWritten();
// Fails `op` on `target` for the next `times` matching calls.
void FailNext(oxasim::Op op, const std::string& target = {}, int times = 1, int skip = 0);
void FailControlCode(DWORD code, int times = 1);
