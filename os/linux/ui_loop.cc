// The Linux hub is the portable queue (see ui_loop.h).
#include "zr/os/ui_loop.h"

namespace zr::os {

std::unique_ptr<UiLoop> CreateUiLoop(size_t limit) { return CreateQueueUiLoop(limit); }

}  // namespace zr::os
