// Texts: numbers, JSON, result codes, the progress bar.
#include "console/progress_bar.h"
#include "json_reader.h"
#include "text/json_text.h"
#include "text/result_text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

using namespace oxatool;

TEST(NumberText, ReadsBackExactly) {
  for (double value :
       {0.0, 1.0235, -0.00030517578125, 1.0 / 3.0, 8192000.0 / 818, 1e-9, 204800.0}) {
    EXPECT_EQ(std::strtod(number_text(value).c_str(), nullptr), value) << number_text(value);
  }
}

TEST(JsonText, ObjectsReadBackWithEveryKindOfMember) {
  JsonObject json;
  json.add("text", "quote \" backslash \\ newline \n tab \t")
      .add("number", 0.1)
      .add("integer", 8192000)
      .add("flag", true)
      .add("list", std::vector<double>{1, 2.5, -3})
      .add("channels", std::vector<int>{14, 15, 0})
      .add_null("nothing");
  const tooltest::Json back = tooltest::parse_json(json.text());
  EXPECT_EQ(back["text"].text, "quote \" backslash \\ newline \n tab \t");
  EXPECT_EQ(back["number"].number, 0.1);
  EXPECT_EQ(back["integer"].number, 8192000);
  EXPECT_TRUE(back["flag"].flag);
  EXPECT_EQ(back["list"].numbers(), (std::vector<double>{1, 2.5, -3}));
  EXPECT_EQ(back["channels"].numbers(), (std::vector<double>{14, 15, 0}));
  EXPECT_EQ(back["nothing"].kind, tooltest::Json::Kind::Null);
}

TEST(ResultText, EveryCodeHasItsOwnWords) {
  std::set<std::string> texts;
  for (int code : {0, 2, 3, 4, 5, 6, 7, 8, 102}) {
    EXPECT_TRUE(texts.insert(result_text(code)).second) << code;
  }
  for (int result : {0, 256, 257, 258, 259}) {
    EXPECT_TRUE(texts.insert(check_result_text(result)).second) << result;
  }
  EXPECT_NE(result_text(77).find("unknown"), std::string::npos);
  EXPECT_NE(start_result_text(6).find("session already exists"), std::string::npos);
  EXPECT_NE(failure_text("GetData", 6).find("code 6"), std::string::npos);
}

TEST(ProgressBar, ShowsTheFractionTimeAndCount) {
  const ProgressBar bar(false, 30720, 1.0 / 10240);
  struct Case {
    std::uint64_t done;
    const char* percent;
    const char* seconds;
  };
  for (const Case& c : {Case{0, "  0%", "0.00 / 3.00 s"}, Case{15360, " 50%", "1.50 / 3.00 s"},
                        Case{30720, "100%", "3.00 / 3.00 s"}}) {
    const std::string text = bar.text(c.done);
    EXPECT_NE(text.find(c.percent), std::string::npos) << text;
    EXPECT_NE(text.find(c.seconds), std::string::npos) << text;
    EXPECT_NE(text.find(std::to_string(c.done) + " samples"), std::string::npos) << text;
  }
}
