/*
 * Gives each simulator test a freshly reset simulator with call logging on, and wraps the platform
 * calls needed to talk to a simulated card. A test opens the card's path or one of its pipes, then
 * sends a frame, requests samples or reads what arrives. A sample request is a small packet whose
 * address is packed, byte by byte, into the block handed to DeviceIoControl.
 */
#include "sim_test_util.h"

#include <cstring>

void SimUnitTest::SetUp() {
  oxasim::Reset();
  oxasim::SetCallLogging(true);
  oxasim::SetCallLogBlockData(true);
  oxasim::SetMessageBoxQuiet(true);
}

void SimUnitTest::TearDown() {
  // Threads have to end first, because Reset clears state that they may still be using.
  EXPECT_TRUE(oxasim::WaitForThreadsToEnd(5000));
  oxasim::Reset();
}

HANDLE SimUnitTest::Open(int card, const std::string& suffix) {
  const std::string path = oxasim::CardPath(card) + suffix;
  return platform::CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                               OPEN_EXISTING, 0, nullptr);
}

void SimUnitTest::SendFrame(int card, const oxasim::Bytes& frame) {
  HANDLE pipe = Open(card, "\\PIPE01");
  // ASSERT_NE returns from this helper only; the calling test runs on after a failed open.
  ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  EXPECT_TRUE(
      platform::WriteFile(pipe, frame.data(), static_cast<DWORD>(frame.size()), &written, nullptr));
  EXPECT_TRUE(platform::CloseHandle(pipe));
}

oxasim::Bytes SimUnitTest::Read(HANDLE pipe, DWORD length) {
  oxasim::Bytes buffer(length);
  DWORD read = 0;
  EXPECT_TRUE(platform::ReadFile(pipe, buffer.data(), length, &read, nullptr))
      << "error " << platform::GetLastError();
  buffer.resize(read);
  return buffer;
}

BOOL SimUnitTest::RequestSamples(HANDLE channel, std::uint16_t byteCount) {
  // The byte count goes low byte first: 65534 (0xFFFE) is sent as 0xFE, 0xFF.
  const std::uint8_t packet[6] = {0,
                                  0,
                                  0,
                                  static_cast<std::uint8_t>(byteCount & 0xFFu),
                                  static_cast<std::uint8_t>(byteCount >> 8),
                                  0x81};
  // The block carries the address of `packet`, not its bytes, so `packet` must stay alive until
  // DeviceIoControl has returned.
  std::string request = ControlRequestBytes(6, packet, 0x471);
  DWORD returned = 0;
  return platform::DeviceIoControl(channel, kControlWriteCode, request.data(),
                                   static_cast<DWORD>(request.size()), nullptr, 0, &returned,
                                   nullptr);
}

std::string ControlRequestBytes(std::uint32_t length, const void* buffer, std::uint32_t selector) {
  // Length sits at 4 and the address at 8. The selector follows the address, at 12 of 16 bytes
  // with 4-byte pointers or at 16 of 24 with 8-byte ones; bytes not written stay zero.
  std::string block(sizeof(void*) == 4 ? 16 : 24, '\0');
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (std::size_t i = 0; i < 4; ++i) {
      block[at + i] = static_cast<char>((v >> (8 * i)) & 0xFFu);
    }
  };
  put32(4, length);
  const auto address = reinterpret_cast<std::uintptr_t>(buffer);
  for (std::size_t i = 0; i < sizeof(void*); ++i) {
    block[8 + i] = static_cast<char>((static_cast<std::uint64_t>(address) >> (8 * i)) & 0xFFu);
  }
  put32(sizeof(void*) == 4 ? 12 : 16, selector);
  return block;
}
