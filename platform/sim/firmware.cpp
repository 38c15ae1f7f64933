// The card's firmware: command frames, replies and status bytes, the sample
// clock and its FIFO, and the waveforms.
#include "platform/sim/firmware.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace oxasim {

namespace {

constexpr double kBaseClock = 8192000.0; // Hz; the sample rate is kBaseClock / (firstWord + 1)
constexpr double kCodesPerVolt = 3276.8; // 65536 codes over +-10 V at gain 1
constexpr double kPi = 3.14159265358979323846;

// Gain factors by gain code.
constexpr int kFiveGainCodes[] = {0, 1, 2, 3, 5};
constexpr double kFiveGainFactors[] = {1, 2, 4, 8, 16};
constexpr int kTenGainCodes[] = {0, 1, 2, 3, 5, 6, 7, 9, 10, 11};
constexpr double kTenGainFactors[] = {1, 2, 5, 10, 20, 50, 100, 200, 500, 1000};

double GainFactor(int model, int code) {
  if (ModelHasFiveGainAmplifier(model)) {
    for (std::size_t i = 0; i < std::size(kFiveGainCodes); ++i) {
      if (kFiveGainCodes[i] == code) {
        return kFiveGainFactors[i];
      }
    }
    return 1.0; // a gain this amplifier lacks: the card says "H" and does not amplify
  }
  for (std::size_t i = 0; i < std::size(kTenGainCodes); ++i) {
    if (kTenGainCodes[i] == code) {
      return kTenGainFactors[i];
    }
  }
  return 1.0; // a code that no amplifier knows leaves the signal unamplified
}

// A small deterministic noise of -4..+3 codes.
int Noise(std::uint64_t sequence) {
  std::uint64_t x = sequence + 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  x ^= x >> 31;
  return static_cast<int>(x >> 61) - 4;
}

} // namespace

int ModelChannelCount(int model) {
  return model >= 9 && model <= 15 ? 32 : 16;
}

bool ModelHasFiveGainAmplifier(int model) {
  return (model >= 1 && model <= 15) || model == 24 || model == 25;
}

namespace {

std::uint16_t CounterSample(std::uint32_t channel, std::uint64_t sequence) {
  return static_cast<std::uint16_t>((channel & 0x1Fu) << 11 | (sequence & 0x7FFu));
}

// Each channel its own frequency, and an amplitude of its own within a group
// of four, so that traces can be told apart on a plot.
std::uint16_t SineSample(std::uint32_t channel, std::uint64_t sequence, std::uint16_t firstWord,
                         double gain) {
  const double frequency = static_cast<double>(channel + 1);
  const double amplitude = static_cast<double>(4 - channel % 4) / 4.0;
  const double seconds =
      static_cast<double>(sequence) * (static_cast<double>(firstWord) + 1.0) / kBaseClock;
  const double volts = amplitude * std::sin(2.0 * kPi * frequency * seconds);
  const double codes = volts * kCodesPerVolt * gain;
  const long value = 32768L + std::lround(codes) + Noise(sequence);
  return static_cast<std::uint16_t>(std::clamp(value, 0L, 65535L));
}

// Where a run's sample stream is: the sample's number, its place in the scan
// and its channel, carried from one sample to the next.
class ScanCursor {
public:
  ScanCursor(const CardSettings& settings, std::uint64_t sequence)
      : scanned_(settings.secondWord == 0 ? 1u : settings.secondWord),
        channels_(static_cast<std::uint32_t>(ModelChannelCount(settings.model))),
        first_(settings.channel % channels_), sequence_(sequence),
        place_(static_cast<std::uint32_t>(sequence % scanned_)),
        channel_((first_ + place_) % channels_) {}

