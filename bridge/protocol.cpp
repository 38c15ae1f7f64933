/*
 * Turns calls into fixed-size little-endian messages and back, and runs a parsed request against a
 * table of library functions. On the serving side a request passes ParseRequest, then MakeCall,
 * whose sample block stays in a buffer of the calling thread until PutBlockPart or CopyBlockPart
 * moves it to the shared area; Serve does the whole sequence. On the calling side PutRecord fills
 * the area before a card information request, and TakeRecord reads it after ParseReply has
 * accepted the answer. Long blocks, the record and its lists travel through fixed offsets of the
 * shared area, everything else inside the message.
 */
#include "bridge/protocol.h"

#include <algorithm>
#include <cstring>
#include <vector>

#if defined(__i386__) || defined(__x86_64__)
#include <emmintrin.h>
#endif

namespace oxabridge {
namespace {

// Copies into memory that the client reads next. Streaming stores take no
// line from the client's cache first (it read the same lines last call).
#if defined(__i386__) || defined(__x86_64__)
__attribute__((target("sse2"))) void CopyForClient(std::uint8_t* to, const std::uint8_t* from,
                                                   std::size_t bytes) {
  std::size_t done = 0;
  // A streaming store faults on an address that is not a multiple of 16, so any other destination
  // is left entirely to the memcpy below. The source may have any alignment, as it is read with
  // unaligned loads.
  if (reinterpret_cast<std::uintptr_t>(to) % 16 == 0) {
    for (; done + 16 <= bytes; done += 16) {
      _mm_stream_si128(reinterpret_cast<__m128i*>(to + done),
                       _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + done)));
    }
    // Streaming stores are weakly ordered: without the fence, the store that announces these bytes
    // could become visible before the bytes themselves.
    _mm_sfence(); // before the reply is published
  }
  // Copies what the loop left: with an aligned destination and 40 bytes, 32 are streamed and the
  // last 8 go here.
  std::memcpy(to + done, from + done, bytes - done);
}
#else
void CopyForClient(std::uint8_t* to, const std::uint8_t* from, std::size_t bytes) {
  std::memcpy(to, from, bytes);
}
#endif

} // namespace

#if defined(__i386__) || defined(__x86_64__)
// Copies 64 bytes a round with unaligned loads and stores, since the caller's array may start at
// any address, and the rest byte by byte: 200 bytes make three rounds (192) and 8 single bytes.
// The ranges must not overlap.
__attribute__((target("sse2"))) void CopyToCaller(void* to, const void* from, std::size_t bytes) {
  auto* out = static_cast<std::uint8_t*>(to);
  const auto* in = static_cast<const std::uint8_t*>(from);
  std::size_t done = 0;
  for (; done + 64 <= bytes; done += 64) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + done));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + done + 16));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + done + 32));
    const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + done + 48));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + done), a);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + done + 16), b);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + done + 32), c);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + done + 48), d);
  }
  for (; done < bytes; ++done) {
    out[done] = in[done];
  }
}
#else
void CopyToCaller(void* to, const void* from, std::size_t bytes) {
  std::memcpy(to, from, bytes);
}
#endif

