// Reading a trace file (trace_format.h). The whole file is read into memory;
// records refer to its bytes. A damaged or truncated file gives every record
// before the first bad one, and where and why it stopped.
#pragma once

#include "trace/trace_format.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace oxatrace {

struct Header {
  std::uint16_t version = 0;
  std::uint32_t pid = 0;
  std::int64_t startUtcNs = 0; // since 1970-01-01 UTC
  Variant variant = Variant::Linux;
  std::uint8_t pointerBits = 0; // of the recording process: the request block's layout
  std::string libraryVersion;
};

struct Record : RecordFields {
  std::uint64_t offset = 0; // of the record's length field in the file
  std::size_t index = 0;    // 0 for the first record
  std::span<const std::uint8_t> in, out, aux;
};

struct Trace {
  Trace() = default;
  Trace(Trace&&) = default;
  Trace& operator=(Trace&&) = default;
  Trace(const Trace&) = delete; // records point into `bytes`
  Trace& operator=(const Trace&) = delete;

  std::vector<std::uint8_t> bytes; // the file; records point into it
  std::optional<Header> header;
  std::vector<Record> records;
  // Set when the file does not end with a complete record: the offset of the
  // first bad byte (the header's or the record's first) and what is wrong.
  std::optional<std::uint64_t> badOffset;
  std::string problem;
  bool complete() const { return header.has_value() && !badOffset.has_value(); }
};

// Parses a whole trace held in memory.
Trace ParseTrace(std::vector<std::uint8_t> bytes);

// Reads and parses a file; a file that cannot be read gives no header and the
// reason in `problem` (badOffset 0).
Trace ReadTraceFile(const std::string& path);

// A record of a control request: the request block's fields, decoded for the
// recording process's pointer width.
struct RequestBlock {
  std::uint32_t reserved = 0;
  std::uint32_t length = 0;
  std::uint32_t selector = 0;
};
std::optional<RequestBlock> DecodeRequest(const Record& record, std::uint8_t pointerBits);

} // namespace oxatrace
