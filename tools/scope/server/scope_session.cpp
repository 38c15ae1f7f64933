/*
 * Runs one sampling session of the card at a time and feeds at most one recording from it. start
 * sets up the card and hands the session to thread_, where run passes each block to ring_ and then
 * to the recording, if there is one. control_ lets one start, stop or recording request through at
 * a time and is held while thread_ is joined, so nothing on thread_ may take it. recording_mutex_
 * may be held when state_mutex_ is taken, never the other way round. Whoever moves recording_ out
 * under its lock must finish it.
 */
#include "scope/server/scope_session.h"

#include "commands/acquisition_plan.h"
#include "commands/session_start.h"
#include "output/metadata.h"
#include "run/acquisition_run.h"
#include "run/sink_writes.h"
#include "text/json_text.h"
#include "text/result_text.h"

#include <oxausb.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>

namespace oxatool::scope {

namespace {

// About four seconds at the card's highest rate.
constexpr std::size_t kRingSamples = std::size_t{1} << 20;

// About a fiftieth of a second per GetData, in whole scans: short enough
// for a live view (a frame goes out every 29 ms), long enough that the
// reading and writing threads wake seldom (each wake-up costs about as much
// as a block's work).
std::uint16_t block_for(double rate_hz, unsigned scan) {
  // The outer max keeps at least one scan at slow rates. 10000 Hz with 3 channels gives 10000 / 50
  // / 3 = 66.7, rounded to 67 scans or 201 samples; 100 Hz with 8 channels gives 0.25, rounded to
  // 0, so the block is 8.
  const double samples = std::max<double>(scan, std::round(rate_hz / 50.0 / scan) * scan);
  // Dividing first makes the cap itself a whole number of scans; a bare kMaxBlock could cut a scan
  // in two. scan must not be 0.
  const unsigned most = kMaxBlock / scan * scan;
  return static_cast<std::uint16_t>(std::min<double>(samples, most));
}

// With no slash or colon let through, the name joined to record_dir_ stays directly in that
// folder; an absolute path would replace the folder in the join. Refusing a leading dot also rules
// out "..".
bool plain_name(const std::string& name) {
  return !name.empty() && name.size() <= 100 && name.front() != '.' &&
         std::all_of(name.begin(), name.end(), [](unsigned char c) {
           // The unsigned char parameter matters: isalnum is undefined for the negative values
           // that a plain char can hold.
           return std::isalnum(c) != 0 || c == '.' || c == '-' || c == '_';
         });
}

} // namespace

double wall_ms() {
  using namespace std::chrono;
  // Counted in microseconds and divided as a double, so the fraction survives: 1234567
  // microseconds become 1234.567 ms.
  return static_cast<double>(
             duration_cast<microseconds>(system_clock::now().time_since_epoch()).count()) /
         1000.0;
}

// While it sits in recording_, this is touched only under recording_mutex_; once moved out, it
// belongs to the thread that took it.
struct ScopeSession::Recording {
  SinkList sinks; // the sample file, then the metadata
  RunSummary summary;
  // Counted from the start of this recording, not of the session, so it is the index of the next
  // block to write.
  std::uint64_t blocks = 0;
  std::size_t scan_size = 1;
  // Copied to last_recording_ at the start and the finish; in between, the live sample count comes
  // from samples_recorded_.
  RecordingState state;
  std::string problem; // the write failure that ended it, in words
};

// The run's one sink: the run gives it acquire's checkpoints (at least once
// a second), which go to whichever recording runs at the time. The blocks
// reach the recording through on_block; nothing here throws, so that a
// recording's failure never ends the session.
class ScopeSession::RecordingCheckpoints final : public SampleSink {
public:
  explicit RecordingCheckpoints(ScopeSession& session) : session_(session) {}
  void write(std::span<const std::uint16_t> /*samples*/) override {}
  // The session's summary is ignored because a recording may have begun later; it has a summary of
  // its own, with its own sample count.
  void checkpoint(const RunSummary& /*session_so_far*/) override {
    session_.checkpoint_recording();
  }
  void finish(const RunSummary& /*summary*/) override {}

private:
  ScopeSession& session_;
};

ScopeSession::ScopeSession(int check_result, CardFacts facts, LoadedLibrary library,
                           double full_scale_volts, std::string record_dir,
                           std::string tool_version, double stall_timeout_s)
    : check_result_(check_result), facts_(std::move(facts)), library_(std::move(library)),
      full_scale_volts_(full_scale_volts), record_dir_(std::move(record_dir)),
      tool_version_(std::move(tool_version)), stall_timeout_s_(stall_timeout_s),
      ring_(kRingSamples) {}

// Joins thread_, which uses this object's members; destroying a joinable std::thread would also
// end the program.
ScopeSession::~ScopeSession() {
  stop();
}

// Numbers start at 1 and follow the position, so message n sits at index n - 1; messages_after
// relies on this. Takes state_mutex_, so callers must not hold it.
void ScopeSession::say(const std::string& text, bool failure) {
  std::lock_guard lock(state_mutex_);
  messages_.push_back(Message{messages_.size() + 1, wall_ms(), text, failure});
}

void ScopeSession::library_message(const std::string& text, bool on_stderr) {
  std::lock_guard lock(state_mutex_);
  messages_.push_back(Message{messages_.size() + 1, wall_ms(), text, false, true, on_stderr});
}

// The number of the last message seen is also the index of the first unseen one: with 5 messages,
// 3 returns the fourth and fifth. A number past the end gives an empty list.
std::vector<Message> ScopeSession::messages_after(std::uint64_t number) const {
  std::lock_guard lock(state_mutex_);
  return {messages_.begin() +
              static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(number, messages_.size())),
          messages_.end()};
}

