// Data protection on Linux: the stand-in for DPAPI (format in protect.h).
//
// The per-user key file is made once: 32 random bytes are written to a
// temporary file (0600) which is then hard-linked to the key file's name, so
// two processes or threads that race to make it agree on one key (link fails
// for the loser, who then reads the winner's key). The key is read on every
// call and wiped after use. Encrypt-then-MAC: the MAC covers the header, the
// IV, the description and the ciphertext, and is checked in constant time
// before anything is deciphered.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "zr/os/memory.h"
#include "zr/os/protect.h"
#include "zr/os/random.h"

namespace zr::os {

namespace {

constexpr uint8_t kMagic[4] = {'Z', 'R', 'P', '1'};
constexpr size_t kKeyBytes = 32;
constexpr size_t kIvBytes = 16;
constexpr size_t kMacBytes = 32;

// ZORVANE_ROOT wins and is used as it stands, then an absolute XDG_CONFIG_HOME, then HOME, then
// the home folder in the user database. An empty result makes LoadKey fail.
std::string KeyDir() {
  const char* root = std::getenv("ZORVANE_ROOT");
  if (root && *root) return root;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && xdg[0] == '/') return std::string(xdg) + "/zorvane";
  const char* home = std::getenv("HOME");
  std::string h = home && *home ? home : "";
  if (h.empty()) {
    struct passwd pw;
    struct passwd* found = nullptr;
    char buf[4096];
    if (getpwuid_r(geteuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_dir) h = found->pw_dir;
  }
  return h.empty() ? "" : h + "/.config/zorvane";
}

// Under ZORVANE_ROOT the effective user id is part of the name, such as protect-1000.key, so users
// who share that root keep separate keys.
std::string KeyPath(const std::string& dir) {
  const char* root = std::getenv("ZORVANE_ROOT");
  if (root && *root) return dir + "/protect-" + std::to_string(geteuid()) + ".key";
  return dir + "/protect.key";
}

bool MakeDirs(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0 && !MakeDirs(path.substr(0, slash))) return false;
  // EEXIST counts as success because another process or thread may make the same folder between
  // the stat and the mkdir.
  return mkdir(path.c_str(), 0700) == 0 || errno == EEXIST;
}

bool ReadKeyFile(const std::string& path, uint8_t key[kKeyBytes]) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  struct stat st;
  // The checks run on the open descriptor, so they hold for the very file that is read. Any size
  // but 32 bytes is refused.
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == static_cast<off_t>(kKeyBytes);
  size_t got = 0;
  while (ok && got < kKeyBytes) {
    ssize_t n = read(fd, key + got, kKeyBytes - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      ok = false;
    else
      got += static_cast<size_t>(n);
  }
  close(fd);
  // A read that stops halfway must not leave part of a key in the caller's buffer.
  if (!ok) SecureWipe(key, kKeyBytes);
  return ok;
}

// The user's key, made when missing (only when `create`).
bool LoadKey(bool create, uint8_t key[kKeyBytes]) {
  std::string dir = KeyDir();
  if (dir.empty()) return false;
  std::string path = KeyPath(dir);
  // A key file of the wrong size also fails here. It is not replaced: link refuses the taken name
  // and the last read fails again.
  if (ReadKeyFile(path, key)) return true;
  if (!create || !MakeDirs(dir)) return false;

  uint8_t fresh[kKeyBytes];
  if (!RandomFill(fresh, sizeof fresh)) return false;
  uint8_t suffix[8];
  RandomFill(suffix, sizeof suffix);
  char tmp_name[40];
  std::snprintf(tmp_name, sizeof tmp_name, "/~key%02x%02x%02x%02x%02x%02x%02x%02x", suffix[0], suffix[1], suffix[2],
                suffix[3], suffix[4], suffix[5], suffix[6], suffix[7]);
  std::string tmp = dir + tmp_name;
  // O_EXCL refuses a name that already exists, so two makers cannot write into one temporary file.
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    SecureWipe(fresh, sizeof fresh);
    return false;
  }
  // The bytes are synced before the link gives them their final name, so that name does not appear
  // ahead of its content.
  bool written = write(fd, fresh, sizeof fresh) == static_cast<ssize_t>(sizeof fresh) && fsync(fd) == 0;
  // close stands first in the condition so that the descriptor is closed even when the write
  // failed.
  written = close(fd) == 0 && written;
  SecureWipe(fresh, sizeof fresh);
  if (written) (void)link(tmp.c_str(), path.c_str());  // EEXIST: another maker won; use its key
  unlink(tmp.c_str());
  // The key is read back instead of copied from fresh, since the file may hold another maker's
  // key.
  return ReadKeyFile(path, key);
}

bool Hmac(const uint8_t* key, size_t key_len, const uint8_t* data, size_t len, uint8_t out[kMacBytes]) {
  unsigned int out_len = 0;
  return HMAC(EVP_sha256(), key, static_cast<int>(key_len), data, len, out, &out_len) != nullptr &&
         out_len == kMacBytes;
}

// The destructor wipes both keys, so callers may return early at any point without a cleanup step.
struct DerivedKeys {
  uint8_t cipher[32];
  uint8_t mac[32];
  ~DerivedKeys() {
    SecureWipe(cipher, sizeof cipher);
    SecureWipe(mac, sizeof mac);
  }
};

