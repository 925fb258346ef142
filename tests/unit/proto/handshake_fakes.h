// Recording environments for the handshake tests, the two ends of a tunnel
// after a handshake, and a record exchange over any pair of ByteLinks.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/crypto/base64.h"
#include "engine/proto/handshake.h"
#include "engine/proto/record.h"
#include "engine/proto/record_reader.h"

namespace zr::test {

// A repeatable 16-byte key as text. Byte i is seed * 17 + i modulo 256, so seed 21 gives 101 to
// 116. As 17 is odd, two different seeds never give the same key.
inline std::string KeyText(uint8_t seed) {
  uint8_t key[16];
  for (int i = 0; i < 16; ++i) key[i] = static_cast<uint8_t>(seed * 17 + i);
  return EncodeModifiedBase64(key, 16);
}

// Answers come from the fields a test sets beforehand, and calls are counted or logged for checks
// afterwards. ConnectLink returns connect_error unchanged on every call, so one setting covers all
// attempts.
class FakeClientEnv : public ClientHandshakeEnv {
 public:
  void ShowStatus(const std::string& text) override { statuses.push_back(text); }
  std::string UserSidText() override { return sid; }
  bool HasDebugToken(std::string_view token) override { return tokens.count(std::string(token)) > 0; }
  std::string ConnectLink() override {
    ++connects;
    return connect_error;
  }
  void CloseLink() override { ++closes; }
  void OnAccepted(const ClientHandshakeResult& r) override { accepted.push_back(r.server_device_id); }

  std::string sid;
  std::set<std::string> tokens;
  std::string connect_error;
  std::vector<std::string> statuses;
  std::vector<std::string> accepted;
  int connects = 0;
  int closes = 0;
};

// The recording calls do not feed back into the answers: SelectClient leaves selected as it was,
// and SaveClientDevice does not alter list. A test that needs the server to see such a change
// later must make it in the fields itself.
class FakeServerEnv : public ServerHandshakeEnv {
 public:
  std::string ServerPassword() override {
    ++password_reads;
    return password;
  }
  std::optional<PairedClient> SelectedClient() override { return selected; }
  std::vector<PairedClient> PairedClients() override { return list; }
  void SelectClient(const PairedClient& c) override { selected_by_key.push_back(c.id); }
  void AskConfirmClient(const std::string& text) override { questions.push_back(text); }
  void SaveClientDevice(const PairedClient& c, const std::string& id) override {
    saved.push_back(std::to_string(c.id) + "|" + id);
  }
  void ShowPairedClientCount() override { ++count_refreshes; }
  int PermissionCode() override { return permission; }
  int32_t TunFlags() override { return tun_flags; }
  uint32_t ServerLocalAddress() override { return local_address; }
  std::string ServerDeviceId() override { return device_id; }

  std::string password;
  std::optional<PairedClient> selected;
  std::vector<PairedClient> list;
  int permission = 1;
  int32_t tun_flags = 0;
  uint32_t local_address = Ipv4(192, 168, 1, 20);
  std::string device_id = "SrvDev1";

  int password_reads = 0;
  std::vector<int32_t> selected_by_key;
  std::vector<std::string> questions;
  std::vector<std::string> saved;
  int count_refreshes = 0;
};

inline PairedClient Entry(int32_t id, const std::string& key, const std::string& name, const std::string& hw,
                          size_t index = 0) {
  PairedClient c;
  c.index = index;
  c.id = id;
  c.key = key;
  c.name = name;
  c.hw_id = hw;
  return c;
}

// One end of a tunnel after its handshake: its contexts (null = plain) and
// the direction it writes in.
struct TunnelEnd {
  explicit TunnelEnd(RecordDirection w) : writes(w) {}
  RecordDirection writes;
  GcmContext send;
  GcmContext receive;
  bool plain = false;
  uint32_t sequence = 0;

