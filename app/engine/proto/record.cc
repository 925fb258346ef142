// Tunnel record headers and data-record encipherment (layout in record.h).
// Pure functions over caller buffers; the random header filler comes from a
// per-thread pool (the filler goes on the wire as it is and keys nothing),
// the payload cipher from the caller's GcmContext. The pool is an AES-256
// counter-mode keystream under a key and counter that RandomBytes draws
// anew every kFillsPerKey pools: a stream's headers cost one system call per
// 16,384 of them instead of one per 128, and no kernel generator run per
// header.
#include "engine/proto/record.h"

#include <cstdint>
#include <cstring>

#include "engine/core/random.h"
#include "zr/wire.h"

namespace zr {

namespace {

constexpr unsigned kFillsPerKey = 64;

// One thread's filler pool and its keystream.
struct FillerPool {
  uint8_t bytes[256 * kRecordHeaderSize];
  size_t used = sizeof bytes;  // empty: the first use fills it
  AesKeySchedule schedule;
  uint8_t counter[16] = {};
  unsigned fills = 0;  // pools made under the key

  void Refill() {
    if (fills == 0 || fills >= kFillsPerKey || !schedule.valid()) {
      uint8_t seed[32 + 12];
      RandomBytes(sizeof seed, seed);
      AesSetEncryptKey(&schedule, seed, 256);
      std::memcpy(counter, seed + 32, 12);  // the block counter starts at 0
      std::memset(counter + 12, 0, 4);
      std::memset(seed, 0, sizeof seed);
      fills = 0;
    }
    std::memset(bytes, 0, sizeof bytes);
    if (AesCtrCrypt(schedule, counter, bytes, sizeof bytes, bytes)) {
      // The counter moves past the blocks just used (64 pools of 512 blocks
      // stay well inside its four bytes).
      const uint32_t next = wire::LoadBe32(counter + 12) + static_cast<uint32_t>(sizeof bytes / 16);
      wire::StoreBe32(counter + 12, next);
      ++fills;
    } else {
      RandomBytes(sizeof bytes, bytes);  // no cipher at hand: the system's bytes
    }
    used = 0;
  }
};

// Takes the next kRecordHeaderSize filler bytes of this thread's pool.
void FillHeaderFiller(uint8_t out[kRecordHeaderSize]) {
  thread_local FillerPool pool;
  if (pool.used == sizeof pool.bytes) pool.Refill();
  std::memcpy(out, pool.bytes + pool.used, kRecordHeaderSize);
  pool.used += kRecordHeaderSize;
}

}  // namespace

void WriteRecordHeader(RecordDirection direction, const RecordHeader& h, uint8_t out[32]) {
  FillHeaderFiller(out);
  out[0] = 0x17;
  out[1] = 0x03;
  out[2] = 0x01;
  // TLS-shaped length: the 27 header bytes after it plus the payload, 16 bits.
  const uint32_t tls_length = static_cast<uint32_t>(h.length) + 27u;
  out[3] = static_cast<uint8_t>(tls_length >> 8);
  out[4] = static_cast<uint8_t>(tls_length);
  wire::StoreLe32(out + 8, h.type);
  const uint32_t length = static_cast<uint32_t>(h.length);
  if (direction == RecordDirection::kClientToServer) {
    if (h.type == static_cast<uint32_t>(TunnelRecordType::kData)) wire::StoreLe32(out + 12, h.sequence);
    wire::StoreLe32(out + 16, length);
    wire::StoreLe32(out + 20, h.arg1);
    wire::StoreLe32(out + 24, h.arg2);
  } else {
    if (h.type == static_cast<uint32_t>(TunnelRecordType::kServerEnd)) wire::StoreLe32(out + 16, 0);
    wire::StoreLe32(out + 20, length);
    wire::StoreLe32(out + 24, h.arg1);
    wire::StoreLe32(out + 28, h.arg2);
  }
}

RecordHeader ParseRecordHeader(RecordDirection direction, const uint8_t in[32]) {
  RecordHeader h;
  h.type = wire::LoadLe32(in + 8);
  h.sequence = wire::LoadLe32(in + 12);
  if (direction == RecordDirection::kClientToServer) {
    h.length = static_cast<int32_t>(wire::LoadLe32(in + 16));
    h.arg1 = wire::LoadLe32(in + 20);
    h.arg2 = wire::LoadLe32(in + 24);
  } else {
    h.length = static_cast<int32_t>(wire::LoadLe32(in + 20));
    h.arg1 = wire::LoadLe32(in + 24);
    h.arg2 = wire::LoadLe32(in + 28);
  }
  return h;
}

std::vector<uint8_t> MakeControlRecord(RecordDirection direction, TunnelRecordType type, uint32_t arg1, uint32_t arg2,
                                       size_t payload_size) {
  std::vector<uint8_t> record(kRecordHeaderSize + payload_size, 0);
  RecordHeader h;
  h.type = static_cast<uint32_t>(type);
  h.length = static_cast<int32_t>(payload_size);
  h.arg1 = arg1;
  h.arg2 = arg2;
  WriteRecordHeader(direction, h, record.data());
  return record;
}

size_t WriteDataRecord(RecordDirection direction, GcmContext* send, uint32_t sequence, const uint8_t* packet,
                       size_t length, uint8_t* out, size_t out_size) {
  if (length > kMaxDataPayload || out_size < kRecordHeaderSize + length) return 0;
  uint8_t* const body = out + kRecordHeaderSize;
  // The cipher writes straight behind the header unless the packet lies
  // partly in the record's room (then it goes by the context's output).
  const auto at = [](const uint8_t* p) { return reinterpret_cast<uintptr_t>(p); };
  const bool apart = at(packet) + length <= at(body) || at(packet) >= at(body) + length;
  const bool direct = send != nullptr && length > 0 && (packet == body || apart);
  const uint8_t* payload = packet;
  if (direct) {
    if (!send->Crypt(packet, length, body)) return 0;
  } else if (send != nullptr) {
    if (!send->Crypt(packet, length)) return 0;
    payload = send->output();
  }
  RecordHeader h;
  h.type = static_cast<uint32_t>(TunnelRecordType::kData);
  h.length = static_cast<int32_t>(length);
  h.sequence = sequence;
  WriteRecordHeader(direction, h, out);
  if (length > 0 && !direct) std::memmove(body, payload, length);
  return kRecordHeaderSize + length;
}

const uint8_t* OpenDataPayload(GcmContext* receive, const uint8_t* payload, size_t length) {
  if (length > kMaxDataPayload) return nullptr;
  if (receive == nullptr) return payload;
  if (!receive->Crypt(payload, length)) return nullptr;
  return receive->output();
}

}  // namespace zr
