/*
 * Turns the bytes of a trace into a header and a list of records whose spans point into those same
 * bytes. ReadTraceFile gathers the file and hands it to ParseTrace, which has ParseHeader check
 * the header and then walks the records one after another. Bad data throws nothing: the walk ends,
 * badOffset and problem say where and why, and the records already found stay usable.
 * DecodeRequest works afterwards on a single record and needs the pointer width from the header.
 */
#include "trace/trace_reader.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace oxatrace {

namespace {

// Fills trace.header only after the last check, so a header that fails any of them leaves it
// empty.
bool ParseHeader(Trace& trace) {
  const std::vector<std::uint8_t>& b = trace.bytes;
  auto fail = [&](const char* why) {
    trace.badOffset = 0;
    trace.problem = why;
    return false;
  };
  // 28 fixed bytes and a 4-byte checksum: this minimum keeps the loads at fixed offsets below
  // inside the buffer.
  if (b.size() < kHeaderFixedSize + 4) {
    return fail("the file is shorter than a trace header");
  }
  if (std::memcmp(b.data(), kMagic.data(), kMagic.size()) != 0) {
    return fail("not a trace file (no OXATRACE at its start)");
  }
  Header h;
  h.version = LoadLe16(b.data() + 8);
  const std::uint16_t size = LoadLe16(b.data() + 10);
  if (h.version != kFormatVersion) {
    return fail("a trace format version this reader does not know");
  }
  const std::size_t textSize = b[26];
  // The stored size must agree with the text length: a 5-character version gives 28 + 5 + 4 = 37.
  // It must also lie within the file before the checksum is loaded from its end.
  if (textSize > kMaxVersionText || size != kHeaderFixedSize + textSize + 4 || size > b.size()) {
    return fail("the trace header's size is wrong");
  }
  if (LoadLe32(b.data() + size - 4) != Crc32(b.data(), size - 4u)) {
    return fail("the trace header's checksum is wrong");
  }
  h.pid = LoadLe32(b.data() + 12);
  h.startUtcNs = static_cast<std::int64_t>(LoadLe64(b.data() + 16));
  h.variant = static_cast<Variant>(b[24]);
  h.pointerBits = b[25];
  h.libraryVersion.assign(reinterpret_cast<const char*>(b.data()) + kHeaderFixedSize, textSize);
  trace.header = h;
  return true;
}

} // namespace

// The bytes move into the trace before any span is made, so the spans refer to the vector that the
// trace owns.
Trace ParseTrace(std::vector<std::uint8_t> bytes) {
  Trace trace;
  trace.bytes = std::move(bytes);
  if (!ParseHeader(trace)) {
    return trace;
  }
  const std::vector<std::uint8_t>& b = trace.bytes;
  std::size_t at = LoadLe16(b.data() + 10);
  // Captures `at` by reference, so it reports the start of the record being examined.
  auto stop = [&](const char* why) {
    trace.badOffset = at;
    trace.problem = why;
  };
  while (at < b.size()) {
    const std::size_t left = b.size() - at;
    if (left < 4) {
      stop("the last record is cut short");
      break;
    }
    const std::uint32_t payload = LoadLe32(b.data() + at);
    // Checked before the length is used: with this upper bound, the additions below cannot wrap in
    // 32 bits.
    if (payload < kRecordFixedSize || payload > kMaxPayload) {
      stop("a record's length is impossible");
      break;
    }
    if (left < payload + kFrameOverhead) {
      stop("the last record is cut short");
      break;
    }
    const std::uint8_t* p = b.data() + at + 4;
    // The checksum covers the length field too, so it starts at `at` and runs over payload + 4
    // bytes.
    if (LoadLe32(p + payload) != Crc32(b.data() + at, payload + 4u)) {
      stop("a record's checksum is wrong");
      break;
    }
    const std::uint32_t inSize = LoadLe32(p + 56);
    const std::uint32_t outSize = LoadLe32(p + 60);
    const std::uint32_t auxSize = LoadLe32(p + 64);
    // Summed in 64 bits, so that huge section sizes cannot wrap round to a matching total. A
    // payload of 100 leaves 100 - 76 = 24 bytes for the three sections together.
    if (static_cast<std::uint64_t>(inSize) + outSize + auxSize != payload - kRecordFixedSize ||
        p[0] == 0 || p[0] > kLastKind || p[1] > kLastTarget) {
      stop("a record's fields are inconsistent");
      break;
    }
    Record r;
    r.offset = at;
    r.index = trace.records.size();
    r.kind = static_cast<Kind>(p[0]);
    r.target = static_cast<Target>(p[1]);
    r.flags = p[2];
    r.thread = LoadLe32(p + 4);
    r.threadOrdinal = LoadLe32(p + 8);
    r.error = LoadLe32(p + 12);
    r.startNs = LoadLe64(p + 16);
    r.durationNs = LoadLe64(p + 24);
    r.result = LoadLe64(p + 32);
    r.handle = LoadLe64(p + 40);
    r.arg0 = LoadLe32(p + 48);
    r.arg1 = LoadLe32(p + 52);
    const std::uint8_t* data = p + kRecordFixedSize;
    r.in = {data, inSize};
    r.out = {data + inSize, outSize};
    r.aux = {data + inSize + outSize, auxSize};
    trace.records.push_back(r);
    at += payload + kFrameOverhead;
  }
  return trace;
}

Trace ReadTraceFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    Trace trace;
    trace.badOffset = 0;
    trace.problem = "cannot be read";
    return trace;
  }
  // In large pieces: a trace of a million blocks is hundreds of megabytes.
  // The size is only a hint (a file that grows, or a directory, reads on).
  std::vector<std::uint8_t> bytes;
  std::error_code error;
  if (std::filesystem::is_regular_file(path, error)) {
    const std::uintmax_t size = std::filesystem::file_size(path, error);
    if (!error && size < bytes.max_size()) {
      // The extra byte makes the first read ask for more than the file holds, so it meets the end
      // at once and needs no further growth.
      bytes.reserve(static_cast<std::size_t>(size) + 1);
    }
  }
  constexpr std::size_t kPiece = std::size_t{1} << 20;
  for (;;) {
    const std::size_t at = bytes.size();
    // Uses up the capacity already reserved, and grows by 1 MiB only when none is left.
    bytes.resize(at + (bytes.capacity() > at ? bytes.capacity() - at : kPiece));
    file.read(reinterpret_cast<char*>(bytes.data() + at),
              static_cast<std::streamsize>(bytes.size() - at));
    bytes.resize(at + static_cast<std::size_t>(file.gcount()));
    if (!file) {
      break;
    }
  }
  return ParseTrace(std::move(bytes));
}

// With 64-bit pointers the address fills bytes 8 to 15, the selector sits at 16 and padding brings
// the block to 24 bytes; otherwise the selector is at 12 and the block is 16. A different kind or
// size gives nullopt.
std::optional<RequestBlock> DecodeRequest(const Record& record, std::uint8_t pointerBits) {
  const std::size_t size = pointerBits == 64 ? 24u : 16u;
  if (record.kind != Kind::Control || record.in.size() != size) {
    return std::nullopt;
  }
  RequestBlock block;
  block.reserved = LoadLe32(record.in.data());
  block.length = LoadLe32(record.in.data() + 4);
  block.selector = LoadLe32(record.in.data() + (pointerBits == 64 ? 16 : 12));
  return block;
}

} // namespace oxatrace
