// Record reassembly and the readers' protocol checks (rules in
// record_reader.h). Lengths are checked in 64-bit arithmetic as soon as a
// header is in, so no length can wrap or make the reader wait for bytes its
// buffer could never hold.
#include "engine/proto/record_reader.h"

#include <algorithm>
#include <cstring>

namespace zr {

RecordReader::RecordReader(ReaderRole role)
    : role_(role),
      limits_(role == ReaderRole::kClient ? kClientReaderLimits : kServerReaderLimits),
      direction_(role == ReaderRole::kClient ? RecordDirection::kServerToClient : RecordDirection::kClientToServer),
      buffer_(new uint8_t[limits_.buffer_size]) {}

size_t RecordReader::ReceiveSize() const {
  if (status_ != ReadStatus::kRunning) return 0;
  return std::min(limits_.max_receive, limits_.buffer_size - buffered_);
}

bool RecordReader::CheckHeader(const RecordHeader& h) {
  const int64_t length = h.length;
  if (length < 0) {
    error_ = "Protocol error: record length " + std::to_string(length) + ".";
    return false;
  }
  if (static_cast<int64_t>(kRecordHeaderSize) + length > static_cast<int64_t>(limits_.buffer_size)) {
    error_ = "Protocol error: record of " + std::to_string(length) + " bytes is too large.";
    return false;
  }
  if (h.type == static_cast<uint32_t>(TunnelRecordType::kData) && length > static_cast<int64_t>(kMaxDataPayload)) {
    error_ = "Protocol error: data record of " + std::to_string(length) + " bytes is too large.";
    return false;
  }
  if (limits_.server_types && (h.type < kServerMinType || h.type > kServerMaxType)) {
    error_ = "Protocol error: record type " + std::to_string(h.type) + ".";
    return false;
  }
  return true;
}

ReadStatus RecordReader::Commit(size_t count, RecordSink& sink) {
  if (status_ != ReadStatus::kRunning) return status_;
  buffered_ += std::min(count, limits_.buffer_size - buffered_);
  uint8_t* const base = buffer_.get();
  size_t offset = 0;
  while (buffered_ - offset >= kRecordHeaderSize) {
    const RecordHeader h = ParseRecordHeader(direction_, base + offset);
    if (!CheckHeader(h)) {
      status_ = ReadStatus::kError;
      break;
    }
    const size_t total = kRecordHeaderSize + static_cast<size_t>(h.length);
    if (buffered_ - offset < total) break;
    const bool go_on = sink.OnRecord(h, base + offset + kRecordHeaderSize, static_cast<size_t>(h.length));
    offset += total;
    if (!go_on || (role_ == ReaderRole::kClient && h.type == static_cast<uint32_t>(TunnelRecordType::kServerEnd))) {
      status_ = ReadStatus::kStopped;
      break;
    }
  }
  if (offset > 0) {
    std::memmove(base, base + offset, buffered_ - offset);
    buffered_ -= offset;
  }
  return status_;
}

ReadStatus RecordReader::Feed(const uint8_t* data, size_t size, RecordSink& sink) {
  while (size > 0 && status_ == ReadStatus::kRunning) {
    const size_t n = std::min(size, ReceiveSize());
    if (n == 0) break;  // cannot happen: a record that does not fit is refused at its header
    std::memcpy(ReceiveBuffer(), data, n);
    data += n;
    size -= n;
    Commit(n, sink);
  }
  return status_;
}

}  // namespace zr
