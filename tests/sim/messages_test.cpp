// Message boxes and the GBK texts.
#include "sim_test_util.h"

#include <thread>

namespace {

// Checks the conversion of code page 936 text to UTF-8 and the simulated message box, which
// records the bytes it is given unconverted. A box returns at once by default; in blocking mode it
// holds its caller until DismissMessageBox.
class MessagesTest : public SimUnitTest {};

// "采集卡运行已经超时!" in code page 936.
const std::string kTimeoutGbk =
    "\xB2\xC9\xBC\xAF\xBF\xA8\xD4\xCB\xD0\xD0\xD2\xD1\xBE\xAD\xB3\xAC\xCA\xB1\x21";

TEST_F(MessagesTest, GbkTextsConvertToUtf8) {
  EXPECT_EQ(oxasim::GbkToUtf8(kTimeoutGbk), "采集卡运行已经超时!");
  EXPECT_EQ(oxasim::GbkToUtf8("plain ASCII"), "plain ASCII");
  EXPECT_EQ(oxasim::GbkToUtf8(""), "");
  EXPECT_EQ(oxasim::GbkToUtf8("a\xB2"), "a\xEF\xBF\xBD"); // cut-off pair
}

TEST_F(MessagesTest, BoxRecordsTheBytesAndBlocksUntilDismissed) {
  EXPECT_EQ(platform::MessageBoxA(nullptr, kTimeoutGbk.c_str(), nullptr, MB_OK), 1);
  EXPECT_FALSE(oxasim::MessageBoxShowing());

  oxasim::SetMessageBoxBlocking(true);
  int result = 0;
  // The blocked call needs a thread of its own, since this one has to dismiss the box. The join
  // makes result readable.
  std::thread user([&] { result = platform::MessageBoxA(nullptr, "second", nullptr, MB_OK); });
  // Makes sure there is a box to dismiss.
  ASSERT_TRUE(oxasim::WaitForMessageBox(10000));
  EXPECT_TRUE(oxasim::MessageBoxShowing());
  oxasim::DismissMessageBox();
  user.join();
  EXPECT_EQ(result, 1);
  EXPECT_FALSE(oxasim::MessageBoxShowing());
  EXPECT_EQ(oxasim::Messages(), (std::vector<std::string>{kTimeoutGbk, "second"}));
  const oxasim::Call call = oxasim::CallLog().front();
  EXPECT_EQ(call.text, kTimeoutGbk);
  EXPECT_FALSE(call.name.has_value()); // no caption
  EXPECT_EQ(call.length, MB_OK);
}

} // namespace
