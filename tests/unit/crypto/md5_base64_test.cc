// MD5 against RFC 1321's test suite, the short identifiers, and the base64
// encoders and lenient decoders.
#include <gtest/gtest.h>

#include <string>

#include "engine/crypto/base64.h"
#include "engine/crypto/md5.h"
#include "test_util.h"

namespace zr {
namespace {

using test::ToHex;

// Pins the digest, the short identifier and both base64 alphabets to fixed strings, so a change in
// any output form shows here. Each test walks literal inputs through the functions and compares
// results; the tests share no state and can run in any order. Base64 is taken in two steps:
// well-formed text there and back, then decoding alone for text with foreign characters, odd
// lengths or misplaced padding.
TEST(Md5Test, Rfc1321Suite) {
  struct Case {
    std::string text;
    const char* digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
      // Lengths around the padding boundary (55, 56, 64 bytes).
      {std::string(55, 'x'), "04364420e25c512fd958a70738aa8f72"},
      {std::string(56, 'x'), "668a72d5ba17f08e62dabcafad6db14b"},
      {std::string(64, 'x'), "c1bb4f81d892b2d57947682aeb252456"},
  };
  for (const Case& c : cases) {
    // The length names the failing row, since no two texts in the table are equally long. 55 bytes
    // plus the 0x80 byte and the 8-byte length fill one 64-byte block exactly; 56 bytes need a
    // second block.
    SCOPED_TRACE(c.text.size());
    const auto d = Md5OfString(c.text);
    EXPECT_EQ(ToHex(d.data(), 16), c.digest);
  }
}

TEST(Md5Test, ShortHashId) {
  // The expected text is the first seven characters of the digest's modified base64: the digest
  // begins 90 01 50 98 3c d2, which encodes as kAFQmDzS.
  EXPECT_EQ(ShortHashId("abc"), "kAFQmDz");
  EXPECT_EQ(ShortHashId(""), "");
  for (const char* text : {"a", "S-1-5-21-1004336348-1177238915-682003330-512", "\xff\xfe"}) {
    const std::string id = ShortHashId(text);
    ASSERT_EQ(id.size(), 7u) << text;
    // Seven characters cover 42 of the digest's 128 bits, so the padding sign '_' can't occur and
    // is left out of the allowed set.
    EXPECT_EQ(id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-."),
              std::string::npos);
  }
}

TEST(Base64Test, EncodesRfc4648Vectors) {
  struct Case {
    const char* plain;
    const char* standard;
    const char* modified;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg__"},
      {"fo", "Zm8=", "Zm8_"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg__"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE_"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/", "-.-."},
  };
  // The modified alphabet writes '-', '.' and '_' for '+', '/' and '='. The bytes fb ff bf split
  // into 62, 63, 62, 63 and so show both replaced letters.
  for (const Case& c : cases) {
    const std::string plain = c.plain;
    EXPECT_EQ(EncodeBase64(plain.data(), plain.size()), c.standard);
    EXPECT_EQ(EncodeModifiedBase64(plain.data(), plain.size()), c.modified);
    EXPECT_EQ(EncodeModifiedBase64Text(plain), c.modified);
    const auto back = DecodeBase64(c.standard);
    EXPECT_EQ(std::string(back.begin(), back.end()), plain);
    EXPECT_EQ(DecodeModifiedBase64Text(c.modified), plain);
    EXPECT_EQ(DecodeModifiedBase64Text(c.standard), plain);  // standard text through the modified decoder
  }
  // 16 bytes make six groups with one byte in the last, hence 24 characters and two padding signs;
  // 32 bytes make eleven groups with two bytes in the last, hence 44 characters and one sign.
  const std::string sixteen(16, 'k'), thirtytwo(32, 'k');
  const std::string m16 = EncodeModifiedBase64(sixteen.data(), 16);
  const std::string m32 = EncodeModifiedBase64(thirtytwo.data(), 32);
  EXPECT_EQ(m16.size(), 24u);
  EXPECT_EQ(m16.substr(22), "__");
  EXPECT_EQ(m32.size(), 44u);
  EXPECT_EQ(m32.back(), '_');
  EXPECT_NE(m32[42], '_');
}

TEST(Base64Test, LenientDecoding) {
  struct Case {
    std::string text;
    bool modified;
    std::string plain;
  } cases[] = {
      {"QUJD", false, "ABC"},
      {"QUI=", false, "AB"},
      {"QQ==", false, "A"},
      {"Q Q = =", false, "A"},  // foreign characters are skipped
      {"Q\r\nUJ\tD!", false, "ABC"},
      {"Q\xc3\xa9UJD", false, "ABC"},  // bytes above 0x7F are foreign too
      {"QUJ", false, ""},              // not whole groups of four
      {"", false, ""},
      {"   ", false, ""},
      {"Q===", false, ""},  // three padding characters
      {"====", false, ""},
      {"QQ==QUJD", false, "A"},  // decoding stops at the padded group
      {"QUJDQQ==", false, "ABCA"},
      {"QUJD\0QUJD", false, "ABC"},  // a '\0' ends the text
      {"QUI_", true, "AB"},
      {"QUI_", false, ""},  // "_" is foreign to standard base64: 3 characters
      {"-.-.", true, "\xfb\xff\xbf"},
      {"+/+/", true, "\xfb\xff\xbf"},
  };
  // A literal turned into std::string stops at its first '\0', so row 13 is rebuilt with its
  // length, 4 + 1 + 4 = 9. The index must follow when rows are added or moved above it.
  cases[13].text = std::string("QUJD\0QUJD", 9);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto bytes = c.modified ? DecodeModifiedBase64(c.text) : DecodeBase64(c.text);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), c.plain);
  }
}

}  // namespace
}  // namespace zr
