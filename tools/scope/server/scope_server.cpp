#include "scope/server/scope_server.h"

#include "output/file_formats.h"
#include "scope/page/scope_assets.h"
#include "scope/server/frame.h"
#include "text/json_text.h"
#include "text/result_text.h"

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <random>
#include <thread>

namespace oxatool::scope {

namespace {

using Clock = std::chrono::steady_clock;

// At most 35 frames a second per page: above what the eye needs (and the
// page is asked to keep up with), below what costs the tool for nothing.
constexpr auto kFramePeriod = std::chrono::microseconds(1000000 / 35);
// Looked at once per tick, so the real spacing is rounded up to a beat: at 28.571 ms a beat, the
// ninth tick (about 257 ms) sends the status.
constexpr auto kStatusPeriod = std::chrono::milliseconds(250);
// Also sizes the thread pool in the constructor, since an open stream occupies a thread; the two
// must grow together.
constexpr int kMostPages = 16;
// A frame holds at most this many samples, so that one page cannot make the
// server copy seconds of samples 40 times a second.
constexpr std::uint64_t kMostFrameSamples = 1u << 18;

// Where a view's trigger search has got to, and the edges not shown yet.
struct TriggerState {
  std::uint64_t session = 0;
  TriggerScanner scanner;
  std::uint64_t scanned_to = 0;
  std::vector<std::uint64_t> crossings;
  std::optional<std::uint64_t> last; // the scan of the last frame's trigger
  bool last_frame_triggered = false;
  bool single_done = false;
  Clock::time_point last_frame{};
};

// What one page has asked for.
struct Page {
  ViewSettings view;
  std::uint64_t generation = 0; // of the stream that serves it: a new stream replaces the old
};

// Pages that ask for the same view share its trigger and its frames: each
// frame is built once, on the beat that every page's stream keeps. A
// single-shot view is its page's own (another page must not use up its shot).
struct SharedView {
  ViewSettings view;
  std::string owner;            // the page of a single-shot view
  std::uint64_t last_asked = 0; // the beat at which a page last asked for it
  std::mutex mutex;
  TriggerState trigger;
  std::uint64_t beat = 0; // of the last frame built
  // That frame's event, or null (no new frame on that beat).
  std::shared_ptr<const std::string> frame;
};

// The id is 1 to 40 characters. They are taken as unsigned char because std::isalnum is undefined
// for negative values, which bytes above 127 can be where char is signed.
bool plain_id(const std::string& id) {
  return !id.empty() && id.size() <= 40 && std::all_of(id.begin(), id.end(), [](unsigned char c) {
    return std::isalnum(c) != 0 || c == '-' || c == '_';
  });
}

// Server-Sent Events: every line of the text is a data line.
std::string sse_event(const std::string& name, const std::string& text) {
  // The usual case, one line of JSON, needs no splitting. The blank line at the end is what makes
  // the browser deliver the event.
  if (text.find('\n') == std::string::npos) {
    return "event: " + name + "\ndata: " + text + "\n\n";
  }
  std::string out = "event: " + name + "\n";
  std::size_t start = 0;
  // Walks the text line by line; an empty line adds nothing, since a bare newline would end the
  // event early. "a\n\nb" gives "data: a" and "data: b".
  while (start <= text.size()) {
    const std::size_t end = text.find('\n', start);
    const std::size_t stop = end == std::string::npos ? text.size() : end;
    if (stop > start) {
      out += "data: ";
      out.append(text, start, stop - start);
      out += '\n';
    }
    if (end == std::string::npos) {
      break;
    }
    start = end + 1;
  }
  return out + "\n";
}

std::string param(const httplib::Request& req, const char* name) {
  return req.has_param(name) ? req.get_param_value(name) : std::string();
}

// The whole text must be a finite number: "12" gives 12, while "", "12x", "nan" and "inf" give
// nothing, which a caller can't tell from a missing parameter.
std::optional<double> number_param(const httplib::Request& req, const char* name) {
  const std::string text = param(req, name);
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  if (text.empty() || *end != '\0' || !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

void reply_json(httplib::Response& res, const JsonObject& json, int status = 200) {
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  res.set_content(json.text(), "application/json");
}

void reply_error(httplib::Response& res, int status, const std::string& text) {
  JsonObject json;
  json.add("error", text);
  reply_json(res, json, status);
}

JsonObject session_json(const SessionState& s, const ScopeSession& session) {
  // Filled with nothing but the end reason, to borrow its wording for "ended_by" and "stalled".
  RunSummary ended;
  ended.end = s.end;
  JsonObject card;
  const CardFacts& f = session.facts();
  card.add("channel_count", f.channel_count)
      .add("gains", f.gains)
      .add("max_rate", f.max_rate)
      .add("min_rate", f.min_rate)
      .add("calibration", f.calibration);
  JsonObject json;
  json.add("id", static_cast<long long>(s.id))
      .add("running", s.running)
      .add("requested_rate_hz", s.request.rate_hz)
      .add("rate_hz", s.info.rate_hz)
      .add("channel_rate_hz", s.info.channels.empty() ? 0.0 : s.info.channel_rate())
      .add("channels", s.info.channels)
      .add("first_channel", static_cast<long long>(s.request.first_channel))
      .add("channel_count", static_cast<long long>(s.request.channels))
      .add("gain", static_cast<long long>(s.request.gain))
      .add("effective_gain", s.info.gain)
      .add("volts_per_code", s.info.volts_per_code())
      .add("zero_code", assume::kZeroCode)
      .add("full_scale_volts", s.info.full_scale_volts)
      .add("first_word", static_cast<long long>(s.first_word))
      .add("second_word", static_cast<long long>(s.second_word))
      .add("set_card", s.setup_result)
      .add("set_card_text", result_text(s.setup_result))
      .add("start_ad", s.start_result)
      .add("start_ad_text", start_result_text(s.start_result))
      .add("problem", s.problem)
      .add("ended_by", ended.ended_by()) // "running" while it runs
      .add("stalled", ended.stalled())
      .add("stop_ad", s.stop_result) // -1 until StopAD ended the session
      .add("stop_ad_text", s.stop_result < 0 ? std::string() : result_text(s.stop_result))
      .add("stuck", session.stuck())
      .add("card", card);
  return json;
}

// acquire's formats, by name, each with its description.
JsonObject format_list() {
  JsonObject json;
  for (const FileFormat& format : file_formats()) {
    json.add(format.name, format.description);
  }
  return json;
}

JsonObject recording_json(const RecordingState& r) {
  JsonObject json;
  json.add("running", r.running)
      .add("path", r.path)
      .add("metadata", r.metadata_path)
      .add("format", r.format)
      .add("samples", static_cast<long long>(r.samples))
      .add("problem", r.problem);
  return json;
}

} // namespace

// Four 32-bit words of eight hex digits each, the highest digit first, give 32 characters; the
// word 0x1234abcd becomes "1234abcd". Leading zeros are kept, so the length never varies.
std::string random_token() {
  std::random_device device;
  std::string token;
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 4; ++i) {
    const std::uint32_t word = device();
    for (int shift = 28; shift >= 0; shift -= 4) {
      token += kHex[(word >> shift) & 0xFu];
    }
  }
  return token;
}

struct ScopeServer::Impl {
  Impl(ScopeSession& s, ServerOptions o) : session(s), options(std::move(o)) {}

