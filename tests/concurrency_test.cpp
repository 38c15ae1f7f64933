// Several threads discovering at once, and per-call operations from another
// thread during a continuous session. Run under ThreadSanitizer as well.
#include "sim_fixture.h"

#include "oxausb.h"
#include "platform/platform.h"
#include "transport/discovery.h"

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

using oxasim::Op;

namespace {

using ConcurrencyTest = SimTest;

// Each thread's pipe open must be built on the interface path that its own
// probe opened, while the interfaces come and go under it.
TEST_F(ConcurrencyTest, EachOpenActsOnThePathOfItsOwnDiscovery) {
  const int second = AttachCard();
  const std::string paths[2] = {oxasim::CardPath(card_), oxasim::CardPath(second)};
  std::atomic<bool> done{false};
  std::thread toggler([&] {
    for (int i = 0; !done.load(); ++i) {
      oxasim::SetOpenable(card_, i % 2 == 0);
      std::this_thread::yield();
    }
  });
  const char* names[] = {ReplyPipeName, CommandPipeName, DataPipeName};
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        HANDLE pipe = OpenCardPipe(names[(t + i) % 3]);
        if (pipe != NoHandle()) {
          platform::CloseHandle(pipe);
        }
        HANDLE channel = OpenCardDevice();
        if (channel != NoHandle()) {
          platform::CloseHandle(channel);
        }
      }
    });
  }
  for (std::thread& worker : workers) {
    worker.join();
  }
  done = true;
  toggler.join();

  // Per thread: the interface that the last successful interface open named.
  std::map<std::thread::id, std::string> lastInterface;
  std::size_t pipeOpens = 0;
  for (const oxasim::Call& call : oxasim::CallLog()) {
    if (call.op != Op::CreateFileA) {
      continue;
    }
    const bool isInterface = call.target == paths[0] || call.target == paths[1];
    if (isInterface) {
      if (call.ok) {
        lastInterface[call.thread] = call.target;
      }
      continue;
    }
    ++pipeOpens;
    const std::string base = lastInterface[call.thread];
    ASSERT_FALSE(base.empty());
    ASSERT_EQ(call.target.substr(0, base.size()), base) << "a pipe built on another's path";
    const std::string suffix = call.target.substr(base.size());
    ASSERT_TRUE(suffix == "\\PIPE00" || suffix == "\\PIPE01" || suffix == "\\PIPE02")
        << call.target;
  }
  EXPECT_GT(pipeOpens, 0u);
}

TEST_F(ConcurrencyTest, CheckCardRunsBesideASession) {
  ASSERT_EQ(StartAD(), 0);
  std::atomic<int> failures{0};
  std::thread checker([&] {
    for (int i = 0; i < 200; ++i) {
      failures += Check_Card() != 0;
    }
  });
  for (int i = 0; i < 200; ++i) {
    std::vector<unsigned short> samples(256);
    unsigned char status = 0xEE;
    GetData(samples.data(), 256, &status);
    ASSERT_EQ(status, 0);
  }
  checker.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(StopAD(), 0);
}

} // namespace
