// GetData against the simulated card, beside the same control request and
// read made directly on the simulated driver. The difference is what the
// library costs on the continuous data path.
#include "oxausb.h"
#include "platform/platform.h"
#include "platform/sim/sim_control.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

void PrepareCard() {
  oxasim::Reset();
  oxasim::SetCallLogging(false);
  oxasim::SetMessageBoxQuiet(true);
  oxasim::CardConfig config;
  config.paced = false;
  config.waveform = oxasim::Waveform::Counter;
  oxasim::AttachCard(config);
}

void BM_GetData(benchmark::State& state) {
  PrepareCard();
  const auto count = static_cast<unsigned short>(state.range(0));
  std::vector<unsigned short> samples(count);
  if (StartAD() != 0) {
    state.SkipWithError("StartAD failed");
    return;
  }
  oxasim::WaitForBlockedReads(1, 5000); // the monitor waits on the reply pipe, as in a session
  for (auto _ : state) {
    unsigned char status = 0xEE;
    GetData(samples.data(), count, &status);
    if (status != 0) {
      state.SkipWithError("GetData failed");
      break;
    }
    benchmark::DoNotOptimize(samples.data());
  }
  StopAD();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * count * 2);
}

// The driver's request block, built here as the driver expects it.
struct DirectRequest {
  std::uint32_t reserved;
  std::uint32_t length;
  std::uintptr_t buffer;
  std::uint32_t selector;
};

void BM_DirectDriverCalls(benchmark::State& state) {
  PrepareCard();
  const auto count = static_cast<std::uint16_t>(state.range(0));
  std::vector<unsigned short> samples(count);
  // A card that is streaming: started, as StartAD leaves it.
  const std::string path = oxasim::CardPath(0);
  HANDLE command = platform::CreateFileA((path + "\\PIPE01").c_str(), GENERIC_READ | GENERIC_WRITE,
                                         0, nullptr, OPEN_EXISTING, 0, nullptr);
  const std::uint8_t start[2] = {'3', 0};
  DWORD done = 0;
  platform::WriteFile(command, start, 2, &done, nullptr);
  HANDLE pipe = platform::CreateFileA((path + "\\PIPE02").c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                      nullptr, OPEN_EXISTING, 0, nullptr);
  HANDLE channel = platform::CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                         OPEN_EXISTING, 0, nullptr);
  // As in a session, a reader waits on the reply pipe meanwhile.
  std::thread reader([&path] {
    HANDLE reply = platform::CreateFileA((path + "\\PIPE00").c_str(), GENERIC_READ | GENERIC_WRITE,
                                         0, nullptr, OPEN_EXISTING, 0, nullptr);
    std::uint8_t status[2];
    DWORD read = 0;
    platform::ReadFile(reply, status, 2, &read, nullptr);
    platform::CloseHandle(reply);
  });
  while (oxasim::OpenHandles().files < 4) {
    std::this_thread::yield();
  }
  const auto bytes = static_cast<std::uint16_t>(2 * count);
  for (auto _ : state) {
    std::uint8_t packet[6] = {
        0,   0, 0, static_cast<std::uint8_t>(bytes & 0xFF), static_cast<std::uint8_t>(bytes >> 8),
        0x81};
    DirectRequest request{0, 6, reinterpret_cast<std::uintptr_t>(packet), 0x471};
    DWORD returned = 0;
    if (!platform::DeviceIoControl(channel, 0x80002010u, &request, sizeof request, nullptr, 0,
                                   &returned, nullptr) ||
        !platform::ReadFile(pipe, samples.data(), bytes, &returned, nullptr)) {
      state.SkipWithError("driver call failed");
      break;
    }
    benchmark::DoNotOptimize(samples.data());
  }
  const std::uint8_t stop[2] = {'4', 0};
  platform::WriteFile(command, stop, 2, &done, nullptr); // answered with "J" to the reader
  reader.join();
  platform::CloseHandle(channel);
  platform::CloseHandle(pipe);
  platform::CloseHandle(command);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * count * 2);
}

} // namespace

BENCHMARK(BM_GetData)->Arg(1)->Arg(256)->Arg(4096)->Arg(32767);
BENCHMARK(BM_DirectDriverCalls)->Arg(1)->Arg(256)->Arg(4096)->Arg(32767);

BENCHMARK_MAIN();