SessionState ScopeSession::state() const {
  std::lock_guard lock(state_mutex_);
  return state_;
}

// Returns an empty string on success, else the problem in words. If the new settings fail while a
// session was running, the earlier ones are tried again: with session 4 running, the failed
// request is session 5 and the restored one session 6.
std::string ScopeSession::start(const CardRequest& request) {
  std::lock_guard control(control_);
  const SessionState previous = state();
  // A session that ended on its own is no longer running, but its thread still has to be joined
  // before thread_ can be assigned again.
  if (previous.running || thread_.joinable()) {
    end_session();
  }
  const SessionState ended = state();
  if (stuck_.load()) {
    return ended.problem;
  }
  // A session that ended on its own meanwhile (stalled, GetData failed) is
  // not set up again: it would end the same way.
  const bool went_on =
      previous.running && ended.end != RunEnd::Stalled && ended.end != RunEnd::CardError;
  std::string problem = start_locked(request, previous.id + 1);
  if (!problem.empty() && went_on) {
    // Back to what ran before, so that the view goes on.
    const std::string again = start_locked(previous.request, previous.id + 2);
    problem += again.empty() ? "; the previous settings are set up again" : "; " + again;
  }
  return problem;
}

// The caller holds control_ and has joined the previous thread, so nothing else writes ring_ while
// it is cleared here.
std::string ScopeSession::start_locked(const CardRequest& request, std::uint64_t id) {
  SessionState next;
  next.id = id;
  next.request = request;
  next.first_word = assume::first_word_for_rate(request.rate_hz);
  next.second_word = request.channels;
  // Worked back from the word the card is given, so the block size, messages and metadata use that
  // word's rate rather than the requested one.
  next.info.rate_hz = assume::rate_for_first_word(next.first_word);
  next.info.channels =
      assume::scan_channel_numbers(request.first_channel, request.channels, facts_.channel_count);
  std::string gain_note;
  next.info.gain = assume::effective_gain(request.gain, facts_.gains, &gain_note);
  next.info.calibration = facts_.calibration;
  next.info.full_scale_volts = full_scale_volts_;
  next.setup_result =
      Set_Card(next.first_word, request.first_channel, next.second_word, request.gain);
  if (next.setup_result != 0) {
    next.problem = setup_failure_text(next.setup_result, request.first_channel, request.gain);
  } else {
    if (!gain_note.empty()) {
      say("note: " + gain_note);
    }
    // Reached only once Set_Card has accepted the settings, and before StartAD: a refused set-up
    // leaves the generation and the ring's old samples as they were.
    generation_.fetch_add(1, std::memory_order_seq_cst);
    ring_.clear();
    next.start_result = StartAD();
    if (next.start_result != 0) {
      next.problem = "StartAD failed with code " + std::to_string(next.start_result) + ": " +
                     start_result_text(next.start_result);
      const int stop = end_failed_start(next.start_result);
      if (stop >= 0) {
        next.problem +=
            " (ended the half-started session: StopAD returned " + std::to_string(stop) + ")";
      }
    }
  }
  if (!next.problem.empty()) {
    say(next.problem, true);
    // The failed attempt is stored too, so its number is used up and its problem can be read from
    // state.
    std::lock_guard lock(state_mutex_);
    state_ = next;
    return next.problem;
  }
  next.running = true;
  {
    // Stored before the thread exists; stored later, it could overwrite the end that a quickly
    // failing run has already written.
    std::lock_guard lock(state_mutex_);
    state_ = next;
  }
  say("session " + std::to_string(id) + ": " + human_number(next.info.rate_hz) + " Hz, " +
      std::to_string(next.info.scan_size()) + " channel(s) from channel " +
      std::to_string(request.first_channel) + ", gain " + std::to_string(request.gain) +
      " (Set_Card 0: " + result_text(0) + ", StartAD 0: " + start_result_text(0) + ")");
  // Cleared before the thread starts, or the new run would see the request that stopped the
  // previous one.
  stopping_.store(false);
  {
    std::lock_guard lock(recording_mutex_);
    // Set before the thread starts as well, so that it cannot undo the false that run sets at its
    // end.
    taking_recordings_ = true;
  }
  const std::uint16_t block = block_for(next.info.rate_hz, request.channels);
  const double rate = next.info.rate_hz;
  const std::size_t scan = next.info.scan_size();
  thread_ = std::thread([this, id, block, rate, scan] { run(id, block, rate, scan); });
  return "";
}