  ScopeSession& session;
  ServerOptions options;
  httplib::Server server;
  int port = -1;
  std::atomic<bool> stopping{false};
  mutable std::mutex pages_mutex;
  std::map<std::string, Page> pages;
  std::uint64_t streams = 0;
  std::mutex views_mutex;
  std::vector<std::shared_ptr<SharedView>> views;
  const Clock::time_point epoch = Clock::now(); // beat 0 of the frames

  // The beat that `at` falls in.
  std::uint64_t beat_at(Clock::time_point at) const {
    return static_cast<std::uint64_t>((at - epoch) / kFramePeriod);
  }

  // The view that page `id` shares (or owns) for `view`, made when new.
  std::shared_ptr<SharedView> shared_view(const ViewSettings& view, const std::string& id,
                                          std::uint64_t beat) {
    const std::string owner = view.trigger_mode == TriggerMode::Single ? id : std::string();
    std::lock_guard lock(views_mutex);
    // A view that no page has asked for in a while has no page left.
    constexpr auto kUnaskedBeats =
        static_cast<std::uint64_t>(std::chrono::seconds(5) / kFramePeriod);
    std::erase_if(views, [&](const auto& v) { return v->last_asked + kUnaskedBeats < beat; });
    auto found = std::find_if(views.begin(), views.end(),
                              [&](const auto& v) { return v->owner == owner && v->view == view; });
    if (found == views.end()) {
      auto made = std::make_shared<SharedView>();
      made->view = view;
      made->owner = owner;
      found = views.insert(views.end(), std::move(made));
    }
    (*found)->last_asked = beat;
    return *found;
  }

