// The record readers of the two session ends: reassembly of the tunnel
// records that a link delivers as a byte stream, and the protocol checks that
// end a reader.
//
// The session receives straight into ReceiveBuffer() (at most ReceiveSize()
// bytes) and hands the count to Commit(). Commit walks the buffered bytes:
// while a whole header is in, it reads the payload length from the direction's
// field and checks the header at once (a negative length, a record larger than
// the reader's largest record, a data payload over 8,192 bytes, and on the
// server a type outside 15..304 are protocol errors). A complete record goes to
// the sink; an incomplete one waits for more bytes. The unconsumed tail then
// moves to the front of the buffer.
//
//                       client reader            server reader
//   reads records of    server to client         client to server
//   bytes per receive   <= 40,960                <= 4,096
//   buffer / largest    81,920                   8,224 (a full data record)
//   types               any                      15 through 304
//
// The client reader stops after a type-17 record (the sink sees it first); a
// sink returning false stops either reader. A stopped or failed reader stays
// so. One thread (the session's) uses a reader; there is no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/proto/record.h"

namespace zr {

// Receives the complete records of a reader. `payload` holds header.length
// bytes (not deciphered) and is valid only during the call.
class RecordSink {
 public:
  virtual ~RecordSink() = default;
  // False stops the reader.
  virtual bool OnRecord(const RecordHeader& header, const uint8_t* payload, size_t length) = 0;
};

enum class ReaderRole {
  kClient,  // reads the server's records
  kServer,  // reads the client's records
};

enum class ReadStatus {
  kRunning,  // waiting for more bytes
  kStopped,  // the sink returned false, or the client met a type-17 record
  kError,    // a protocol error; error() says which
};

struct ReaderLimits {
  size_t max_receive;
  size_t buffer_size;  // also the largest record
  bool server_types;   // only types 15..304
};

inline constexpr ReaderLimits kClientReaderLimits{40960, 81920, false};
inline constexpr ReaderLimits kServerReaderLimits{4096, kRecordHeaderSize + kMaxDataPayload, true};

class RecordReader {
 public:
  explicit RecordReader(ReaderRole role);
  RecordReader(const RecordReader&) = delete;
  RecordReader& operator=(const RecordReader&) = delete;

  ReaderRole role() const { return role_; }
  const ReaderLimits& limits() const { return limits_; }

  // Where the next receive goes, and how many bytes it may ask for (the
  // per-receive limit or the free room, whichever is smaller; 0 once the
  // reader has stopped or failed).
  uint8_t* ReceiveBuffer() { return buffer_.get() + buffered_; }
  size_t ReceiveSize() const;

  // Takes `count` bytes that were received into ReceiveBuffer() and hands
  // every complete record to the sink.
  ReadStatus Commit(size_t count, RecordSink& sink);

  // Copies bytes in as receives of at most ReceiveSize() would deliver them
  // (tests, fuzzers, links that hand over their own buffers).
  ReadStatus Feed(const uint8_t* data, size_t size, RecordSink& sink);

  ReadStatus status() const { return status_; }
  // The protocol error's text ("" unless status() is kError).
  const std::string& error() const { return error_; }
  size_t buffered() const { return buffered_; }

 private:
  // Checks a header; false with error_ set for a protocol error.
  bool CheckHeader(const RecordHeader& h);

  ReaderRole role_;
  ReaderLimits limits_;
  RecordDirection direction_;
  std::unique_ptr<uint8_t[]> buffer_;
  size_t buffered_ = 0;
  ReadStatus status_ = ReadStatus::kRunning;
  std::string error_;
};

}  // namespace zr
