// Texts: numbers, JSON, result codes, the progress bar.
#include "console/progress_bar.h"
#include "json_reader.h"
#include "text/json_text.h"
#include "text/result_text.h"
#include "text/scan_time.h"
#include "text/units.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <set>

using namespace oxatool;

// Compares with == and no tolerance, so one lost digit fails. 1.0 / 3.0 has no finite decimal
// form; its text needs enough digits for strtod to round back to the same double.
TEST(NumberText, ReadsBackExactly) {
  for (double value :
       {0.0, 1.0235, -0.00030517578125, 1.0 / 3.0, 8192000.0 / 818, 1e-9, 204800.0}) {
    EXPECT_EQ(std::strtod(number_text(value).c_str(), nullptr), value) << number_text(value);
  }
}

TEST(JsonText, ObjectsReadBackWithEveryKindOfMember) {
  JsonObject json;
  // The string holds the characters that JSON must escape, so a writer that copies them unchanged
  // gives text that does not parse or reads back differently.
  json.add("text", "quote \" backslash \\ newline \n tab \t")
      .add("number", 0.1)
      .add("integer", 8192000)
      .add("flag", true)
      .add("list", std::vector<double>{1, 2.5, -3})
      .add("channels", std::vector<int>{14, 15, 0})
      .add("blocks", std::vector<std::uint64_t>{0, 1099511627776})
      .add("nested", JsonObject().add("inner", 2).add("deeper", JsonObject().add("x", "y")))
      .add_null("nothing");
  const tooltest::Json back = tooltest::parse_json(json.text());
  EXPECT_EQ(back["text"].text, "quote \" backslash \\ newline \n tab \t");
  EXPECT_EQ(back["number"].number, 0.1);
  EXPECT_EQ(back["integer"].number, 8192000);
  EXPECT_TRUE(back["flag"].flag);
  EXPECT_EQ(back["list"].numbers(), (std::vector<double>{1, 2.5, -3}));
  EXPECT_EQ(back["channels"].numbers(), (std::vector<double>{14, 15, 0}));
  // 1099511627776 is 2^40: too large for 32 bits, yet exact as a double, so comparing the blocks
  // as doubles loses nothing.
  EXPECT_EQ(back["blocks"].numbers(), (std::vector<double>{0, 1099511627776.0}));
  EXPECT_EQ(back["nested"]["inner"].number, 2);
  EXPECT_EQ(back["nested"]["deeper"]["x"].text, "y");
  EXPECT_EQ(back["nothing"].kind, tooltest::Json::Kind::Null);
}

TEST(Units, RatesDurationsAndCountsReadAsPeopleWriteThem) {
  // One input with the answer expected from each of the three parsers; an empty optional means
  // that this parser must refuse the text.
  struct Case {
    const char* text;
    std::optional<double> rate, seconds;
    std::optional<std::uint64_t> count;
  };
  const auto none = std::nullopt;
  // A suffix decides which parsers accept a text: k, M and G suit rates and counts, Hz only rates,
  // time units only durations, while a bare number can suit all three. 18446744073709551615 is the
  // largest 64-bit count. As a double it rounds to 2^64, just as the next row's value does, so
  // only parse_count tells the two rows apart.
  const Case cases[] = {
      {"10240", 10240.0, 10240.0, 10240u},
      {"10k", 10000.0, none, 10000u},
      {"102.4k", 102400.0, none, 102400u}, // exactly, not 102400.00000000001
      {"10.24K", 10240.0, none, 10240u},
      {"1.2M", 1.2e6, none, 1200000u},
      {"1G", 1e9, none, 1000000000u},
      {"500Hz", 500.0, none, none},
      {"10kHz", 10000.0, none, none},
      {"2.5", 2.5, 2.5, none},
      {"500ms", none, 0.5, none},
      {"2s", none, 2.0, none},
      {"1m", none, 60.0, none},
      {"1.5min", none, 90.0, none},
      {"2h", none, 7200.0, none},
      {"1.5k", 1500.0, none, 1500u},
      {"1.0001k", 1000.1, none, none}, // not a whole count
      {"18446744073709551615", 18446744073709551615.0, 18446744073709551615.0,
       18446744073709551615u},
      {"18446744073709551616", 18446744073709551616.0, 18446744073709551616.0, none},
      {"1e3", 1000.0, 1000.0, 1000u},
      {"", none, none, none},
      {"k", none, none, none},
      {"-5", none, none, none},
      {"+5", none, none, none},
      {"nan", none, none, none},
      {"inf", none, none, none},
      {"1e400", none, none, none},
      {"0x10", none, none, none},
      {"10kk", none, none, none},
      {"10 k", none, none, none},
      {"1.2.3", none, none, none},
      {"5m", none, 300.0, none}, // minutes for a duration, no milli prefix for a rate
  };
  for (const Case& c : cases) {
    // Comparing optionals checks both acceptance and the exact value, so a result that is one
    // rounding step off fails as well.
    EXPECT_EQ(parse_rate(c.text), c.rate) << '"' << c.text << '"';
    EXPECT_EQ(parse_duration(c.text), c.seconds) << '"' << c.text << '"';
    EXPECT_EQ(parse_count(c.text), c.count) << '"' << c.text << '"';
  }
}