// Returns -1 when there is nothing to end, else the session's stop result, even if the session
// ended on its own and only its thread was left to join.
int ScopeSession::stop() {
  std::lock_guard control(control_);
  return state().running || thread_.joinable() ? end_session() : -1;
}

// Called with control_ held. The join comes before state_mutex_ is taken, because run needs that
// mutex for its last step.
int ScopeSession::end_session() {
  stopping_.store(true);
  if (thread_.joinable()) {
    thread_.join(); // the run gives a stalled read a second, then StopAD ends it
  }
  std::lock_guard lock(state_mutex_);
  // After a requested stop, run leaves this flag set, so it is cleared here.
  state_.running = false;
  return state_.stop_result;
}

// The body of thread_, from the first read to the last state change. The locals come by value
// because start_locked returns while this runs.
void ScopeSession::run(std::uint64_t id, std::uint16_t block, double rate_hz, std::size_t scan) {
  RunRequest request;
  request.rate_hz = rate_hz;
  request.scan_size = scan;
  request.block = block;
  request.stall_timeout_s = stall_timeout_s_;
  // Each block goes to the pages as soon as it is read; the rest of the ring
  // (1.28 s of 20 ms blocks) is slack for a recording's write or sync that is
  // slow now and then, so that the card's FIFO does not overflow meanwhile.
  request.read_ahead = 64;
  request.wake_writer_at = 1;
  request.message = [this](RunMessage kind, const std::string& text) {
    say(text, kind == RunMessage::Failure);
  };
  request.stop = [this] { return stopping_.load(std::memory_order_relaxed); };
  request.on_block = [this](std::span<const std::uint16_t> samples, bool overflowed,
                            std::size_t blocks) {
    blocks_.fetch_add(blocks, std::memory_order_acq_rel);
    if (overflowed) {
      overflows_.fetch_add(1, std::memory_order_acq_rel);
    }
    ring_.write(samples);
    // Stored after the ring's write, with release order: a reader that acquires this time also
    // sees the samples written before it.
    newest_ms_.store(wall_ms(), std::memory_order_release);
    // Moved out under the lock but finished after it, so that closing the files does not hold
    // recording_mutex_.
    std::unique_ptr<Recording> failed;
    {
      std::lock_guard lock(recording_mutex_);
      if (recording_ && !write_recording(*recording_, samples, overflowed, blocks)) {
        failed = std::move(recording_);
      }
    }
    if (failed) {
      finish_recording(std::move(failed), "", RunSummary{}); // the session goes on
    }
  };
  // The ring and the recording take the blocks in on_block.
  SinkList checkpoints;
  checkpoints.push_back(std::make_unique<RecordingCheckpoints>(*this));
  const RunResult result = run_started_session(request, checkpoints);
  const RunSummary& run = result.summary;
  // Stopped by the tool or a new set-up, or ended on its own.
  const bool ended = run.end == RunEnd::Stalled || run.end == RunEnd::CardError;
  const std::string stop_text = run.stop_result < 0
                                    ? std::string("StopAD not called")
                                    : "StopAD returned " + std::to_string(run.stop_result);
  if (run.stop_result > 0) {
    say(failure_text("StopAD", run.stop_result), true);
  }
  std::string problem = run.end_reason;
  if (result.reader_stuck) {
    // Nothing here clears this again, so each later start returns the stored problem instead of
    // touching the card.
    stuck_.store(true);
    problem += "; a GetData call is still blocked in the library: end the tool and start it "
               "again to use the card";
  }
  // The recording is finished before the state says that the session has
  // ended, so that a page that sees the end finds the files complete.
  std::unique_ptr<Recording> recording;
  {
    std::lock_guard lock(recording_mutex_);
    // Cleared under the same lock that takes the recording: start_recording either hands its
    // recording over before this, and it is finished below, or sees false and discards it.
    taking_recordings_ = false;
    recording = std::move(recording_);
  }
  if (recording) {
    RunSummary end = run;
    if (!ended) {
      // A recording cut short by a plain stop is still whole, so it is marked Complete with no
      // reason; stop_result stays as the run gave it.
      end.end = RunEnd::Complete;
      end.end_reason.clear();
    }
    finish_recording(std::move(recording),
                     run.end == RunEnd::Stalled     ? "the session stalled"
                     : run.end == RunEnd::CardError ? "the card failed"
                                                    : "the session ended",
                     end);
  }
  if (ended) {
    say("session " + std::to_string(id) + " is stopped after " + std::to_string(run.samples) +
            " samples (" + stop_text + ")" +
            (result.reader_stuck ? ": " + problem : ": set up the card to start again"),
        true);
  }
  std::lock_guard lock(state_mutex_);
  state_.stop_result = run.stop_result;
  state_.end = run.end;
  if (ended) {
    state_.running = false;
    state_.problem = problem;
  }
}

