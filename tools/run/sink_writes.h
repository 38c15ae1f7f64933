// How a failed write ends a recording: the same rule for acquire's run and
// for a recording started from the scope page. The sample file is cut back
// to whole scans, every other sink gets the same part of the block, and the
// summary counts exactly that part and names the system's reason, so that
// the file, its header and the metadata agree.
#pragma once

#include "output/sample_sink.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace oxatool {

struct SinkFailure {
  std::size_t sink = 0; // which sink failed
  std::string what;     // its failure in words, with the output's name
};

// Writes `block` (whole scans of `scan_size`) into every sink and counts it
// in `summary.samples`. When a write fails, the failing sink keeps its whole
// scans, the sinks after it get the same part of the block, only that part
// is counted, and `summary` ends as a write error (or a closed pipe) with
// the system's reason.
std::optional<SinkFailure> write_to_sinks(SinkList& sinks, std::size_t scan_size,
                                          std::span<const std::uint16_t> block,
                                          RunSummary& summary);

// Gives every sink a checkpoint of `summary` (as running). A failure ends
// `summary` as a failed write does.
std::optional<SinkFailure> checkpoint_sinks(SinkList& sinks, RunSummary& summary);

} // namespace oxatool
