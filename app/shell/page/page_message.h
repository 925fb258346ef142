// The page's messages in: HandlePageMessage parses one window.external
// .postMessage text ("key=value" pairs joined by "&", keys without regard to
// case, values as they stand) and acts on its `method`:
//   onDocumentReady  -> showFrame of the saved mode
//   onButton         -> the main controller's button entry (btnId)
//   onDlgInput       -> its dialog entry (dlgId, input)
//   onAlertById      -> the two fixed message boxes
//   onAlert          -> a message box with `msg`
// Anything else does nothing. "svr_dlg_confirm_hwid" is not a page dialog:
// its answer comes only from the program's own yes/no question, so the page
// cannot send it.
//
// Threads: UI thread, inside the page's call.
#pragma once

#include <string_view>

namespace zr {

void HandlePageMessage(std::string_view text);

}  // namespace zr
