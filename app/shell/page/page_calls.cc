// Builders of the page's statements; see page_calls.h.
#include "shell/page/page_calls.h"

#include <mutex>
#include <set>

#include "engine/crypto/base64.h"
#include "shell/frame/hub.h"
#include "shell/page/dispatch.h"

namespace zr {

// Builds the JavaScript statements that drive the page and posts them through PostJsCommand. Text
// arguments pass through Quoted, which wraps JsEscape's result in single quotes; free texts are
// turned into modified base64 before that. The builders return what the post returned, not whether
// the page acted. One piece of state is shared: the set of prompt ids that PageShowInputDlg fills
// and TakeAskedPrompt empties, under its own lock.
std::string JsEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\'':
        out += "\\'";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case '<':
        out += "\\x3c";
        break;  // never "</script>" in a page that inlines it
      default:
        // U+2028 and U+2029 (E2 80 A8 / E2 80 A9) end a line in older JavaScript.
        if (static_cast<unsigned char>(c) == 0xE2 && i + 2 < text.size() &&
            static_cast<unsigned char>(text[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
          out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
          // Skips the two bytes already handled; the loop's own step passes the first one.
          i += 2;
        } else if (static_cast<unsigned char>(c) < 0x20) {
          static const char kHex[] = "0123456789abcdef";
          out += "\\x";
          // The high half of the byte comes first: 0x1B gives 1 and then b, so the output is \x1b.
          out += kHex[(c >> 4) & 0xF];
          out += kHex[c & 0xF];
        } else {
          // Other bytes, among them those of multi-byte UTF-8 characters, pass through unchanged.
          out += c;
        }
    }
  }
  return out;
}

namespace {

std::string Quoted(std::string_view text) { return "'" + JsEscape(text) + "'"; }

std::string Encoded(std::string_view text) {
  return text.empty() ? std::string() : EncodeModifiedBase64(text.data(), text.size());
}

}  // namespace

bool PageSetActiveButton(std::string_view id) { return PostJsCommand("setActiveButton(" + Quoted(id) + ")"); }

bool PageEnableButton(std::string_view id, bool enable) {
  return PostJsCommand("enableButton(" + Quoted(id) + ", " + (enable ? "true" : "false") + ")");
}

bool PageSetText(std::string_view id, std::string_view text) {
  return PostJsCommand("setText(" + Quoted(id) + "," + Quoted(Encoded(text)) + ")");
}

bool PageAppendPingOutput(std::string_view text) {
  return PostJsCommand("appendText('cli_txt_icmp_output'," + Quoted(Encoded(text)) + ")");
}

namespace {

struct AskedPrompts {
  std::mutex lock;
  std::set<std::string, std::less<>> ids;
};

AskedPrompts& Asked() {
  static auto* asked = new AskedPrompts;  // never destroyed: any thread may open a prompt
  return *asked;
}

}  // namespace

bool TakeAskedPrompt(std::string_view prompt_id) {
  AskedPrompts& a = Asked();
  std::lock_guard<std::mutex> guard(a.lock);
  // The set's std::less<> lets find take the string_view without building a string.
  auto it = a.ids.find(prompt_id);
  if (it == a.ids.end()) return false;
  a.ids.erase(it);
  return true;
}

bool PageShowInputDlg(std::string_view id, std::string_view text) {
  if (id == "main_dlg_prompt" && !text.empty() && text != "hide") {
    AskedPrompts& a = Asked();
    std::lock_guard<std::mutex> guard(a.lock);
    // Recorded before the post, so an answer cannot arrive ahead of its id. "p1|Title|Text"
    // records "p1"; without a bar the whole text is the id. The ids form a set, so opening one
    // prompt twice before an answer still allows one answer.
    a.ids.emplace(text.substr(0, text.find('|')));
  }
  return PostJsCommand("showInputDlg(" + Quoted(id) + ", " + Quoted(text) + ")");
}

bool PageShowFrame(int frame) {
  const bool posted = PostJsCommand("showFrame(" + std::to_string(frame) + ")");
  // Runs even when the post failed; the caller learns of that only from the return value.
  RunFrameShown();
  return posted;
}

bool PageDiscoverResult(std::string_view list) { return PostJsCommand("onDiscoverResult(" + Quoted(list) + ")"); }

bool PageShowConnectPanel(bool client_frame, bool details) {
  return PostJsCommand(std::string("showConnectPanel(") + (client_frame ? "true" : "false") + ", " +
                       (details ? "true" : "false") + ")");
}

}  // namespace zr
