// Known-answer tests of the AES layer: FIPS-197 blocks, SP 800-38A ECB, CBC
// and CTR, GCM's 32-bit counter wrap, and the tunnel payload cipher pinned to
// vectors made with python3-cryptography's AES-GCM (so the Windows build
// checks its CNG backend against the same bytes).
#include "engine/crypto/aes.h"

#include <gtest/gtest.h>

#include <cstring>

#include "engine/crypto/md5.h"
#include "test_util.h"

namespace zr {
namespace {

using test::Hex;
using test::ToHex;

// Four 16-byte blocks, shared as plaintext by the ECB, CBC and CTR tests. The spaces merely
// separate the blocks for reading, so Hex has to skip them.
const char* kPlain38A =
    "6bc1bee22e409f96e93d7e117393172a ae2d8a571e03ac9c9eb76fac45af8e51 "
    "30c81c46a35ce411e5fbc1191a0a52ef f69f2445df4f9b17ad2b417be66c3710";
const char* kKey128 = "2b7e151628aed2a6abf7158809cf4f3c";
const char* kKey192 = "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b";
const char* kKey256 = "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4";

// One block goes through each key size. The setup call returns the round count, which is the key
// bits divided by 32 plus 6: 10, 12 or 14.
TEST(AesTest, Fips197Blocks) {
  struct Case {
    const char* key;
    int bits;
    int rounds;
    const char* cipher;
  } cases[] = {
      {"000102030405060708090a0b0c0d0e0f", 128, 10, "69c4e0d86a7b0430d8cdb78070b4c55a"},
      {"000102030405060708090a0b0c0d0e0f1011121314151617", 192, 12, "dda97ca4864cdfe06eaf70a0ec0d7191"},
      {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", 256, 14, "8ea2b7ca516745bfeafc49904b496089"},
  };
  const auto plain = Hex("00112233445566778899aabbccddeeff");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bits);
    AesKeySchedule enc;
    ASSERT_EQ(AesSetEncryptKey(&enc, Hex(c.key).data(), c.bits), c.rounds);
    EXPECT_EQ(enc.rounds, c.rounds);
    uint8_t block[16];
    std::memcpy(block, plain.data(), 16);
    // Source and destination are the same array, so the cipher must not write any output byte
    // before it has finished reading the input.
    ASSERT_TRUE(AesEncryptBlock(enc, block, block));  // in place
    EXPECT_EQ(ToHex(block, 16), c.cipher);
    // AesSetDecryptKey takes no key size and returns 10, the round count of a 128-bit key, so the
    // way back is checked for that case alone.
    if (c.bits == 128) {
      AesKeySchedule dec;
      ASSERT_EQ(AesSetDecryptKey(&dec, Hex(c.key).data()), 10);
      uint8_t back[16];
      ASSERT_TRUE(AesDecryptBlock(dec, block, back));
      EXPECT_EQ(ToHex(back, 16), ToHex(plain));
      // A schedule only serves its own direction.
      EXPECT_FALSE(AesEncryptBlock(dec, block, back));
      EXPECT_FALSE(AesDecryptBlock(enc, block, back));
    }
  }
}

TEST(AesTest, RefusesOtherKeySizes) {
  // The buffer holds a full 32-byte key, so the refusals below come from the bit count and not
  // from missing key bytes.
  const auto key = Hex(kKey256);
  AesKeySchedule s;
  EXPECT_EQ(AesSetEncryptKey(&s, key.data(), 100), -1);
  EXPECT_EQ(AesSetEncryptKey(&s, key.data(), 64), -1);
  // A refused setup leaves the schedule invalid, and the calls that use it report that in their
  // own ways: the block function returns false, the CBC function returns -1.
  EXPECT_FALSE(s.valid());
  uint8_t block[16] = {};
  EXPECT_FALSE(AesEncryptBlock(s, block, block));
  EXPECT_EQ(AesCbcEncrypt(s, block, block, 16), -1);
}

TEST(AesTest, Sp80038aEcb) {
  struct Case {
    const char* key;
    int bits;
    const char* cipher;
  } cases[] = {
      {kKey128, 128,
       "3ad77bb40d7a3660a89ecaf32466ef97f5d3d58503b9699de785895a96fdbaaf"
       "43b1cd7f598ece23881b00e3ed0306887b0c785e27e8ad3f8223207104725dd4"},
      {kKey192, 192,
       "bd334f1d6e45f25ff712a214571fa5cc974104846d0ad3ad7734ecb3ecee4eef"
       "ef7afd2270e2e60adce0ba2face6444e9a4b41ba738d6c72fb16691603c18e0e"},
      {kKey256, 256,
       "f3eed1bdb5d2a03c064b5a7e3db181f8591ccb10d410ed26dc5ba74a31362870"
       "b6ed21b99ca6f4f9f153e7b1beafed1d23304b7a39f9f3ff067d8d8f9e24ecc7"},
  };
  const auto plain = Hex(kPlain38A);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bits);
    AesKeySchedule s;
    ASSERT_GT(AesSetEncryptKey(&s, Hex(c.key).data(), c.bits), 0);
    std::vector<uint8_t> out(64);
    // ECB has no chaining, so enciphering each block by itself must give the published text for
    // all 64 bytes.
    for (size_t b = 0; b < 4; ++b) ASSERT_TRUE(AesEncryptBlock(s, &plain[b * 16], &out[b * 16]));
    EXPECT_EQ(ToHex(out), c.cipher);
  }
}

