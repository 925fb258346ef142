// Answer decoding and the error rule.
#include "shell/cloud/cloud_answer.h"

#include <gtest/gtest.h>

#include "cloud_test_util.h"
#include "engine/config/builtin_key.h"

namespace zr {
namespace {

// Feeds hand-made service bodies, error fields and key texts to the answer functions and compares
// their results. Encipher makes bodies with the built-in key, so SetUp puts a fixed deployment in
// place before each test and TearDown takes the override away, leaving nothing for later tests.
// Nothing here touches the network.
class CloudAnswerTest : public ::testing::Test {
 protected:
  void SetUp() override { OverrideDeployment(test::TestDeployment("localhost")); }
  void TearDown() override { OverrideDeployment(std::nullopt); }
  static std::string Encipher(const std::string& plain) { return EncryptTextBuiltin(plain.data(), plain.size()); }
};

TEST_F(CloudAnswerTest, BodiesBecomeTheHandlersText) {
  const std::string answer = "sessionKey=AAECAwQFBgcICQoLDA0ODw__&iceServerAddr=10.0.0.1";
  // Leading white space is skipped before a body is judged. Text starting with err= passes as it
  // is; anything else must decipher, and text that does not, or a cipher text cut to 20
  // characters, gives "".
  struct Case {
    std::string body, expected;
  } cases[] = {
      {Encipher(answer), answer},
      {" \r\n\t" + Encipher(answer), answer},
      {"err=Internet connection bad status code 404.", "err=Internet connection bad status code 404."},
      {"\r\n  err=Plain failure.&errCode=3", "err=Plain failure.&errCode=3"},
      {"this is not a cipher text", ""},
      {"", ""},
      {Encipher(answer).substr(0, 20), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(DecodeCloudBody(c.body), c.expected) << c.body;
}

TEST_F(CloudAnswerTest, ErrorRule) {
  // A code other than 0 replaces one final dot with the code in brackets and a new dot, so "Two
  // dots.." with 1 keeps its first dot.
  struct Case {
    std::string err;
    int32_t code;
    std::string shown;
  } cases[] = {
      {"Server is busy.", 7, "Server is busy (7)."},
      {"Server is busy.", 0, "Server is busy."},
      {"Server is busy", 5, "Server is busy (5)."},
      {"Two dots..", 1, "Two dots. (1)."},
      {"Minus.", -2, "Minus (-2)."},
  };
  for (const Case& c : cases) EXPECT_EQ(CloudErrorText(c.err, c.code), c.shown);

  // Keys are found without regard to case; errCode reads as a C integer.
  EXPECT_EQ(CloudAnswerError(ParseQueryString("Err=Nope.&ErrCode=413")), "Nope (413).");
  EXPECT_EQ(CloudAnswerError(ParseQueryString("err=Nope.&errCode= 12abc")), "Nope (12).");
  // Without leading digits errCode reads as 0, so no number is shown.
  EXPECT_EQ(CloudAnswerError(ParseQueryString("err=Nope.&errCode=x")), "Nope.");
  EXPECT_EQ(CloudAnswerError(ParseQueryString("errCode=9")), "");  // no err text: no error
}

TEST_F(CloudAnswerTest, KeysMustBeSixteenBytes) {
  std::array<uint8_t, 16> key{};
  EXPECT_TRUE(DecodeCloudKey("AAECAwQFBgcICQoLDA0ODw__", &key));
  EXPECT_EQ(key[15], 15);
  EXPECT_FALSE(DecodeCloudKey("AAECAwQFBgcICQoLDA0O", &key));      // 15 bytes
  EXPECT_FALSE(DecodeCloudKey("AAECAwQFBgcICQoLDA0ODxA_", &key));  // 17 bytes
  EXPECT_FALSE(DecodeCloudKey("", &key));
}

}  // namespace
}  // namespace zr
