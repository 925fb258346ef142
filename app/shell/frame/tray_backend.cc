// See tray_backend.h.
#include "shell/frame/tray_backend.h"

namespace zr {

namespace {

// The first `limit` characters of a UTF-8 text (the tray's fields count characters).
std::string FirstCharacters(const std::string& text, size_t limit) {
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // UTF-8 continuation bytes have the form 10xxxxxx and are not counted, so a cut falls just
    // before a lead byte. "aé" with limit 1 counts "a", meets the lead byte 0xC3 at index 1 and
    // returns "a".
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (chars == limit) return text.substr(0, i);
      ++chars;
    }
  }
  return text;
}

}  // namespace

void OsTrayBackend::Notify(TrayAction action, int icon, const std::string& text, const std::string& title) {
  const os::TrayIconAction a = action == TrayAction::kAdd      ? os::TrayIconAction::kAdd
                               : action == TrayAction::kModify ? os::TrayIconAction::kModify
                                                               : os::TrayIconAction::kDelete;
  // The tip is cut to 127 characters, a balloon's title to 63 and its text to 255.
  const std::string tip = FirstCharacters(text, 127);
  const std::string balloon_title = FirstCharacters(title, 63);
  // The balloon reuses the tip's text with a longer limit; with no title it stays empty, so only
  // the tip changes.
  const std::string balloon_text = title.empty() ? std::string() : FirstCharacters(text, 255);
  icon_->Notify(a, icon, tip, balloon_title, balloon_text);
}

bool OsTrayBackend::WebViewInForeground() {
  std::lock_guard<std::mutex> guard(view_m_);
  return view_ && view_->InForeground();
}

void OsTrayBackend::ShowWebView() {
  std::lock_guard<std::mutex> guard(view_m_);
  if (!view_ || !loop_) return;
  if (loop_->OnUiThread()) {
    view_->Show();
    return;
  }
  os::UiMessage m;
  // The weak pointer lets a queued task outlive the backend without keeping it alive.
  // ShowOnUiThread tests view_ again because SetWebView may have cleared it since the post.
  m.task = [weak = weak_from_this()] {
    if (std::shared_ptr<OsTrayBackend> self = weak.lock()) self->ShowOnUiThread();
  };
  loop_->Post(std::move(m));
}

void OsTrayBackend::ShowOnUiThread() {
  std::lock_guard<std::mutex> guard(view_m_);
  if (view_) view_->Show();
}

void OsTrayBackend::SetWebView(os::WebView* view, os::UiLoop* loop) {
  // Both pointers change under one lock, so ShowWebView cannot pair a new window with an old loop.
  std::lock_guard<std::mutex> guard(view_m_);
  view_ = view;
  loop_ = loop;
}

}  // namespace zr
