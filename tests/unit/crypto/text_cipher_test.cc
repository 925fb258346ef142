// The built-in-key text cipher (sizes, padding rules, refusals), the
// secret-keyed values, and their use from several threads while the
// deployment values are replaced. The key is the tests' own deployment value.
#include "engine/crypto/text_cipher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "engine/config/builtin_key.h"
#include "engine/crypto/aes.h"
#include "engine/crypto/base64.h"
#include "engine/crypto/keyed.h"
#include "test_util.h"

namespace zr {
namespace {

using test::Hex;
using test::ToHex;

// Exercises the text cipher that runs on the deployment's built-in key, and the sibling functions
// that take a secret string. The fixture installs the test deployment before each of its tests and
// removes it after, since the key is process-wide state that a test may replace midway. MakeText
// builds cipher text by hand with a known IV and padding of the caller's choice, so the reading
// side can be tested with blocks that EncryptTextBuiltin would not produce. The last test runs
// both directions on several threads while the deployment is swapped.
void SetEnv(const char* name, const char* value) {
#ifdef _WIN32
  _putenv_s(name, value);
#else
  setenv(name, value, 1);
#endif
}

class TextCipherTest : public testing::Test {
 protected:
  // The override is process-wide, so TearDown has to take it away again or a later test would run
  // with this key.
  void SetUp() override { OverrideDeployment(test::TestDeployment()); }
  void TearDown() override { OverrideDeployment(std::nullopt); }

