#include "run/acquisition_run.h"

#include "commands/session_start.h"
#include "console/console.h"
#include "output/output_file.h"
#include "run/block_reader.h"
#include "text/result_text.h"

#include <oxausb.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <vector>

namespace oxatool {

namespace {

using Clock = BlockReader::Clock;
using Seconds = std::chrono::duration<double>;

// How long a cancelled or stopped read is given to return.
constexpr Seconds kCancelGrace{1.0};
constexpr Seconds kStopGrace{2.0};

void say(const RunRequest& request, const std::string& line) {
  if (request.message) {
    request.message(line);
  }
}

Clock::duration seconds(double s) {
  return std::chrono::duration_cast<Clock::duration>(Seconds(s));
}

// When the read of `count` samples that began at `started` is late.
Clock::time_point deadline(const RunRequest& request, Clock::time_point started,
                           std::uint16_t count) {
  return started + seconds(static_cast<double>(count) / request.rate_hz + request.stall_timeout_s);
}

// Waits for the read in progress. False when it is late: past its deadline,
// or, once a stop was requested, more than a second past its duration (a
// stop request does not wait out the stall timeout for a card gone silent).
bool wait_for_block(const RunRequest& request, BlockReader& reader, std::uint16_t count) {
  const Clock::time_point started = reader.started();
  const Clock::time_point late = deadline(request, started, count);
  const Clock::time_point overdue =
      started + seconds(static_cast<double>(count) / request.rate_hz + 1.0);
  for (;;) {
    const Clock::time_point now = Clock::now();
    if (now >= late || (stop_requested() && now >= overdue)) {
      return !reader.busy();
    }
    if (reader.wait_until(std::min(late, now + seconds(0.1)))) {
      return true;
    }
  }
}

// "no samples for 5.0 s: ...": how long the read in progress is overdue.
std::string stall_text(const RunRequest& request, const BlockReader& reader, std::uint16_t count) {
  const double late = Seconds(Clock::now() - reader.started()).count() -
                      static_cast<double>(count) / request.rate_hz;
  char text[96];
  std::snprintf(text, sizeof text, "no samples for %.1f s: the card stopped sending",
                std::floor(late * 10) / 10);
  return text;
}

// Pushes one block into every sink. A failed write ends the run: the failing
// sink keeps its whole scans, and the sinks after it get the same part of the
// block, so that every count agrees with the sample file.
class BlockDelivery {
public:
  BlockDelivery(const RunRequest& request, SinkList& sinks, RunResult& result)
      : request_(request), sinks_(sinks), result_(result) {}

  // False when a sink failed (the run's end and its reason are set).
  bool deliver(std::span<const std::uint16_t> block) {
    RunSummary& run = result_.summary;
    for (std::size_t i = 0; i < sinks_.size(); ++i) {
      try {
        sinks_[i]->write(block);
      } catch (const FileError& e) {
        fail(i, block, e.what(), e.reader_closed() ? RunEnd::ReaderClosed : RunEnd::WriteError,
             e.reason());
        return false;
      } catch (const std::exception& e) {
        fail(i, block, e.what(), RunEnd::WriteError, e.what());
        return false;
      }
    }
    run.samples += block.size();
    return true;
  }

  // False when a sink's checkpoint failed (the run then ends as a write error).
  bool checkpoint(bool force = false) {
    const Clock::time_point now = Clock::now();
    if (!force && now < next_checkpoint_) {
      return true;
    }
    next_checkpoint_ = now + seconds(request_.checkpoint_interval_s);
    RunSummary so_far = result_.summary;
    so_far.end = RunEnd::Running;
    for (std::size_t i = 0; i < sinks_.size(); ++i) {
      try {
        sinks_[i]->checkpoint(so_far);
      } catch (const FileError& e) {
        set_failure(i, e.what(), e.reader_closed() ? RunEnd::ReaderClosed : RunEnd::WriteError,
                    e.reason());
        return false;
      } catch (const std::exception& e) {
        set_failure(i, e.what(), RunEnd::WriteError, e.what());
        return false;
      }
    }
    return true;
  }

private:
  void set_failure(std::size_t sink, const std::string& what, RunEnd end,
                   const std::string& reason) {
    result_.failed_sink = sink;
    result_.failure_text = what;
    result_.summary.end = end;
    result_.summary.end_reason = reason;
    if (end != RunEnd::ReaderClosed) {
      say(request_, "oxausb: acquire: " + what);
    }
  }