  // Page `id`'s single shot is armed again: its own view starts afresh.
  void forget_own_views(const std::string& id) {
    std::lock_guard lock(views_mutex);
    std::erase_if(views, [&](const auto& v) { return v->owner == id; });
  }

  // The token (when asked for) and, on loopback, a Host header that names
  // this machine; a POST must carry the page's own header (another site's
  // page cannot send it without asking first, and is not answered).
  bool allowed(const httplib::Request& req, httplib::Response& res) const {
    // An empty token in the options turns this check off. Wherever this function returns false it
    // has already written the reply, so callers just return.
    if (!options.token.empty() && param(req, "token") != options.token) {
      reply_error(res, 403, "this scope needs the token that the tool printed in its address");
      return false;
    }
    // The port is cut off before the name is compared: with port 8080, "localhost:8080" becomes
    // "localhost". A Host without a port is compared as it is, and one with another port keeps it
    // and is refused.
    if (options.loopback) {
      std::string host = req.get_header_value("Host");
      const std::string suffix = ":" + std::to_string(port);
      if (host.size() > suffix.size() && host.ends_with(suffix)) {
        host.resize(host.size() - suffix.size());
      }
      if (host != "127.0.0.1" && host != "localhost" && host != "[::1]") {
        reply_error(res, 403, "not a name of this machine: " + host);
        return false;
      }
    }
    if (req.method == "POST" && req.get_header_value("X-Scope-Request") != "1") {
      reply_error(res, 403, "requests come from the scope's own page");
      return false;
    }
    return true;
  }

  void routes() {
    // The pattern matches "/" alone or one lower-case name ending in .html, .js or .css; the empty
    // match stands for index.html. Names are looked up among the built-in assets, never on disk.
    server.Get(R"(/((?:[a-z]+\.(?:html|js|css))?))",
               [this](const httplib::Request& req, httplib::Response& res) {
                 std::string name = req.matches[1];
                 name = name.empty() ? "index.html" : name;
                 const Asset* asset = find_asset(name);
                 if (asset == nullptr) {
                   reply_error(res, 404, "no such page: " + name);
                   return;
                 }
                 if (name == "index.html" && !allowed(req, res)) {
                   return;
                 }
                 res.set_header("Cache-Control", "no-store");
                 res.set_content(std::string(asset->bytes, asset->size), asset->type);
               });
    using Handler = void (Impl::*)(const httplib::Request&, httplib::Response&);
    // Wraps a member function so that `allowed` runs before it. A new route under /api should be
    // registered through this too, as the handlers do no such check themselves.
    const auto guarded = [this](Handler handler) {
      return [this, handler](const httplib::Request& req, httplib::Response& res) {
        if (allowed(req, res)) {
          (this->*handler)(req, res);
        }
      };
    };
    server.Get("/api/state", guarded(&Impl::state));
    server.Get("/api/samples", guarded(&Impl::samples));
    server.Post("/api/view", guarded(&Impl::view));
    server.Post("/api/card", guarded(&Impl::card));
    server.Post("/api/record", guarded(&Impl::record));
    server.Get("/stream", guarded(&Impl::stream));
  }