  // The text DecryptTextBuiltin reads: IV || CBC(plain) under the test key,
  // with `tail` appended after the whole blocks as it is.
  static std::string MakeText(std::vector<uint8_t> plain, const std::vector<uint8_t>& tail = {}) {
    const auto key = Hex(test::kTestBuiltinKeyHex);
    const auto iv = Hex("0f0e0d0c0b0a09080706050403020100");
    // Enciphers in place and adds no padding, so `plain` must already be a multiple of 16 bytes.
    // The parameter is a copy, which leaves the caller's table row unchanged.
    CbcEncryptWithKey(key.data(), iv.data(), plain.data(), plain.size());
    std::vector<uint8_t> all = iv;
    all.insert(all.end(), plain.begin(), plain.end());
    all.insert(all.end(), tail.begin(), tail.end());
    return EncodeModifiedBase64(all.data(), all.size());
  }
};

TEST_F(TextCipherTest, MakeBuiltinKeyCopiesTheDeploymentValue) {
  uint8_t key[16];
  ASSERT_TRUE(MakeBuiltinKey(key));
  EXPECT_EQ(ToHex(key, 16), test::kTestBuiltinKeyHex);
  // Without the override the deployment is looked up anew, and the path set next names no file, so
  // no key can be had.
  OverrideDeployment(std::nullopt);
  SetEnv("ZORVANE_DEPLOYMENT", "/nonexistent/zorvane-test.deploy");
  EXPECT_FALSE(MakeBuiltinKey(key));
  // The buffer still held the real key from the first call; a failed call must overwrite it with
  // zeros, not leave the old key behind.
  EXPECT_EQ(ToHex(key, 16), std::string(32, '0'));
  const uint8_t byte = 1;
  EXPECT_EQ(EncryptTextBuiltin(&byte, 1), "");
  uint8_t data[16] = {};
  EXPECT_FALSE(DecryptWithBuiltinKey(data, sizeof data, nullptr));
  // Clears the path again so that later tests in this process do not look for the missing file.
  SetEnv("ZORVANE_DEPLOYMENT", "");
}

TEST_F(TextCipherTest, RoundTripSizes) {
  struct Case {
    size_t length;
    size_t text_size;
  } cases[] = {{0, 44}, {1, 44}, {15, 44}, {16, 64}, {17, 64}, {8191, 10944}};
  // The sizes follow from a 16-byte IV plus the padded text in base64. 15 bytes pad to 16, giving
  // 32 bytes and 44 characters; 16 bytes gain a full block, giving 48 and 64; 8191 pad to 8192,
  // giving 8208 and 10944.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    const auto plain = test::Pattern(c.length);
    const std::string text = EncryptTextBuiltin(plain.data(), plain.size());
    EXPECT_EQ(text.size(), c.text_size);
    EXPECT_EQ(ToHex(DecryptTextBuiltin(text)), ToHex(plain));
    EXPECT_NE(text, EncryptTextBuiltin(plain.data(), plain.size()));  // a fresh IV each time
  }
  // An empty text enciphers one block of sixteen 16s.
  const auto bytes = DecodeModifiedBase64(EncryptTextBuiltin("", 0));
  ASSERT_EQ(bytes.size(), 32u);
  // The first 16 decoded bytes are the IV. The rest is deciphered without removing the padding, so
  // the pad block itself can be seen.
  std::vector<uint8_t> block(bytes.begin() + 16, bytes.end());
  ASSERT_TRUE(DecryptWithBuiltinKey(block.data(), block.size(), bytes.data()));
  EXPECT_EQ(ToHex(block), "10101010101010101010101010101010");
}

TEST_F(TextCipherTest, RefusesOversizePlainText) {
  const std::vector<uint8_t> big(8192, 'x');
  EXPECT_EQ(EncryptTextBuiltin(big.data(), big.size()), "");
  // The length claims far more than the vector holds, so the size has to be refused before any
  // byte is read.
  EXPECT_EQ(EncryptTextBuiltin(big.data(), 100000), "");
}

TEST_F(TextCipherTest, PaddingRules) {
  // Fills the front with 'a' up to 16 bytes, so `end` may hold at most 16 bytes and the result is
  // one whole block.
  auto with_end = [](std::vector<uint8_t> end) {
    std::vector<uint8_t> block(16 - end.size(), 'a');
    block.insert(block.end(), end.begin(), end.end());
    return block;
  };
  // The rows fix how loosely padding is read. Trailing zeros go first, then the last byte is taken
  // as a pad value: after 02 02 00 00 both 02s go too. Where the byte before disagrees, as in 02
  // 05, one byte is lost and not five. A pad value larger than the text empties it without
  // failing.
  struct Case {
    const char* name;
    std::vector<uint8_t> plain;
    std::vector<uint8_t> tail;
    std::vector<uint8_t> expect;
  } cases[] = {
      {"03 03 03 loses three", with_end({3, 3, 3}), {}, std::vector<uint8_t>(13, 'a')},
      {"02 05 loses one", with_end({2, 5}), {}, std::vector<uint8_t>{}},
      {"zeros go first", with_end({2, 2, 0, 0}), {}, std::vector<uint8_t>(12, 'a')},
      {"all zero leaves nothing", std::vector<uint8_t>(16, 0), {}, {}},
      {"pad value beyond the text", std::vector<uint8_t>(16, 0x20), {}, {}},
      {"a short tail stays as it came",
       std::vector<uint8_t>(16, 'a'),
       {'x', 'y', 'z'},
       {'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'x', 'y'}},
  };
  // The expected text here is the same block without its last byte: fourteen 'a' and the 02,
  // fifteen bytes in all.
  cases[1].expect = with_end({2, 5});
  cases[1].expect.pop_back();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ToHex(DecryptTextBuiltin(MakeText(c.plain, c.tail))), ToHex(c.expect));
  }
}

TEST_F(TextCipherTest, DecryptRefusesOutOfRangeLengths) {
  EXPECT_TRUE(DecryptTextBuiltin("").empty());
  EXPECT_TRUE(DecryptTextBuiltin("QUJD").empty());  // 3 bytes
  // 15 bytes are shorter than an IV, and 16 are an IV with nothing after it; both come back empty.
  const std::vector<uint8_t> fifteen(15, 1), sixteen(16, 1);
  EXPECT_TRUE(DecryptTextBuiltin(EncodeModifiedBase64(fifteen.data(), 15)).empty());
  EXPECT_TRUE(DecryptTextBuiltin(EncodeModifiedBase64(sixteen.data(), 16)).empty());  // IV only
  std::vector<uint8_t> full = test::Pattern(8191);
  full.push_back(1);                                            // 8192 bytes ending in a one-byte pad
  EXPECT_EQ(DecryptTextBuiltin(MakeText(full)).size(), 8191u);  // 8208 decoded bytes: taken
  // One more block makes 8208 plain bytes, and MakeText puts 16 bytes of IV in front.
  full.insert(full.end(), 16, 16);
  EXPECT_TRUE(DecryptTextBuiltin(MakeText(full)).empty());  // 8224
  // Back to 8192 bytes, this time with a single tail byte. Together with the accepted 8208 above,
  // this puts the limit exactly at 8208 decoded bytes.
  full.resize(8192);
  EXPECT_TRUE(DecryptTextBuiltin(MakeText(full, {1})).empty());  // 8209
}

TEST_F(TextCipherTest, DecryptWithBuiltinKeyDefaultsToKeyAsIv) {
  const auto key = Hex(test::kTestBuiltinKeyHex);
  const auto iv = Hex("00112233445566778899aabbccddeeff");
  const auto plain = test::Pattern(48);
  // In CBC the IV affects the first block alone when deciphering, so a wrong choice of IV would
  // spoil bytes 0 to 15 and leave the other 32 right.
  for (bool own_iv : {false, true}) {
    std::vector<uint8_t> data = plain;
    CbcEncryptWithKey(key.data(), own_iv ? iv.data() : key.data(), data.data(), data.size());
    ASSERT_TRUE(DecryptWithBuiltinKey(data.data(), data.size(), own_iv ? iv.data() : nullptr));
    EXPECT_EQ(ToHex(data), ToHex(plain));
  }
}

TEST(KeyedTest, SecretProtectsAValue) {
  const std::string sid = "S-1-5-21-3623811015-3361044348-30300820-1013";
  const std::string value = "QEVFA0DPYsbWTPsBBX7TTw__";
  // Made by python3-cryptography with IV 00 01 .. 0f.
  EXPECT_EQ(DecryptWithSecret("AADQNsGPOhoWEMjRWL0VMf8xXqBdf4H4FdrddokPJSV_", sid), value);

  const std::string sealed = EncryptWithSecret(value, sid);
  // The sealed form is a 16-byte IV and one 16-byte block, 32 bytes or 44 characters, with no
  // padding block.
  EXPECT_EQ(sealed.size(), 44u);
  EXPECT_NE(sealed, EncryptWithSecret(value, sid));
  EXPECT_EQ(DecryptWithSecret(sealed, sid), value);
  // A wrong secret isn't reported: the block deciphers to 16 other bytes, which encode to 24
  // characters as usual. A caller can't tell from the result that the secret was wrong.
  const std::string other = DecryptWithSecret(sealed, "S-1-5-21-other");
  EXPECT_EQ(other.size(), 24u);
  EXPECT_NE(other, value);
  EXPECT_EQ(DecryptWithSecret(EncryptWithSecret(value, ""), ""), value);
  // Only the first 16 bytes of a longer value are kept.
  const std::vector<uint8_t> longer = Hex("404142434445464748494a4b4c4d4e4f50515253");
  EXPECT_EQ(DecryptWithSecret(EncryptWithSecret(EncodeModifiedBase64(longer.data(), longer.size()), sid), sid), value);
}

TEST(KeyedTest, RefusesShortInputs) {
  EXPECT_EQ(EncryptWithSecret("", "s"), "");
  // A value needs 16 bytes to seal, and a sealed text needs 32 to open, so 16 and 30 bytes are
  // refused below.
  EXPECT_EQ(EncryptWithSecret("QEVFA0DPYsbWTPsBBX7T", "s"), "");  // 15 bytes
  EXPECT_EQ(DecryptWithSecret("", "s"), "");
  EXPECT_EQ(DecryptWithSecret("QEVFA0DPYsbWTPsBBX7TTw__", "s"), "");                  // 16 bytes
  EXPECT_EQ(DecryptWithSecret("AARJVaSYAhoVCDpYAN4JZa5cBsPle0U3IfmpncjQ", "s"), "");  // 30 bytes
}

// Many threads use the text cipher while the deployment values are being
// replaced (with the same key): every result must still decipher.
TEST_F(TextCipherTest, ConcurrentUse) {
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::thread replacer([&] {
    while (!stop.load()) OverrideDeployment(test::TestDeployment());
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    // `t` is captured by value because the loop goes on changing it while the thread starts. The
    // lengths 40 to 43 differ per thread, so a result mixed up between threads would not compare
    // equal.
    workers.emplace_back([&, t] {
      const auto plain = test::Pattern(static_cast<size_t>(40 + t));
      for (int i = 0; i < 200; ++i) {
        if (DecryptTextBuiltin(EncryptTextBuiltin(plain.data(), plain.size())) != plain) ++failures;
      }
    });
  }
  // The workers are joined before the stop flag is set, so the swapping lasts as long as they run.
  // The replacer must end before TearDown, or it could put the override back afterwards.
  for (auto& w : workers) w.join();
  stop = true;
  replacer.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace zr
