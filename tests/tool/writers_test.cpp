// The file writers, fed directly: what they write reads back sample for
// sample, also when the run ends early.
#include "csv_writer.h"
#include "json_reader.h"
#include "raw_writer.h"
#include "sample_files.h"
#include "wav_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <thread>

using namespace oxatool;
using namespace tooltest;

namespace {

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
  std::vector<std::uint16_t> codes;
  for (unsigned i = 0; i < 32768; ++i) {
    codes.push_back(static_cast<std::uint16_t>(i));
    codes.push_back(static_cast<std::uint16_t>(65535 - i));
  }
  codes.resize(codes.size() - codes.size() % width);
  return codes;
}

// Writes `codes` in blocks of unequal sizes (whole scans) and finishes.
void feed(SampleSink& sink, const std::vector<std::uint16_t>& codes, std::size_t width,
          const RunSummary& summary) {
  std::size_t at = 0;
  for (std::size_t scans = 1; at < codes.size(); scans = scans * 3 + 1) {
    const std::size_t n = std::min(scans * width, codes.size() - at);
    sink.write(std::span(codes.data() + at, n));
    at += n;
  }
  sink.finish(summary);
}

} // namespace

TEST(Writers, CsvVoltsAndCodesReadBackExactly) {
  const std::string dir = scratch_dir();
  for (bool codes : {false, true}) {
    for (double gain : {1.0, 10.0, 1000.0}) {
      const StreamInfo info = stream({3, 4, 5}, gain);
      const auto samples = all_codes(3);
      const std::string path = dir + "/a.csv";
      CsvWriter writer(path, info, codes);
      feed(writer, samples, 3, {samples.size(), 0, false});
      const CsvFile csv = read_csv(path, codes, gain);
      EXPECT_EQ(csv.header, (std::vector<std::string>{"time_s", "ch3", "ch4", "ch5"}));
      EXPECT_TRUE(csv.ends_with_newline);
      EXPECT_EQ(csv.codes, samples) << "gain " << gain;
      for (std::size_t i = 0; i < csv.times.size(); ++i) {
        ASSERT_DOUBLE_EQ(csv.times[i], static_cast<double>(i) * info.scan_period());
      }
    }
  }
}

TEST(Writers, CsvVoltsFollowOffsetBinaryAndTheGain) {
  // Code 32768 is 0 V; the full scale is +-10 V divided by the gain (2 here).
  const std::string path = scratch_dir() + "/v.csv";
  CsvWriter writer(path, stream({0}, 2), false);
  const std::vector<std::uint16_t> codes = {0, 32768, 65535};
  writer.write(codes);
  writer.finish({3, 0, false});
  std::vector<double> volts;
  std::stringstream lines(read_text(path));
  std::string line;
  std::getline(lines, line);
  while (std::getline(lines, line)) {
    volts.push_back(std::stod(line.substr(line.find(',') + 1)));
  }
  EXPECT_EQ(volts, (std::vector<double>{-5.0, 0.0, 5.0 * 32767 / 32768}));
}

TEST(Writers, RawHoldsLittleEndianCodesAndTheSidecarDescribesThem) {
  const std::string path = scratch_dir() + "/r.raw";
  const StreamInfo info = stream({14, 15, 0, 1}, 10);
  const auto samples = all_codes(4);
  RawWriter writer(path, info);
  feed(writer, samples, 4, {samples.size(), 2, true});
  EXPECT_EQ(read_raw(path), samples);

  const Json side = parse_json(read_text(path + ".json"));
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
  EXPECT_EQ(side["volts_per_code"].number, volts_per_code(10));
  EXPECT_EQ(side["zero_code"].number, 32768);
  EXPECT_EQ(side["overflows"].number, 2);
  EXPECT_TRUE(side["interrupted"].flag);
}

TEST(Writers, WavHeaderSizesMatchTheSamplesWritten) {
  const std::string dir = scratch_dir();
  for (std::size_t width : {1u, 2u, 5u}) {
    std::vector<int> channels(width);
    for (std::size_t i = 0; i < width; ++i) {
      channels[i] = static_cast<int>(i);
    }
    const StreamInfo info = stream(channels);
    const auto samples = all_codes(width);
    const std::string path = dir + "/w" + std::to_string(width) + ".wav";
    WavWriter writer(path, info);
    feed(writer, samples, width, {samples.size(), 0, false});
    const WavFile wav = read_wav(path);
    EXPECT_EQ(wav.format, 1u);
    EXPECT_EQ(wav.bits, 16u);
    EXPECT_EQ(wav.channels, width);
    EXPECT_EQ(wav.sample_rate, static_cast<unsigned>(std::lround(info.channel_rate())));
    EXPECT_EQ(wav.data_size, samples.size() * 2);
    EXPECT_EQ(wav.riff_size + 8, wav.file_size);
    EXPECT_EQ(wav.codes, samples);
  }
}

TEST(Writers, CsvNamesARepeatedChannelWithASuffix) {
  const std::string path = scratch_dir() + "/wrap.csv";
  CsvWriter writer(path, stream({15, 0, 1, 15, 0, 15}), true);
  writer.finish({0, 0, false});
  EXPECT_EQ(
      read_csv(path, true, 1).header,
      (std::vector<std::string>{"time_s", "ch15", "ch0", "ch1", "ch15_2", "ch0_2", "ch15_3"}));
}

TEST(Writers, HeadersAreOnDiskAsSoonAsTheFileIsCreated) {
  const std::string dir = scratch_dir();
  const StreamInfo info = stream({2, 3});
  CsvWriter csv(dir + "/e.csv", info, false);
  WavWriter wav(dir + "/e.wav", info);
  EXPECT_EQ(read_text(dir + "/e.csv"), "time_s,ch2,ch3\n");
  EXPECT_EQ(read_wav(dir + "/e.wav").channels, 2u);
  csv.finish({0, 0, false});
  wav.finish({0, 0, false});
  const WavFile empty = read_wav(dir + "/e.wav");
  EXPECT_EQ(empty.data_size, 0u);
  EXPECT_EQ(empty.riff_size + 8, empty.file_size);
  EXPECT_EQ(wav.note(), "");
}

TEST(Writers, WavToAPipeKeepsStreamingSizesAndSaysSo) {
  const std::string dir = scratch_dir();
  const std::string fifo = dir + "/pipe.wav";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string received;
  std::thread reader([&] { received = read_text(fifo); });
  const auto samples = all_codes(2);
  {
    WavWriter writer(fifo, stream({0, 1}));
    feed(writer, samples, 2, {samples.size(), 0, false});
    EXPECT_NE(writer.note().find("cannot seek"), std::string::npos) << writer.note();
  }
  reader.join();
  const std::string copy = dir + "/copy.wav";
  std::ofstream(copy, std::ios::binary) << received;
  const WavFile wav = read_wav(copy);
  EXPECT_EQ(wav.data_size, 0xFFFFFFFFu);
  EXPECT_EQ(wav.riff_size, 0xFFFFFFFFu);
  EXPECT_EQ(wav.channels, 2u);
  EXPECT_EQ(wav.codes, samples);
}

TEST(Writers, AFileThatCannotBeCreatedIsReported) {
  const std::string missing = scratch_dir() + "/no/such/dir/x";
  const StreamInfo info = stream({0});
  EXPECT_THROW(CsvWriter(missing + ".csv", info, false), std::runtime_error);
  EXPECT_THROW(RawWriter(missing + ".raw", info), std::runtime_error);
  EXPECT_THROW(WavWriter(missing + ".wav", info), std::runtime_error);
}
