// The archive reader of a build without minizip: nothing can be opened.
#include "shell/archive/zip_extractor.h"

namespace zr {

std::unique_ptr<ZipExtractor> ZipExtractor::OpenFromMemory(const uint8_t*, size_t, std::string) { return nullptr; }

}  // namespace zr
