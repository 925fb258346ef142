// libFuzzer target for the UI archive's reader: the bytes as a whole zip
// read from memory (minizip over our memory stream: every entry's header,
// name and local extra field, without writing anything), and the same bytes
// as an extra field and as an entry name for the name rules.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "shell/archive/zip_entry.h"
#include "shell/archive/zip_extractor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zr::EntryTimes times;
  zr::ReadExtendedTimestamp(data, size, &times);
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string name = zr::SanitizeEntryName(text);
  if (name.size() > 259) __builtin_trap();
  zr::IsHostileEntryName(name);
  std::unique_ptr<zr::ZipExtractor> zip = zr::ZipExtractor::OpenFromMemory(data, size, "/nonexistent");
  if (!zip) return 0;
  zr::ZipEntryInfo info;
  if (zip->GetItem(-1, &info) != zr::ZipResult::kOk) return 0;
  const int count = info.index < 64 ? info.index : 64;
  for (int i = 0; i < count; ++i) zip->GetItem(i, &info);
  for (int i = count - 1; i >= 0; --i) zip->GetItem(i, &info);  // backwards: from the first again
  return 0;
}
