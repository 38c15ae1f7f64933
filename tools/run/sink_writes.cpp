/*
 * Hands each block to the sinks in list order and turns the first exception into a SinkFailure
 * plus an end state in the shared summary. Both entry points catch, then let one helper classify
 * the error. The sample count moves only after the writes, since a failure needs the count from
 * before the block.
 */
#include "run/sink_writes.h"

#include "output/output_file.h"

#include <algorithm>
#include <exception>

namespace oxatool {

namespace {

// Call only from inside a catch handler: the bare rethrow terminates the program when no exception
// is active.
SinkFailure failed(std::size_t sink, RunSummary& summary) {
  try {
    throw;
  } catch (const FileError& e) {
    summary.end = e.reader_closed() ? RunEnd::ReaderClosed : RunEnd::WriteError;
    summary.end_reason = e.reason();
    return {sink, e.what()};
  } catch (const std::exception& e) {
    summary.end = RunEnd::WriteError;
    summary.end_reason = e.what();
    return {sink, e.what()};
  }
}

} // namespace

std::optional<SinkFailure> write_to_sinks(SinkList& sinks, std::size_t scan_size,
                                          std::span<const std::uint16_t> block,
                                          RunSummary& summary) {
  for (std::size_t i = 0; i < sinks.size(); ++i) {
    try {
      sinks[i]->write(block);
    } catch (const std::exception&) {
      SinkFailure failure = failed(i, summary);
      const std::uint64_t before = summary.samples / scan_size;
      const std::uint64_t kept = sinks[i]->keep_whole_scans();
      const std::uint64_t block_scans = block.size() / scan_size;
      // Clamped so the subtraction cannot wrap and first() stays within the block. With scan_size
      // 2, 100 samples counted, 53 scans kept and a 20-sample block: 53 - 50 = 3 scans, 6 samples.
      const std::uint64_t part = std::min(kept > before ? kept - before : 0, block_scans);
      const auto samples = static_cast<std::size_t>(part * scan_size);
      for (std::size_t j = i + 1; j < sinks.size(); ++j) {
        try {
          sinks[j]->write(block.first(samples));
        } catch (const std::exception&) {
          // Reported by the sink's finish, if it still fails.
        }
      }
      summary.samples += samples;
      return failure;
    }
  }
  summary.samples += block.size();
  return std::nullopt;
}

std::optional<SinkFailure> checkpoint_sinks(SinkList& sinks, RunSummary& summary) {
  // A copy, so marking it Running leaves the caller's end state alone.
  RunSummary so_far = summary;
  so_far.end = RunEnd::Running;
  for (std::size_t i = 0; i < sinks.size(); ++i) {
    try {
      sinks[i]->checkpoint(so_far);
    } catch (const std::exception&) {
      return failed(i, summary);
    }
  }
  return std::nullopt;
}

} // namespace oxatool
