#include "scope/server/scope_session.h"

#include "commands/acquisition_plan.h"
#include "commands/session_start.h"
#include "output/metadata.h"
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

// About a hundredth of a second per GetData, in whole scans: short enough
// for a live view, long enough to cost little.
std::uint16_t block_for(double rate_hz, unsigned scan) {
  const double samples = std::max<double>(scan, std::round(rate_hz / 100.0 / scan) * scan);
  const unsigned most = kMaxBlock / scan * scan;
  return static_cast<std::uint16_t>(std::min<double>(samples, most));
}

bool plain_name(const std::string& name) {
  return !name.empty() && name.size() <= 100 && name.front() != '.' &&
         std::all_of(name.begin(), name.end(), [](unsigned char c) {
           return std::isalnum(c) != 0 || c == '.' || c == '-' || c == '_';
         });
}

} // namespace

double wall_ms() {
  using namespace std::chrono;
  return static_cast<double>(
             duration_cast<microseconds>(system_clock::now().time_since_epoch()).count()) /
         1000.0;
}

struct ScopeSession::Recording {
  SinkList sinks; // the sample file, then the metadata
  RunSummary summary;
  std::uint64_t blocks = 0;
  RecordingState state;
  std::string problem; // the first write failure; nothing more is written
};

ScopeSession::ScopeSession(int check_result, CardFacts facts, LoadedLibrary library,
                           double full_scale_volts, std::string record_dir,
                           std::string tool_version)
    : check_result_(check_result), facts_(std::move(facts)), library_(std::move(library)),
      full_scale_volts_(full_scale_volts), record_dir_(std::move(record_dir)),
      tool_version_(std::move(tool_version)), ring_(kRingSamples) {}

ScopeSession::~ScopeSession() {
  stop();
}

void ScopeSession::say(const std::string& text) {
  std::lock_guard lock(state_mutex_);
  messages_.push_back(Message{messages_.size() + 1, wall_ms(), text});
}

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

std::string ScopeSession::start(const CardRequest& request) {
  std::lock_guard control(control_);
  const SessionState previous = state();
  if (previous.running || thread_.joinable()) {
    end_session();
  }
  std::string problem = start_locked(request, previous.id + 1);
  if (!problem.empty() && previous.running) {
    // Back to what ran before, so that the view goes on.
    const std::string again = start_locked(previous.request, previous.id + 2);
    problem += again.empty() ? "; the previous settings are set up again" : "; " + again;
  }
  return problem;
}

std::string ScopeSession::start_locked(const CardRequest& request, std::uint64_t id) {
  SessionState next;
  next.id = id;
  next.request = request;
  next.first_word = assume::first_word_for_rate(request.rate_hz);
  next.second_word = request.channels;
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
    say(next.problem);
    std::lock_guard lock(state_mutex_);
    state_ = next;
    return next.problem;
  }
  next.running = true;
  {
    std::lock_guard lock(state_mutex_);
    state_ = next;
  }
  say("session " + std::to_string(id) + ": " + human_number(next.info.rate_hz) + " Hz, " +
      std::to_string(next.info.scan_size()) + " channel(s) from channel " +
      std::to_string(request.first_channel) + ", gain " + std::to_string(request.gain) +
      " (Set_Card 0, StartAD 0)");
  stopping_.store(false);
  const std::uint16_t block = block_for(next.info.rate_hz, request.channels);
  thread_ = std::thread([this, block] { run(block); });
  return "";
}

int ScopeSession::stop() {
  std::lock_guard control(control_);
  return state().running || thread_.joinable() ? end_session() : -1;
}

int ScopeSession::end_session() {
  stopping_.store(true);
  if (thread_.joinable()) {
    thread_.join();
  }
  std::unique_ptr<Recording> recording;
  {
    std::lock_guard lock(recording_mutex_);
    recording = std::move(recording_);
  }
  int stop = -1;
  {
    std::lock_guard lock(state_mutex_);
    stop = state_.stop_result;
    state_.running = false;
  }
  if (recording) {
    finish_recording(std::move(recording), "the session ended", stop);
  }
  return stop;
}