// CBC feeds each cipher block into the next one. The chain array carries that block between calls,
// so the caller can split a message at any 16-byte boundary, and bytes past the last whole block
// are not touched.
TEST(AesTest, Sp80038aCbcChainsAndLeavesTail) {
  const auto key = Hex(kKey128);
  const auto iv = Hex("000102030405060708090a0b0c0d0e0f");
  const std::string expect =
      "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
      "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7";
  // 64 bytes and a 5-byte tail that must stay as it is.
  std::vector<uint8_t> data = Hex(kPlain38A);
  const uint8_t tail[5] = {1, 2, 3, 4, 5};
  data.insert(data.end(), tail, tail + 5);

  AesKeySchedule enc;
  ASSERT_EQ(AesSetEncryptKey(&enc, key.data(), 128), 10);
  uint8_t chain[16];
  std::memcpy(chain, iv.data(), 16);
  // Two calls chain as one.
  ASSERT_EQ(AesCbcEncrypt(enc, chain, data.data(), 32), 0);
  // The 37 bytes are two whole blocks and the 5-byte tail. The first call left its last cipher
  // block in chain, and this one goes on from there.
  ASSERT_EQ(AesCbcEncrypt(enc, chain, data.data() + 32, 37), 0);
  EXPECT_EQ(ToHex(data.data(), 64), expect);
  // Hex digit 96 is byte 48, so this compares chain with the fourth and last cipher block.
  EXPECT_EQ(ToHex(chain, 16), expect.substr(96));
  EXPECT_EQ(ToHex(data.data() + 64, 5), "0102030405");

  AesKeySchedule dec;
  ASSERT_EQ(AesSetDecryptKey(&dec, key.data()), 10);
  // Enciphering has moved chain on, so it must be set back to the IV before deciphering, or the
  // first block would come out wrong.
  std::memcpy(chain, iv.data(), 16);
  // Deciphering in place overwrites the cipher block that the next step needs, so each one has to
  // be kept before its plaintext is written.
  ASSERT_EQ(AesCbcDecrypt(dec, chain, data.data(), data.size()), 0);
  EXPECT_EQ(ToHex(data.data(), 64), ToHex(Hex(kPlain38A)));
  EXPECT_EQ(ToHex(chain, 16), expect.substr(96));  // the last cipher block
  EXPECT_EQ(ToHex(data.data() + 64, 5), "0102030405");

  // The conveniences leave the caller's IV alone.
  std::vector<uint8_t> copy = CbcEncryptCopy(key.data(), iv.data(), Hex(kPlain38A).data(), 64);
  EXPECT_EQ(ToHex(copy), expect);
  // The same buffer goes in and comes back as plaintext, so copy no longer holds the cipher text
  // after this line.
  CbcDecryptWithKey(key.data(), iv.data(), copy.data(), copy.size());
  EXPECT_EQ(ToHex(copy), ToHex(Hex(kPlain38A)));
  std::vector<uint8_t> again = Hex(kPlain38A);
  CbcEncryptWithKey(key.data(), iv.data(), again.data(), again.size());
  EXPECT_EQ(ToHex(again), expect);
  EXPECT_EQ(ToHex(iv), "000102030405060708090a0b0c0d0e0f");
}

