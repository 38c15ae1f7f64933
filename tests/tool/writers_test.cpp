// The file writers, fed directly: what they write reads back sample for
// sample, also when the run ends early.
#include "json_reader.h"
#include "output/file_formats.h"
#include "output/metadata.h"
#include "run/sink_writes.h"
#include "sample_files.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <thread>

using namespace oxatool;
using namespace tooltest;

namespace {

// rate_hz is the rate over all channels together: four channels at 10240 leave 2560 for each.
StreamInfo stream(std::vector<int> channels, double gain = 1) {
  StreamInfo info;
  info.rate_hz = 10240;
  info.channels = std::move(channels);
  info.gain = gain;
  info.calibration = 1.0235;
  return info;
}

// Every code once, from the extremes inwards, in scans of `width`.
std::vector<std::uint16_t> all_codes(std::size_t width) {
  // The order is 0, 65535, 1, 65534 and so on, so neighbouring samples differ strongly at first
  // and meet in the middle at 32767, 32768.
  std::vector<std::uint16_t> codes;
  for (unsigned i = 0; i < 32768; ++i) {
    codes.push_back(static_cast<std::uint16_t>(i));
    codes.push_back(static_cast<std::uint16_t>(65535 - i));
  }
  // Drops an incomplete last scan. Widths 3 and 5 both leave 65535 of the 65536 codes, without the
  // final 32768; widths 1, 2 and 4 keep them all.
  codes.resize(codes.size() - codes.size() % width);
  return codes;
}

// The writer of a registered format, writing to `path`.
std::unique_ptr<SampleSink> open_format(const char* name, const std::string& path,
                                        const StreamInfo& info, bool codes = false) {
  const FileFormat* format = find_file_format(name);
  if (format == nullptr) {
    // A different type from FileError, so a mistyped format name cannot pass for the file error
    // that a test expects.
    throw std::logic_error(std::string("no format ") + name);
  }
  auto sink = format->open(std::make_unique<OutputFile>(path), info, FormatOptions{codes});
  // Callers get a sink that has already begun; they only write and finish. A sink opened without
  // this helper needs its own begin().
  sink->begin();
  return sink;
}

// Writes `codes` in blocks of unequal sizes (whole scans) and finishes.
void feed(SampleSink& sink, const std::vector<std::uint16_t>& codes, std::size_t width,
          const RunSummary& summary) {
  std::size_t at = 0;
  // The blocks are 1, 4, 13, 40 scans and so on, and the last one is whatever remains. Blocks stay
  // whole scans only if the size of codes is a multiple of width, which all_codes(width) ensures.
  for (std::size_t scans = 1; at < codes.size(); scans = scans * 3 + 1) {
    const std::size_t n = std::min(scans * width, codes.size() - at);
    sink.write(std::span(codes.data() + at, n));
    at += n;
  }
  sink.finish(summary);
}

RunSummary finished(std::size_t samples) {
  RunSummary summary;
  // Counts samples over all channels, not scans; the other members keep their defaults.
  summary.samples = samples;
  return summary;
}

} // namespace

TEST(Writers, CsvVoltsAndCodesReadBackExactly) {
  const std::string dir = scratch_dir();
  for (bool codes : {false, true}) {
    for (double gain : {1.0, 10.0, 1000.0}) {
      const StreamInfo info = stream({3, 4, 5}, gain);
      const auto samples = all_codes(3);
      // All six rounds write to the same path, so each opening has to replace the earlier content
      // completely.
      const std::string path = dir + "/a.csv";
      auto writer = open_format("csv", path, info, codes);
      feed(*writer, samples, 3, finished(samples.size()));
      const CsvFile csv = read_csv(path, codes, gain);
      const std::string unit = codes ? "_code" : "_V";
      EXPECT_EQ(csv.header,
                (std::vector<std::string>{"time_s", "ch3" + unit, "ch4" + unit, "ch5" + unit}));
      EXPECT_TRUE(csv.ends_with_newline);
      // In both modes the file must lead back to the 16-bit codes, so the volts need enough digits
      // to tell neighbouring codes apart even at gain 1000.
      EXPECT_EQ(csv.codes, samples) << "gain " << gain;
      for (std::size_t i = 0; i < csv.times.size(); ++i) {
        // Allows the few units in the last place by which two ways of computing the same time can
        // differ.
        ASSERT_DOUBLE_EQ(csv.times[i], static_cast<double>(i) * info.scan_period());
      }
    }
  }
}