  void state(const httplib::Request&, httplib::Response& res) { reply_json(res, state_json(0)); }

  // With the messages after number `messages_after`; `*newest` becomes the
  // number of the last one included.
  JsonObject state_json(std::uint64_t messages_after, std::uint64_t* newest = nullptr) const {
    // Calls `page_count`, which takes `pages_mutex`; a caller that already holds that mutex would
    // deadlock.
    JsonObject json;
    json.add("session", session_json(session.state(), session))
        .add("overflows", static_cast<long long>(session.overflows()))
        .add("blocks", static_cast<long long>(session.blocks()))
        .add("newest_block_ms", session.newest_block_ms()) // wall clock, as the messages' times
        .add("recording", recording_json(session.recording()))
        .add("pages", static_cast<long long>(page_count()))
        .add("formats", format_list());
    const std::vector<Message> messages = session.messages_after(messages_after);
    JsonObject list;
    // Without new messages `*newest` keeps its value, so the next call asks from the same place.
    // `messages_after` is a copy, which lets `tick` pass the same variable for both.
    if (newest != nullptr && !messages.empty()) {
      *newest = messages.back().number;
    }
    for (const Message& m : messages) {
      JsonObject one;
      one.add("time_ms", m.time_ms)
          .add("text", m.text)
          .add("failure", m.failure)
          .add("library", m.library);
      list.add(std::to_string(m.number), one);
    }
    json.add("messages", list);
    return json;
  }

  int page_count() const {
    std::lock_guard lock(pages_mutex);
    return static_cast<int>(pages.size());
  }

  void samples(const httplib::Request& req, httplib::Response& res) {
    const auto start = number_param(req, "start");
    const auto count = number_param(req, "count");
    const auto id = number_param(req, "session");
    const SessionState s = session.state();
    const std::uint64_t generation = session.generation();
    // The upper bound, 1 << 20, limits the memory and the text that one request can cost.
    // Fractions pass and are cut off below: a count of 2.5 reads 2 samples.
    if (!start || !count || !id || *start < 0 || *count < 1 || *count > 1 << 20) {
      reply_error(res, 400, "give session, start and count (1 to 1048576 samples)");
      return;
    }
    std::vector<std::uint16_t> out(static_cast<std::size_t>(*count));
    // An index alone does not name a sample, because a new session counts from 0 again. So the id
    // must match, the ring must still hold the range, and the generation must be unchanged after
    // the copy.
    if (static_cast<std::uint64_t>(*id) != s.id ||
        !session.ring().read(static_cast<std::uint64_t>(*start), out) ||
        session.generation() != generation) {
      reply_error(res, 410, "those samples are no longer held");
      return;
    }
    std::string text = "{\"session\":" + std::to_string(s.id) +
                       ",\"start\":" + std::to_string(static_cast<std::uint64_t>(*start)) +
                       ",\"codes\":[";
    for (std::size_t i = 0; i < out.size(); ++i) {
      text += (i == 0 ? "" : ",") + std::to_string(out[i]);
    }
    res.set_content(text + "]}", "application/json");
  }

  void view(const httplib::Request& req, httplib::Response& res) {
    const std::string id = param(req, "id");
    std::lock_guard lock(pages_mutex);
    const auto page = pages.find(id);
    if (page == pages.end()) {
      reply_error(res, 404, "no stream is open for page " + id);
      return;
    }
    for (const auto& [name, value] : req.params) {
      apply_setting(page->second.view, name, value);
    }
    // A single frame is armed again (a shared view's search goes on: the
    // page has joined the view of its new settings).
    forget_own_views(id);
    JsonObject json;
    json.add("ok", true);
    reply_json(res, json);
  }

