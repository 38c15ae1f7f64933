// The JSON metadata of an acquisition: how to read the samples, what the
// card and the library said, when the run started and how it ended. The raw
// format's sidecar and --meta FILE hold it, for any format.
#pragma once

#include "card/card_facts.h"
#include "card/library_file.h"
#include "output/replaced_file.h"
#include "output/sample_sink.h"
#include "text/json_text.h"

#include <memory>
#include <string>

namespace oxatool {

// What the metadata records beside the stream and the run's summary.
struct AcquisitionRecord {
  std::string tool_version;
  LoadedLibrary library;
  int check_card = 0;
  CardFacts card;
  std::uint16_t first_word = 0;
  std::uint32_t second_word = 0;
  unsigned channel = 0;            // Set_Card's channel argument
  unsigned gain = 1;               // Set_Card's gain argument
  std::string output;              // -o, or "" when there is none
  std::string file_format;         // the format's name, or ""
  bool codes = false;              // codes rather than volts
  std::string mode = "continuous"; // "continuous" (StartAD/GetData/StopAD) or "once"
};

// Check_Card's result and the descriptor and calibration value, as `info
// --json` gives them; `facts` is null when Check_Card failed.
JsonObject card_json(int check, const CardFacts* facts);
// The library file and its variant.
JsonObject library_json(const LoadedLibrary& library);

std::string metadata_json(const AcquisitionRecord& record, const StreamInfo& info,
                          const RunSummary& summary);

// The metadata file: written when the run starts ("complete": false),
// replaced at every checkpoint and when the run has ended, each time whole
// (see ReplacedFile). Created at once, so that a path that cannot be written
// fails before the run.
class MetadataFile : public SampleSink {
public:
  MetadataFile(const std::string& path, AcquisitionRecord record, const StreamInfo& info);
  void begin() override;
  void write(std::span<const std::uint16_t> /*samples*/) override {}
  void checkpoint(const RunSummary& so_far) override;
  void finish(const RunSummary& summary) override;
  void discard() override { file_.discard(); }

private:
  ReplacedFile file_;
  AcquisitionRecord record_;
  StreamInfo info_;
};

} // namespace oxatool