  std::uint64_t sequence() const { return sequence_; }
  std::uint32_t channel() const { return channel_; }
  std::uint32_t scanned() const { return scanned_; }
  std::uint32_t channels() const { return channels_; }
  std::uint32_t place() const { return place_; }
  void Skip(std::uint64_t samples) {
    sequence_ += samples;
    place_ = static_cast<std::uint32_t>((place_ + samples) % scanned_);
    channel_ = (first_ + place_) % channels_;
  }
  void Next() {
    ++sequence_;
    if (++place_ == scanned_) {
      place_ = 0;
      channel_ = first_;
    } else if (++channel_ == channels_) {
      channel_ = 0;
    }
  }

private:
  std::uint32_t scanned_, channels_, first_;
  std::uint64_t sequence_;
  std::uint32_t place_, channel_;
};

std::uint16_t SampleAt(Waveform waveform, const CardSettings& settings, double gain,
                       const ScanCursor& at) {
  return waveform == Waveform::Counter
             ? CounterSample(at.channel(), at.sequence())
             : SineSample(at.channel(), at.sequence(), settings.firstWord, gain);
}

// The sine of a scan in which each channel appears once (scanned <= channels),
// so every channel recurs every `scanned` samples: each place of the scan
// carries its phasor, turned by one scan's angle per visit, in place of a sine
// per sample. A value that the recurrence's rounding could put on the other
// side of a half code is computed exactly, so the block equals ExpectedSample.
class SineScan {
public:
  SineScan(const CardSettings& settings, double gain, const ScanCursor& at)
      : settings_(settings), gain_(gain) {
    const std::uint32_t scanned = at.scanned();
    const double secondsPerSample = (static_cast<double>(settings.firstWord) + 1.0) / kBaseClock;
    for (std::uint32_t i = 0; i < scanned; ++i) {
      // The i-th sample from `at` is the first visit of its place.
      const std::uint32_t place = (at.place() + i) % scanned;
      const std::uint32_t channel = (settings.channel % at.channels() + place) % at.channels();
      const double frequency = static_cast<double>(channel + 1);
      const double seconds = static_cast<double>(at.sequence() + i) * secondsPerSample;
      Phasor& p = places_[place];
      p.sin = std::sin(2.0 * kPi * frequency * seconds);
      p.cos = std::cos(2.0 * kPi * frequency * seconds);
      const double step = 2.0 * kPi * frequency * secondsPerSample * scanned;
      p.stepSin = std::sin(step);
      p.stepCos = std::cos(step);
      p.codes = static_cast<double>(4 - channel % 4) / 4.0 * kCodesPerVolt * gain;
    }
  }

  std::uint16_t Next(const ScanCursor& at) {
    Phasor& p = places_[at.place()];
    const double codes = p.codes * p.sin;
    const double sin = p.sin * p.stepCos + p.cos * p.stepSin;
    p.cos = p.cos * p.stepCos - p.sin * p.stepSin;
    p.sin = sin;
    // floor(codes) by conversion (|codes| stays far below 2^31), without a
    // call into the maths library for every sample.
    const auto truncated = static_cast<long>(codes);
    const long below = codes < static_cast<double>(truncated) ? truncated - 1 : truncated;
    const double fraction = codes - static_cast<double>(below);
    if (std::abs(fraction - 0.5) < 0.01) {
      return SineSample(at.channel(), at.sequence(), settings_.firstWord, gain_);
    }
    const long rounded = fraction < 0.5 ? below : below + 1; // floor(codes + 0.5)
    const long value = 32768L + rounded + Noise(at.sequence());
    return static_cast<std::uint16_t>(std::clamp(value, 0L, 65535L));
  }

private:
  struct Phasor {
    double sin = 0, cos = 1, stepSin = 0, stepCos = 1, codes = 0;
  };
  CardSettings settings_;
  double gain_;
  alignas(64) Phasor places_[32];
};

void StoreLe16(std::uint8_t* out, std::uint16_t value) {
  out[0] = static_cast<std::uint8_t>(value & 0xFFu);
  out[1] = static_cast<std::uint8_t>(value >> 8);
}

} // namespace

std::uint16_t ExpectedSample(Waveform waveform, const CardSettings& settings,
                             std::uint64_t sequence) {
  return SampleAt(waveform, settings, GainFactor(settings.model, settings.gainCode),
                  ScanCursor(settings, sequence));
}

} // namespace oxasim

