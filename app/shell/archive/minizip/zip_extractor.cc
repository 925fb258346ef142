// The UI archive over minizip, read from memory; see zip_extractor.h.
//
// minizip sees the archive through a set of file functions over a memory
// stream {data, size, position}; seeking is bounded by the size, reads copy
// at most what is left. Moving to an entry closes the open one and walks
// forward from the current entry (from the first when going back).
#include <minizip/unzip.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "shell/archive/zip_extractor.h"
#include "zr/os/random.h"

namespace zr {

namespace {

namespace fs = std::filesystem;

constexpr size_t kCopyBufferSize = 16384;

// position stays between 0 and size: opening resets it, a read adds no more than what is left, and
// a seek past the end is refused. MemRead relies on this, since size - position is unsigned and
// would wrap otherwise.
struct MemoryStream {
  const uint8_t* data;
  size_t size;
  size_t position;
};

voidpf ZCALLBACK MemOpen(voidpf opaque, const char*, int mode) {
  if (mode & ZLIB_FILEFUNC_MODE_WRITE) return nullptr;
  static_cast<MemoryStream*>(opaque)->position = 0;
  // The stream handle is the opaque pointer itself, so nothing is allocated here and MemClose has
  // nothing to release.
  return opaque;
}

uLong ZCALLBACK MemRead(voidpf, voidpf stream, void* buf, uLong size) {
  auto* s = static_cast<MemoryStream*>(stream);
  const size_t left = s->size - s->position;
  // A request past the end is shortened, not refused: with size 100 and position 90, asking for 30
  // copies 10 bytes and returns 10, and the next read returns 0.
  const size_t n = size < left ? size : left;
  std::memcpy(buf, s->data + s->position, n);
  s->position += n;
  return static_cast<uLong>(n);
}

uLong ZCALLBACK MemWrite(voidpf, voidpf, const void*, uLong) { return 0; }

long ZCALLBACK MemTell(voidpf, voidpf stream) {
  return static_cast<long>(static_cast<MemoryStream*>(stream)->position);
}

long ZCALLBACK MemSeek(voidpf, voidpf stream, uLong offset, int origin) {
  auto* s = static_cast<MemoryStream*>(stream);
  size_t base = 0;
  switch (origin) {
    case ZLIB_FILEFUNC_SEEK_SET:
      base = 0;
      break;
    case ZLIB_FILEFUNC_SEEK_CUR:
      base = s->position;
      break;
    case ZLIB_FILEFUNC_SEEK_END:
      base = s->size;
      break;
    default:
      return -1;
  }
  // offset is unsigned, so a seek only goes forward from its base. Comparing with the room left
  // avoids an overflow in base + offset: with size 100 and position 40, a seek from the current
  // position accepts 60 and refuses 61. Landing exactly on the end is allowed.
  if (offset > s->size - base) return -1;
  s->position = base + offset;
  return 0;
}

int ZCALLBACK MemClose(voidpf, voidpf) { return 0; }
int ZCALLBACK MemError(voidpf, voidpf) { return 0; }

// Creates root and the relative folder path below it, level by level.
bool MakeDirectoryPath(const fs::path& root, const std::string& relative) {
  std::error_code ec;
  fs::create_directories(root / fs::path(relative), ec);
  // create_directories also returns false when the folder already exists, so success is judged by
  // whether a folder is there afterwards. An empty relative path just makes the root.
  return fs::is_directory(root / fs::path(relative), ec);
}

// "\" separates folders in a stored name as "/" does.
std::string Portable(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

fs::file_time_type ToFileTime(uint64_t windows_time) {
  // Shifts the start from 1601 to 1970 while keeping 100 ns units; the multiplication by 100 below
  // turns them into nanoseconds. A value 10,000,000 above kUnixEpochFileTime becomes 1,000,000,000
  // ns, one second into 1970.
  const int64_t unix_100ns = static_cast<int64_t>(windows_time - kUnixEpochFileTime);
  const auto sys = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(unix_100ns * 100)));
  return std::chrono::file_clock::from_sys(sys);
}

class MinizipExtractor final : public ZipExtractor {
 public:
  // Open hands minizip a pointer to stream_, so the object has to stay at one address while the
  // archive is open.
  MinizipExtractor(const uint8_t* data, size_t size, std::string root)
      : stream_{data, size, 0}, root_(std::move(root)) {}

  ~MinizipExtractor() override {
    // Also cleans up after an Open that failed halfway: zip_ is null only if the archive was never
    // opened. An open entry is closed before the archive it belongs to.
    if (zip_) {
      if (open_index_ >= 0) unzCloseCurrentFile(zip_);
      unzClose(zip_);
    }
  }

