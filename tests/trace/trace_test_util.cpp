/*
 * Gives each test a folder of its own and moves whole files in and out as bytes; a file that
 * cannot be opened reads as empty.
 */
#include "trace_test_util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <unistd.h>

ScratchDir::ScratchDir() {
  static std::atomic<int> counter{0};
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = info != nullptr ? info->name() : "x";
  for (char& c : name) {
    c = c == '/' ? '_' : c; // a parameterised test's name
  }
  // The process id separates test processes running at once, and the counter separates several
  // folders within one process.
  dir_ = std::filesystem::temp_directory_path() / ("oxausb-trace-" + std::to_string(::getpid()) +
                                                   "-" + std::to_string(counter++) + "-" + name);
  std::filesystem::create_directories(dir_);
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  // The error_code overload reports a failed removal without throwing, which a destructor must not
  // do.
  std::filesystem::remove_all(dir_, ignored);
}

std::vector<std::uint8_t> FileBytes(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

void WriteBytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}