TEST(ResultText, EveryCodeHasItsOwnWords) {
  // Both loops fill this one set, and insert reports false for a text already in it. A check
  // result may therefore not share its words with a result code either, and the 0 in both lists
  // needs two different texts.
  std::set<std::string> texts;
  for (int code : {0, 2, 3, 4, 5, 6, 7, 8, 102}) {
    EXPECT_TRUE(texts.insert(result_text(code)).second) << code;
  }
  for (int result : {0, 256, 257, 258, 259}) {
    EXPECT_TRUE(texts.insert(check_result_text(result)).second) << result;
  }
  // A code outside the known ones still gets a text instead of an empty string or an error.
  EXPECT_NE(result_text(77).find("unknown"), std::string::npos);
  EXPECT_NE(start_result_text(6).find("session already exists"), std::string::npos);
  EXPECT_NE(failure_text("GetData", 6).find("code 6"), std::string::npos);
}

TEST(ProgressBar, ShowsTheFractionTimeAndCount) {
  // 30720 samples at 1/10240 s each make the total of 3.00 s; 15360 of them are half, 1.50 s.
  const ProgressBar bar(false, 30720, 1.0 / 10240);
  struct Case {
    std::uint64_t done;
    const char* percent;
    const char* seconds;
  };
  // The percentage is padded to three digits, so the leading spaces in the expected text matter.
  for (const Case& c : {Case{0, "  0%", "0.00 / 3.00 s"}, Case{15360, " 50%", "1.50 / 3.00 s"},
                        Case{30720, "100%", "3.00 / 3.00 s"}}) {
    const std::string text = bar.text(c.done);
    EXPECT_NE(text.find(c.percent), std::string::npos) << text;
    EXPECT_NE(text.find(c.seconds), std::string::npos) << text;
    EXPECT_NE(text.find(std::to_string(c.done) + " samples"), std::string::npos) << text;
  }
}

TEST(ProgressBar, ARunUntilStoppedShowsTimeAndCountWithoutABar) {
  // A total of 0 means that no end is known, so there is no fraction to draw; 25600 samples /
  // 10240 per second still give 2.50 s.
  const ProgressBar bar(false, 0, 1.0 / 10240);
  const std::string text = bar.text(25600);
  EXPECT_NE(text.find("2.50 s"), std::string::npos) << text;
  EXPECT_NE(text.find("25600 samples"), std::string::npos) << text;
  EXPECT_EQ(text.find('%'), std::string::npos) << text;
  EXPECT_EQ(text.find('['), std::string::npos) << text;
}

TEST(ScanTime, EveryTimeReadsBackAsTheIndexOverTheRate) {
  // The card's listed rates (exact decimals), the fastest and slowest, and
  // rates that are not (8192000 / 819 and / 3, written by to_chars).
  const double rates[] = {10240, 102400, 204800, 2048, 1280, 125, 8192000.0 / 819, 8192000.0 / 3};
  // The largest index, 2^48, is below 2^53, so the cast to double in the expected value is exact
  // and the division is the only rounding.
  const std::uint64_t indices[] = {0,
                                   1,
                                   2,
                                   3,
                                   7,
                                   799,
                                   12345,
                                   10240,
                                   1000003,
                                   123456789012,
                                   (std::uint64_t{1} << 40) - 1,
                                   std::uint64_t{1} << 48};
  for (const double rate : rates) {
    // One object serves all indices of a rate, so nothing left over from one call may change the
    // text of the next.
    const ScanTime time(rate);
    for (const std::uint64_t index : indices) {
      char text[40];
      // put returns the end of what it wrote. The terminator goes there, so the longest text must
      // leave room for it in the 40 characters.
      char* end = time.put(text, index);
      *end = '\0';
      EXPECT_EQ(std::strtod(text, nullptr), static_cast<double>(index) / rate)
          << text << " at " << rate << " Hz, sample " << index;
      EXPECT_EQ(std::string(text).find_first_not_of("0123456789.e-+"), std::string::npos) << text;
      // Only a text with a decimal point is checked, because a whole number such as 10 may rightly
      // end in 0.
      if (std::string(text).find('.') != std::string::npos && text[end - text - 1] == '0') {
        ADD_FAILURE() << "trailing zero in " << text;
      }
    }
  }
}
