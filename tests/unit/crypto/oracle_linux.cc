// The ciphers against an independent implementation, run live: the tunnel
// payload cipher against python3-cryptography's AES-GCM cipher text, and the
// text cipher and pair token against tests/tools/crypto_oracle.py in both
// directions.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/config/builtin_key.h"
#include "engine/crypto/aes.h"
#include "engine/crypto/keyed.h"
#include "test_util.h"

namespace zr {
namespace {

using test::Hex;
using test::ToHex;

// Compares cipher results with those of a Python script started once per comparison. A test makes
// its input from fixed hex values and the shared byte pattern, runs the engine's cipher, and hands
// the same values to the script through Oracle, which returns the printed text. OracleScript finds
// the script from an environment variable or, without one, from this source's own path. The text
// cipher tests also need the test deployment in place, because that cipher takes its key from
// there.
std::string OracleScript() {
  const char* root = std::getenv("ZORVANE_TEST_SOURCE");
  if (root != nullptr && *root != '\0') return std::string(root) + "/tests/tools/crypto_oracle.py";
  std::string here = __FILE__;  // .../tests/unit/crypto/oracle_linux.cc
  // Cutting at the last "/unit/" leaves the tests directory, so .../tests/unit/crypto/x.cc leads
  // to .../tests/tools/crypto_oracle.py.
  return here.substr(0, here.rfind("/unit/")) + "/tools/crypto_oracle.py";
}

// Runs the oracle with arguments (none of which needs quoting beyond ''),
// returning its first output line.
std::string Oracle(const std::string& args) {
  // The shell splits the arguments, so a caller must write an empty one as '' or it would vanish
  // and shift the rest.
  const std::string command = "/usr/bin/python3 '" + OracleScript() + "' " + args;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return "popen failed";
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  // The pipe is read to its end before this wait. A failed run yields a sentence instead of hex,
  // so the caller's comparison fails and shows the command.
  const int status = pclose(pipe);
  if (status != 0) return "oracle failed: " + command;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

TEST(OracleTest, GcmPayloadCipherMatchesAesGcm) {
  const std::string key = "8f1e2d3c4b5a69788796a5b4c3d2e1f00112233445566778899aabbccddeeff0";
  const std::string nonce = "0badc0de12345678";
  for (size_t length : {size_t{0}, size_t{1}, size_t{16}, size_t{17}, size_t{8192}}) {
    // An empty Crypt also uses up a counter value, so the loop below steps the context to the
    // wanted packet. 300 no longer fits in one byte, which brings a second counter byte into play.
    for (uint32_t counter : {1u, 2u, 300u}) {
      SCOPED_TRACE(testing::Message() << length << " bytes, packet " << counter);
      GcmContext ctx;
      ASSERT_TRUE(ctx.Init(Hex(key).data(), Hex(nonce).data()));
      while (ctx.counter() < counter) ASSERT_TRUE(ctx.Crypt(nullptr, 0));
      const auto plain = test::Pattern(length);
      ASSERT_TRUE(ctx.Crypt(plain.data(), plain.size()));
      // The script prints plain cipher text, so exactly `length` bytes of the output are compared
      // and anything the context puts after them is left out.
      EXPECT_EQ(ToHex(ctx.output(), length),
                Oracle("gcm " + key + " " + nonce + " " + std::to_string(counter) + " " + std::to_string(length)));
    }
  }
}

class OracleTextTest : public testing::Test {
 protected:
  void SetUp() override { OverrideDeployment(test::TestDeployment()); }
  void TearDown() override { OverrideDeployment(std::nullopt); }
};

TEST_F(OracleTextTest, TextCipherBothWays) {
  // 15 and 16 lie on either side of a padding block: 15 bytes gain one byte, 16 gain a whole
  // block.
  for (size_t length : {size_t{0}, size_t{15}, size_t{16}, size_t{333}, size_t{8191}}) {
    SCOPED_TRACE(length);
    const auto plain = test::Pattern(length);
    // Ours deciphered by the oracle (which checks PKCS#7 padding strictly).
    const std::string text = EncryptTextBuiltin(plain.data(), plain.size());
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(Oracle(std::string("text-decrypt ") + test::kTestBuiltinKeyHex + " '" + text + "'"), ToHex(plain));
  }
  // The oracle's deciphered by ours.
  const auto plain = test::Pattern(100);
  // This direction passes a fixed IV, so the script's text is the same on every run;
  // EncryptTextBuiltin picks its own.
  const std::string text = Oracle(std::string("text-encrypt ") + test::kTestBuiltinKeyHex +
                                  " 00112233445566778899aabbccddeeff " + (ToHex(plain).empty() ? "''" : ToHex(plain)));
  EXPECT_EQ(ToHex(DecryptTextBuiltin(text)), ToHex(plain));
}

TEST(OracleTest, PairToken) {
  const std::string key = "2b7e151628aed2a6abf7158809cf4f3c", iv = "000102030405060708090a0b0c0d0e0f";
  // The ids cover zero, a negative number and the largest int32_t, so both sides must agree on
  // sign and byte order.
  for (int32_t id : {0, 12345, -2, 2147483647}) {
    SCOPED_TRACE(id);
    const auto token = MakePairToken(id, Hex(key).data(), Hex(iv).data());
    EXPECT_EQ(ToHex(token.data(), 16), Oracle("pair-token " + key + " " + iv + " " + std::to_string(id)));
  }
}

}  // namespace
}  // namespace zr