  void card(const httplib::Request& req, httplib::Response& res) {
    // Starts from the session's present request, so a page can send just the values it changes.
    CardRequest request = session.state().request;
    const auto rate = number_param(req, "rate");
    const auto channels = number_param(req, "channels");
    const auto first = number_param(req, "first_channel");
    const auto gain = number_param(req, "gain");
    // The whole-number and range checks come before the casts below: converting a negative or too
    // large double to unsigned is undefined.
    if ((rate && (*rate < assume::kMinRateHz || *rate > assume::kMaxRateHz)) ||
        (channels && (*channels < 1 || *channels > 32 || *channels != std::floor(*channels))) ||
        (first && (*first < 0 || *first > 31 || *first != std::floor(*first))) ||
        (gain && (*gain < 0 || *gain > 65535 || *gain != std::floor(*gain)))) {
      reply_error(res, 400,
                  "rate 125 Hz to 204.8k Hz, channels 1 to 32, first channel 0 to 31, gain a "
                  "whole number");
      return;
    }
    request.rate_hz = rate.value_or(request.rate_hz);
    request.channels = static_cast<unsigned>(channels.value_or(request.channels));
    request.first_channel = static_cast<unsigned>(first.value_or(request.first_channel));
    request.gain = static_cast<unsigned>(gain.value_or(request.gain));
    const std::string problem = session.start(request);
    JsonObject json = state_json(0);
    // A refusal is an answer, not a failed request: "ok" says which.
    json.add("ok", problem.empty()).add("problem", problem);
    reply_json(res, json);
  }

  void record(const httplib::Request& req, httplib::Response& res) {
    const std::string action = param(req, "action");
    std::string problem;
    if (action == "start") {
      problem = session.start_recording(param(req, "format"), param(req, "name"),
                                        param(req, "codes") == "1");
    } else if (action == "stop") {
      problem = session.stop_recording();
    } else {
      reply_error(res, 400, "action is start or stop");
      return;
    }
    JsonObject json;
    json.add("ok", problem.empty())
        .add("problem", problem)
        .add("recording", recording_json(session.recording()));
    reply_json(res, json);
  }

  void stream(const httplib::Request& req, httplib::Response& res) {
    const std::string id = param(req, "id");
    if (!plain_id(id)) {
      reply_error(res, 400, "give the page an id (letters, digits, '-', '_')");
      return;
    }
    std::uint64_t mine = 0;
    {
      std::lock_guard lock(pages_mutex);
      if (pages.size() >= kMostPages && pages.count(id) == 0) {
        reply_error(res, 503, "too many pages are open");
        return;
      }
      Page& page = pages[id];
      page = Page{};
      for (const auto& [name, value] : req.params) {
        apply_setting(page.view, name, value);
      }
      page.generation = mine = ++streams;
    }
    forget_own_views(id); // a page loaded again arms its single shot again
    res.set_header("Cache-Control", "no-store");
    auto stream = std::make_shared<StreamState>();
    stream->beat = beat_at(Clock::now());
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, id, mine, stream](std::size_t, httplib::DataSink& sink) {
          return tick(id, mine, *stream, sink);
        },
        [this, id, mine](bool) {
          std::lock_guard lock(pages_mutex);
          const auto page = pages.find(id);
          if (page != pages.end() && page->second.generation == mine) {
            pages.erase(page);
          }
        });
  }

  // What one stream has sent.
  struct StreamState {
    Clock::time_point status_due{};
    std::uint64_t beat = 0;
    std::uint64_t messages_seen = 0;
    std::shared_ptr<const std::string> frame; // the last frame sent
  };

