// The developer traces: discarded.
#include "engine/core/trace.h"

namespace zr {

bool Trace(std::string_view /*text*/) { return false; }

bool DebugTrace(int /*level*/, const char* /*format*/, ...) { return false; }

}  // namespace zr