void ScopeSession::run(std::uint16_t block) {
  std::vector<std::uint16_t> samples(block);
  int failure = 0;
  while (!stopping_.load(std::memory_order_relaxed)) {
    unsigned char status = 0;
    GetData(samples.data(), block, &status);
    if (status != 0 && status != 102) {
      failure = status;
      break;
    }
    const std::uint64_t index = blocks_.fetch_add(1, std::memory_order_acq_rel);
    if (status == 102) {
      const std::uint64_t count = overflows_.fetch_add(1, std::memory_order_acq_rel) + 1;
      say("GetData reported 102 (overflow " + std::to_string(count) +
          "): the card's FIFO overflowed before block " + std::to_string(index) +
          ", samples were lost");
    }
    ring_.write(samples);
    newest_ms_.store(wall_ms(), std::memory_order_release);
    std::lock_guard lock(recording_mutex_);
    if (recording_) {
      write_recording(*recording_, samples, status == 102);
    }
  }
  const int stop = StopAD();
  if (failure != 0) {
    failed_.store(true);
    say(failure_text("GetData", failure) + "; the session is stopped (StopAD returned " +
        std::to_string(stop) + ")");
  } else if (stop != 0) {
    say(failure_text("StopAD", stop));
  }
  std::lock_guard lock(state_mutex_);
  state_.stop_result = stop;
  if (failure != 0) {
    state_.running = false;
    state_.problem = failure_text("GetData", failure);
  }
}

void ScopeSession::write_recording(Recording& r, std::span<const std::uint16_t> samples,
                                   bool overflowed) {
  if (!r.problem.empty()) {
    return;
  }
  if (overflowed) {
    r.summary.overflow_blocks.push_back(r.blocks);
  }
  try {
    for (auto& sink : r.sinks) {
      sink->write(samples);
    }
    r.summary.samples += samples.size();
    ++r.blocks;
  } catch (const std::exception& e) {
    r.problem = e.what(); // finished and reported when the recording stops
  }
  samples_recorded_.store(r.summary.samples, std::memory_order_release);
}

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
    std::replace(file.begin(), file.end(), ':', '-');
  }
  if (!plain_name(file)) {
    return "the name '" + name +
           "' is not a plain file name (letters, digits, '.', '-' and '_'; no folders)";
  }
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
    for (auto& sink : r->sinks) {
      sink->discard();
    }
    return e.what();
  }
  r->state = RecordingState{true, path, meta, format->name, 0, ""};
  r->summary.start_time = utc_time_text();
  samples_recorded_.store(0);
  {
    std::lock_guard lock(state_mutex_);
    last_recording_ = r->state;
  }
  say("recording to " + path + " (" + format->name + ", metadata " + meta + ")");
  std::lock_guard lock(recording_mutex_);
  recording_ = std::move(r);
  return "";
}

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
  return finish_recording(std::move(recording), "", -1);
}

std::string ScopeSession::finish_recording(std::unique_ptr<Recording> r, const std::string& why,
                                           int stop_result) {
  r->summary.stop_reason = why;
  r->summary.interrupted = false;
  r->summary.stop_result = stop_result;
  r->summary.end = r->problem.empty() ? RunEnd::Complete : RunEnd::WriteError;
  r->summary.end_reason = r->problem;
  std::string problem = r->problem;
  for (auto& sink : r->sinks) {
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
                      : "recording to " + r->state.path + " failed: " + problem);
  return problem;
}

RecordingState ScopeSession::recording() const {
  std::lock_guard lock(state_mutex_);
  RecordingState state = last_recording_;
  if (state.running) {
    state.samples = samples_recorded_.load(std::memory_order_acquire);
  }
  return state;
}

} // namespace oxatool::scope