TEST(Writers, CsvVoltsFollowOffsetBinaryAndTheGain) {
  // Code 32768 is 0 V; the full scale is +-10 V divided by the gain (2 here).
  const std::string path = scratch_dir() + "/v.csv";
  auto writer = open_format("csv", path, stream({0}, 2));
  const std::vector<std::uint16_t> codes = {0, 32768, 65535};
  writer->write(codes);
  writer->finish(finished(3));
  std::vector<double> volts;
  std::stringstream lines(read_text(path));
  std::string line;
  // Skips the header line. With a single channel, everything after the first comma of a later line
  // is its voltage.
  std::getline(lines, line);
  while (std::getline(lines, line)) {
    volts.push_back(std::stod(line.substr(line.find(',') + 1)));
  }
  // One code is worth 5 / 32768 V here, so the lowest code gives exactly -5 V while the highest
  // stays one step short of +5 V.
  EXPECT_EQ(volts, (std::vector<double>{-5.0, 0.0, 5.0 * 32767 / 32768}));
}

TEST(Writers, RawHoldsLittleEndianCodesAndTheSidecarDescribesThem) {
  const std::string path = scratch_dir() + "/r.raw";
  const StreamInfo info = stream({14, 15, 0, 1}, 10);
  const auto samples = all_codes(4);
  auto writer = open_format("raw", path, info);
  RunSummary summary = finished(samples.size());
  // These are block numbers; the sidecar's "overflows" is how many there are, 2, and not a sum of
  // them.
  summary.overflow_blocks = {3, 17};
  summary.interrupted = true;
  feed(*writer, samples, 4, summary);
  EXPECT_EQ(read_raw(path), samples);

  AcquisitionRecord record;
  record.file_format = "raw";
  // Built from the three structures alone, without reading the raw file. The 65536 samples over
  // four channels become 16384 per channel.
  const Json side = parse_json(metadata_json(record, info, summary));
  EXPECT_EQ(side["format"].text, "u16le");
  EXPECT_EQ(side["rate_hz"].number, info.rate_hz);
  EXPECT_EQ(side["channel_rate_hz"].number, info.rate_hz / 4);
  EXPECT_EQ(side["channel_count"].number, 4);
  EXPECT_EQ(side["first_channel"].number, 14);
  EXPECT_EQ(side["channels"].numbers(), (std::vector<double>{14, 15, 0, 1}));
  EXPECT_EQ(side["gain"].number, 10);
  EXPECT_EQ(side["samples"].number, static_cast<double>(samples.size()));
  EXPECT_EQ(side["samples_per_channel"].number, static_cast<double>(samples.size() / 4));
  EXPECT_EQ(side["calibration"].number, info.calibration);
  // Full scale 10 V and gain 10, the same gain that the stream was given.
  EXPECT_EQ(side["volts_per_code"].number, assume::volts_per_code(10, 10));
  EXPECT_EQ(side["zero_code"].number, 32768);
  EXPECT_EQ(side["overflows"].number, 2);
  EXPECT_TRUE(side["interrupted"].flag);
}

