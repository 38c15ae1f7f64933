// One acquisition: StartAD, blocks read by GetData on a thread of their own
// and pushed into every sink, StopAD; or one GetDataOnce block. What every
// command that acquires (a file, the live view) builds on: the command opens
// its sinks, this runs them, and the command reports.
//
// A block later than its expected duration plus the stall timeout ends the
// run as stalled; a stop request ends it after the current block; a sink's
// failed write ends it with that sink's whole scans. At least once a second
// every sink is given a checkpoint.
#pragma once

#include "output/sample_sink.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

namespace oxatool {

// What a message of the run is: a failure (it ends the run), a warning, or a note.
enum class RunMessage { Failure, Warning, Note };

struct RunRequest {
  double rate_hz = 0;              // samples per second, all channels together
  std::size_t scan_size = 1;       // channels per scan
  std::uint64_t total_samples = 0; // 0: until stopped
  std::uint16_t block = 0;         // samples per GetData, whole scans
  bool once = false;               // one GetDataOnce block of total_samples
  double stall_timeout_s = 5.0;    // a block this much later than its duration is a stall
  double checkpoint_interval_s = 0.5;
  // Blocks read ahead of their use (2: each block at once). The writing side
  // is woken when half of them wait, else by its tick of 0.25 s: with 32, a
  // card at its full rate (blocks of 20 ms) never has to wake it.
  std::size_t read_ahead = 32;
  // Blocks waiting that wake the writing side early (0: half of read_ahead);
  // 1 hands each block on at once, the whole read-ahead left as slack.
  std::size_t wake_writer_at = 0;
  // Told each message meant for the user as it happens, in words without
  // the program's or the command's name ("no samples for 5.0 s: ...").
  std::function<void(RunMessage, const std::string&)> message;
  // Told the samples delivered so far after every block.
  std::function<void(std::uint64_t)> progress;
  // Told every block before the sinks are: its samples, whether GetData
  // reported 102 for it (the FIFO overflowed before it), and how many of
  // GetData's blocks it joins.
  std::function<void(std::span<const std::uint16_t>, bool overflowed, std::size_t blocks)> on_block;
  // Asked before each block and while one is awaited, also on the reading
  // thread (so it must be safe from any thread): true stops the run as a stop
  // request of the console does (a stalled read is given a second).
  std::function<bool()> stop;
};

struct RunResult {
  RunSummary summary;
  // The sink whose write failed (already reported through `message`).
  std::optional<std::size_t> failed_sink;
  std::string failure_text; // that sink's failure in words
  // The reader thread was still blocked in the library at the end: the
  // process should end without waiting for it.
  bool reader_stuck = false;
};

// Runs the acquisition into `sinks` (each begun already). Every sink is
// checkpointed while it runs but not finished: the caller finishes them.
RunResult run_acquisition(const RunRequest& request, SinkList& sinks);
// The same for a continuous session that the caller has started with
// StartAD already (to report its result first): GetData until the run ends,
// then StopAD.
RunResult run_started_session(const RunRequest& request, SinkList& sinks);

} // namespace oxatool
