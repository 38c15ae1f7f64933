// The card: its driver-side queues and the firmware's command state machine.
// Every function here is called with the simulator's lock held.
#pragma once

#include "platform/sim/sim_internal.h"

#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_set>
#include <vector>

namespace oxasim::detail {

// One packet on PIPE00: a reply to a command, or a status byte and its partner.
struct Packet {
  Bytes bytes;
  bool status = false;  // withdrawn at a single-shot stop
  bool started = false; // partly read: its rest is in the driver, lost on a pipe reset
};

// Command frames kept for CardState::frames: the most recent ones only.
inline constexpr std::size_t kMaxFramesKept = 1024;

struct Card {
  int number = -1;
  CardConfig config;
  bool attached = true; // false after RemoveCard or Reset
  CardSettings settings;
  std::uint16_t gainField = 0; // bytes 3-4 of the last set-up frame, whole
  std::deque<Bytes> frames;
  std::deque<Packet> replies;
  // Readers of PIPE00 and of PIPE02 wait on these, each only for its own pipe.
  std::condition_variable replyChanged, dataChanged;
  // PIPE00 readers waiting now, and (for one) the time it sleeps until: a change
  // on the sample side wakes it only when it makes a timed status due sooner.
  int replyWaiters = 0;
  Clock::time_point replyDeadline = Clock::time_point::max();
  // Packets queued ever, and as many as the PIPE00 readers had seen when they
  // began to wait: a packet queued from the sample side wakes them.
  std::uint64_t packetsQueued = 0, packetsSeen = 0;
  int dataHandles = 0; // PIPE02 handles open now
  // Threads that have opened one of the card's pipes and not opened the
  // interface path since: their next open of it is a ControlChannel (the
  // library opens the pipe first, the channel second; see channelOpenable).
  std::unordered_set<std::thread::id> channelNext;

  // The run between "3" and "4".
  bool running = false;
  bool everRan = false;
  std::uint32_t runDivisor = 800; // firstWord + 1 at "3"
  Clock::time_point runStart{}, runStop{}, lastRequest{};
  bool timeoutSent = false;
  std::uint64_t bytesSent = 0; // bytes handed to PIPE02 in this run
  std::uint64_t dropped = 0;   // samples lost to FIFO overflow in this run
  bool overflowing = false;    // an "L" has gone out for the present overflow
  int draining = 0;            // PIPE02 reads waiting for samples (the FIFO empties into them)

  std::deque<std::uint32_t> requests; // bytes still to send, per sample-read request
  std::uint64_t served = 0;           // sample-read requests served, ever
  struct Scheduled {
    std::uint8_t status;
    std::uint8_t second;
    std::uint64_t at; // `served` value at which it goes out
  };
  std::vector<Scheduled> scheduled;
};

// Whether time alone can make a packet due on PIPE00 (overflow, time-out), so
// that its readers must hear of changes on the sample side.
bool HasTimedEvents(const Card& card);

void QueuePacket(Card& card, Bytes bytes, bool status);
// Takes up to `length` bytes of the head packet into `out`; returns the count.
std::size_t TakeReply(Card& card, std::uint8_t* out, std::size_t length);

// Lets time pass on the card up to `now`: FIFO overflow ("L"), run time-out ("K").
void Advance(Card& card, Clock::time_point now);
// When the next time-driven packet will go out, if any will.
std::optional<Clock::time_point> NextTimedEvent(const Card& card);

// The card ends its run on its own and says so with "J" (a test's SendStatus
// of "J"): a later stop frame then finds no run and is not answered again.
void EndRunByCard(Card& card, Clock::time_point now);
// A status the card sends now; "J" ends its run (EndRunByCard).
void SendStatusByCard(Card& card, std::uint8_t status, std::uint8_t second, Clock::time_point now);
// A frame written to PIPE01.
void OnCommandFrame(Card& card, const Bytes& frame, Clock::time_point now);
// A sample-read set-up for `byteCount` bytes.
void OnSampleRequest(Card& card, std::uint16_t byteCount, Clock::time_point now);
// ResetPipeCode on one of the card's pipes.
void OnResetPipe(Card& card, Endpoint endpoint);

// Bytes asked for by sample-read requests and not yet read.
std::uint64_t OutstandingBytes(const Card& card);
// Whether `bytes` more bytes can go out now; when not, and they ever can,
// `*when` is set to the time they will be there.
bool SamplesReady(const Card& card, std::uint32_t bytes, Clock::time_point now,
                  std::optional<Clock::time_point>* when);
// Writes the run's sample stream from byte `offset` on: `bytes` bytes, two a
// sample, little-endian.
void WriteSamples(Waveform waveform, const CardSettings& settings, std::uint64_t offset,
                  std::uint8_t* out, std::uint32_t bytes);
// Hands `bytes` bytes of samples to the host.
void TakeSamples(Card& card, std::uint8_t* out, std::uint32_t bytes, Clock::time_point now);

CardState Snapshot(Card& card, Clock::time_point now);

} // namespace oxasim::detail