TEST(AesTest, Sp80038aCtr) {
  struct Case {
    const char* key;
    int bits;
    const char* cipher;
  } cases[] = {
      {kKey128, 128,
       "874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff"
       "5ae4df3edbd5d35e5b4f09020db03eab1e031dda2fbe03d1792170a0f3009cee"},
      {kKey256, 256,
       "601ec313775789a5b7a7f504bbf3d228f443e3ca4d62b59aca84e990cacaf5c5"
       "2b0930daa23de94ce87017ba2d84988ddfc9c58db67aada613c2dd08457941a6"},
  };
  // The last byte is ff, so the first increment already carries: feff becomes ff00. The carry
  // stays within the last four bytes, so a 32-bit and a 128-bit counter agree on these vectors.
  const auto counter = Hex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
  const auto plain = Hex(kPlain38A);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bits);
    AesKeySchedule s;
    ASSERT_GT(AesSetEncryptKey(&s, Hex(c.key).data(), c.bits), 0);
    std::vector<uint8_t> out(64);
    ASSERT_TRUE(AesCtrCrypt(s, counter.data(), plain.data(), 64, out.data()));
    EXPECT_EQ(ToHex(out), c.cipher);
    // The caller's counter block is left as it was, which the two calls below rely on when they
    // pass it again.
    EXPECT_EQ(ToHex(counter), "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
    // A partial last block uses the leading bytes of its keystream block;
    // a fresh call starts from the caller's counter again.
    std::vector<uint8_t> part(37);
    ASSERT_TRUE(AesCtrCrypt(s, counter.data(), plain.data(), 37, part.data()));
    // 37 bytes are 74 hex digits: two whole blocks and 5 bytes of the third.
    EXPECT_EQ(ToHex(part), std::string(c.cipher).substr(0, 74));
    // In place gives the same.
    std::vector<uint8_t> inplace = plain;
    ASSERT_TRUE(AesCtrCrypt(s, counter.data(), inplace.data(), 64, inplace.data()));
    EXPECT_EQ(ToHex(inplace), c.cipher);
  }
}

// The counter lives in the last four bytes and wraps there: the bytes before
// it never change, unlike a 128-bit counter.
TEST(AesTest, CounterWrapsWithinLastFourBytes) {
  const auto key = Hex(kKey256);
  AesKeySchedule s;
  ASSERT_EQ(AesSetEncryptKey(&s, key.data(), 256), 14);
  // Two steps below the wrap: the blocks end in fffffffe, ffffffff, 00000000 and 00000001. A
  // 128-bit counter would carry into the bb byte at the third block.
  const auto counter = Hex("00112233445566778899aabbfffffffe");
  const char* expected_blocks[] = {"00112233445566778899aabbfffffffe", "00112233445566778899aabbffffffff",
                                   "00112233445566778899aabb00000000", "00112233445566778899aabb00000001"};
  std::vector<uint8_t> keystream(64);
  for (int b = 0; b < 4; ++b) {
    // Enciphering the expected counter blocks one by one builds the keystream without using the
    // CTR code under test.
    ASSERT_TRUE(AesEncryptBlock(s, Hex(expected_blocks[b]).data(), &keystream[b * 16]));
  }
  // The lengths cover different ways to finish: 33 ends one byte into the wrapped block, 48 ends
  // right after it, 50 ends two bytes into the fourth block and 64 fills it.
  for (size_t length : {size_t{33}, size_t{48}, size_t{64}, size_t{50}}) {
    SCOPED_TRACE(length);
    // XOR with zero bytes changes nothing, so the output is the keystream itself.
    const std::vector<uint8_t> zeros(length, 0);
    std::vector<uint8_t> out(length);
    ASSERT_TRUE(AesCtrCrypt(s, counter.data(), zeros.data(), length, out.data()));
    EXPECT_EQ(ToHex(out), ToHex(keystream.data(), length));
  }
  // From J0 ending in ff ff ff ff the first block is ...00000000.
  const auto j0 = Hex("00112233445566778899aabbffffffff");
  std::vector<uint8_t> out(20);
  const std::vector<uint8_t> zeros(20, 0);
  // The GCM variant steps the counter before its first block, because GCM sets J0 itself aside for
  // the tag. Starting from ffffffff it must begin with the third keystream block, at byte 32, and
  // 20 bytes also reach into the fourth.
  ASSERT_TRUE(AesGcmCtrCrypt(s, j0.data(), zeros.data(), 20, out.data()));
  EXPECT_EQ(ToHex(out), ToHex(keystream.data() + 32, 20));
}

TEST(AesTest, GcmCtrLengthZeroWritesNothing) {
  AesKeySchedule s;
  ASSERT_EQ(AesSetEncryptKey(&s, Hex(kKey256).data(), 256), 14);
  uint8_t j0[16] = {};
  uint8_t in[4] = {1, 2, 3, 4};
  uint8_t out[4] = {9, 9, 9, 9};
  // Length zero counts as success. The nines in out would show any stray write.
  EXPECT_TRUE(AesGcmCtrCrypt(s, j0, in, 0, out));
  EXPECT_EQ(ToHex(out, 4), "09090909");
}

// Vectors from tests/tools/crypto_oracle.py gcm KEY NONCE COUNTER LENGTH.
constexpr const char* kGcmKey = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
// Eight bytes. The packet counter adds four more to make GCM's 12-byte nonce, and the block
// counter fills the rest of J0.
constexpr const char* kGcmNonce = "a0a1a2a3a4a5a6a7";