  bool Open() {
    zlib_filefunc_def functions{};
    functions.zopen_file = MemOpen;
    functions.zread_file = MemRead;
    functions.zwrite_file = MemWrite;
    functions.ztell_file = MemTell;
    functions.zseek_file = MemSeek;
    functions.zclose_file = MemClose;
    functions.zerror_file = MemError;
    functions.opaque = &stream_;
    // The name is only passed on to MemOpen, which ignores it; the bytes are reached through
    // opaque.
    zip_ = unzOpen2("memory", &functions);
    if (!zip_) return false;
    unz_global_info global{};
    if (unzGetGlobalInfo(zip_, &global) != UNZ_OK) return false;
    count_ = static_cast<int>(global.number_entry);
    // An archive without entries has no first one to go to, so a failure here counts only when
    // entries were announced.
    if (unzGoToFirstFile(zip_) != UNZ_OK && count_ > 0) return false;
    position_ = 0;
    return true;
  }

  ZipResult GetItem(int index, ZipEntryInfo* info) override {
    if (index < -1 || index >= count_) return ZipResult::kArgument;
    // ExtractItem asks again for the entry its caller has usually just listed; the cached copy
    // answers that without moving in the archive or reading the header twice.
    if (index == cached_index_ && cached_valid_) {
      *info = cached_;
      return ZipResult::kOk;
    }
    ZipEntryInfo out;
    if (index == -1) {
      out.index = count_;
      *info = out;
      return ZipResult::kOk;
    }
    if (!MoveTo(index)) return ZipResult::kCorrupt;
    unz_file_info header{};
    // One byte less than the array is offered below, so the last byte stays zero and a name that
    // fills the space still ends inside the array. Longer names are cut at 259 bytes.
    char name[260] = {};
    if (unzGetCurrentFileInfo(zip_, &header, name, sizeof name - 1, nullptr, 0, nullptr, 0) != UNZ_OK) {
      return ZipResult::kCorrupt;
    }
    out.index = index;
    out.stored_name.assign(name, strnlen(name, sizeof name));
    out.name = SanitizeEntryName(out.stored_name);
    out.attributes = EntryAttributes(static_cast<uint16_t>(header.version), static_cast<uint32_t>(header.external_fa));
    // The MS-DOS time is the fallback for all three times. The timestamp block further down
    // replaces only those it holds, because times starts out with these values.
    out.write_time = out.access_time = out.creation_time = DosDateTimeToFileTime(static_cast<uint32_t>(header.dosDate));
    out.compressed_size = header.compressed_size;
    out.uncompressed_size = header.uncompressed_size;
    // The local extra field is read with the entry's data open.
    if (unzOpenCurrentFile(zip_) == UNZ_OK) {
      // Recorded so that the next MoveTo or the destructor closes the entry. An entry that cannot
      // be opened here still lists successfully, with its MS-DOS times.
      open_index_ = index;
      uint8_t extra[1024];
      const int n = unzGetLocalExtrafield(zip_, extra, sizeof extra);
      if (n > 0) {
        EntryTimes times{out.write_time, out.access_time, out.creation_time};
        if (ReadExtendedTimestamp(extra, static_cast<size_t>(n), &times)) {
          out.write_time = times.write;
          out.access_time = times.access;
          out.creation_time = times.creation;
        }
      }
    }
    cached_ = out;
    cached_index_ = index;
    cached_valid_ = true;
    *info = out;
    return ZipResult::kOk;
  }