namespace oxasim::detail {

void WriteSamples(Waveform waveform, const CardSettings& settings, std::uint64_t offset,
                  std::uint8_t* out, std::uint32_t bytes) {
  if (bytes == 0) {
    return;
  }
  const double gain = GainFactor(settings.model, settings.gainCode);
  ScanCursor at(settings, offset / 2u);
  if (offset % 2u != 0) { // the high byte of a sample begun by the last read
    *out++ = static_cast<std::uint8_t>(SampleAt(waveform, settings, gain, at) >> 8);
    --bytes;
    at.Next();
  }
  const std::uint32_t whole = bytes / 2u;
  if (waveform == Waveform::Counter && at.scanned() == 1) {
    // One channel: the counter alone moves, so the stream repeats every 2048
    // samples; one period is computed, the rest copied from it.
    constexpr std::uint32_t kPeriod = 0x800u;
    const auto high = static_cast<std::uint16_t>((at.channel() & 0x1Fu) << 11);
    const auto low = static_cast<std::uint32_t>(at.sequence() & 0x7FFu);
    const std::uint32_t computed = std::min(whole, kPeriod);
    for (std::uint32_t i = 0; i < computed; ++i) {
      StoreLe16(out + 2u * i, static_cast<std::uint16_t>(high | ((low + i) & 0x7FFu)));
    }
    for (std::uint32_t done = computed; done < whole;) {
      const std::uint32_t n = std::min(whole - done, done);
      std::memcpy(out + 2u * done, out, 2u * std::size_t{n});
      done += n;
    }
    at.Skip(whole);
  } else if (waveform == Waveform::Sine && at.scanned() <= at.channels() &&
             whole > 4 * at.scanned()) {
    SineScan sine(settings, gain, at);
    for (std::uint32_t i = 0; i < whole; ++i) {
      StoreLe16(out + 2u * i, sine.Next(at));
      at.Next();
    }
  } else {
    for (std::uint32_t i = 0; i < whole; ++i) {
      StoreLe16(out + 2u * i, SampleAt(waveform, settings, gain, at));
      at.Next();
    }
  }
  if (bytes % 2u != 0) { // the low byte; the next read begins with the high one
    out[2u * whole] = static_cast<std::uint8_t>(SampleAt(waveform, settings, gain, at) & 0xFFu);
  }
}

namespace {

// The card's protocol values, written out here on purpose rather than taken
// from the core's headers: the simulator is an independent check of the core.
constexpr std::uint8_t kStatusGainSet = 'H';
constexpr std::uint8_t kStatusGainReceived = 'I';
constexpr std::uint8_t kStatusStopped = 'J';
constexpr std::uint8_t kStatusTimeout = 'K';
constexpr std::uint8_t kStatusOverflow = 'L';
constexpr std::uint8_t kSetupAck = 'A';
constexpr std::size_t kSetupFrameSize = 11;

std::uint16_t Be16(const Bytes& frame, std::size_t at) {
  return static_cast<std::uint16_t>(frame[at] << 8 | frame[at + 1]);
}

void QueueStatus(Card& card, std::uint8_t status, std::uint8_t second = 0) {
  QueuePacket(card, Bytes{status, second}, true);
}

// The status that the firmware will send at "3" for the held gain code, or 0.
std::uint8_t GainComplaint(const Card& card) {
  const int code = card.gainField;
  const bool known = std::find(std::begin(kTenGainCodes), std::end(kTenGainCodes), code) !=
                     std::end(kTenGainCodes);
  if (!known) {
    return kStatusGainReceived;
  }
  if (ModelHasFiveGainAmplifier(card.settings.model) &&
      std::find(std::begin(kFiveGainCodes), std::end(kFiveGainCodes), code) ==
          std::end(kFiveGainCodes)) {
    return kStatusGainSet;
  }
  return 0;
}

double SamplesPerNs(const Card& card) {
  return kBaseClock / static_cast<double>(card.runDivisor) / 1e9;
}

// Samples the paced card has acquired in this run, up to `now`.
std::uint64_t Acquired(const Card& card, Clock::time_point now) {
  if (!card.everRan) {
    return 0;
  }
  const Clock::time_point end = card.running ? now : card.runStop;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(end - card.runStart).count();
  if (ns <= 0) {
    return 0;
  }
  return static_cast<std::uint64_t>(static_cast<double>(ns) * SamplesPerNs(card));
}

// When the `count`-th sample of this run is acquired.
Clock::time_point TimeOfSample(const Card& card, std::uint64_t count) {
  const double ns = std::ceil(static_cast<double>(count) / SamplesPerNs(card)) + 1000.0;
  return card.runStart + std::chrono::nanoseconds(static_cast<std::int64_t>(ns));
}

std::uint64_t SamplesTaken(const Card& card) {
  return (card.bytesSent + 1u) / 2u;
}

// Samples acquired and waiting in the FIFO.
std::uint64_t Held(const Card& card, Clock::time_point now) {
  const std::uint64_t acquired = Acquired(card, now);
  const std::uint64_t gone = SamplesTaken(card) + card.dropped;
  return acquired > gone ? acquired - gone : 0;
}

void ReleaseScheduled(Card& card, Clock::time_point now) {
  std::vector<Card::Scheduled> due;
  for (auto it = card.scheduled.begin(); it != card.scheduled.end();) {
    if (it->at <= card.served) {
      due.push_back(*it);
      it = card.scheduled.erase(it);
    } else {
      ++it;
    }
  }
  for (const Card::Scheduled& status : due) {
    SendStatusByCard(card, status.status, status.second, now);
  }
}

// The configured removal, once its blocks have been served.
void RemoveIfDue(Card& card) {
  if (card.config.removeAfterBlocks && card.served >= *card.config.removeAfterBlocks) {
    card.attached = false;
  }
}

void StartRun(Card& card, Clock::time_point now) {
  card.replies.clear(); // nothing stale reaches the run's reader
  card.running = true;
  card.everRan = true;
  card.runDivisor = static_cast<std::uint32_t>(card.settings.firstWord) + 1u;
  card.runStart = now;
  card.lastRequest = now;
  card.timeoutSent = false;
  card.bytesSent = 0;
  card.dropped = 0;
  card.overflowing = false;
  card.requests.clear();
  if (const std::uint8_t complaint = GainComplaint(card)) {
    QueueStatus(card, complaint);
  }
  if (card.config.runStatus) {
    card.scheduled.push_back(
        {*card.config.runStatus, 0, card.served + card.config.runStatusAfterBlocks});
    ReleaseScheduled(card, now);
  }
}

void StopRun(Card& card, Clock::time_point now) {
  if (!card.running) {
    return; // nothing to stop: no status
  }
  Advance(card, now);
  card.running = false;
  card.runStop = now;
  card.scheduled.clear();
  if (card.dataHandles > 0) {
    // A continuous session holds its sample pipe across the stop: it is told
    // (unless the card is one that never confirms).
    if (card.config.confirmsStop) {
      QueueStatus(card, kStatusStopped);
    }
  } else {
    // A single-shot acquisition has closed its pipe: nobody reads this run's
    // status bytes, so none is left behind for a later reader.
    std::erase_if(card.replies, [](const Packet& p) { return p.status; });
  }
}

} // namespace

void EndRunByCard(Card& card, Clock::time_point now) {
  if (card.running) {
    Advance(card, now);
    card.running = false;
    card.runStop = now;
    card.scheduled.clear();
  }
}

void SendStatusByCard(Card& card, std::uint8_t status, std::uint8_t second, Clock::time_point now) {
  if (status == kStatusStopped) {
    EndRunByCard(card, now);
  }
  QueueStatus(card, status, second);
}

bool HasTimedEvents(const Card& card) {
  return card.running &&
         ((card.config.paced && card.config.fifoSamples > 0) || card.config.runTimeoutMs > 0);
}

namespace {

Bytes ModelText(int model) {
  char text[16];
  std::snprintf(text, sizeof text, "%02d", model);
  return Bytes(text, text + std::char_traits<char>::length(text));
}

} // namespace

void QueuePacket(Card& card, Bytes bytes, bool status) {
  card.replies.push_back(Packet{std::move(bytes), status});
  ++card.packetsQueued;
}

std::size_t TakeReply(Card& card, std::uint8_t* out, std::size_t length) {
  Packet& head = card.replies.front();
  const std::size_t n = std::min(length, head.bytes.size());
  std::copy_n(head.bytes.begin(), n, out);
  if (n == head.bytes.size()) {
    card.replies.pop_front();
  } else {
    head.bytes.erase(head.bytes.begin(), head.bytes.begin() + static_cast<std::ptrdiff_t>(n));
    head.started = true;
  }
  return n;
}

void Advance(Card& card, Clock::time_point now) {
  if (!card.running) {
    return;
  }
  const std::uint32_t fifo = card.config.fifoSamples;
  if (card.config.paced && fifo > 0 && card.draining == 0) {
    const std::uint64_t held = Held(card, now);
    if (held > fifo) {
      card.dropped += held - fifo; // the oldest go
      if (!card.overflowing) {
        card.overflowing = true;
        QueueStatus(card, kStatusOverflow);
      }
    }
  }
  // The run times out when the host has asked for nothing for that long: the
  // time it spends waiting in a read does not count.
  const std::uint32_t timeout = card.config.runTimeoutMs;
  if (timeout > 0 && !card.timeoutSent && card.requests.empty() &&
      now - card.lastRequest >= std::chrono::milliseconds(timeout)) {
    card.timeoutSent = true;
    QueueStatus(card, kStatusTimeout);
  }
}

std::optional<Clock::time_point> NextTimedEvent(const Card& card) {
  if (!card.running) {
    return std::nullopt;
  }
  std::optional<Clock::time_point> next;
  const std::uint32_t fifo = card.config.fifoSamples;
  if (card.config.paced && fifo > 0 && card.draining == 0 && !card.overflowing) {
    next = TimeOfSample(card, SamplesTaken(card) + card.dropped + fifo + 1u);
  }
  if (card.config.runTimeoutMs > 0 && !card.timeoutSent && card.requests.empty()) {
    const Clock::time_point at =
        card.lastRequest + std::chrono::milliseconds(card.config.runTimeoutMs);
    if (!next || at < *next) {
      next = at;
    }
  }
  return next;
}

void OnCommandFrame(Card& card, const Bytes& frame, Clock::time_point now) {
  card.frames.push_back(frame);
  if (card.frames.size() > kMaxFramesKept) {
    card.frames.pop_front();
  }
  switch (frame[0]) {
  case '2':
    if (frame.size() < kSetupFrameSize) {
      return; // a short set-up frame is not taken
    }
    card.settings.firstWord = Be16(frame, 1);
    card.gainField = Be16(frame, 3);
    card.settings.gainCode = static_cast<std::uint8_t>(card.gainField & 0xFFu);
    card.settings.secondWord = Be16(frame, 5);
    card.settings.channel = Be16(frame, 7);
    QueuePacket(card, card.config.setupReply.value_or(Bytes{kSetupAck, card.settings.gainCode}),
                false);
    return;
  case '3':
    StartRun(card, now);
    return;
  case '4':
    StopRun(card, now);
    return;
  case 'C':
    QueuePacket(card,
                card.config.calibrationReply.value_or(
                    Bytes(card.config.calibration.begin(), card.config.calibration.end())),
                false);
    return;
  case 'M':
    QueuePacket(card, card.config.modelReply.value_or(ModelText(card.config.model)), false);
    return;
  default:
    return; // unknown commands are ignored
  }
}

void OnSampleRequest(Card& card, std::uint16_t byteCount, Clock::time_point now) {
  Advance(card, now);
  card.lastRequest = now;
  card.timeoutSent = false;
  if (byteCount == 0) {
    ++card.served;
    ReleaseScheduled(card, now);
    RemoveIfDue(card);
    return;
  }
  card.requests.push_back(byteCount);
}

void OnResetPipe(Card& card, Endpoint endpoint) {
  if (endpoint == Endpoint::Reply) {
    // The rest of a packet already begun is dropped; packets the card has not
    // sent yet stay with the card.
    if (!card.replies.empty() && card.replies.front().started) {
      card.replies.pop_front();
    }
  } else if (endpoint == Endpoint::Data) {
    card.requests.clear();
  }
}

std::uint64_t OutstandingBytes(const Card& card) {
  std::uint64_t total = 0;
  for (const std::uint32_t n : card.requests) {
    total += n;
  }
  return total;
}

bool SamplesReady(const Card& card, std::uint32_t bytes, Clock::time_point now,
                  std::optional<Clock::time_point>* when) {
  if (!card.config.paced) {
    return true;
  }
  const std::uint64_t needed = (card.bytesSent + bytes + 1u) / 2u; // samples by the end
  const std::uint64_t total = needed + card.dropped;
  if (Acquired(card, now) >= total) {
    return true;
  }
  if (card.running) {
    *when = TimeOfSample(card, total);
  }
  return false;
}

void TakeSamples(Card& card, std::uint8_t* out, std::uint32_t bytes, Clock::time_point now) {
  WriteSamples(card.config.waveform, card.settings, card.bytesSent, out, bytes);
  card.bytesSent += bytes;
  std::uint32_t left = bytes;
  while (left > 0 && !card.requests.empty()) {
    const std::uint32_t n = std::min(left, card.requests.front());
    card.requests.front() -= n;
    left -= n;
    if (card.requests.front() == 0) {
      card.requests.pop_front();
      ++card.served;
    }
  }
  if (card.requests.empty()) {
    card.lastRequest = now; // the quiet time before a time-out starts now
  }
  ReleaseScheduled(card, now);
  RemoveIfDue(card);
  if (card.config.paced && card.overflowing) {
    const std::uint64_t held = Held(card, now);
    if (held < card.config.fifoSamples) {
      card.overflowing = false; // the host has caught up: the next overflow is a new one
    }
  }
}

CardState Snapshot(Card& card, Clock::time_point now) {
  Advance(card, now);
  CardState state;
  state.attached = card.attached;
  state.running = card.running;
  state.settings = card.settings;
  state.frames.assign(card.frames.begin(), card.frames.end());
  state.pendingReplies = card.replies.size();
  state.samplesSent = SamplesTaken(card);
  state.samplesDropped = card.dropped;
  return state;
}

} // namespace oxasim::detail
