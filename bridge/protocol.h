// The messages between the x64 OXAUSB.dll (the client) and oxausb-bridge.exe,
// the 32-bit process that loads the 32-bit OXAUSB.dll and makes the calls.
//
// Every message is 32 bytes, little-endian, whatever the side's word size.
// Bulk data (samples, the record and its two lists) travels through a shared
// memory area of kSharedAreaBytes per connection, whose layout is below. One
// connection carries one call at a time: request, then its reply.
//
// Nothing here touches the operating system: both sides, the tests and the
// fuzz target use the same code.
#pragma once

#include "oxausb.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace oxabridge {

constexpr std::size_t kMessageBytes = 32;
constexpr std::uint32_t kRequestMagic = 0x5242584Fu; // "OXBR"
constexpr std::uint32_t kReplyMagic = 0x4142584Fu;   // "OXBA"

// The eight functions carry their ordinals; kHello opens a connection.
enum class Call : std::uint8_t {
  CheckCard = 1,
  GetData = 2,
  GetDataOnce = 3,
  GetCardTypeInfo = 4,
  GetCardPara = 5,
  SetCard = 6,
  StartAD = 7,
  StopAD = 8,
  Hello = 16,
};

// The protocol's version. Both sides of a connection must speak the same:
// the client announces its version in the setup mapping (below), the bridge
// its own in its reply to each Hello, and each side refuses the other of
// another version (a bridge of another release may lay out the shared area
// or a block's parts differently, and a call would then hang or hand over
// wrong bytes). Bump it with any change that an old peer would misread.
constexpr std::uint32_t kProtocolVersion = 2;
// What a peer that announces no version speaks: the releases before the
// version (a zero in its place).
constexpr std::uint32_t kUnversionedProtocol = 1;
inline std::uint32_t AnnouncedVersion(std::uint32_t field) {
  return field == 0 ? kUnversionedProtocol : field;
}

// Hello (sent over the pipe): args[0] is the handle value of the shared
// area's mapping in the bridge's process, args[1] its size in bytes, args[2]
// and args[3] the handles of the request and the reply event there. Every
// later request and reply goes through the mailbox in the shared area. GetData, GetDataOnce:
// args[0] the sample count (0-65535). SetCard: the four arguments (args[0] 0-65535). Every other
// argument is 0.
struct Request {
  Call call = Call::CheckCard;
  std::uint32_t sequence = 0;
  std::uint32_t args[4] = {};
};

// result: Check_Card's int, the char of Set_Card, StartAD and StopAD, the
// status byte of GetData and GetDataOnce; for Hello one of HelloResult.
// version: for Hello, the bridge's kProtocolVersion (a bridge before the
// version sends 0); 0 in every other reply.
// value: Get_CARD_PARA's double; for a GetData or GetDataOnce of at most
// kInlineSamples samples, their bytes (the block then rides in the reply's
// cache line, and the client reads one line from the bridge, not two). gainsWritten, ratesWritten:
// bit i set when the 32-bit DLL wrote element i of that list (i < kListRoom).
constexpr std::size_t kInlineSamples = 4;

struct Reply {
  Call call = Call::CheckCard;
  std::uint32_t sequence = 0;
  std::int32_t result = 0;
  double value = 0.0;
  std::uint16_t gainsWritten = 0;
  std::uint16_t ratesWritten = 0;
  std::uint32_t version = 0;
};

enum HelloResult : std::int32_t {
  kHelloServed = 0,
  kHelloNoArea = 1,       // the handed-over mapping could not be mapped
  kHelloOtherVersion = 2, // the client announced another version: no call is served
};

using Message = std::uint8_t[kMessageBytes];

void EncodeRequest(const Request& request, Message out);
void EncodeReply(const Reply& reply, Message out);
// False for anything but a well-formed message: size, magic, call, zero
// padding, arguments in range. A Hello reply of any version parses (so that
// the client can name the version it refuses).
bool ParseRequest(const std::uint8_t* bytes, std::size_t size, Request& out);
bool ParseReply(const std::uint8_t* bytes, std::size_t size, Reply& out);

// ---- the shared area -----------------------------------------------------------
// The bytes of CardStruct that both layouts share: everything before GainList.
constexpr std::size_t kRecordBytes = 880;
static_assert(offsetof(CardStruct, GainList) == kRecordBytes, "CardStruct layout");
// Elements of each list that the caller provides at least.
constexpr std::size_t kListRoom = 10;

constexpr std::size_t kSamplesOffset = 0;
constexpr std::size_t kSamplesBytes = 2 * 65535; // any count the caller can pass
constexpr std::size_t kRecordOffset = 131072;
constexpr std::size_t kGainsOffset = kRecordOffset + kRecordBytes;
constexpr std::size_t kRatesOffset = kGainsOffset + kListRoom * sizeof(double);
constexpr std::size_t kSharedAreaBytes = 135168; // 33 pages of 4 KiB
static_assert(kSamplesOffset + kSamplesBytes <= kRecordOffset, "shared area layout");
static_assert(kRatesOffset + kListRoom * sizeof(double) <= kSharedAreaBytes, "shared area layout");
static_assert(kGainsOffset % alignof(double) == 0, "lists are aligned");