  ZipResult ExtractItem(int index, std::string_view name) override {
    ZipEntryInfo info;
    // GetItem accepts -1 as the question for the count, so it has to be turned away here before it
    // passes for an entry.
    if (index < 0) return ZipResult::kArgument;
    ZipResult r = GetItem(index, &info);
    if (r != ZipResult::kOk) return r;
    // Both names are checked because the caller may pass any name, not just the one GetItem
    // returned. An empty name is refused too, which is what makes relative.back() below valid.
    if (IsHostileEntryName(info.stored_name) || IsHostileEntryName(name)) return ZipResult::kRefused;
    const std::string relative = Portable(name);
    const fs::path root(root_);
    if (info.attributes & kAttrDirectory || relative.back() == '/') {
      return MakeDirectoryPath(root, relative) ? ZipResult::kOk : ZipResult::kNotCreated;
    }
    const size_t slash = relative.rfind('/');
    // "ui/js/app.js" needs the folder "ui/js"; "app.js" has no separator and needs only the root.
    const std::string folder = slash == std::string::npos ? "" : relative.substr(0, slash);
    if (!MakeDirectoryPath(root, folder)) return ZipResult::kNotCreated;
    const fs::path target = root / fs::path(relative);
    if (target.native().size() >= 260 * 4) return ZipResult::kNotCreated;  // UTF-8 form of 260 characters
    // MoveTo closes whatever entry is open, including this one after GetItem read its extra field,
    // so the data is opened afresh and read from its first byte.
    if (!MoveTo(index) || (open_index_ != index && unzOpenCurrentFile(zip_) != UNZ_OK)) return ZipResult::kCorrupt;
    open_index_ = index;

    uint8_t nonce[8];
    os::RandomFill(nonce, sizeof nonce);
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".%02x%02x%02x%02x.part", nonce[0], nonce[1], nonce[2], nonce[3]);
    // For "app.js" this gives a name such as "app.js.0a1b2c3d.part". Being in the target's own
    // folder, it can be renamed over the target without crossing file systems.
    const fs::path temp = target.string() + suffix;
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) return ZipResult::kNotCreated;
    if (buffer_.empty()) buffer_.resize(kCopyBufferSize);
    r = ZipResult::kOk;
    uint64_t total = 0;
    for (;;) {
      const int n = unzReadCurrentFile(zip_, buffer_.data(), static_cast<unsigned>(buffer_.size()));
      if (n < 0) {
        r = ZipResult::kDataError;
        break;
      }
      if (n == 0) {
        // Zero bytes means the end, but the entry counts as complete only if minizip agrees and
        // the total matches the size in the header. Data that stops early is thus a data error,
        // not a short file.
        if (!unzeof(zip_) || total != info.uncompressed_size) r = ZipResult::kDataError;
        break;
      }
      total += static_cast<uint64_t>(n);
      if (!out.write(reinterpret_cast<const char*>(buffer_.data()), n)) {
        r = ZipResult::kWriteFailed;
        break;
      }
    }
    // Closing flushes what is still buffered, so a full disk may show only now; out is tested for
    // that below. The file also has to be closed before its write time is set, or a late flush
    // could change that time.
    out.close();
    // minizip compares the checksum when a fully read entry is closed, so this result must not be
    // dropped. An error found earlier keeps its own code.
    if (unzCloseCurrentFile(zip_) == UNZ_CRCERROR && r == ZipResult::kOk) r = ZipResult::kDataError;
    open_index_ = -1;
    if (r == ZipResult::kOk && !out) r = ZipResult::kWriteFailed;
    std::error_code ec;
    if (r != ZipResult::kOk) {
      fs::remove(temp, ec);
      return r;
    }
    // The time is set before write permission is taken away, as a read-only file may refuse the
    // change. Neither step's failure fails the entry, since ec is not looked at until the rename.
    fs::last_write_time(temp, ToFileTime(info.write_time), ec);
    if (info.attributes & kAttrReadOnly) {
      fs::permissions(temp, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                      fs::perm_options::remove, ec);
    }
    // Until this step an existing target is untouched, so a failed extraction leaves the old file
    // in place.
    fs::rename(temp, target, ec);
    if (ec) {
      fs::remove(temp, ec);
      return ZipResult::kNotCreated;
    }
    return ZipResult::kOk;
  }

 private:
  // position_ follows minizip's current entry and changes only after a successful move. From
  // position 5, index 7 takes two steps forward, while index 2 goes back to the first entry and
  // then takes two.
  bool MoveTo(int index) {
    if (open_index_ >= 0) {
      unzCloseCurrentFile(zip_);
      open_index_ = -1;
    }
    if (index < position_) {
      if (unzGoToFirstFile(zip_) != UNZ_OK) return false;
      position_ = 0;
    }
    while (position_ < index) {
      if (unzGoToNextFile(zip_) != UNZ_OK) return false;
      ++position_;
    }
    return true;
  }

  MemoryStream stream_;
  const std::string root_;
  unzFile zip_ = nullptr;
  int count_ = 0;
  int position_ = 0;
  int open_index_ = -1;
  ZipEntryInfo cached_;
  // -2 is an index GetItem never accepts, so the empty cache cannot match a request.
  int cached_index_ = -2;
  bool cached_valid_ = false;
  std::vector<uint8_t> buffer_;
};

}  // namespace

std::unique_ptr<ZipExtractor> ZipExtractor::OpenFromMemory(const uint8_t* data, size_t size, std::string root) {
  if (!data || size == 0) return nullptr;
  auto zip = std::make_unique<MinizipExtractor>(data, size, std::move(root));
  // Returning here destroys the object, and its destructor closes whatever Open had opened.
  if (!zip->Open()) return nullptr;
  return zip;
}

}  // namespace zr