  // One beat of a page's stream: a frame if there is a new one, the state
  // now and then. False ends the stream.
  bool tick(const std::string& id, std::uint64_t mine, StreamState& stream,
            httplib::DataSink& sink) {
    // The next beat, whatever a frame took; after a stall (a slow page) the
    // beat now, rather than the frames it missed.
    stream.beat = std::max(stream.beat + 1, beat_at(Clock::now()));
    std::this_thread::sleep_until(epoch + stream.beat * kFramePeriod);
    if (stopping.load()) {
      sink.done();
      return false;
    }
    ViewSettings view;
    {
      std::lock_guard lock(pages_mutex);
      const auto found = pages.find(id);
      if (found == pages.end() || found->second.generation != mine) {
        return false; // replaced by a newer stream of the same page
      }
      view = found->second.view;
    }
    std::string out;
    const auto now = Clock::now();
    if (now >= stream.status_due) {
      // The messages sent are the ones counted: one said in between comes next time.
      const JsonObject state = state_json(stream.messages_seen, &stream.messages_seen);
      out += sse_event("status", state.text());
      stream.status_due = now + kStatusPeriod;
    }
    if (!view.paused) {
      const std::shared_ptr<SharedView> shared = shared_view(view, id, stream.beat);
      std::shared_ptr<const std::string> frame;
      {
        std::lock_guard lock(shared->mutex);
        if (shared->beat < stream.beat) {
          shared->beat = stream.beat;
          const auto built = build_frame(view, shared->trigger, now);
          shared->frame =
              built ? std::make_shared<const std::string>(sse_event("frame", *built)) : nullptr;
        }
        // A page that comes late to a beat takes the frame of the newest one.
        stream.beat = std::max(stream.beat, shared->beat);
        frame = shared->frame;
      }
      if (frame != nullptr && frame != stream.frame) {
        out += *frame;
        stream.frame = std::move(frame);
      }
    }
    if (out.empty()) {
      out = ": idle\n\n"; // a comment: finds a closed page
    }
    return sink.write(out.data(), out.size());
  }

