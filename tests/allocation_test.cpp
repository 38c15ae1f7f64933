// The continuous data path allocates nothing: counted by replacing the global
// allocation functions in this test program. The simulated driver allocates
// for its own bookkeeping, so GetData is compared with the same driver calls
// made directly; the fewest allocations in any one block are compared, since
// the simulator's queues grow now and then.
#include "sim_fixture.h"

#include "oxausb.h"
#include "platform/platform.h"
#include "transport/discovery.h"
#include "transport/transfer.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

namespace {
thread_local std::size_t allocations = 0;
} // namespace

void* operator new(std::size_t size) {
  ++allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) {
    return p;
  }
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace {

using AllocationTest = SimTest;

TEST_F(AllocationTest, GetDataAllocatesNothingBeyondItsDriverCalls) {
  oxasim::SetCallLogging(false);
  constexpr int Blocks = 100;
  constexpr unsigned short Count = 4096;
  std::vector<unsigned short> samples(Count);
  unsigned char status = 0xEE;

  ASSERT_EQ(StartAD(), 0);
  GetData(samples.data(), Count, &status); // the first block may warm the simulator up
  ASSERT_EQ(status, 0);
  std::size_t library = SIZE_MAX;
  for (int i = 0; i < Blocks; ++i) {
    const std::size_t before = allocations;
    GetData(samples.data(), Count, &status);
    library = std::min(library, allocations - before);
    ASSERT_EQ(status, 0);
  }
  EXPECT_EQ(StopAD(), 0);

  // The same wait, request and read, made directly.
  HANDLE pipe = NoHandle();
  HANDLE channel = NoHandle();
  HANDLE ready = platform::CreateEventA(nullptr, TRUE, TRUE, nullptr);
  ASSERT_TRUE(OpenDataStream(&pipe, &channel));
  const auto directBlock = [&] {
    platform::WaitForSingleObject(ready, INFINITE);
    std::uint8_t packet[6] = {0, 0, 0, 0x00, 0x20, 0x81};
    ControlRequest request{0, 6, reinterpret_cast<std::uintptr_t>(packet), 0x471};
    DWORD done = 0;
    return platform::DeviceIoControl(channel, ControlWriteCode, &request, sizeof request, nullptr,
                                     0, &done, nullptr) &&
           platform::ReadFile(pipe, samples.data(), 2 * Count, &done, nullptr);
  };
  ASSERT_TRUE(directBlock()); // warm up as above
  std::size_t direct = SIZE_MAX;
  for (int i = 0; i < Blocks; ++i) {
    const std::size_t before = allocations;
    ASSERT_TRUE(directBlock());
    direct = std::min(direct, allocations - before);
  }
  CloseDataStream(&pipe, &channel);
  platform::CloseHandle(ready);
  oxasim::SetCallLogging(true);
  EXPECT_EQ(library, direct) << "GetData allocated beyond its driver calls";
}

} // namespace
