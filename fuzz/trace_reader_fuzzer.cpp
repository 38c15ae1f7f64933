// The trace reader (trace/trace_reader.h) on any bytes: it never reads past
// the input, every record it gives lies whole before the damage it reports,
// and a file cut at the damage reads as complete with the same records.
#include "trace/trace_reader.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

void Check(bool condition) {
  if (!condition) {
    std::abort();
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const oxatrace::Trace trace = oxatrace::ParseTrace(std::vector<std::uint8_t>(data, data + size));
  Check(trace.header.has_value() || trace.badOffset == std::optional<std::uint64_t>(0));
  std::uint64_t end = trace.records.empty() ? 0 : trace.records.front().offset;
  for (const oxatrace::Record& r : trace.records) {
    Check(r.offset == end);
    const std::uint64_t payload =
        oxatrace::kRecordFixedSize + r.in.size() + r.out.size() + r.aux.size();
    end = r.offset + payload + oxatrace::kFrameOverhead;
    Check(end <= size);
    Check(r.in.data() >= trace.bytes.data() &&
          r.aux.data() + r.aux.size() <= trace.bytes.data() + size);
    (void)oxatrace::DecodeRequest(r, trace.header->pointerBits);
  }
  if (trace.header && trace.badOffset) {
    Check(*trace.badOffset == end || trace.records.empty());
    const oxatrace::Trace cut = oxatrace::ParseTrace(
        std::vector<std::uint8_t>(data, data + static_cast<std::ptrdiff_t>(*trace.badOffset)));
    Check(cut.records.size() == trace.records.size());
    Check(cut.complete() || trace.records.empty());
  }
  return 0;
}
