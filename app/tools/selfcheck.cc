// zr_selfcheck: a short run of the engine's foundation that prints what it
// did. It makes its own deployment values (a random built-in key), then:
//   1. the cloud text cipher: enciphers a query and deciphers it again;
//   2. the tunnel payload cipher: two sessions' contexts with one key and
//      nonce base carry 1,000 packets of 1,400 bytes, byte for byte;
//   3. a send queue: four producer threads push numbered records that a
//      consumer takes in random partial writes; every record arrives whole
//      and in each producer's order;
//   4. the short identifiers that name the stored settings.
// Exit status 0 when every step held.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/config/builtin_key.h"
#include "engine/config/deployment.h"
#include "engine/core/random.h"
#include "engine/core/send_queue.h"
#include "engine/core/text.h"
#include "engine/crypto/aes.h"
#include "engine/crypto/md5.h"
#include "zr/os/clock.h"
#include "zr/os/sync.h"

namespace zr {
namespace {

// A plain int is enough because Check is called on the main thread only; the producer threads
// never touch it.
int g_failures = 0;

// A failed check is counted and the run goes on, so one run reports every failing step. main turns
// the count into the exit status.
void Check(bool ok, const std::string& what) {
  std::printf("  [%s] %s\n", ok ? "ok" : "FAILED", what.c_str());
  if (!ok) ++g_failures;
}

// Must run before the ciphers, as the text cipher works under the built-in key set here. The key
// is random, so sealed text differs from run to run and can only be checked by deciphering it
// again.
void InstallOwnDeployment() {
  Deployment d;
  // The .invalid top-level domain is reserved and never resolves, so this name cannot reach a real
  // host.
  d.cloud_host = "cloud.selfcheck.invalid";
  RandomBytes(d.builtin_key.size(), d.builtin_key.data());
  d.peer_check_marker = 0x5A17C0DE;
  d.web_site = "https://www.selfcheck.invalid";
  d.cloud_domain = "selfcheck.invalid";
  d.link_host_name = "link-host.selfcheck.in";  // 22 characters
  OverrideDeployment(d);
}

void TextCipher() {
  std::printf("cloud text cipher (AES-128-CBC under a generated built-in key)\n");
  const std::string query = "dev=kAFQmDz&seq=7&os=Windows&name=Zorvane%20Windows";
  const std::string sealed = EncryptTextBuiltin(query.data(), query.size());
  std::printf("  query  %s\n  sealed %s\n", query.c_str(), sealed.c_str());
  const std::vector<uint8_t> opened = DecryptTextBuiltin(sealed);
  // Comparing whole strings also compares their lengths, so padding left at the end would fail the
  // check.
  Check(std::string(opened.begin(), opened.end()) == query, "deciphers back to the query");
  const std::string again = EncryptTextBuiltin(query.data(), query.size());
  // CBC gives equal output for equal key, IV and text. A different result for the same query
  // therefore shows that the IV changed.
  Check(again != sealed, "a fresh IV each time");
}

void PayloadCipher() {
  std::printf("tunnel payload cipher (AES-256 counter mode, one context per direction)\n");
  uint8_t key[32];
  uint8_t nonce[8];
  RandomBytes(sizeof key, key);
  RandomBytes(sizeof nonce, nonce);
  auto sender = std::make_unique<GcmContext>();
  auto receiver = std::make_unique<GcmContext>();
  // Both sides need the same key and nonce: in counter mode, applying the same key stream a second
  // time restores the text, which is why the receiver calls Crypt too. Each must process the same
  // packets in the same order to stay in step.
  Check(sender->Init(key, nonce) && receiver->Init(key, nonce), "both contexts initialised");
  std::vector<uint8_t> packet(1400);
  bool all_same = true;
  bool all_hidden = true;
  const int kPackets = 1000;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kPackets; ++i) {
    RandomBytes(packet.size(), packet.data());
    sender->Crypt(packet.data(), packet.size());
    // The packet is random and 1,400 bytes long, so output equal to input would in practice mean
    // that nothing was enciphered.
    if (std::memcmp(sender->output(), packet.data(), packet.size()) == 0) all_hidden = false;
    receiver->Crypt(sender->output(), packet.size());
    if (std::memcmp(receiver->output(), packet.data(), packet.size()) != 0) all_same = false;
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  Check(all_hidden, "no packet leaves in clear");
  Check(all_same, FormatString("%d packets of 1400 bytes deciphered intact", kPackets));
  // The expected value is 1 + 1,000 = 1,001: the counter stands at 1 after Init and advances by
  // one per packet, not per block or byte.
  Check(sender->counter() == 1u + kPackets && receiver->counter() == 1u + kPackets,
        FormatString("packet counters advanced to %u", sender->counter()));
  // The factor 2 counts each packet once for enciphering and once for deciphering: 2 x 1,000 x
  // 1,400 bytes is 2.8 MB. The comparisons fall within the measured time as well.
  std::printf("  %.0f MB/s both ways (random fill included)\n", 2.0 * kPackets * packet.size() / secs / 1e6);
}

// A queue whose destination takes a random part of what it is offered and
// records what arrived.
class RecordingQueue : public ISendThread {
 public:
  std::vector<uint8_t> received;
  std::mutex m;
  os::Event drained{true, false};
  // Must be set before the queue's thread starts, because Write reads it to tell when the last
  // byte has arrived.
  size_t expect = 0;

