// The tool's whole run (tools/run/acquisition_run) over a card whose GetData
// and GetDataOnce block in ReadFile (blocking_card.cpp): the run ends as
// stalled with the stall message, the blocked read is cancelled (before
// StopAD, for a session), and the reader is not left stuck.
//
//   acquisition_stall
#include "run/acquisition_run.h"

#include <cstdio>
#include <string>

extern "C" __declspec(dllimport) void blocking_card_report(int* cancelled, int* at_stop);

namespace {

class CountingSink : public oxatool::SampleSink {
public:
  void write(std::span<const std::uint16_t> samples) override { written += samples.size(); }
  void finish(const oxatool::RunSummary&) override {}
  std::size_t written = 0;
};

int failures = 0;

#define CHECK(condition)                                                                           \
  do {                                                                                             \
    if (!(condition)) {                                                                            \
      std::fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #condition);                 \
      ++failures;                                                                                  \
    }                                                                                              \
  } while (false)

// One run over the blocking card: continuous (StartAD, GetData, StopAD) or
// a single shot (GetDataOnce, no session to stop).
void check_stall(bool once) {
  std::printf("%s\n", once ? "once:" : "continuous:");
  oxatool::RunRequest request;
  request.rate_hz = 1000;
  request.block = 64;
  request.once = once;
  request.total_samples = once ? 64 : 0;
  request.stall_timeout_s = 0.5;
  std::string failure;
  request.message = [&](oxatool::RunMessage kind, const std::string& text) {
    std::printf("%s\n", text.c_str());
    if (kind == oxatool::RunMessage::Failure) {
      failure = text;
    }
  };
  oxatool::SinkList sinks;
  sinks.push_back(std::make_unique<CountingSink>());
  int cancelled_before = -1;
  int at_stop = -1;
  blocking_card_report(&cancelled_before, &at_stop);
  const oxatool::RunResult result = oxatool::run_acquisition(request, sinks);

  int cancelled = -1;
  blocking_card_report(&cancelled, &at_stop);
  CHECK(result.summary.end == oxatool::RunEnd::Stalled);
  CHECK(failure.rfind("no samples for ", 0) == 0 &&
        failure.find(": the card stopped sending") != std::string::npos);
  CHECK(cancelled == cancelled_before + 1);
  if (once) {
    CHECK(result.summary.stop_result == -1); // no StopAD without a session
  } else {
    CHECK(at_stop == 0);
    CHECK(result.summary.stop_result == 0);
  }
  CHECK(!result.reader_stuck);
  CHECK(result.summary.samples == 0);
}

} // namespace

int main() {
  check_stall(false);
  check_stall(true);
  if (failures != 0) {
    std::fprintf(stderr, "%d checks failed\n", failures);
    return 1;
  }
  std::printf("all checks passed\n");
  return 0;
}
