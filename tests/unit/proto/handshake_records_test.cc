// The three handshake records: byte positions, encipherment, the marker rule,
// device id validation and the password proof.
#include "engine/proto/handshake_records.h"

#include <gtest/gtest.h>

#include <cstring>

#include "engine/config/deployment.h"
#include "engine/crypto/aes.h"
#include "engine/crypto/md5.h"
#include "engine/proto/tunnel_addresses.h"
#include "test_deployment.h"
#include "zr/wire.h"

namespace zr {
namespace {

// Checks the 128-byte handshake records at fixed byte positions, then the encipherment, password
// proof, id and marker rules around them. The layout tests fill a record with distinct values,
// compare the encoded bytes at absolute offsets and decode them again, so a mistake that Encode
// and Decode share still shows. AllZero covers the gaps between fields; its range excludes `to`,
// which may be at most the block size. The cipher tests rebuild the expected bytes with the plain
// CBC and MD5 functions instead of relying on a round trip alone.
bool AllZero(const HandshakeBlock& b, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i) {
    if (b[i] != 0) return false;
  }
  return true;
}

TEST(HandshakeRecords, ServerInitLayout) {
  ServerInitRecord r;
  // The two ramps start far apart, so swapped or shifted fields show at their edges: the nonce
  // ends with 0x10 + 15 = 0x1F at byte 31 and the challenge starts with 0x80 at byte 32.
  for (int i = 0; i < 16; ++i) r.nonce[i] = static_cast<uint8_t>(0x10 + i);
  for (int i = 0; i < 16; ++i) r.challenge[i] = static_cast<uint8_t>(0x80 + i);
  const HandshakeBlock b = r.Encode();
  EXPECT_TRUE(AllZero(b, 0, 16));
  EXPECT_EQ(b[16], 0x10);
  EXPECT_EQ(b[31], 0x1F);
  EXPECT_EQ(b[32], 0x80);
  EXPECT_EQ(b[47], 0x8F);
  EXPECT_TRUE(AllZero(b, 48, 128));
  const ServerInitRecord back = ServerInitRecord::Decode(b.data());
  EXPECT_EQ(back.nonce, r.nonce);
  EXPECT_EQ(back.challenge, r.challenge);
}

TEST(HandshakeRecords, ClientInfoLayout) {
  ClientInfoRecord r;
  r.marker = 0x01020304;
  r.flags = 3;
  r.device_id = "kAFQmDz";
  for (int i = 0; i < 16; ++i) r.proof[i] = static_cast<uint8_t>(0xC0 + i);
  const HandshakeBlock b = r.Encode();
  EXPECT_EQ(wire::LoadLe32(b.data()), 0x01020304u);
  // The test never sets the words at offsets 4 and 8; Encode writes 1831 and 65536 there itself.
  EXPECT_EQ(wire::LoadLe32(b.data() + 4), 1831u);
  EXPECT_EQ(wire::LoadLe32(b.data() + 8), 65536u);
  EXPECT_EQ(wire::LoadLe32(b.data() + 12), 3u);
  // Seven characters leave the eighth byte zero, and comparing eight bytes covers it. The proof
  // follows directly at 16 + 8 = 24.
  EXPECT_EQ(std::memcmp(b.data() + 16, "kAFQmDz\0", 8), 0);
  EXPECT_EQ(b[24], 0xC0);
  EXPECT_EQ(b[39], 0xCF);
  EXPECT_TRUE(AllZero(b, 40, 128));
  const ClientInfoRecord back = ClientInfoRecord::Decode(b.data());
  EXPECT_EQ(back.marker, r.marker);
  EXPECT_EQ(back.flags, 3u);
  EXPECT_EQ(back.device_id, "kAFQmDz");
  EXPECT_EQ(back.proof, r.proof);
}

TEST(HandshakeRecords, DeviceIdFieldIsTextUpToFirstNulWithinEightBytes) {
  HandshakeBlock b{};
  // The last two letters land in bytes 24 and 25, where the proof begins, and must not leak into
  // the id.
  std::memcpy(b.data() + 16, "ABCDEFGHIJ", 10);  // 8 bytes without a NUL, then more
  EXPECT_EQ(ClientInfoRecord::Decode(b.data()).device_id, "ABCDEFGH");
  // The explicit size is needed because the literal holds a NUL. The letters after it stay in the
  // field, and Decode has to ignore them.
  std::memcpy(b.data() + 16, "AB\0DEFGH", 8);
  EXPECT_EQ(ClientInfoRecord::Decode(b.data()).device_id, "AB");
  ClientInfoRecord longer;
  longer.device_id = "0123456789";
  const HandshakeBlock e = longer.Encode();
  // Encode cuts the ten characters to eight and stores no terminator then. Byte 24 staying zero
  // shows that the id does not run into the proof.
  EXPECT_EQ(std::memcmp(e.data() + 16, "01234567", 8), 0);
  EXPECT_EQ(e[24], 0);
}

TEST(HandshakeRecords, ServerInfoLayoutAndRejection) {
  ServerInfoRecord r;
  r.status = 0x5A17C3E9;
  r.flags = 4;
  r.client_address = Ipv4(172, 16, 119, 101);
  r.server_address = Ipv4(172, 16, 119, 100);
  r.netmask = Ipv4(255, 240, 0, 0);
  r.permission = 5;
  r.device_id = "Srv-1.x";
  for (int i = 0; i < 32; ++i) r.session_key[i] = static_cast<uint8_t>(i + 1);
  const HandshakeBlock b = r.Encode();
  EXPECT_EQ(wire::LoadLe32(b.data()), 0x5A17C3E9u);
  EXPECT_EQ(wire::LoadLe32(b.data() + 4), 1831u);
  EXPECT_EQ(wire::LoadLe32(b.data() + 8), 65536u);
  EXPECT_EQ(wire::LoadLe32(b.data() + 12), 4u);
  // The addresses are compared as bytes, not as words, because they must lie in dotted order
  // whatever the host's byte order is.
  const uint8_t addrs[12] = {172, 16, 119, 101, 172, 16, 119, 100, 255, 240, 0, 0};
  EXPECT_EQ(std::memcmp(b.data() + 16, addrs, 12), 0);
  EXPECT_EQ(b[28], 5);
  EXPECT_TRUE(AllZero(b, 29, 32));
  EXPECT_EQ(std::memcmp(b.data() + 32, "Srv-1.x\0", 8), 0);
  EXPECT_TRUE(AllZero(b, 40, 64));
  EXPECT_EQ(b[64], 1);
  EXPECT_EQ(b[95], 32);
  EXPECT_TRUE(AllZero(b, 96, 128));
  const ServerInfoRecord back = ServerInfoRecord::Decode(b.data());
  EXPECT_EQ(back.client_address, r.client_address);
  EXPECT_EQ(back.netmask, r.netmask);
  EXPECT_EQ(back.device_id, "Srv-1.x");
  EXPECT_EQ(back.session_key, r.session_key);

  // A rejection carries its status word and nothing else, so no address or session key goes out
  // with it.
  const HandshakeBlock rej = ServerInfoRecord::EncodeRejection(kStatusConfirmDevice);
  EXPECT_EQ(wire::LoadLe32(rej.data()), 0x6789u);
  EXPECT_TRUE(AllZero(rej, 4, 128));
}

TEST(HandshakeRecords, InfoRecordsAreCbcUnderThePairingKeyWithTheNonceAsIv) {
  uint8_t key[16], nonce[16];
  for (int i = 0; i < 16; ++i) {
    key[i] = static_cast<uint8_t>(i);
    nonce[i] = static_cast<uint8_t>(0xEE - i);
  }
  ClientInfoRecord r;
  r.marker = test::kTestMarker;
  r.device_id = "abc";
  // The cleartext is kept apart because the encipher and decipher calls work in place.
  const HandshakeBlock clear = r.Encode();
  HandshakeBlock b = clear;
  EncipherInfoRecord(key, nonce, b.data());
  HandshakeBlock expected = clear;
  CbcEncryptWithKey(key, nonce, expected.data(), expected.size());
  EXPECT_EQ(b, expected);
  EXPECT_NE(b, clear);
  // This reads the first word from the still enciphered block and must leave the block as it was,
  // or the DecipherInfoRecord check below would fail.
  EXPECT_EQ(FirstWordUnderKey(key, nonce, b.data()), test::kTestMarker);
  uint8_t other[16];
  std::memcpy(other, key, 16);
  // One changed key bit must already lose the marker; that is how a fitting key is told from a
  // wrong one.
  other[0] ^= 1;
  EXPECT_NE(FirstWordUnderKey(other, nonce, b.data()), test::kTestMarker);
  DecipherInfoRecord(key, nonce, b.data());
  EXPECT_EQ(b, clear);
}

TEST(HandshakeRecords, PasswordProofIsCbcOfNonceUnderMd5OfPassword) {
  uint8_t challenge[16], nonce[16];
  for (int i = 0; i < 16; ++i) {
    challenge[i] = static_cast<uint8_t>(3 * i);
    nonce[i] = static_cast<uint8_t>(100 + i);
  }
  const std::array<uint8_t, 16> key = Md5OfString("s3cret");
  // The password's MD5 is the key, the challenge is the IV and the nonce is the single 16-byte
  // block enciphered. Swapping challenge and nonce would give another proof.
  const std::vector<uint8_t> expected = CbcEncryptCopy(key.data(), challenge, nonce, 16);
  const std::array<uint8_t, 16> proof = MakePasswordProof("s3cret", challenge, nonce);
  EXPECT_EQ(std::vector<uint8_t>(proof.begin(), proof.end()), expected);
  EXPECT_NE(MakePasswordProof("s3creT", challenge, nonce), proof);
}

TEST(HandshakeRecords, DeviceIdValidation) {
  struct Case {
    const char* id;
    bool valid;
  };
  // Seven characters pass and eight fail, although the record field could hold eight.
  const Case cases[] = {
      {"kAFQmDz", true}, {"a", true},      {"A-.09zZ", true}, {"", false},      {"12345678", false},
      {"ab cd", false},  {"ab|cd", false}, {"ab^cd", false},  {"ab_cd", false}, {"\xC3\xA9", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsValidDeviceId(c.id), c.valid) << c.id;
}

TEST(HandshakeRecords, MarkerComesFromTheDeploymentAndRefusesStatusValues) {
  {
    // The marker is read from the deployment in force, so the scoped object has to be alive during
    // the call.
    test::ScopedDeployment d;
    std::string error;
    EXPECT_EQ(PeerCheckMarker(&error), test::kTestMarker);
  }
  // The marker travels in the same first word as a rejection status. If it were 0x6789, the value
  // of kStatusConfirmDevice, an acceptance could not be told from that rejection.
  for (uint32_t bad : {0u, 0xABCDu, 0x6789u}) {
    test::ScopedDeployment d(bad);
    std::string error;
    EXPECT_FALSE(PeerCheckMarker(&error).has_value()) << bad;
    EXPECT_FALSE(error.empty());
  }
}

TEST(HandshakeRecords, ConstantTimeEqual) {
  const uint8_t a[4] = {1, 2, 3, 4};
  const uint8_t b[4] = {1, 2, 3, 5};
  EXPECT_TRUE(ConstantTimeEqual(a, a, 4));
  EXPECT_FALSE(ConstantTimeEqual(a, b, 4));
  // The arrays differ only at index 3, which a length of 3 leaves out.
  EXPECT_TRUE(ConstantTimeEqual(a, b, 3));
}

}  // namespace
}  // namespace zr