 protected:
  int32_t Write(const uint8_t* data, int32_t length) override {
    uint8_t r = 0;
    RandomBytes(1, &r);
    // The result is at least 1 and at most the length, so the queue always progresses and is never
    // told that more was taken than offered. With length 16 and r = 37 it is 1 + 5 = 6, which cuts
    // a record in the middle. One random byte limits a write to 256 bytes.
    const int32_t take = 1 + r % length;
    std::lock_guard<std::mutex> g(m);
    received.insert(received.end(), data, data + take);
    // The event fires when the total lands exactly on the expected 4 x 2,500 x 16 = 160,000 bytes.
    if (received.size() == expect) drained.Set();
    return take;
  }
};

void SendQueue() {
  std::printf("send queue (4 producers, random partial writes)\n");
  auto queue = std::make_shared<RecordingQueue>();
  const int kProducers = 4;
  const int kRecords = 2500;
  const int kRecordSize = 16;
  queue->expect = static_cast<size_t>(kProducers) * kRecords * kRecordSize;
  CThread::Start(queue);
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    // p is captured by value because the loop changes it while the threads run. The rest may be
    // captured by reference, since all producers are joined before the function returns.
    producers.emplace_back([&, p] {
      for (int i = 0; i < kRecords; ++i) {
        uint8_t rec[kRecordSize];
        // Every byte first gets the producer's number, then bytes 1 to 4 are overwritten with the
        // record's number. Producer 2's record 258 is 02, then 02 01 00 00, then eleven more 02
        // bytes, so a record mixed with another producer's shows up.
        std::memset(rec, p, sizeof rec);
        std::memcpy(rec + 1, &i, sizeof i);
        queue->Push(rec, sizeof rec);
      }
    });
  }
  for (auto& t : producers) t.join();
  // The wait is limited to ten seconds, so lost bytes end in a failed check and not in a hang. The
  // order check then counts as failed too.
  const bool drained = queue->drained.Wait(10000);
  Check(drained, FormatString("%d records of %d bytes written", kProducers * kRecords, kRecordSize));
  bool ordered = drained;
  if (drained) {
    std::lock_guard<std::mutex> g(queue->m);
    std::map<int, int> next;
    for (size_t off = 0; off + kRecordSize <= queue->received.size(); off += kRecordSize) {
      const uint8_t* rec = queue->received.data() + off;
      int seq = 0;
      std::memcpy(&seq, rec + 1, sizeof seq);
      bool whole = true;
      for (int k = 5; k < kRecordSize; ++k) whole = whole && rec[k] == rec[0];
      // The map starts each producer at 0. Producers may interleave freely, but each one's numbers
      // must rise by one: after record 5, a record 7 does not match the expected 6, and ordered
      // stays false from then on.
      if (!whole || seq != next[rec[0]]++) ordered = false;
    }
  }
  Check(ordered, "each record whole, each producer's records in order");
  queue->Stop();
}

// Unlike the steps before, this compares with fixed answers. Settings are stored under these
// identifiers, so a changed hash would no longer find the values already saved.
void ShortIds() {
  std::printf("short identifiers\n");
  Check(ShortHashId("abc") == "kAFQmDz", "ShortHashId(\"abc\") = " + ShortHashId("abc"));
  Check(ShortHashId("pref_mode_client_or_server") == "DHE2d.h",
        "pref_mode_client_or_server is stored as " + ShortHashId("pref_mode_client_or_server"));
}

}  // namespace
}  // namespace zr

// Exit status 0 means that every check held or help was printed, 1 that a check failed, and 2 that
// the arguments were not understood and nothing was run.
int main(int argc, char** argv) {
  static const char kUsage[] =
      "usage: zr_selfcheck\n"
      "Checks the engine's ciphers, send queue and short identifiers against known answers\n"
      "under deployment values of its own; prints each check and \"self-check passed\".\n";
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::printf("%s", kUsage);
    return 0;
  }
  if (argc > 1) {
    std::fprintf(stderr, "zr_selfcheck: unknown argument %s\n%s", argv[1], kUsage);
    return 2;
  }
  std::printf("Zorvane engine self-check\n");
  zr::InstallOwnDeployment();
  zr::TextCipher();
  zr::PayloadCipher();
  zr::SendQueue();
  zr::ShortIds();
  std::printf("%s\n", zr::g_failures == 0 ? "self-check passed" : "self-check FAILED");
  return zr::g_failures == 0 ? 0 : 1;
}
