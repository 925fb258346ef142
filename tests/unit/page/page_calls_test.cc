// The page-call builders: statement shapes, modified base64 of free texts,
// and escaping of everything placed between quotes.
#include "shell/page/page_calls.h"

#include <gtest/gtest.h>

#include "engine/crypto/base64.h"
#include "shell/page/dispatch.h"
#include "support/recording_hub.h"

namespace zr {
namespace {

// Each call must yield exactly one statement, in call order. Free texts (status and ping output)
// travel as modified base64, while ids, modes and numbers stay readable.
TEST(PageCallsTest, StatementsAsThePageExpectsThem) {
  test::ScopedRecordingHub hub;
  int frames_shown = 0;
  SetFrameShownHandler([&] { ++frames_shown; });
  EXPECT_TRUE(PageSetActiveButton("svr_btn_on"));
  EXPECT_TRUE(PageEnableButton("cli_btn_on", false));
  EXPECT_TRUE(PageSetText("cli_txt_status", ""));
  EXPECT_TRUE(PageSetText("cli_txt_status", "Z\xC3\xBCrich"));
  EXPECT_TRUE(PageAppendPingOutput("Reply\n"));
  EXPECT_TRUE(PageShowInputDlg("cli_dlg_pass", "hide"));
  EXPECT_TRUE(PageShowFrame(2));
  EXPECT_TRUE(PageDiscoverResult("done"));
  EXPECT_TRUE(PageShowConnectPanel(true, false));
  // The handler holds a reference to the local frames_shown, so it has to be removed before this
  // test returns.
  SetFrameShownHandler(nullptr);
  const std::string zurich = EncodeModifiedBase64Text("Z\xC3\xBCrich");
  // The expected statements are built with the same encoder the code uses, so they only show where
  // encoding is applied. Decoding back to 7 bytes checks that the text went in as UTF-8.
  EXPECT_EQ(DecodeModifiedBase64(zurich).size(), 7u);  // six characters, seven UTF-8 bytes
  const std::vector<std::string> expected = {
      "setActiveButton('svr_btn_on')",
      "enableButton('cli_btn_on', false)",
      "setText('cli_txt_status','')",
      "setText('cli_txt_status','" + zurich + "')",
      "appendText('cli_txt_icmp_output','" + EncodeModifiedBase64Text("Reply\n") + "')",
      "showInputDlg('cli_dlg_pass', 'hide')",
      "showFrame(2)",
      "onDiscoverResult('done')",
      "showConnectPanel(true, false)",
  };
  EXPECT_EQ(hub->Statements(), expected);
  EXPECT_EQ(frames_shown, 1);
}

// The second case shows why backslashes must be escaped as well as quotes: if only the quote were,
// the input's own backslash would pair with the added one and the quote would end the string. The
// less-than sign is replaced so that an HTML parser sees no closing script tag, and U+2028 and
// U+2029 because JavaScript has treated them as line ends.
TEST(PageCallsTest, QuotedTextsCannotLeaveTheirString) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"a'b", "a\\'b"},
      {"a\\'b", "a\\\\\\'b"},
      {"x\r\ny", "x\\r\\ny"},
      {"q\"", "q\\\""},
      {"</script>", "\\x3c/script>"},
      {"l\xE2\x80\xA8s\xE2\x80\xA9", "l\\u2028s\\u2029"},
      {std::string("n\0t", 3), "n\\x00t"},
      {"\xE2\x80\x99", "\xE2\x80\x99"},  // other three-byte characters stay
  };
  for (const auto& c : cases) EXPECT_EQ(JsEscape(c.in), c.out) << c.in;
  test::ScopedRecordingHub hub;
  PageShowInputDlg("main_dlg_about", "X');alert(1);('|7");
  EXPECT_EQ(hub->Statements().at(0), "showInputDlg('main_dlg_about', 'X\\');alert(1);(\\'|7')");
}

// Two different failures are covered: a hub that is present but refuses the post, and no hub at
// all.
TEST(PageCallsTest, RefusedPostsReportFalse) {
  test::ScopedRecordingHub hub;
  hub->Refuse(true);
  EXPECT_FALSE(PageSetText("cli_txt_status", "x"));
  EXPECT_FALSE(PostJsCommand("x()"));
  SetHub(nullptr);
  EXPECT_FALSE(ShowMessageAsync("no hub"));
}

}  // namespace
}  // namespace zr
