// The continuous session behind the live view: sets the card up, runs
// StartAD / GetData / StopAD on a thread of its own (acquire's run, with its
// stall watchdog), and hands every block to the sample ring (for the pages)
// and to the recording, if one runs. Nothing in here ever waits for a page.
// A session that ends on its own (the card stopped sending, GetData failed)
// is stopped with StopAD and its recording finished; the view stays up, and
// start() begins a new one. A recording is checkpointed by the run as
// acquire's outputs are, so that a hard end leaves it readable.
#pragma once

#include "card/card_facts.h"
#include "card/library_file.h"
#include "output/sample_sink.h"
#include "output/stream_info.h"
#include "scope/server/sample_ring.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace oxatool::scope {

// What the card is asked for: the same meaning as acquire's options.
struct CardRequest {
  double rate_hz = 10240;
  unsigned channels = 1;
  unsigned first_channel = 0;
  unsigned gain = 1;
};

// The session as the pages see it.
struct SessionState {
  std::uint64_t id = 0; // 0: none has run yet
  bool running = false;
  CardRequest request;
  StreamInfo info; // rate actually set, channels, gain
  std::uint16_t first_word = 0;
  std::uint32_t second_word = 0;
  int setup_result = 0;         // Set_Card's result
  int start_result = 0;         // StartAD's result
  std::string problem;          // why the session is not running, in words ("" when it is)
  int stop_result = -1;         // StopAD's result once the session has ended
  RunEnd end = RunEnd::Running; // how it ended: a stop, a stall, a card error
};

struct Message {
  std::uint64_t number = 0; // from 1, in order
  double time_ms = 0;       // wall clock, milliseconds since 1970
  std::string text;
  bool failure = false;   // shown even with --quiet
  bool library = false;   // one of the library's own messages (its message boxes)
  bool on_stderr = false; // already written to standard error by whoever said it
};

// A recording's files and how far it got.
struct RecordingState {
  bool running = false;
  std::string path, metadata_path, format;
  std::uint64_t samples = 0;
  std::string problem; // the last recording's failure, or ""
};

class ScopeSession {
public:
  ScopeSession(int check_result, CardFacts facts, LoadedLibrary library, double full_scale_volts,
               std::string record_dir, std::string tool_version, double stall_timeout_s);
  ~ScopeSession();
  ScopeSession(const ScopeSession&) = delete;
  ScopeSession& operator=(const ScopeSession&) = delete;

  // Ends the running session (and any recording), sets the card up and
  // starts again. Returns "" or what went wrong, in words; after a refused
  // set-up the previous settings are set up again. Refused once a read of
  // the library could not be ended (stuck()).
  std::string start(const CardRequest& request);
  // StopAD, the recording finished. Returns StopAD's result (-1: nothing ran).
  int stop();

  SessionState state() const;
  const CardFacts& facts() const { return facts_; }
  // Changes whenever a new session starts; readers check it around a read.
  std::uint64_t generation() const { return generation_.load(std::memory_order_seq_cst); }
  const SampleRing& ring() const { return ring_; }
  // Wall-clock milliseconds at which the newest block arrived.
  double newest_block_ms() const { return newest_ms_.load(std::memory_order_acquire); }
  std::uint64_t overflows() const { return overflows_.load(std::memory_order_acquire); }
  std::uint64_t blocks() const { return blocks_.load(std::memory_order_acquire); }
  std::vector<Message> messages_after(std::uint64_t number) const;
  // One of the library's messages, as it is shown (LibraryMessages).
  void library_message(const std::string& text, bool on_stderr);
  // A stalled GetData could not be ended (nothing cancels it on this
  // system): the card cannot be used again in this process, which should
  // end without waiting for that thread.
  bool stuck() const { return stuck_.load(); }

  // Starts a recording of every following block into `name` (letters,
  // digits, '.', '-', '_'; "" makes one up) in the record folder, in
  // `format` (one of acquire's), with its metadata in FILE.json. Returns ""
  // or why not.
  std::string start_recording(const std::string& format, const std::string& name, bool codes);
  // Finishes the recording; "" or its failure.
  std::string stop_recording();
  RecordingState recording() const;

private:
  struct Recording;
  class RecordingCheckpoints;
  std::string start_locked(const CardRequest& request, std::uint64_t id);
  void run(std::uint64_t id, std::uint16_t block, double rate_hz, std::size_t scan);
  int end_session();
  void say(const std::string& text, bool failure = false);
  // False when the write failed: the recording then holds whole scans and
  // is to be finished (the session goes on).
  bool write_recording(Recording& recording, std::span<const std::uint16_t> samples,
                       bool overflowed, std::size_t blocks);
  // Brings the running recording's headers and metadata up to date; one
  // that fails is finished.
  void checkpoint_recording();
  // `ended`: how the session ended (its end, reason and StopAD's result) when
  // that ends the recording; its end Running when the page stops it.
  std::string finish_recording(std::unique_ptr<Recording> recording, const std::string& why,
                               const RunSummary& ended);

  const int check_result_;
  const CardFacts facts_;
  const LoadedLibrary library_;
  const double full_scale_volts_;
  const std::string record_dir_;
  const std::string tool_version_;
  const double stall_timeout_s_;

  std::mutex control_; // one start, stop or recording change at a time
  mutable std::mutex state_mutex_;
  SessionState state_;
  std::vector<Message> messages_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> stuck_{false};
  std::atomic<std::uint64_t> generation_{0};
  std::atomic<double> newest_ms_{0};
  std::atomic<std::uint64_t> overflows_{0};
  std::atomic<std::uint64_t> blocks_{0};
  std::atomic<std::uint64_t> samples_recorded_{0};
  SampleRing ring_;

  // Held by the acquisition thread for one block's write; start and stop
  // swap the pointer only.
  mutable std::mutex recording_mutex_;
  std::unique_ptr<Recording> recording_;
  bool taking_recordings_ = false; // the thread still writes them (under recording_mutex_)
  RecordingState last_recording_;
};

// Wall-clock milliseconds since 1970.
double wall_ms();

} // namespace oxatool::scope