  void fail(std::size_t sink, std::span<const std::uint16_t> block, const std::string& what,
            RunEnd end, const std::string& reason) {
    set_failure(sink, what, end, reason);
    RunSummary& run = result_.summary;
    const std::uint64_t before = run.samples / request_.scan_size;
    const std::uint64_t kept = sinks_[sink]->keep_whole_scans();
    const std::uint64_t block_scans = block.size() / request_.scan_size;
    const std::uint64_t part = std::min(kept > before ? kept - before : 0, block_scans);
    const auto samples = static_cast<std::size_t>(part * request_.scan_size);
    for (std::size_t j = sink + 1; j < sinks_.size(); ++j) {
      try {
        sinks_[j]->write(block.first(samples));
      } catch (const std::exception&) {
        // Reported by the sink's finish, if it still fails.
      }
    }
    run.samples += samples;
  }

  const RunRequest& request_;
  SinkList& sinks_;
  RunResult& result_;
  Clock::time_point next_checkpoint_ = Clock::now() + seconds(0.5);
};

void note_overflow(const RunRequest& request, RunSummary& run, std::uint64_t index) {
  run.overflow_blocks.push_back(index);
  say(request, "oxausb: warning: GetData reported 102 (overflow " +
                   std::to_string(run.overflow_blocks.size()) +
                   "): the card's FIFO overflowed before sample " + std::to_string(run.samples) +
                   ", samples were lost");
}

// The read in flight at the end is waited for (it should not overlap
// StopAD); one that is late (`stalled`, or it becomes so) is cancelled where
// the system can.
void settle_read(const RunRequest& request, BlockReader& reader, std::uint16_t count,
                 bool stalled) {
  if (!reader.busy() ||
      (!stalled && reader.wait_until(deadline(request, reader.started(), count)))) {
    return;
  }
  if (reader.cancel()) {
    reader.wait_until(Clock::now() + seconds(kCancelGrace.count()));
  }
}

RunResult run_continuous(const RunRequest& request, SinkList& sinks) {
  RunResult result;
  RunSummary& run = result.summary;
  run.start_time = utc_time_text();
  const int start = StartAD();
  if (start != 0) {
    say(request, "oxausb: acquire: StartAD failed with code " + std::to_string(start) + ": " +
                     start_result_text(start));
    const int stop = end_failed_start(start);
    if (stop >= 0) {
      say(request,
          "oxausb: ended the half-started session (StopAD returned " + std::to_string(stop) + ")");
    }
    run.end = RunEnd::CardError;
    run.end_reason = "StartAD returned " + std::to_string(start);
    return result;
  }
  std::array<std::vector<std::uint16_t>, 2> buffers{std::vector<std::uint16_t>(request.block),
                                                    std::vector<std::uint16_t>(request.block)};
  BlockReader reader([](std::uint16_t* samples, std::uint16_t count, unsigned char* status) {
    GetData(samples, count, status);
  });
  BlockDelivery delivery(request, sinks, result);
  const bool until_stopped = request.total_samples == 0;
  std::uint64_t asked = 0; // samples asked for so far
  auto next_count = [&]() -> std::uint16_t {
    if (until_stopped) {
      return request.block;
    }
    return static_cast<std::uint16_t>(
        std::min<std::uint64_t>(request.block, request.total_samples - asked));
  };
  auto more = [&] { return until_stopped || asked < request.total_samples; };

  std::size_t current = 0;
  std::uint16_t count = next_count();
  asked += count;
  reader.start(buffers[current].data(), count);
  for (std::uint64_t index = 0;; ++index) {
    if (!wait_for_block(request, reader, count)) {
      run.end_reason = stall_text(request, reader, count);
      say(request, "oxausb: acquire: " + run.end_reason);
      run.end = RunEnd::Stalled;
      break;
    }
    const unsigned char status = reader.status();
    if (status != 0 && status != 102) {
      say(request, "oxausb: acquire: " + failure_text("GetData", status) + " after " +
                       std::to_string(run.samples) + " samples");
      run.end = RunEnd::CardError;
      run.end_reason = failure_text("GetData", status);
      break;
    }
    // The next block is read while this one is written.
    const std::size_t done = current;
    const std::uint16_t done_count = count;
    const bool stopping = stop_requested();
    const bool reading_on = !stopping && more();
    if (reading_on) {
      current = 1 - current;
      count = next_count();
      asked += count;
      reader.start(buffers[current].data(), count);
    }
    if (status == 102) {
      note_overflow(request, run, index);
    }
    if (!delivery.deliver(std::span(buffers[done].data(), done_count)) || !delivery.checkpoint()) {
      break;
    }
    if (request.progress) {
      request.progress(run.samples);
    }
    if (!reading_on) {
      run.end = stopping ? RunEnd::StopRequest : RunEnd::Complete;
      break;
    }
  }
  if (stop_requested()) {
    run.interrupted = true;
    run.stop_reason = stop_reason();
  }
  settle_read(request, reader, count, run.end == RunEnd::Stalled);
  run.stop_result = StopAD();
  if (reader.busy()) {
    // A read that nothing could cancel: closing the session's pipe ends it
    // on the simulated card; otherwise it is left to the process's end.
    reader.wait_until(Clock::now() + seconds(kStopGrace.count()));
    result.reader_stuck = reader.busy();
  }
  return result;
}

RunResult run_once(const RunRequest& request, SinkList& sinks) {
  RunResult result;
  RunSummary& run = result.summary;
  std::vector<std::uint16_t> block(static_cast<std::size_t>(request.total_samples));
  const auto count = static_cast<std::uint16_t>(block.size());
  run.start_time = utc_time_text();
  BlockReader reader([](std::uint16_t* samples, std::uint16_t n, unsigned char* status) {
    GetDataOnce(samples, n, status);
  });
  // A stop request meanwhile is only recorded: GetDataOnce finishes its
  // block and stops the card itself.
  reader.start(block.data(), count);
  if (!wait_for_block(request, reader, count)) {
    run.end_reason = stall_text(request, reader, count);
    say(request, "oxausb: acquire: " + run.end_reason);
    reader.cancel();
    reader.wait_until(Clock::now() + seconds(kStopGrace.count()));
    result.reader_stuck = reader.busy();
    run.end = RunEnd::Stalled;
    return result;
  }
  run.interrupted = stop_requested();
  run.stop_reason = stop_reason();
  const unsigned char status = reader.status();
  if (status != 0 && status != 102) {
    say(request, "oxausb: acquire: " + failure_text("GetDataOnce", status));
    run.end = RunEnd::CardError;
    run.end_reason = failure_text("GetDataOnce", status);
    return result;
  }
  if (status == 102) {
    run.overflow_blocks.push_back(0);
  }
  BlockDelivery delivery(request, sinks, result);
  if (delivery.deliver(block)) {
    run.end = run.interrupted ? RunEnd::StopRequest : RunEnd::Complete;
  }
  return result;
}

} // namespace

RunResult run_acquisition(const RunRequest& request, SinkList& sinks) {
  return request.once ? run_once(request, sinks) : run_continuous(request, sinks);
}

} // namespace oxatool