namespace {

// Writes the lowest byte first by shifting, so the layout depends neither on the processor's byte
// order nor on the alignment of `out`.
void Put32(std::uint8_t* out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) {
    out[i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
}

std::uint32_t Get32(const std::uint8_t* in) {
  std::uint32_t value = 0;
  // Goes from the highest byte down, so that each shift makes room for the next lower one: 01 02
  // 00 00 gives 0x0201.
  for (int i = 3; i >= 0; --i) {
    value = (value << 8) | in[i];
  }
  return value;
}

void Put16(std::uint8_t* out, std::uint16_t value) {
  out[0] = static_cast<std::uint8_t>(value);
  out[1] = static_cast<std::uint8_t>(value >> 8);
}

std::uint16_t Get16(const std::uint8_t* in) {
  return static_cast<std::uint16_t>(in[0] | (in[1] << 8));
}

// Any value from CheckCard to StopAD counts as a call, so the enumerators between them must stay
// without gaps; Hello is tested on its own.
bool IsCall(std::uint8_t value) {
  return (value >= static_cast<std::uint8_t>(Call::CheckCard) &&
          value <= static_cast<std::uint8_t>(Call::StopAD)) ||
         value == static_cast<std::uint8_t>(Call::Hello);
}

// The header shared by both kinds: magic, call byte, three zero bytes,
// sequence. The last four bytes are zero except in a Hello reply (its
// version); the caller checks them.
bool ParseHeader(const std::uint8_t* bytes, std::size_t size, std::uint32_t magic, Call& call,
                 std::uint32_t& sequence) {
  // The size test comes before the first read, so a short message is never read past its end. A
  // longer one is refused too, and on failure `call` and `sequence` keep their values.
  if (bytes == nullptr || size != kMessageBytes || Get32(bytes) != magic || !IsCall(bytes[4]) ||
      bytes[5] != 0 || bytes[6] != 0 || bytes[7] != 0) {
    return false;
  }
  call = static_cast<Call>(bytes[4]);
  sequence = Get32(bytes + 8);
  return true;
}

// The byte that fills the bridge's lists before the call: a list element
// that still holds eight of them was not written (the DLL writes positive
// gains and rates). Lists are filled, compared and moved as bytes only: a
// double that passes through the x87 unit of the 32-bit bridge comes out
// changed when its bits are a signalling NaN.
constexpr unsigned char kUnwrittenByte = 0xA5;

bool Unwritten(const unsigned char* element) {
  for (std::size_t i = 0; i < sizeof(double); ++i) {
    if (element[i] != kUnwrittenByte) {
      return false;
    }
  }
  return true;
}

// Lets a value be tested for all-zero bits: -0.0 equals 0.0 as a double, but its sign bit makes
// this result nonzero.
std::uint64_t Bits(double value) {
  std::uint64_t bits = 0;
  std::memcpy(&bits, &value, sizeof(bits));
  return bits;
}

} // namespace

void EncodeRequest(const Request& request, Message out) {
  // Clearing first gives the zero bytes at 5 to 7 and 28 to 31 that ParseRequest insists on.
  std::memset(out, 0, kMessageBytes);
  Put32(out, kRequestMagic);
  out[4] = static_cast<std::uint8_t>(request.call);
  Put32(out + 8, request.sequence);
  for (int i = 0; i < 4; ++i) {
    Put32(out + 12 + 4 * i, request.args[i]);
  }
}

void EncodeReply(const Reply& reply, Message out) {
  std::memset(out, 0, kMessageBytes);
  Put32(out, kReplyMagic);
  out[4] = static_cast<std::uint8_t>(reply.call);
  Put32(out + 8, reply.sequence);
  // A negative result keeps its bit pattern here, and ParseReply turns it back into a signed
  // number.
  Put32(out + 12, static_cast<std::uint32_t>(reply.result));
  std::memcpy(out + 16, &reply.value, sizeof(double)); // both sides are little-endian
  Put16(out + 24, reply.gainsWritten);
  Put16(out + 26, reply.ratesWritten);
  Put32(out + 28, reply.version);
}

bool ParseRequest(const std::uint8_t* bytes, std::size_t size, Request& out) {
  // Parsed into a local, so that `out` changes only when the whole message is valid.
  Request request;
  if (!ParseHeader(bytes, size, kRequestMagic, request.call, request.sequence) ||
      Get32(bytes + 28) != 0) {
    return false;
  }
  for (int i = 0; i < 4; ++i) {
    request.args[i] = Get32(bytes + 12 + 4 * i);
  }
  const std::uint32_t* a = request.args;
  bool valid = false;
  switch (request.call) {
  case Call::Hello:
    // The peer must name exactly this side's area size, so that both use the same layout; the
    // other three arguments must be nonzero.
    valid = a[0] != 0 && a[1] == kSharedAreaBytes && a[2] != 0 && a[3] != 0;
    break;
  case Call::GetData:
  case Call::GetDataOnce:
    // The count must fit the 16 bits of the library's parameter: 65535 passes, 65536 does not.
    // Counts that the library itself refuses pass here, so that its own status goes back.
    valid = a[0] <= 0xFFFFu && a[1] == 0 && a[2] == 0 && a[3] == 0;
    break;
  case Call::SetCard:
    // Only the first word is narrowed to 16 bits later. Channel and gain may hold anything, since
    // the library judges them.
    valid = a[0] <= 0xFFFFu;
    break;
  default:
    valid = a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0;
    break;
  }
  if (valid) {
    out = request;
  }
  return valid;
}

bool ParseReply(const std::uint8_t* bytes, std::size_t size, Reply& out) {
  Reply reply;
  if (!ParseHeader(bytes, size, kReplyMagic, reply.call, reply.sequence)) {
    return false;
  }
  reply.result = static_cast<std::int32_t>(Get32(bytes + 12));
  std::memcpy(&reply.value, bytes + 16, sizeof(double));
  reply.gainsWritten = Get16(bytes + 24);
  reply.ratesWritten = Get16(bytes + 26);
  reply.version = Get32(bytes + 28);
  // One bit for each list element: with ten elements the mask is 0x3FF, and a reply that sets bit
  // 10 or higher is refused.
  constexpr std::uint16_t kListMask = (1u << kListRoom) - 1;
  const bool byteResult = reply.call != Call::CheckCard;
  const bool lists = reply.call == Call::GetCardTypeInfo;
  // Each field may be nonzero only for the calls that use it. CheckCard alone may return a full
  // int, the others a byte; `value` is free for GetCardPara and for the two block reads, which put
  // short blocks in it.
  if ((byteResult && (reply.result < 0 || reply.result > 255)) ||
      (reply.call != Call::GetCardPara && reply.call != Call::GetData &&
       reply.call != Call::GetDataOnce && Bits(reply.value) != 0) ||
      (!lists && (reply.gainsWritten != 0 || reply.ratesWritten != 0)) ||
      (reply.gainsWritten & ~kListMask) != 0 || (reply.ratesWritten & ~kListMask) != 0 ||
      (reply.call != Call::Hello && reply.version != 0)) {
    return false;
  }
  out = reply;
  return true;
}

void PutSetupVersion(std::uint8_t* setup, std::uint32_t version) {
  Put32(setup + kSetupVersionOffset, version);
}

std::uint32_t SetupVersion(const std::uint8_t* setup) {
  return Get32(setup + kSetupVersionOffset);
}

namespace {

// The block of the last GetData or GetDataOnce of this thread. The 32-bit
// DLL reads into memory of the bridge's own, and the block then goes into
// the shared area in streaming copies: the client has just read those lines
// on another processor, and the DLL's small stores there would each wait
// for their line to come back.
std::vector<unsigned short int>& Staging() {
  static thread_local std::vector<unsigned short int> staging(kSamplesBytes / 2);
  return staging;
}

} // namespace

// Bytes of the block that must go through the shared area: 0 for other calls, for a status that
// carries no block, and for a block short enough to travel in the reply. A successful read of 1000
// samples gives 2000.
std::size_t BlockBytes(const Request& request, const Reply& reply) {
  const bool read = request.call == Call::GetData || request.call == Call::GetDataOnce;
  const std::size_t count = request.args[0] & 0xFFFFu;
  return read && count > kInlineSamples && CarriesBlock(reply.result) ? 2 * count : 0;
}

std::size_t CopyBlockPart(std::uint8_t* area, std::size_t done, std::size_t total) {
  // `done` must not exceed `total`, or the unsigned difference wraps and the part runs past the
  // block.
  const std::size_t part = std::min(kBlockPartBytes, total - done);
  CopyForClient(area + kSamplesOffset + done,
                reinterpret_cast<const std::uint8_t*>(Staging().data()) + done, part);
  return done + part;
}

// The word holds the running total, not the size of this part, and is stored only after the copy,
// so a reader that sees the new total can take all bytes below it.
std::size_t PutBlockPart(std::uint8_t* area, std::size_t done, std::size_t total) {
  done = CopyBlockPart(area, done, total);
  MailboxWord(area, kBlockBytesOffset).store(static_cast<std::uint32_t>(done));
  return done;
}

// The caller must store the sequence number after this; until then the client has no sign that the
// line is complete.
void PutReplyLine(std::uint8_t* area, const Reply& reply, std::uint32_t blockBytes,
                  std::uint32_t callMicroseconds) {
  // Published by the sequence number, stored after them.
  MailboxWord(area, kBlockBytesOffset).store(blockBytes, std::memory_order_relaxed);
  MailboxWord(area, kCallMicrosecondsOffset).store(callMicroseconds, std::memory_order_relaxed);
  EncodeReply(reply, area + kReplyMessageOffset);
}

// Without this, the count of an earlier block would still stand in the area during a call that
// brings none.
void ClearBlockBytes(std::uint8_t* area) {
  MailboxWord(area, kBlockBytesOffset).store(0, std::memory_order_relaxed);
}

Reply Serve(const Request& request, std::uint8_t* area, const Library& library) {
  const Reply reply = MakeCall(request, area, library);
  const std::size_t total = BlockBytes(request, reply);
  if (total == 0) {
    ClearBlockBytes(area);
  }
  // The return value of each part is the start of the next, and the loop ends when it reaches
  // `total`; with no block it does not run.
  for (std::size_t done = 0; done < total;) {
    done = PutBlockPart(area, done, total);
  }
  return reply;
}

// Makes the library call and fills the reply, but leaves a long block in this thread's buffer: the
// caller asks BlockBytes for its size and moves it.
Reply MakeCall(const Request& request, std::uint8_t* area, const Library& library) {
  Reply reply;
  reply.call = request.call;
  reply.sequence = request.sequence;
  // For SetCard this is the first word of the card setup, not a count.
  const auto count = static_cast<unsigned short int>(request.args[0] & 0xFFFFu);
  switch (request.call) {
  case Call::CheckCard:
    reply.result = library.Check_Card();
    break;
  case Call::GetData:
  case Call::GetDataOnce: {
    unsigned short int* staging = Staging().data();
    unsigned char status = 0;
    (request.call == Call::GetData ? library.GetData : library.GetDataOnce)(staging, count,
                                                                            &status);
    // The samples are packed into the bytes of the double, so kInlineSamples must not exceed 4.
    // Three samples take 6 bytes and leave the last two as they were.
    if (count <= kInlineSamples) {
      std::memcpy(&reply.value, staging, 2u * std::size_t{count});
    }
    reply.result = status;
    break;
  }
  case Call::GetCardTypeInfo: {
    // Room beyond the caller's ten elements, so that no list element the DLL
    // writes lands outside the bridge's own arrays; only ten go back.
    constexpr std::size_t kRoom = 4 * kListRoom * sizeof(double);
    alignas(double) unsigned char gains[kRoom];
    alignas(double) unsigned char rates[kRoom];
    std::memset(gains, kUnwrittenByte, kRoom);
    std::memset(rates, kUnwrittenByte, kRoom);
    CardStruct record;
    // Starts from the caller's record, so fields that the library does not write go back
    // unchanged. The list pointers are set after the copy, so the library gets the local arrays
    // whatever the copied bytes hold.
    std::memcpy(&record, area + kRecordOffset, kRecordBytes);
    record.GainList = reinterpret_cast<double*>(gains);
    record.RateList = reinterpret_cast<double*>(rates);
    library.Get_CARDTYPEINFO(&record);
    std::memcpy(area + kRecordOffset, &record, kRecordBytes);
    for (std::size_t i = 0; i < kListRoom; ++i) {
      const std::size_t at = i * sizeof(double);
      if (!Unwritten(gains + at)) {
        // Bit i stands for element i: if only elements 0 and 2 were written, the mask is 5, and
        // only those two are copied to the area.
        reply.gainsWritten = static_cast<std::uint16_t>(reply.gainsWritten | (1u << i));
        std::memcpy(area + kGainsOffset + at, gains + at, sizeof(double));
      }
      if (!Unwritten(rates + at)) {
        reply.ratesWritten = static_cast<std::uint16_t>(reply.ratesWritten | (1u << i));
        std::memcpy(area + kRatesOffset + at, rates + at, sizeof(double));
      }
    }
    break;
  }
  case Call::GetCardPara: {
    // Moved as bytes as well (see kUnwrittenByte).
    alignas(double) unsigned char value[sizeof(double)];
    // A library that writes nothing thus yields 1.0, the same value the client gives when it has
    // no bridge.
    const double one = 1.0;
    std::memcpy(value, &one, sizeof(one));
    library.Get_CARD_PARA(reinterpret_cast<double*>(value));
    std::memcpy(&reply.value, value, sizeof(double));
    break;
  }
  case Call::SetCard:
    // Through unsigned char, a char of -1 becomes 255 and not a negative int, which ParseReply
    // would refuse; the client's cast to char restores it.
    reply.result = static_cast<unsigned char>(
        library.Set_Card(count, request.args[1], request.args[2], request.args[3]));
    break;
  case Call::StartAD:
    reply.result = static_cast<unsigned char>(library.StartAD());
    break;
  case Call::StopAD:
    reply.result = static_cast<unsigned char>(library.StopAD());
    break;
  // Needs no library call: the reply carries just the call and the sequence number.
  case Call::Hello:
    break;
  }
  return reply;
}

// Must run before the request is sent, as MakeCall reads the record from the area. The list
// contents are not sent.
void PutRecord(const CardStruct& card, std::uint8_t* area) {
  std::memcpy(area + kRecordOffset, &card, kRecordBytes);
}

void TakeRecord(const std::uint8_t* area, const Reply& reply, CardStruct& card) {
  auto* raw = reinterpret_cast<unsigned char*>(&card);
  const std::uint8_t* written = area + kRecordOffset;
  for (std::size_t i = 0; i < kRecordBytes; ++i) {
    // Bytes that did not change are not stored again, so the caller's record is written only where
    // the call altered it.
    if (raw[i] != written[i]) {
      raw[i] = written[i];
    }
  }
  for (std::size_t i = 0; i < kListRoom; ++i) {
    // A list pointer is followed only for an element whose bit is set. The others keep the
    // caller's values, and a list without any set bit is not touched.
    if ((reply.gainsWritten >> i) & 1u) {
      std::memcpy(&card.GainList[i], area + kGainsOffset + i * sizeof(double), sizeof(double));
    }
    if ((reply.ratesWritten >> i) & 1u) {
      std::memcpy(&card.RateList[i], area + kRatesOffset + i * sizeof(double), sizeof(double));
    }
  }
}

} // namespace oxabridge