  // The page's next frame, or nothing (no new trigger, no data yet, or the
  // samples were overwritten while they were copied).
  std::optional<std::string> build_frame(const ViewSettings& view, TriggerState& trigger,
                                         Clock::time_point now) {
    const std::uint64_t generation = session.generation();
    const SessionState s = session.state();
    if (!s.running || s.info.channels.empty()) {
      return std::nullopt;
    }
    if (trigger.session != s.id) {
      trigger = TriggerState{};
      trigger.session = s.id;
    }
    const std::size_t scan = s.info.scan_size();
    const double scan_rate = s.info.channel_rate();
    const std::uint64_t most =
        std::min<std::uint64_t>(kMostFrameSamples, session.ring().capacity() / 4) / scan;
    const std::uint64_t n = std::min(frame_scans(view, scan_rate), most);
    const double newest_ms = session.newest_block_ms();
    const std::uint64_t written = session.ring().written() / scan;
    const std::uint64_t oldest = (session.ring().oldest() + scan - 1) / scan;
    if (written < oldest + n) {
      return std::nullopt;
    }
    const Scale scale{s.info.volts_per_code(), assume::kZeroCode};
    thread_local std::vector<std::uint16_t> samples; // kept: a frame then allocates nothing for it
    auto copy = [&](std::uint64_t first, std::uint64_t scans) {
      samples.resize(static_cast<std::size_t>(scans) * scan); // at most kMostFrameSamples * 2
      return session.ring().read(first * scan, samples) && session.generation() == generation;
    };
    Frame frame;
    std::size_t columns = static_cast<std::size_t>(view.columns);
    if (view.mode == ViewMode::Roll) {
      // Columns keep their place in time, so the strip moves without jitter.
      const auto width = static_cast<std::uint64_t>(view.columns);
      const std::uint64_t per_column = std::max<std::uint64_t>(1, (n + width - 1) / width);
      const std::uint64_t end = written / per_column * per_column;
      const std::uint64_t scans =
          std::min(n / per_column * per_column, end - oldest) / per_column * per_column;
      frame.first_scan = end - scans;
      frame.scans = scans;
      columns = static_cast<std::size_t>(scans / per_column);
    } else {
      if (view.trigger_mode == TriggerMode::Single && trigger.single_done) {
        return std::nullopt;
      }
      const auto pre =
          static_cast<std::uint64_t>(std::llround(view.pre_trigger * static_cast<double>(n)));
      const std::uint64_t post = n - pre;
      // Each new scan is examined once, at most two frames back.
      const std::uint64_t begin =
          std::max({trigger.scanned_to, oldest, written > 2 * n ? written - 2 * n : 0});
      if (begin < written) {
        if (!copy(begin, written - begin)) {
          return std::nullopt;
        }
        if (begin != trigger.scanned_to) {
          trigger.scanner.reset(); // a gap: the edge must be armed again
        }
        const int position = std::clamp(view.trigger_position, 0, static_cast<int>(scan) - 1);
        trigger.scanner.scan(samples, scan, position, view.rising, scale.code(view.level_volts),
                             view.hysteresis_volts / scale.volts_per_code, begin,
                             trigger.crossings);
        trigger.scanned_to = written;
        if (trigger.crossings.size() > 4096) { // a signal that crosses at every other sample
          trigger.crossings.erase(trigger.crossings.begin(), trigger.crossings.end() - 1024);
        }
      }
      // The newest edge whose whole frame has arrived and is still held.
      std::optional<std::uint64_t> chosen;
      for (const std::uint64_t t : trigger.crossings) {
        if (t >= oldest + pre && t + post <= written && (!trigger.last || t > *trigger.last)) {
          chosen = t;
        }
      }
      std::erase_if(trigger.crossings,
                    [&](std::uint64_t t) { return t < oldest + pre || (chosen && t <= *chosen); });
      if (chosen) {
        frame.triggered = true;
        frame.trigger_scan = *chosen;
        frame.first_scan = *chosen - pre;
      } else if (view.trigger_mode == TriggerMode::Auto &&
                 (!trigger.last_frame_triggered ||
                  now - trigger.last_frame >= std::chrono::milliseconds(200))) {
        frame.first_scan = written - n; // no edge for a while: run free
      } else {
        return std::nullopt;
      }
      frame.scans = n;
    }
    if (frame.scans == 0 || !copy(frame.first_scan, frame.scans)) {
      return std::nullopt;
    }
    fill_frame(frame, samples, scan, columns, view, scale, scan_rate);
    if (frame.triggered) {
      trigger.last = frame.trigger_scan;
      trigger.single_done = view.trigger_mode == TriggerMode::Single;
    }
    trigger.last_frame_triggered = frame.triggered;
    trigger.last_frame = now;
    return frame_json(frame, s.id, newest_ms);
  }
};

ScopeServer::ScopeServer(ScopeSession& session, ServerOptions options)
    : impl_(std::make_unique<Impl>(session, std::move(options))) {
  // Each stream sleeps and writes on a thread of its own for as long as it is open; with all 16
  // pages open, 8 of the 24 threads remain for other requests.
  impl_->server.new_task_queue = [] { return new httplib::ThreadPool(kMostPages + 8); };
  impl_->routes();
}

ScopeServer::~ScopeServer() {
  stop();
}

// Port 0 lets the system choose one. The result is kept because `allowed` compares it with the
// Host header, and -1 means that nothing was bound.
int ScopeServer::bind() {
  if (impl_->options.port == 0) {
    impl_->port = impl_->server.bind_to_any_port(impl_->options.address);
  } else {
    impl_->port = impl_->server.bind_to_port(impl_->options.address, impl_->options.port)
                      ? impl_->options.port
                      : -1;
  }
  return impl_->port;
}

void ScopeServer::serve() {
  impl_->server.listen_after_bind();
}

// The flag makes open streams finish at their next tick, normally within one frame period. The
// destructor calls this as well, even after an earlier stop.
void ScopeServer::stop() {
  impl_->stopping.store(true);
  impl_->server.stop();
}

int ScopeServer::pages() const {
  return impl_->page_count();
}

} // namespace oxatool::scope