// Starts a context and raises its counter to `counter` with empty packets.
void StartAt(GcmContext* ctx, uint32_t counter) {
  // ASSERT macros return from the function they stand in, so this helper has to return void. Init
  // sets the counter to 1 and each Crypt adds one, even for an empty packet, so a context can be
  // moved forward but not back.
  ASSERT_TRUE(ctx->Init(Hex(kGcmKey).data(), Hex(kGcmNonce).data()));
  ASSERT_EQ(ctx->counter(), 1u);
  while (ctx->counter() < counter) ASSERT_TRUE(ctx->Crypt(nullptr, 0));
}

// The same plaintext start under counters 1 and 2 gives unrelated bytes, since each packet has its
// own nonce. Under one counter the 1-byte result is the first byte of the 17-byte one.
TEST(GcmContextTest, MatchesPinnedAesGcmVectors) {
  struct Case {
    uint32_t counter;
    size_t length;
    const char* cipher;
  } cases[] = {
      {1, 0, ""},
      {1, 1, "9a"},
      {1, 17, "9a90a790b9191a7ac05df034587ffb74a6"},  // second keystream block for one byte
      {2, 17, "d0275b4a158937ede150ee347fa39f00f6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.counter << "/" << c.length);
    GcmContext ctx;
    StartAt(&ctx, c.counter);
    const auto plain = test::Pattern(c.length);
    ASSERT_TRUE(ctx.Crypt(plain.data(), plain.size()));
    EXPECT_EQ(ToHex(ctx.output(), c.length), c.cipher);
    EXPECT_EQ(ctx.counter(), c.counter + 1);
  }
  // The counter sits little-endian in J0: counter 0x01020304 is 04 03 02 01.
  AesKeySchedule s;
  ASSERT_EQ(AesSetEncryptKey(&s, Hex(kGcmKey).data(), 256), 14);
  // Reaching this counter with empty packets would take almost 17 million calls, so J0 is put
  // together by hand: 8 nonce bytes, 4 counter bytes and a block counter of 1.
  const auto j0 = Hex(std::string(kGcmNonce) + "04030201" + "00000001");
  std::vector<uint8_t> out(16);
  ASSERT_TRUE(AesGcmCtrCrypt(s, j0.data(), test::Pattern(16).data(), 16, out.data()));
  EXPECT_EQ(ToHex(out), "79fbf0b68faefce94a421705c8acb9fd");
}

TEST(GcmContextTest, FullPacketBothDirections) {
  GcmContext tx;
  StartAt(&tx, 7);
  // The largest packet a context accepts, which also fills its output buffer completely.
  const auto plain = test::Pattern(GcmContext::kOutputSize);
  ASSERT_TRUE(tx.Crypt(plain.data(), plain.size()));
  uint8_t digest[16];
  Md5(tx.output(), GcmContext::kOutputSize, digest);
  EXPECT_EQ(ToHex(digest, 16), "fe14f375a331a236ca4ac61ae0e92bee");  // MD5 of the oracle's 8192 bytes
  EXPECT_EQ(tx.counter(), 8u);

  // The receiving side deciphers with the same steps, here in place.
  GcmContext rx;
  // The receiver must stand at the sender's counter, 7, to get the same keystream. If one side
  // skipped a packet, everything after it would decipher to garbage.
  StartAt(&rx, 7);
  std::memcpy(rx.output(), tx.output(), GcmContext::kOutputSize);
  // Input and output are the same buffer here. XOR with the same keystream undoes itself, so one
  // function serves both directions.
  ASSERT_TRUE(rx.Crypt(rx.output(), GcmContext::kOutputSize));
  EXPECT_EQ(0, std::memcmp(rx.output(), plain.data(), plain.size()));
}

TEST(GcmContextTest, RefusesOversizeAndUninitialised) {
  GcmContext ctx;
  uint8_t byte = 0;
  // Before Init there is no key, so even a single byte is refused.
  EXPECT_FALSE(ctx.Crypt(&byte, 1));
  ASSERT_TRUE(ctx.Init(Hex(kGcmKey).data(), Hex(kGcmNonce).data()));
  const std::vector<uint8_t> big(GcmContext::kOutputSize + 1, 0);
  EXPECT_FALSE(ctx.Crypt(big.data(), big.size()));
  // A refused packet does not use up a counter value, so the sender stays in step with a receiver
  // that never saw it.
  EXPECT_EQ(ctx.counter(), 1u);
  ctx.Free();
  EXPECT_FALSE(ctx.initialized());
  EXPECT_FALSE(ctx.Crypt(&byte, 1));
  // Free sets the counter to 0, a value that Init does not give, as it starts at 1.
  EXPECT_EQ(ctx.counter(), 0u);
}

}  // namespace
}  // namespace zr
