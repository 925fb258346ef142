// The program's calls into the page: each builder formats one JavaScript
// statement that calls a global function of main.js and posts it to the UI
// thread (PostJsCommand). Nothing waits for the page; statements run in
// posting order, also when several threads post.
//
// Free texts travel as modified base64 (PageSetText, PageAppendPingOutput);
// every argument is also escaped for a single-quoted JavaScript string
// (backslash, quotes, CR, LF, U+2028, U+2029), so no text, whatever a caller
// or a peer put into it, can end the string and run as code.
//
// Threads: any.
#pragma once

#include <string>
#include <string_view>

namespace zr {

// `text` escaped for the inside of a single- or double-quoted JS string.
std::string JsEscape(std::string_view text);

bool PageSetActiveButton(std::string_view id);
bool PageEnableButton(std::string_view id, bool enable);
// setText(id, modified base64 of the UTF-8 text); "" stays "".
bool PageSetText(std::string_view id, std::string_view text);
// appendText('cli_txt_icmp_output', modified base64 of the text).
bool PageAppendPingOutput(std::string_view text);
// "" opens the dialog empty, "hide" closes it, anything else opens it with that text.
// Opening main_dlg_prompt ("<prompt id>|<title>|<text>") records the prompt
// id as asked; its answer is accepted once (TakeAskedPrompt).
bool PageShowInputDlg(std::string_view id, std::string_view text);
// True (once) when the program opened main_dlg_prompt with this prompt id.
bool TakeAskedPrompt(std::string_view prompt_id);
// 0 mode chooser, 1 client frame, 2 server frame; runs the frame-shown
// handler (dispatch.h) right after posting.
bool PageShowFrame(int frame);
// "done" when a discovery finder has ended, else the device list.
bool PageDiscoverResult(std::string_view list);
// showConnectPanel(client_frame, details).
bool PageShowConnectPanel(bool client_frame, bool details);

}  // namespace zr