// The mailbox: the client writes a request message, then stores its
// sequence number in RequestSeq; the bridge stores it in TakenSeq before it
// does anything with the request (a bridge that ended without doing so never
// made the call: the client may make it on a new bridge), writes the reply
// message, then stores the same number in ReplySeq. Each side spins a little
// for the other before it sleeps on its event; a side that sleeps sets its
// Waiting word first, and the other side sets that side's event when it finds
// the word set.
//
// Each cache line has one writer in a call: the request line (RequestSeq and
// the request message) the client, the reply line (ReplySeq and the reply
// message) the bridge; the Waiting and TakenSeq words, which are rarely
// written, have lines of their own, so that no store makes the other side's
// spin fetch its line more than once.
//
// A block through the area follows its reply in parts of kBlockPartBytes:
// the bridge copies a part, then stores in BlockBytes how many of the block's
// bytes are in the area (0 for a reply without such a block), and the client
// copies each part out while the bridge copies the next. The bridge wakes a
// client that sleeps for a part as it does for a reply. The first part's
// count is a plain store published with the reply (PutReplyLine): a block
// of one part adds no fence to a reply.
//
// CallMicroseconds: how long the 32-bit DLL took over the call, stored with
// the reply, so that the client can tell a block the card was still
// acquiring (CardBound) from one that came at once or was only slow to make.
// It only steers the client's spin (a bridge that left it 0 is never card
// bound), so an older peer of the same version reads nothing amiss.
constexpr std::size_t kLineBytes = 64;
constexpr std::size_t kMailboxOffset =
    (kRatesOffset + kListRoom * sizeof(double) + kLineBytes - 1) / kLineBytes * kLineBytes;
constexpr std::size_t kRequestSeqOffset = kMailboxOffset;
constexpr std::size_t kRequestMessageOffset = kMailboxOffset + 16;
constexpr std::size_t kReplySeqOffset = kMailboxOffset + kLineBytes;
constexpr std::size_t kCallMicrosecondsOffset = kReplySeqOffset + 4;
constexpr std::size_t kBlockBytesOffset = kReplySeqOffset + 8;
constexpr std::size_t kBlockPartBytes = 8192;
constexpr std::size_t kReplyMessageOffset = kReplySeqOffset + 16;
constexpr std::size_t kBridgeWaitingOffset = kMailboxOffset + 2 * kLineBytes;
constexpr std::size_t kClientWaitingOffset = kMailboxOffset + 3 * kLineBytes;
constexpr std::size_t kTakenSeqOffset = kMailboxOffset + 4 * kLineBytes;
static_assert(kRequestMessageOffset + kMessageBytes <= kReplySeqOffset, "one line per side");
static_assert(kReplyMessageOffset + kMessageBytes <= kBridgeWaitingOffset, "one line per side");
static_assert(kTakenSeqOffset + kLineBytes <= kSharedAreaBytes, "shared area layout");

// The bridge learns its pipe's name from a mapping that the client hands it
// as an inherited handle (never on its command line, which any process of the
// user can read): the name in UTF-16, ended by a zero, in the first
// kPipeNameBytes, the last four of which hold the client's kProtocolVersion
// (little-endian; zero from a client before the version, which did not
// write there).
constexpr std::size_t kPipeNameBytes = 512;
constexpr std::size_t kSetupVersionOffset = kPipeNameBytes - 4;
void PutSetupVersion(std::uint8_t* setup, std::uint32_t version);
// The version that a client announced in its setup mapping.
std::uint32_t SetupVersion(const std::uint8_t* setup);

// The mailbox word at `offset`, shared with the other process.
inline std::atomic_ref<std::uint32_t> MailboxWord(std::uint8_t* area, std::size_t offset) {
  return std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(area + offset));
}

// The 32-bit DLL's functions, as the bridge has bound them.
struct Library {
  int(OXAUSB_CDECL* Check_Card)(void);
  void(OXAUSB_CDECL* GetData)(unsigned short int*, unsigned short int, unsigned char*);
  void(OXAUSB_CDECL* GetDataOnce)(unsigned short int*, unsigned short int, unsigned char*);
  void(OXAUSB_CDECL* Get_CARDTYPEINFO)(CardStruct*);
  void(OXAUSB_CDECL* Get_CARD_PARA)(double*);
  char(OXAUSB_CDECL* Set_Card)(unsigned short int, unsigned int, unsigned int, unsigned int);
  char(OXAUSB_CDECL* StartAD)(void);
  char(OXAUSB_CDECL* StopAD)(void);
};