// Called with recording_mutex_ held. On false, the caller must move the recording out and finish
// it.
bool ScopeSession::write_recording(Recording& r, std::span<const std::uint16_t> samples,
                                   bool overflowed, std::size_t blocks) {
  if (overflowed) {
    // Must come before the counter moves: with 12 blocks written, an overflow in a call that
    // brings 3 blocks is noted as index 12, and the counter then becomes 15.
    r.summary.overflow_blocks.push_back(r.blocks);
  }
  // acquire's rule: a failed write leaves whole scans, counted as such.
  const std::optional<SinkFailure> failure =
      write_to_sinks(r.sinks, r.scan_size, samples, r.summary);
  r.blocks += blocks;
  samples_recorded_.store(r.summary.samples, std::memory_order_release);
  if (failure) {
    r.problem = failure->what;
  }
  return !failure;
}

// Does nothing without a recording. A failed checkpoint ends the recording just as a failed write
// does, and the session goes on.
void ScopeSession::checkpoint_recording() {
  std::unique_ptr<Recording> failed;
  {
    std::lock_guard lock(recording_mutex_);
    if (!recording_) {
      return;
    }
    if (const std::optional<SinkFailure> failure =
            checkpoint_sinks(recording_->sinks, recording_->summary)) {
      recording_->problem = failure->what;
      failed = std::move(recording_);
    }
  }
  if (failed) {
    finish_recording(std::move(failed), "", RunSummary{});
  }
}