// Each key is the HMAC-SHA-256 of its own label under the master key, so the cipher and the MAC do
// not share one. Changing a label would make existing blobs unreadable.
bool Derive(bool create, DerivedKeys* keys) {
  uint8_t master[kKeyBytes];
  if (!LoadKey(create, master)) return false;
  static const char kCipherLabel[] = "zorvane protect: cipher key";
  static const char kMacLabel[] = "zorvane protect: mac key";
  bool ok = Hmac(master, sizeof master, reinterpret_cast<const uint8_t*>(kCipherLabel), sizeof kCipherLabel - 1,
                 keys->cipher) &&
            Hmac(master, sizeof master, reinterpret_cast<const uint8_t*>(kMacLabel), sizeof kMacLabel - 1, keys->mac);
  SecureWipe(master, sizeof master);
  return ok;
}

// AES-256-CBC with PKCS#7 padding; false on any failure (a wrong padding included).
bool Cbc(bool encrypt, const uint8_t key[32], const uint8_t iv[16], const uint8_t* in, size_t len,
         std::vector<uint8_t>* out) {
  // OpenSSL takes the length as an int; this bound keeps both len and len + 16 within it.
  if (len > 0x7FFFFF00u) return false;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return false;
  // Padding adds 1 to 16 bytes: 16 bytes of input become 32, and empty input becomes 16.
  out->assign(len + 16, 0);
  int n1 = 0, n2 = 0;
  bool ok = EVP_CipherInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key, iv, encrypt ? 1 : 0) == 1 &&
            EVP_CipherUpdate(ctx, out->data(), &n1, in, static_cast<int>(len)) == 1 &&
            EVP_CipherFinal_ex(ctx, out->data() + n1, &n2) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) {
    // A failed run may already have written plaintext, which is wiped before the vector lets go of
    // it.
    OPENSSL_cleanse(out->data(), out->size());
    out->clear();
    return false;
  }
  out->resize(static_cast<size_t>(n1 + n2));
  return true;
}

}  // namespace

bool ProtectForUser(const void* data, size_t length, std::string_view description, std::vector<uint8_t>* blob) {
  blob->clear();
  // The length field in the blob has two bytes, so 65535 is the longest description.
  if (description.size() > 0xFFFF) return false;
  DerivedKeys keys;
  if (!Derive(true, &keys)) return false;
  uint8_t iv[kIvBytes];
  // A fresh IV for each call makes equal data give different blobs.
  if (!RandomFill(iv, sizeof iv)) return false;
  std::vector<uint8_t> cipher;
  if (!Cbc(true, keys.cipher, iv, static_cast<const uint8_t*>(data), length, &cipher)) return false;

  // Blob layout: magic at 0, IV at 4, description length at 20, description at 22, then the
  // ciphertext, and the MAC in the last 32 bytes. UnprotectForUser relies on these offsets.
  std::vector<uint8_t> out(kMagic, kMagic + 4);
  out.insert(out.end(), iv, iv + kIvBytes);
  // Low byte first: a length of 300 is stored as 2C 01.
  out.push_back(static_cast<uint8_t>(description.size()));
  out.push_back(static_cast<uint8_t>(description.size() >> 8));
  out.insert(out.end(), description.begin(), description.end());
  out.insert(out.end(), cipher.begin(), cipher.end());
  uint8_t mac[kMacBytes];
  // The MAC is taken before it is appended, over all that out holds so far. The description is
  // thus protected against change but stays readable.
  if (!Hmac(keys.mac, sizeof keys.mac, out.data(), out.size(), mac)) return false;
  out.insert(out.end(), mac, mac + kMacBytes);
  *blob = std::move(out);
  return true;
}

bool UnprotectForUser(const void* blob, size_t length, std::vector<uint8_t>* data, std::string* description) {
  data->clear();
  if (description) description->clear();
  const auto* p = static_cast<const uint8_t*>(blob);
  constexpr size_t kHeader = 4 + kIvBytes + 2;
  // The smallest blob is 22 + 16 + 32 = 70 bytes, as even empty data fills one cipher block. The
  // length test must come first, because memcmp and the next line read from p.
  if (length < kHeader + 16 + kMacBytes || std::memcmp(p, kMagic, 4) != 0) return false;
  const size_t desc_len = static_cast<size_t>(p[4 + kIvBytes]) | static_cast<size_t>(p[5 + kIvBytes]) << 8;
  // Checked again with the real description length, so the subtraction below cannot wrap. For
  // example, 107 bytes with a 5-byte description leave 107 - 22 - 5 - 32 = 48, three cipher
  // blocks.
  if (length < kHeader + desc_len + 16 + kMacBytes) return false;
  const size_t cipher_len = length - kHeader - desc_len - kMacBytes;
  if (cipher_len % 16 != 0) return false;

  // Reading needs an existing key: a missing key file means the blob is not ours.
  DerivedKeys keys;
  if (!Derive(false, &keys)) return false;
  uint8_t mac[kMacBytes];
  if (!Hmac(keys.mac, sizeof keys.mac, p, length - kMacBytes, mac)) return false;
  if (CRYPTO_memcmp(mac, p + length - kMacBytes, kMacBytes) != 0) return false;
  std::vector<uint8_t> plain;
  if (!Cbc(false, keys.cipher, p + 4, p + kHeader + desc_len, cipher_len, &plain)) return false;
  *data = std::move(plain);
  // Set only after the MAC and the deciphering have succeeded; on failure the caller gets it
  // empty, like data.
  if (description) description->assign(reinterpret_cast<const char*>(p + kHeader), desc_len);
  return true;
}

// User id 1000 gives S-1-22-1-1000. CheckLogon builds its text here too, so it matches
// CurrentUserSidText for the same user id.
std::string TokenUserSidText(UserToken token) {
  if (token >= 0xFFFFFFFFu) return "";  // (uid_t)-1 is no user
  return "S-1-22-1-" + std::to_string(token);
}

std::string CurrentUserSidText() { return TokenUserSidText(static_cast<UserToken>(geteuid())); }

}  // namespace zr::os