  // Builds one complete data record, header included. The buffer needs no room beyond header and
  // packet because enciphering keeps the length. Each call uses up a sequence number and, unless
  // plain, advances the send context, so records must be sent in the order they were built.
  std::vector<uint8_t> Data(const std::vector<uint8_t>& packet) {
    std::vector<uint8_t> out(kRecordHeaderSize + packet.size());
    const size_t n = WriteDataRecord(writes, plain ? nullptr : &send, sequence++, packet.data(), packet.size(),
                                     out.data(), out.size());
    out.resize(n);
    return out;
  }
};

// Collects the clear payloads of the data records a reader hands on.
class DataSink : public RecordSink {
 public:
  explicit DataSink(TunnelEnd* end) : end_(end) {}
  // The type is noted before the payload is opened, so a record that fails to decipher counts in
  // types but adds nothing to packets or wire. For those that open, packets and wire stay in step:
  // the same index is the same record. Control records leave only their type.
  bool OnRecord(const RecordHeader& h, const uint8_t* payload, size_t length) override {
    types.push_back(h.type);
    if (h.type == static_cast<uint32_t>(TunnelRecordType::kData)) {
      const uint8_t* clear = OpenDataPayload(end_->plain ? nullptr : &end_->receive, payload, length);
      if (clear == nullptr) return false;
      packets.emplace_back(clear, clear + length);
      wire.emplace_back(payload, payload + length);
    }
    return true;
  }
  std::vector<uint32_t> types;
  std::vector<std::vector<uint8_t>> packets;  // deciphered
  std::vector<std::vector<uint8_t>> wire;     // as received

 private:
  // Not owned, and it must outlive the sink: opening a record uses this end's receive context.
  TunnelEnd* end_;
};

// Receives through a reader until `records` records came or the link ended.
inline void ReadRecords(ByteLink& link, RecordReader& reader, DataSink& sink, size_t records) {
  // Records of every type count, control records too. One Commit can hand on several records, so
  // the total may pass the number asked for.
  while (sink.types.size() < records && reader.status() == ReadStatus::kRunning) {
    const int n = link.Recv(reader.ReceiveBuffer(), reader.ReceiveSize(), 5000);
    // Ending here is not reported as a failure; callers notice missing records when they compare
    // what the sink collected.
    if (n <= 0) break;
    reader.Commit(static_cast<size_t>(n), sink);
  }
}

// Byte i is seed + 7 * i modulo 256: seed 1 starts 1, 8, 15. A size of 0 gives an empty packet.
inline std::vector<uint8_t> Packet(size_t size, uint8_t seed) {
  std::vector<uint8_t> p(size);
  for (size_t i = 0; i < size; ++i) p[i] = static_cast<uint8_t>(seed + i * 7);
  return p;
}

// After the handshake: enciphered data both ways through the two readers.
inline void ExchangeRecords(TunnelEnd& client, TunnelEnd& server, ByteLink& client_link, ByteLink& server_link) {
  std::vector<std::vector<uint8_t>> up = {Packet(20, 1), Packet(1500, 2), Packet(8192, 3)};
  std::vector<std::vector<uint8_t>> down = {Packet(60, 4), Packet(0, 5), Packet(8192, 6)};
  for (const auto& p : up) {
    const std::vector<uint8_t> rec = client.Data(p);
    ASSERT_EQ(SendAll(client_link, rec.data(), rec.size()), rec.size());
  }
  RecordReader sreader(ReaderRole::kServer);
  DataSink ssink(&server);
  ReadRecords(server_link, sreader, ssink, up.size());
  EXPECT_EQ(ssink.packets, up);

  for (const auto& p : down) {
    const std::vector<uint8_t> rec = server.Data(p);
    ASSERT_EQ(SendAll(server_link, rec.data(), rec.size()), rec.size());
  }
  // The end record follows the three data records, which is why the client reads one record more
  // than down holds. It must reach the sink as the last type and also stop the reader.
  const std::vector<uint8_t> end =
      MakeControlRecord(RecordDirection::kServerToClient, TunnelRecordType::kServerEnd, kServerEndTurnedOff);
  SendAll(server_link, end.data(), end.size());
  RecordReader creader(ReaderRole::kClient);
  DataSink csink(&client);
  ReadRecords(client_link, creader, csink, down.size() + 1);
  EXPECT_EQ(csink.packets, down);
  EXPECT_EQ(csink.types.back(), 17u);
  EXPECT_EQ(creader.status(), ReadStatus::kStopped);

  // On the wire the payloads are enciphered unless the tunnel is plain.
  for (size_t i = 0; i < up.size(); ++i) {
    // An empty payload always equals its enciphered form and a very short one might by chance, so
    // only longer ones can show whether enciphering took place.
    if (up[i].size() >= 16) {
      EXPECT_EQ(ssink.wire[i] == up[i], server.plain) << i;
    }
  }
  // A context's counter starts at 1 and moves by one per data record, whatever its size: three
  // records up leave 4 on both sides. A plain tunnel passes no context, so it stays at 1.
  const uint32_t expect_counter = server.plain ? 1u : 1u + static_cast<uint32_t>(up.size());
  EXPECT_EQ(server.receive.counter(), expect_counter);
  EXPECT_EQ(client.send.counter(), expect_counter);
}

}  // namespace zr::test
