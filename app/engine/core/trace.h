// Developer traces. The program writes no trace file and no debugger text:
// both functions take their text and discard it, and cost nothing beyond the
// call (DebugTrace does not even format). They return false so a caller can
// write `return Trace("...")` on a failure path.
#pragma once

#include <string_view>

#include "engine/core/text.h"

namespace zr {

bool Trace(std::string_view text);
// Levelled trace; only levels above 5 would ever be shown, and none is.
bool DebugTrace(int level, const char* format, ...) ZR_PRINTF_FORMAT(2, 3);

}  // namespace zr