TEST(Writers, WavHeaderSizesMatchTheSamplesWritten) {
  const std::string dir = scratch_dir();
  // With five channels the 65535 samples make 131070 bytes, so a size that is only right for
  // powers of two would show.
  for (std::size_t width : {1u, 2u, 5u}) {
    std::vector<int> channels(width);
    for (std::size_t i = 0; i < width; ++i) {
      channels[i] = static_cast<int>(i);
    }
    const StreamInfo info = stream(channels);
    const auto samples = all_codes(width);
    const std::string path = dir + "/w" + std::to_string(width) + ".wav";
    auto writer = open_format("wav", path, info);
    feed(*writer, samples, width, finished(samples.size()));
    const WavFile wav = read_wav(path);
    EXPECT_EQ(wav.format, 1u);
    EXPECT_EQ(wav.bits, 16u);
    EXPECT_EQ(wav.channels, width);
    // A WAV header holds the rate of one channel as a whole number: 10240 / 5 gives 2048.
    EXPECT_EQ(wav.sample_rate, static_cast<unsigned>(std::lround(info.channel_rate())));
    EXPECT_EQ(wav.data_size, samples.size() * 2);
    // The RIFF size leaves out the eight bytes of its own tag and size field.
    EXPECT_EQ(wav.riff_size + 8, wav.file_size);
    EXPECT_EQ(wav.codes, samples);
  }
}

// A WAV file that reaches its format's limit ends the run as a write error
// that says so: the file takes the whole scans that still fit, every other
// output the same, and the metadata names the limit (as the stderr line
// does). A bound of 64 bytes stands in for the 4 GiB.
TEST(Writers, AWavFileAtItsLimitEndsTheRunSayingWhy) {
  const std::string dir = scratch_dir();
  const StreamInfo info = stream({0, 1, 2}); // 6 bytes a scan: 10 scans fit in 64
  AcquisitionRecord record;
  record.file_format = "wav";
  record.output = dir + "/full.wav";
  SinkList sinks;
  // Opened directly because open_format has no parameter for the size bound; that is why this sink
  // and the metadata sink are begun by hand below, while the CSV sink has already begun.
  sinks.push_back(find_file_format("wav")->open(std::make_unique<OutputFile>(record.output), info,
                                                FormatOptions{false, 64}));
  sinks.push_back(open_format("csv", dir + "/full.csv", info, true));
  sinks.push_back(std::make_unique<MetadataFile>(dir + "/full.json", record, info));
  sinks[0]->begin();
  sinks[2]->begin();
  const auto codes = all_codes(3);
  RunSummary summary;
  std::optional<SinkFailure> failure;
  std::size_t blocks = 0;
  // A block is 24 bytes. Two blocks make 48, and the third would make 72, so only two of its scans
  // still fit: 60 bytes or 30 samples. The step also runs after the failing block, so blocks
  // counts it and ends at 3. The bound of 120 samples ends the loop if no failure comes.
  for (std::size_t at = 0; !failure && at < 120; at += 12, ++blocks) { // blocks of 4 scans
    failure = write_to_sinks(sinks, 3, std::span(codes.data() + at, 12), summary);
  }
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(blocks, 3u);
  // The index into sinks, here the WAV file.
  EXPECT_EQ(failure->sink, 0u);
  EXPECT_EQ(failure->what, "'" + record.output + "' has reached the 4 GiB limit of a WAV file");
  EXPECT_EQ(summary.end, RunEnd::WriteError);
  EXPECT_EQ(summary.end_reason, "the file reached the 4 GiB limit of a WAV file");
  EXPECT_EQ(summary.samples, 30u);
  // The failed sink is finished too, together with the others, so that its header gets the sizes
  // of what it kept.
  for (auto& sink : sinks) {
    sink->finish(summary);
  }

  const std::vector<std::uint16_t> kept(codes.begin(), codes.begin() + 30);
  const WavFile wav = read_wav(record.output);
  EXPECT_EQ(wav.data_size, 60u);
  EXPECT_EQ(wav.riff_size + 8, wav.file_size);
  EXPECT_EQ(wav.codes, kept);
  // The CSV file has no limit of its own, yet it holds the same 30 samples: the third block was
  // shortened for it as well.
  EXPECT_EQ(read_csv(dir + "/full.csv", true, 1).codes, kept);
  const Json meta = parse_json(read_text(dir + "/full.json"));
  EXPECT_EQ(meta["ended_by"].text, "write error");
  EXPECT_EQ(meta["stopped_by"].text, "write error");
  EXPECT_EQ(meta["end_reason"].text, summary.end_reason);
  EXPECT_EQ(meta["samples"].number, 30);
  // The metadata counts as complete although the run ended with a write error.
  EXPECT_TRUE(meta["complete"].flag);
}

