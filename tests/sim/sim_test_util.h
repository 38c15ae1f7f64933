// Helpers for the simulator's own tests: a clean simulator per test, opening
// the card's endpoints and building the driver's request blocks.
#pragma once

#include "platform/platform.h"
#include "platform/sim/sim_control.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

class SimUnitTest : public ::testing::Test {
protected:
  void SetUp() override;
  void TearDown() override;

  // Opens the interface path of `card` + `suffix` ("" or "\\PIPE0n").
  static HANDLE Open(int card, const std::string& suffix = {});
  // Writes a frame to PIPE01 of `card`.
  static void SendFrame(int card, const oxasim::Bytes& frame);
  // Reads up to `length` bytes from an open pipe; fails the test if the read fails.
  static oxasim::Bytes Read(HANDLE pipe, DWORD length);
  // The sample-read set-up for `byteCount` bytes, on a ControlChannel.
  static BOOL RequestSamples(HANDLE channel, std::uint16_t byteCount);
};

// The driver's ControlRequest block, laid out for this target.
std::string ControlRequestBytes(std::uint32_t length, const void* buffer, std::uint32_t selector);

inline constexpr DWORD kControlReadCode = 0x8000200Cu;
inline constexpr DWORD kControlWriteCode = 0x80002010u;
inline constexpr DWORD kResetPipeCode = 0x00220008u;