// Makes one call of a parsed request (not Hello) on `library`, with `area`
// (kSharedAreaBytes, aligned to 8) as its shared area, and gives its reply.
// A block that goes through the area (BlockBytes) is left in memory of this
// thread's own, for PutBlockPart. The record is taken from the area, passed
// with lists of the bridge's own, and the result put back.
Reply MakeCall(const Request& request, std::uint8_t* area, const Library& library);
// Whether a GetData or GetDataOnce with this status hands its block to the
// caller (a failed block leaves the caller's array untouched).
inline bool CarriesBlock(std::int32_t result) {
  return result == 0 || result == 102;
}
// Bytes of the reply's block that go through the area: those of a GetData or
// GetDataOnce of more than kInlineSamples samples that CarriesBlock, else 0.
std::size_t BlockBytes(const Request& request, const Reply& reply);
// Copies the next part (at most kBlockPartBytes) of the block that MakeCall
// left into the area, after the `done` bytes that are there; returns the
// new count. CopyBlockPart leaves the count to PutReplyLine (the first
// part); PutBlockPart stores it in the BlockBytes word (each later one).
std::size_t CopyBlockPart(std::uint8_t* area, std::size_t done, std::size_t total);
std::size_t PutBlockPart(std::uint8_t* area, std::size_t done, std::size_t total);

// The bridge's side of a reply before PublishMailbox stores its sequence
// number: the count of the block's bytes in the area (0 for a reply without
// such a block), CallMicroseconds and the message, straight into the reply
// line. (Made apart first and stored in one burst, it measured slower: the
// stores into the line then begin to fetch it only once all is made.)
void PutReplyLine(std::uint8_t* area, const Reply& reply, std::uint32_t blockBytes,
                  std::uint32_t callMicroseconds);

// Whether a block of `count` samples that the 32-bit DLL took `microseconds`
// over was waiting for the card: longer than kCardBoundMicroseconds, and
// longer than kCardBoundNanosecondsPerSample a sample, a pace at which only
// a card makes samples (the fastest acquires one in 122 ns; the simulated
// card's unpaced waveforms take under 20 ns). A reply to such a call is
// never worth spinning for: the next block of a paced card takes as long.
constexpr std::uint32_t kCardBoundMicroseconds = 100;
constexpr std::uint32_t kCardBoundNanosecondsPerSample = 250;
inline bool CardBound(unsigned short int count, std::uint32_t microseconds) {
  return microseconds > kCardBoundMicroseconds &&
         std::uint64_t{microseconds} * 1000 > std::uint64_t{count} * kCardBoundNanosecondsPerSample;
}
// Sets the BlockBytes word to 0 for a reply without a block in the area (a
// count left from the call before must not stand for it). It shares the line
// that the client spins on, which the bridge should touch only to reply:
// call it only when a block left the word set.
void ClearBlockBytes(std::uint8_t* area);
// MakeCall, then the whole block into the area (or ClearBlockBytes).
Reply Serve(const Request& request, std::uint8_t* area, const Library& library);

// Client side of GetData and GetDataOnce: the block of `count` samples out
// of the reply or the shared area into the caller's array, each part as it
// arrives. `wait(copied)` is called while no more of the block has arrived;
// it returns false to give up. False when it gave up or the bridge's count
// is out of range.
template <typename Wait>
bool TakeSamples(std::uint8_t* area, const Reply& reply, unsigned short int* samples,
                 unsigned short int count, Wait wait);
// The copy out of the shared area, in the library's own loop (the C
// runtime's memcpy that a 64-bit process gets under Wine takes several times
// longer).
void CopyToCaller(void* to, const void* from, std::size_t bytes);

// Client side of Get_CARDTYPEINFO: copies the caller's record into the area
// before the call, and after it writes back what the 32-bit DLL wrote: the
// record bytes that changed, and the list elements that the reply marks.
void PutRecord(const CardStruct& card, std::uint8_t* area);
void TakeRecord(const std::uint8_t* area, const Reply& reply, CardStruct& card);

template <typename Wait>
bool TakeSamples(std::uint8_t* area, const Reply& reply, unsigned short int* samples,
                 unsigned short int count, Wait wait) {
  const std::size_t total = 2u * std::size_t{count};
  if (count <= kInlineSamples) {
    std::memcpy(samples, &reply.value, total);
    return true;
  }
  auto* to = reinterpret_cast<std::uint8_t*>(samples);
  std::size_t copied = 0;
  while (copied < total) {
    const std::size_t there = MailboxWord(area, kBlockBytesOffset).load();
    if (there > total) {
      return false;
    }
    if (there > copied) {
      CopyToCaller(to + copied, area + kSamplesOffset + copied, there - copied);
      copied = there;
    } else if (!wait(copied)) {
      return false;
    }
  }
  return true;
}

} // namespace oxabridge
