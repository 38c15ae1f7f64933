// Helpers of the trace tests: a scratch file per test, and a recorded session.
#pragma once

#include "trace/trace_reader.h"

#include <filesystem>
#include <string>
#include <vector>

// A path in a fresh temporary folder of this test, removed with it.
class ScratchDir {
public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  std::string file(const std::string& name) const { return (dir_ / name).string(); }

private:
  std::filesystem::path dir_;
};

std::vector<std::uint8_t> FileBytes(const std::string& path);
void WriteBytes(const std::string& path, const std::vector<std::uint8_t>& bytes);