// Returns an empty string once the recording has been handed to the run, else the reason. control_
// keeps other requests out, but the session can still end on its own meanwhile, so that is checked
// again at the end.
std::string ScopeSession::start_recording(const std::string& format_name, const std::string& name,
                                          bool codes) {
  std::lock_guard control(control_);
  const SessionState now = state();
  if (!now.running) {
    return "no session runs: " + (now.problem.empty() ? std::string("none started") : now.problem);
  }
  {
    std::lock_guard lock(recording_mutex_);
    if (recording_) {
      return "a recording runs already: stop it first";
    }
  }
  const FileFormat* format = find_file_format(format_name);
  if (format == nullptr) {
    return "unknown format '" + format_name + "': " + file_format_names();
  }
  std::string file = name;
  if (file.empty()) {
    file = "scope-" + utc_time_text();
    // plain_name refuses colons, so the time's own are replaced before the check.
    std::replace(file.begin(), file.end(), ':', '-');
  }
  if (!plain_name(file)) {
    return "the name '" + name +
           "' is not a plain file name (letters, digits, '.', '-' and '_'; no folders)";
  }
  // The extension is added, never swapped: where the format's first one is "csv", "test.v2"
  // becomes "test.v2.csv" unless that name already maps to the format.
  if (file_format_for_path(file) != format) {
    file += "." + format->extensions.front();
  }
  const std::string path = (std::filesystem::path(record_dir_) / file).string();
  const std::string meta = path + ".json";
  auto r = std::make_unique<Recording>();
  AcquisitionRecord record;
  record.tool_version = tool_version_;
  record.library = library_;
  record.check_card = check_result_;
  record.card = facts_;
  record.first_word = now.first_word;
  record.second_word = now.second_word;
  record.channel = now.request.first_channel;
  record.gain = now.request.gain;
  record.output = path;
  record.file_format = format->name;
  record.codes = codes;
  record.mode = "continuous";
  try {
    r->sinks.push_back(
        format->open(std::make_unique<OutputFile>(path), now.info, FormatOptions{codes}));
    r->sinks.push_back(std::make_unique<MetadataFile>(meta, record, now.info));
    for (auto& sink : r->sinks) {
      sink->begin();
    }
  } catch (const std::exception& e) {
    // Holds only the sinks made before the throw, so a metadata file that cannot be opened also
    // discards the sample file.
    for (auto& sink : r->sinks) {
      sink->discard();
    }
    return e.what();
  }
  r->scan_size = now.info.scan_size();
  r->state = RecordingState{true, path, meta, format->name, 0, ""};
  r->summary.start_time = utc_time_text();
  // Reset before the new state is published, or recording() could show the previous recording's
  // count for this one.
  samples_recorded_.store(0);
  {
    std::lock_guard lock(state_mutex_);
    // Published before the run can see the recording; afterwards, it could overwrite the end left
    // by a first write that fails.
    last_recording_ = r->state;
  }
  {
    std::lock_guard lock(recording_mutex_);
    if (taking_recordings_) {
      // Said before the hand-over, so this message comes ahead of any about the recording's end.
      say("recording to " + path + " (" + format->name + ", metadata " + meta + ")");
      recording_ = std::move(r);
      return "";
    }
  }
  // The session ended on its own meanwhile.
  for (auto& sink : r->sinks) {
    sink->discard();
  }
  const std::string why = state().problem;
  return "no session runs: " + (why.empty() ? std::string("it has ended") : why);
}

// Returns the first problem met, or an empty string if the files were finished. A recording that
// has already failed or ended with its session counts as none.
std::string ScopeSession::stop_recording() {
  std::lock_guard control(control_);
  std::unique_ptr<Recording> recording;
  {
    std::lock_guard lock(recording_mutex_);
    recording = std::move(recording_);
  }
  if (!recording) {
    return "no recording runs";
  }
  return finish_recording(std::move(recording), "", RunSummary{});
}

// The caller owns r and holds neither recording_mutex_ nor state_mutex_. It runs on thread_ or on
// the thread of a stop request.
std::string ScopeSession::finish_recording(std::unique_ptr<Recording> r, const std::string& why,
                                           const RunSummary& ended) {
  r->summary.stop_reason = why;
  r->summary.interrupted = false;
  r->summary.stop_result = ended.stop_result;
  // A failed write has set the end and the system's reason already.
  if (r->problem.empty()) {
    // A summary still at Running comes from a caller with no session end to report, so the
    // recording counts as Complete.
    r->summary.end = ended.end == RunEnd::Running ? RunEnd::Complete : ended.end;
    r->summary.end_reason = ended.end_reason;
  }
  std::string problem = r->problem;
  for (auto& sink : r->sinks) {
    // Caught for each sink, so that a failing sample file does not keep the metadata from being
    // finished; the first problem is the one reported.
    try {
      sink->finish(r->summary);
    } catch (const std::exception& e) {
      problem = problem.empty() ? e.what() : problem;
    }
  }
  r->state.running = false;
  r->state.samples = r->summary.samples;
  r->state.problem = problem;
  {
    std::lock_guard lock(state_mutex_);
    last_recording_ = r->state;
  }
  say(problem.empty() ? "recorded " + std::to_string(r->summary.samples) + " samples to " +
                            r->state.path + (why.empty() ? "" : " (" + why + ")")
                      : "recording to " + r->state.path + " failed: " + problem,
      !problem.empty());
  return problem;
}

// Reads the live count from an atomic, so a page asking for it does not wait for recording_mutex_,
// which is held during file writes.
RecordingState ScopeSession::recording() const {
  std::lock_guard lock(state_mutex_);
  RecordingState state = last_recording_;
  if (state.running) {
    state.samples = samples_recorded_.load(std::memory_order_acquire);
  }
  return state;
}

} // namespace oxatool::scope