TEST(Writers, CsvNamesARepeatedChannelWithASuffix) {
  const std::string path = scratch_dir() + "/wrap.csv";
  auto writer = open_format("csv", path, stream({15, 0, 1, 15, 0, 15}), true);
  writer->finish(finished(0));
  // The first use of a channel has no suffix and the count starts at 2, placed before the unit:
  // the third 15 becomes ch15_3_code. No samples were written, so the header does not depend on
  // them.
  EXPECT_EQ(read_csv(path, true, 1).header,
            (std::vector<std::string>{"time_s", "ch15_code", "ch0_code", "ch1_code", "ch15_2_code",
                                      "ch0_2_code", "ch15_3_code"}));
}

TEST(Writers, HeadersAreOnDiskAsSoonAsTheFileIsCreated) {
  const std::string dir = scratch_dir();
  const StreamInfo info = stream({2, 3});
  auto csv = open_format("csv", dir + "/e.csv", info);
  auto wav = open_format("wav", dir + "/e.wav", info);
  // Read while the writer is still open and before any write or finish, so the header cannot be
  // waiting in a buffer.
  EXPECT_EQ(read_text(dir + "/e.csv"), "time_s,ch2_V,ch3_V\n");
  EXPECT_EQ(read_wav(dir + "/e.wav").channels, 2u);
  csv->finish(finished(0));
  wav->finish(finished(0));
  const WavFile empty = read_wav(dir + "/e.wav");
  EXPECT_EQ(empty.data_size, 0u);
  EXPECT_EQ(empty.riff_size + 8, empty.file_size);
  // Empty because a regular file can be rewound to complete its header; a pipe gets a note
  // instead.
  EXPECT_EQ(wav->note(), "");
}

TEST(Writers, WavToAPipeKeepsStreamingSizesAndSaysSo) {
  const std::string dir = scratch_dir();
  const std::string fifo = dir + "/pipe.wav";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string received;
  // Opening a FIFO for writing waits for a reader, so the reading needs a thread of its own. The
  // main thread touches received only after the join.
  std::thread reader([&] { received = read_text(fifo); });
  const auto samples = all_codes(2);
  {
    // The writer lives in an inner scope because the reader sees the end of the pipe only once the
    // writing side is closed; joining before that could wait forever.
    auto writer = open_format("wav", fifo, stream({0, 1}));
    feed(*writer, samples, 2, finished(samples.size()));
    EXPECT_NE(writer->note().find("cannot seek"), std::string::npos) << writer->note();
  }
  reader.join();
  // read_wav takes a path, so the bytes from the pipe go into a regular file first.
  const std::string copy = dir + "/copy.wav";
  std::ofstream(copy, std::ios::binary) << received;
  const WavFile wav = read_wav(copy);
  // The sizes were sent before the length was known and cannot be corrected in a pipe, so both
  // fields keep the largest 32-bit value.
  EXPECT_EQ(wav.data_size, 0xFFFFFFFFu);
  EXPECT_EQ(wav.riff_size, 0xFFFFFFFFu);
  EXPECT_EQ(wav.channels, 2u);
  EXPECT_EQ(wav.codes, samples);
}

TEST(Writers, AFileThatCannotBeCreatedIsReported) {
  const std::string missing = scratch_dir() + "/no/such/dir/x";
  const StreamInfo info = stream({0});
  // Goes through the registered formats, so a newly added one is tested without a change here. An
  // exception of another type than FileError leaves the loop and fails the test.
  for (const FileFormat& format : file_formats()) {
    try {
      open_format(format.name.c_str(), missing + "." + format.name, info);
      ADD_FAILURE() << format.name << " opened a file in a missing folder";
    } catch (const FileError& e) {
      // The system's reason and the path.
      EXPECT_NE(std::string(e.what()).find("No such file or directory"), std::string::npos)
          << e.what();
      EXPECT_NE(std::string(e.what()).find(missing), std::string::npos) << e.what();
    }
  }
}

