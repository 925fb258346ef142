// The UI archive front end: opens the zip held in the program image, lists
// its entries and writes them below a root folder.
//
// The bytes are read in place through a memory stream (never copied); one
// 16 KiB buffer serves every entry. Each file is written to a temporary name
// beside its target and renamed over it, so a second start replaces every
// file and never writes through a link left in the folder. Entries whose
// stored or given name could leave the root (IsHostileEntryName) are refused.
//
// Backends: minizip/zip_extractor.cc (minizip + zlib); none/ when the build
// has no minizip (OpenFromMemory then fails). UI thread, during start-up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shell/archive/zip_entry.h"

namespace zr {

enum class ZipResult {
  kOk,
  kArgument,    // index out of range
  kCorrupt,     // the entry cannot be read
  kNotCreated,  // the target file or folder could not be made
  kWriteFailed,
  kDataError,  // the entry's data ended early or did not inflate
  kRefused,    // a name that could reach outside the root
};

struct ZipEntryInfo {
  int index = 0;            // for index -1: the number of entries
  std::string name;         // after SanitizeEntryName
  std::string stored_name;  // as stored
  uint32_t attributes = 0;
  uint64_t access_time = 0;
  uint64_t creation_time = 0;
  uint64_t write_time = 0;
  uint64_t compressed_size = 0;
  uint64_t uncompressed_size = 0;
};

class ZipExtractor {
 public:
  virtual ~ZipExtractor() = default;
  // The archive in memory (the caller keeps the bytes alive); root is the
  // folder entries are written below. nullptr when it cannot be opened.
  static std::unique_ptr<ZipExtractor> OpenFromMemory(const uint8_t* data, size_t size, std::string root);
  virtual ZipResult GetItem(int index, ZipEntryInfo* info) = 0;
  virtual ZipResult ExtractItem(int index, std::string_view name) = 0;
};

// Extracts every entry below root; the number extracted, and in *errors one
// line per entry that was not.
int ExtractArchive(const uint8_t* data, size_t size, const std::string& root, std::vector<std::string>* errors);

const char* ZipResultText(ZipResult result);

}  // namespace zr
