#include "run/acquisition_run.h"

#include "commands/session_start.h"
#include "console/console.h"
#include "run/block_reader.h"
#include "run/sink_writes.h"
#include "text/result_text.h"

#include <oxausb.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace oxatool {

namespace {

using Clock = BlockReader::Clock;
using Seconds = std::chrono::duration<double>;

// How long a cancelled or stopped read is given to return.
constexpr Seconds kCancelGrace{1.0};
constexpr Seconds kStopGrace{2.0};

void say(const RunRequest& request, RunMessage kind, const std::string& text) {
  if (request.message) {
    request.message(kind, text);
  }
}

// A stop request of the console, or the caller's own.
bool stopping(const RunRequest& request) {
  return stop_requested() || (request.stop && request.stop());
}

Clock::duration seconds(double s) {
  return std::chrono::duration_cast<Clock::duration>(Seconds(s));
}

// When a read of `count` samples that began at `started` is late: past its
// duration plus the stall timeout; once a stop was requested, past its
// duration plus a second (a stop does not wait out the timeout).
Clock::time_point late_at(const RunRequest& request, Clock::time_point started,
                          std::uint16_t count) {
  const double duration = static_cast<double>(count) / request.rate_hz;
  const double margin =
      stopping(request) ? std::min(request.stall_timeout_s, 1.0) : request.stall_timeout_s;
  return started + seconds(duration + margin);
}

bool is_late(const RunRequest& request, Clock::time_point started, std::uint16_t count) {
  return Clock::now() >= late_at(request, started, count);
}

// "no samples for 5.0 s: ...": how long the read in progress is overdue.
std::string stall_text(const RunRequest& request, const BlockReader& reader) {
  const auto [started, count] = reader.reading();
  const double late =
      Seconds(Clock::now() - started).count() - static_cast<double>(count) / request.rate_hz;
  char text[96];
  std::snprintf(text, sizeof text, "no samples for %.1f s: the card stopped sending",
                std::floor(late * 10) / 10);
  return text;
}

// Pushes one block into every sink and checkpoints them; a failed write or
// checkpoint ends the run (write_to_sinks: every count agrees with the file).
class BlockDelivery {
public:
  BlockDelivery(const RunRequest& request, SinkList& sinks, RunResult& result)
      : request_(request), sinks_(sinks), result_(result) {}

  // False when a sink failed (the run's end and its reason are set).
  bool deliver(std::span<const std::uint16_t> block) {
    return noted(write_to_sinks(sinks_, request_.scan_size, block, result_.summary));
  }

  // False when a sink's checkpoint failed (the run then ends as a write error).
  bool checkpoint(bool force = false) {
    const Clock::time_point now = Clock::now();
    if (!force && now < next_checkpoint_) {
      return true;
    }
    next_checkpoint_ = now + seconds(request_.checkpoint_interval_s);
    return noted(checkpoint_sinks(sinks_, result_.summary));
  }

private:
  bool noted(const std::optional<SinkFailure>& failure) {
    if (!failure) {
      return true;
    }
    result_.failed_sink = failure->sink;
    result_.failure_text = failure->what;
    if (result_.summary.end != RunEnd::ReaderClosed) {
      say(request_, RunMessage::Failure, failure->what);
    }
    return false;
  }