TEST(Writers, NpyHoldsScansByChannelsAndGetsItsFinalShape) {
  const std::string dir = scratch_dir();
  const auto samples = all_codes(3);
  for (bool codes : {true, false}) {
    // The plan counts samples, not scans. With 65535 samples written, it is unknown, twice too
    // large, or a single scan; the shape in the finished file must be 21845 rows each time.
    for (std::uint64_t planned : {std::uint64_t{0}, samples.size() * 2, std::uint64_t{3}}) {
      StreamInfo info = stream({4, 5, 6}, 10);
      info.planned_samples = planned; // 0: until stopped; else more or fewer than written
      const std::string path = dir + "/a.npy";
      auto writer = open_format("npy", path, info, codes);
      feed(*writer, samples, 3, finished(samples.size()));
      // A wrong plan needs no warning in a regular file, because the shape is corrected at the
      // end.
      EXPECT_EQ(writer->warning(), "");
      const NpyFile npy = read_npy(path, 10);
      // The header has the same length whatever the number of rows, so a new shape can replace the
      // old one without moving the data.
      EXPECT_EQ(npy.header_bytes, 128u);
      EXPECT_EQ(npy.descr, codes ? "<u2" : "<f8");
      EXPECT_EQ(npy.rows, samples.size() / 3);
      EXPECT_EQ(npy.columns, 3u);
      EXPECT_EQ(npy.codes, samples);
      if (!codes) {
        // The first code is 0, the most negative voltage: -10 V / gain 10 gives -1 V.
        EXPECT_EQ(npy.values[0], info.volts(samples[0]));
      }
    }
  }
}

TEST(Writers, NpyToAPipeNeedsALengthAndSaysWhenTheRunFellShort) {
  const std::string dir = scratch_dir();
  const std::string fifo = dir + "/pipe.npy";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  StreamInfo info = stream({0, 1});
  std::string received;
  std::thread reader([&] { received = read_text(fifo); });
  {
    // Until stopped, the header could never be right: refused before a byte.
    EXPECT_THROW(open_format("npy", fifo, info), FormatRefusal);
  }
  // This returns only if the FIFO was opened and closed again during the refusal; otherwise the
  // reader would still be waiting for a writer.
  reader.join();
  EXPECT_EQ(received, "");

  // 1000 samples over two channels promise 500 scans, while the 600 codes below are only 300.
  info.planned_samples = 1000;
  const std::vector<std::uint16_t> codes(600, 32768);
  std::thread second([&] { received = read_text(fifo); });
  {
    auto writer = open_format("npy", fifo, info, true);
    writer->write(codes);
    writer->finish(finished(codes.size()));
    EXPECT_NE(writer->warning().find("gives 500 scans, but the run ended after 300"),
              std::string::npos)
        << writer->warning();
  }
  second.join();
  // The promised shape has already gone through the pipe and stays, which is why the shortfall has
  // to be reported as a warning.
  EXPECT_NE(received.find("'shape': (500, 2)"), std::string::npos);
  // The 128 bytes of header, then 600 codes of two bytes; the missing scans are not filled up.
  EXPECT_EQ(received.size(), 128u + 1200u);
}

TEST(Writers, VoltsFollowTheFullScaleGiven) {
  const std::string dir = scratch_dir();
  StreamInfo info = stream({0}, 4);
  info.full_scale_volts = 2.5;
  const std::vector<std::uint16_t> codes = {0, 32768, 65535};
  auto csv = open_format("csv", dir + "/v.csv", info);
  csv->write(codes);
  csv->finish(finished(3));
  const std::string text = read_text(dir + "/v.csv");
  EXPECT_NE(text.find("\n0,-0.625\n"), std::string::npos) << text; // -2.5 V / gain 4
  // The highest code is one step below +0.625 V, the full scale of 2.5 V divided by the gain of 4.
  EXPECT_EQ(info.volts(65535), 0.625 * 32767 / 32768);
}
