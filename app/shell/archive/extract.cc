// Extracting a whole archive; see zip_extractor.h.
#include "shell/archive/zip_extractor.h"

namespace zr {

// The wording ends up after the entry's name in ExtractArchive's error lines. The "?" after the
// switch serves a value that matches none of the cases.
const char* ZipResultText(ZipResult result) {
  switch (result) {
    case ZipResult::kOk:
      return "ok";
    case ZipResult::kArgument:
      return "no such entry";
    case ZipResult::kCorrupt:
      return "unreadable entry";
    case ZipResult::kNotCreated:
      return "target not created";
    case ZipResult::kWriteFailed:
      return "write failed";
    case ZipResult::kDataError:
      return "data error";
    case ZipResult::kRefused:
      return "name refused";
  }
  return "?";
}

int ExtractArchive(const uint8_t* data, size_t size, const std::string& root, std::vector<std::string>* errors) {
  std::unique_ptr<ZipExtractor> zip = ZipExtractor::OpenFromMemory(data, size, root);
  if (!zip) {
    if (errors) errors->push_back("the UI archive cannot be read");
    return 0;
  }
  // Index -1 asks for the archive as a whole: only count.index is filled, with the number of
  // entries.
  ZipEntryInfo count;
  if (zip->GetItem(-1, &count) != ZipResult::kOk) return 0;
  int done = 0;
  for (int i = 0; i < count.index; ++i) {
    ZipEntryInfo info;
    ZipResult r = zip->GetItem(i, &info);
    // The sanitised name is the one written, while the error line below shows the stored name. A
    // failed entry does not stop the loop, so one archive can give both extracted files and
    // errors.
    if (r == ZipResult::kOk) r = zip->ExtractItem(i, info.name);
    if (r == ZipResult::kOk) {
      ++done;
    } else if (errors) {
      errors->push_back(info.stored_name + ": " + ZipResultText(r));
    }
  }
  return done;
}

}  // namespace zr
