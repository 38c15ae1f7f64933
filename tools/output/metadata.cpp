/*
 * Builds the JSON text that describes a run and keeps a file holding it up to date. metadata_json
 * joins the record, the stream's description and the run's summary, with card_json and
 * library_json giving the nested objects. MetadataFile keeps copies of the first two, so each step
 * of the run needs only a new summary, and the text is built whole each time.
 */
#include "output/metadata.h"

#include "text/result_text.h"

namespace oxatool {

JsonObject card_json(int check, const CardFacts* facts) {
  JsonObject json;
  json.add("check", check).add("check_text", check_result_text(check)).add("supported", check == 0);
  // Without facts the object ends here, after three members: a reader must not count on
  // "descriptor" or "calibration".
  if (facts == nullptr) {
    return json;
  }
  json.add("descriptor", facts->descriptor).add("channel_count", facts->channel_count);
  if (facts->descriptor) {
    json.add("gains", facts->gains)
        .add("max_rate_hz", facts->max_rate)
        .add("min_rate_hz", facts->min_rate)
        .add("rates_hz", facts->rates)
        .add("base_clock_hz", facts->base_clock);
  }
  return json.add("calibration", facts->calibration);
}

JsonObject library_json(const LoadedLibrary& library) {
  JsonObject json;
  json.add("file", library.path).add("version", library.version).add("variant", library.variant());
  // An unset value is written as null, so that it cannot be taken for false.
  if (library.simulated) {
    json.add("simulated", *library.simulated);
  } else {
    json.add_null("simulated");
  }
  return json.add("variant_from", library.variant_source);
}

namespace {

// What ended the run early, in the words of "ended_by"; "" when nothing did.
std::string stopped_by(const RunSummary& summary) {
  // A run still going or complete has only its stop_reason to give here; "ended_by" is written
  // separately from summary.ended_by().
  if (summary.end == RunEnd::Running || summary.end == RunEnd::Complete) {
    return summary.stop_reason;
  }
  return summary.ended_by();
}

} // namespace

std::string metadata_json(const AcquisitionRecord& r, const StreamInfo& info,
                          const RunSummary& summary) {
  JsonObject json;
  // How to read the samples; the first members are those of the raw sidecar
  // of earlier versions, unchanged.
  if (r.file_format.empty()) {
    json.add_null("format"); // no sample file
  } else {
    // Only raw gets another name here: "format" is u16le while "file_format" below stays raw.
    json.add("format", r.file_format == "raw" ? std::string("u16le") : r.file_format);
  }
  // The division for "samples_per_channel" drops an unfinished scan: 10 samples over 4 channels
  // give 2. scan_size() must not be 0.
  json.add("encoding", "offset binary: code 32768 is 0 V")
      .add("rate_hz", info.rate_hz)
      .add("channel_rate_hz", info.channel_rate())
      .add("channel_count", static_cast<int>(info.scan_size()))
      .add("first_channel", info.channels.empty() ? 0 : info.channels.front())
      .add("channels", info.channels)
      .add("gain", info.gain)
      .add("samples", static_cast<long long>(summary.samples))
      .add("samples_per_channel", static_cast<long long>(summary.samples / info.scan_size()))
      .add("calibration", info.calibration)
      .add("volts_per_code", info.volts_per_code())
      .add("zero_code", assume::kZeroCode)
      .add("overflows", static_cast<long long>(summary.overflow_blocks.size()))
      .add("interrupted", summary.interrupted);
  if (r.file_format.empty()) {
    json.add_null("file_format").add_null("output");
  } else {
    json.add("file_format", r.file_format).add("output", r.output);
  }
  json.add("values", r.codes ? "codes" : "volts")
      .add("full_scale_volts", info.full_scale_volts)
      .add("assumptions", assume::kSummary);
  // The run.
  if (summary.start_time.empty()) {
    json.add_null("start_time");
  } else {
    json.add("start_time", summary.start_time);
  }
  // "complete" tells that the run is no longer Running, not that it ended as RunEnd::Complete.
  json.add("mode", r.mode)
      .add("overflow_blocks", summary.overflow_blocks)
      .add("stopped_by", stopped_by(summary))
      .add("ended_by", summary.ended_by())
      .add("end_reason", summary.end_reason)
      .add("stalled", summary.stalled())
      .add("complete", summary.end != RunEnd::Running);
  if (summary.stop_result < 0) {
    json.add_null("stop_ad");
  } else {
    json.add("stop_ad", summary.stop_result);
  }
  // The tool, the library and the card.
  JsonObject setup;
  // Widened to long long, a second_word of 0xFFFFFFFF is written as 4294967295 and not as -1.
  setup.add("first_word", static_cast<int>(r.first_word))
      .add("second_word", static_cast<long long>(r.second_word))
      .add("channel", static_cast<long long>(r.channel))
      .add("gain", static_cast<long long>(r.gain));
  // The pointer is never null, so the card object has "descriptor" and "calibration" even when
  // check_card is not 0.
  json.add("tool_version", r.tool_version)
      .add("library", library_json(r.library))
      .add("card", card_json(r.check_card, &r.card))
      .add("set_up", setup);
  return json.text();
}

MetadataFile::MetadataFile(const std::string& path, AcquisitionRecord record,
                           const StreamInfo& info)
    : file_(path), record_(std::move(record)), info_(info) {}

void MetadataFile::begin() {
  checkpoint(RunSummary{});
}

void MetadataFile::checkpoint(const RunSummary& so_far) {
  // Where the content can be given only once, as on a pipe, checkpoints are dropped and finish()
  // writes the only text.
  if (file_.replaceable()) {
    file_.replace(metadata_json(record_, info_, so_far));
  }
}

void MetadataFile::finish(const RunSummary& summary) {
  file_.finish(metadata_json(record_, info_, summary));
}

} // namespace oxatool
