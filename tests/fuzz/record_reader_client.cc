// Fuzz target: the client's record reader (records from the server). The
// first two input bytes choose the size of each receive, the rest is the
// stream. Checks that every record handed on is whole and within the reader's
// limits, that nothing follows a type-17 record, and deciphers data payloads.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "engine/proto/record_reader.h"

namespace {

class CheckingSink : public zr::RecordSink {
 public:
  CheckingSink() {
    uint8_t key[32] = {1, 2, 3};
    uint8_t nonce[8] = {4, 5, 6};
    receive_.Init(key, nonce);
  }
  bool OnRecord(const zr::RecordHeader& h, const uint8_t* payload, size_t length) override {
    if (ended_) std::abort();  // the reader must stop after type 17
    if (h.length < 0 || static_cast<size_t>(h.length) != length) std::abort();
    if (zr::kRecordHeaderSize + length > zr::kClientReaderLimits.buffer_size) std::abort();
    if (h.type == 64) {
      if (length > zr::kMaxDataPayload) std::abort();
      if (zr::OpenDataPayload(&receive_, payload, length) == nullptr) std::abort();
    }
    volatile uint8_t sum = 0;
    for (size_t i = 0; i < length; ++i) sum = static_cast<uint8_t>(sum + payload[i]);
    if (h.type == 17) ended_ = true;
    return true;
  }

 private:
  zr::GcmContext receive_;
  bool ended_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t chunk = 1 + (size_t{data[0]} << 8 | data[1]);
  data += 2;
  size -= 2;
  zr::RecordReader reader(zr::ReaderRole::kClient);
  CheckingSink sink;
  while (size > 0 && reader.status() == zr::ReadStatus::kRunning) {
    const size_t room = reader.ReceiveSize();
    if (room == 0) std::abort();  // a running reader always has room
    const size_t n = chunk < room ? (chunk < size ? chunk : size) : (room < size ? room : size);
    for (size_t i = 0; i < n; ++i) reader.ReceiveBuffer()[i] = data[i];
    reader.Commit(n, sink);
    data += n;
    size -= n;
  }
  if (reader.status() == zr::ReadStatus::kError && reader.error().empty()) std::abort();
  return 0;
}