  const RunRequest& request_;
  SinkList& sinks_;
  RunResult& result_;
  Clock::time_point next_checkpoint_ = Clock::now() + seconds(0.5);
};

void note_overflow(const RunRequest& request, RunSummary& run, std::uint64_t index) {
  run.overflow_blocks.push_back(index);
  say(request, RunMessage::Warning,
      "GetData reported 102 (overflow " + std::to_string(run.overflow_blocks.size()) +
          "): the card's FIFO overflowed before sample " + std::to_string(run.samples) +
          ", samples were lost");
}

// The read in progress at the end is waited for (it should not overlap
// StopAD); one that is late is cancelled where the system can.
void settle_read(const RunRequest& request, BlockReader& reader) {
  reader.stop();
  while (reader.busy()) {
    const auto [started, count] = reader.reading();
    if (is_late(request, started, count)) {
      if (reader.cancel()) {
        reader.wait_idle(Clock::now() + seconds(kCancelGrace.count()));
      }
      return;
    }
    reader.wait_idle(Clock::now() + seconds(0.1));
  }
}

// Takes the blocks from `reader` into the sinks until the run ends; sets
// how it ended (but for a stop request, which the caller records).
void take_blocks(const RunRequest& request, BlockReader& reader, BlockDelivery& delivery,
                 RunResult& result, const char* what) {
  RunSummary& run = result.summary;
  auto late = [&](Clock::time_point started, std::uint16_t count) {
    return late_at(request, started, count);
  };
  for (std::uint64_t index = 0;; index += reader.block().blocks) {
    if (stopping(request) && !request.once) {
      reader.stop(); // the blocks already read are still written
    }
    const BlockReader::Wait wait = reader.next(late);
    if (wait == BlockReader::Wait::Done) {
      run.end = stopping(request) ? RunEnd::StopRequest : RunEnd::Complete;
      return;
    }
    if (wait == BlockReader::Wait::Late) {
      run.end_reason = stall_text(request, reader);
      say(request, RunMessage::Failure, run.end_reason);
      run.end = RunEnd::Stalled;
      return;
    }
    const BlockReader::Block& block = reader.block();
    if (block.status != 0 && block.status != 102) {
      run.end_reason = failure_text(what, block.status);
      say(request, RunMessage::Failure,
          run.end_reason + " after " + std::to_string(run.samples) + " samples");
      run.end = RunEnd::CardError;
      return;
    }
    if (block.status == 102) {
      note_overflow(request, run, index);
    }
    if (request.on_block) {
      request.on_block(block.samples, block.status == 102, block.blocks);
    }
    if (!delivery.deliver(block.samples) || !delivery.checkpoint()) {
      return;
    }
    if (request.progress) {
      request.progress(run.samples);
    }
  }
}

// GetData blocks of the session that StartAD has started, into the sinks,
// until the run ends; then StopAD.
void take_session(const RunRequest& request, SinkList& sinks, RunResult& result) {
  RunSummary& run = result.summary;
  // A stop request ends the reads after the block in progress, also while
  // the writing side sleeps.
  BlockReader reader([](std::uint16_t* samples, std::uint16_t count,
                        unsigned char* status) { GetData(samples, count, status); },
                     request.block, request.total_samples,
                     std::max<std::size_t>(request.read_ahead, 1),
                     [&request] { return stopping(request); }, request.wake_writer_at);
  BlockDelivery delivery(request, sinks, result);
  take_blocks(request, reader, delivery, result, "GetData");
  if (stop_requested()) {
    run.interrupted = true;
    run.stop_reason = stop_reason();
  }
  settle_read(request, reader);
  run.stop_result = StopAD();
  if (reader.busy()) {
    // A read that nothing could cancel: closing the session's pipe ends it
    // on the simulated card; otherwise it is left to the process's end.
    reader.wait_idle(Clock::now() + seconds(kStopGrace.count()));
    result.reader_stuck = reader.busy();
  }
}

RunResult run_continuous(const RunRequest& request, SinkList& sinks) {
  RunResult result;
  RunSummary& run = result.summary;
  run.start_time = utc_time_text();
  const int start = StartAD();
  if (start != 0) {
    say(request, RunMessage::Failure,
        "StartAD failed with code " + std::to_string(start) + ": " + start_result_text(start));
    const int stop = end_failed_start(start);
    if (stop >= 0) {
      say(request, RunMessage::Note,
          "ended the half-started session (StopAD returned " + std::to_string(stop) + ")");
    }
    run.end = RunEnd::CardError;
    run.end_reason = "StartAD returned " + std::to_string(start);
    return result;
  }
  take_session(request, sinks, result);
  return result;
}

RunResult run_once(const RunRequest& request, SinkList& sinks) {
  RunResult result;
  RunSummary& run = result.summary;
  run.start_time = utc_time_text();
  // A stop request meanwhile is only recorded: GetDataOnce finishes its
  // block and stops the card itself.
  const auto count = static_cast<std::uint16_t>(request.total_samples);
  BlockReader reader([](std::uint16_t* samples, std::uint16_t n,
                        unsigned char* status) { GetDataOnce(samples, n, status); },
                     count, count, 1);
  BlockDelivery delivery(request, sinks, result);
  take_blocks(request, reader, delivery, result, "GetDataOnce");
  run.interrupted = stop_requested();
  run.stop_reason = stop_reason();
  if (run.end == RunEnd::Stalled) {
    // Only a cancel ends a stalled GetDataOnce (which then stops the card
    // itself): there is no session for StopAD to close. A read that nothing
    // could cancel is left to the process's end, without waiting for it.
    if (reader.cancel()) {
      reader.wait_idle(Clock::now() + seconds(kCancelGrace.count() + kStopGrace.count()));
    }
    result.reader_stuck = reader.busy();
  }
  return result;
}

} // namespace

RunResult run_acquisition(const RunRequest& request, SinkList& sinks) {
  return request.once ? run_once(request, sinks) : run_continuous(request, sinks);
}

RunResult run_started_session(const RunRequest& request, SinkList& sinks) {
  RunResult result;
  result.summary.start_time = utc_time_text();
  take_session(request, sinks, result);
  return result;
}

} // namespace oxatool
