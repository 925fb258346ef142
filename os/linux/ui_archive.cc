// The UI archive on Linux: a blob the program links in (see ui_archive.h).
// The symbols are weak, so programs without the blob (tests) read size 0.
#include "zr/os/ui_archive.h"

extern "C" {
extern const uint8_t zr_ui_archive_begin[] __attribute__((weak));
extern const uint8_t zr_ui_archive_end[] __attribute__((weak));
}

namespace zr::os {

ArchiveBytes UiArchiveBytes() {
  ArchiveBytes bytes;
  const uint8_t* begin = zr_ui_archive_begin;
  const uint8_t* end = zr_ui_archive_end;
  if (begin && end && end > begin) {
    bytes.data = begin;
    bytes.size = static_cast<size_t>(end - begin);
  }
  return bytes;
}

}  // namespace zr::os
