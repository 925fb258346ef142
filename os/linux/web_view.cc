// The web view on Linux: a loopback page bridge (see web_view.h).
//
// Data flow:
//   browser --GET /launch/<code>--> cookie (once) --302--> /main.html
//   browser --GET <file>---------> the page's bytes, read into memory at creation
//   page ----POST /msg (sync XHR)-> UI thread: on_page_message; the answer
//                                   returns after it has run
//   UI thread: EvalScript --------> queue --GET /events (SSE)--> page runs it
//   page ----POST /box -----------> the answer of a box, question or prompt
//
// Threads: cpp-httplib's listener thread and its pool serve requests; every
// callback into the program is posted to the UI loop as a task. The state
// shared with the pool (codes, cookie, statement queue, pending boxes) sits
// behind one mutex; a condition variable wakes the event stream. A watcher
// thread turns a page that went away (no event stream for kSilentMs after it
// had one) into on_close.
//
// Access: requests must carry Host 127.0.0.1:<port>; all but the launch
// address need the session cookie; POSTs need Origin http://127.0.0.1:<port>.
// Anything else is answered 403 before any handler runs.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "httplib.h"
#include "spawn.h"
#include "zr/os/folders.h"
#include "zr/os/memory.h"
#include "zr/os/random.h"
#include "zr/os/web_view.h"

namespace zr::os {

namespace {

using Clock = std::chrono::steady_clock;

// Shows the program's pages in a browser by serving them from memory over loopback HTTP, and
// carries script statements, page messages and box answers between the page and the UI loop. Start
// loads the files, binds the port and starts the threads before OpenPage hands out an address.
// Launch trades the code in that address for the cookie that Admit then asks for. Statements from
// EvalScript wait in one queue, which the newest event stream drains. Box questions wait in a map
// under their id until BoxAnswer takes them out.
constexpr int kSilentMs = 4000;
constexpr char kCookieName[] = "zrsession";
constexpr size_t kBodyLimit = 64 * 1024;
// The open event stream occupies one of these threads for as long as it lasts, and a POST /msg
// occupies one while it waits for the UI thread.
constexpr size_t kPoolThreads = 12;
constexpr size_t kStatementLimit = 20000;

// The bridge's own script, inserted into main.html. ES5, like the page.
constexpr char kBridgeScript[] = R"JS((function () {
  'use strict';
  function post(path, body, async) {
    var x = new XMLHttpRequest();
    x.open('POST', path, !!async);
    x.setRequestHeader('Content-Type', 'text/plain;charset=UTF-8');
    try { x.send(body); } catch (e) { return 0; }
    return x.status;
  }
  var external = {
    postMessage: function (text) {
      if (arguments.length !== 1 || typeof text !== 'string') return;
      post('/msg', text, false);
    }
  };
  try { window.external = external; } catch (e) {}
  if (window.external !== external) {
    try { Object.defineProperty(window, 'external', { value: external, configurable: true }); } catch (e2) {}
  }
  function run(statement) {
    try { (0, eval)('(function(){' + statement + ';})();'); } catch (e) {
      if (window.console) window.console.log('zorvane: statement failed: ' + e);
    }
  }
  function dec(s) { try { return decodeURIComponent(escape(window.atob(s))); } catch (e) { return ''; } }
  function enc(s) { return window.btoa(unescape(encodeURIComponent(s))); }

  // Message boxes, yes/no questions and the logon prompt, one at a time.
  var queue = [], showing = null;
  function el(tag, cls, text) {
    var e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.appendChild(document.createTextNode(text));
    return e;
  }
  function button(id, label, primary, onclick) {
    var b = el('button', primary ? 'btn btn-primary' : 'btn btn-default', label);
    b.id = id; b.type = 'button';
    b.onclick = onclick;
    return b;
  }
  function answer(extra) {
    var box = showing;
    showing = null;
    var o = document.getElementById('zr_overlay');
    if (o) o.parentNode.removeChild(o);
    post('/box', 'id=' + box.id + '&' + extra, false);
    next();
  }
  function draw(box) {
    var o = el('div', 'zr-overlay');
    o.id = 'zr_overlay';
    o.setAttribute('role', 'dialog');
    o.setAttribute('data-kind', box.kind);
    var panel = el('div', 'zr-overlay-box');
    panel.appendChild(el('h4', 'zr-overlay-caption', box.caption));
    var p = el('p', 'zr-overlay-text', box.text);
    p.id = 'zr_overlay_text';
    panel.appendChild(p);
    var row = el('div', 'zr-overlay-buttons');
    var first = null;
    if (box.kind === 'ok') {
      row.appendChild(first = button('zr_box_ok', 'OK', true, function () { answer('answer=ok'); }));
    } else if (box.kind === 'yesno') {
      row.appendChild(first = button('zr_box_yes', 'Yes', true, function () { answer('answer=yes'); }));
      row.appendChild(button('zr_box_no', 'No', false, function () { answer('answer=no'); }));
    } else {
      var user = el('input', 'form-control'); user.id = 'zr_cred_user'; user.setAttribute('autocomplete', 'username');
      user.setAttribute('placeholder', 'User name');
      var pass = el('input', 'form-control'); pass.id = 'zr_cred_password'; pass.type = 'password';
      pass.setAttribute('autocomplete', 'current-password'); pass.setAttribute('placeholder', 'Password');
      panel.appendChild(user); panel.appendChild(pass);
      first = user;
      var ok = function () {
        var u = user.value, w = pass.value;
        user.value = ''; pass.value = '';
        answer('answer=ok&user=' + enc(u) + '&password=' + enc(w));
      };
      pass.onkeydown = function (e) { if ((e || window.event).keyCode === 13) ok(); };
      row.appendChild(button('zr_cred_ok', 'OK', true, ok));
      row.appendChild(button('zr_cred_cancel', 'Cancel', false, function () {
        user.value = ''; pass.value = ''; answer('answer=cancel');
      }));
    }
    panel.appendChild(row);
    o.appendChild(panel);
    document.body.appendChild(o);
    if (first) first.focus();
  }
  function next() {
    if (showing || !queue.length || !document.body) return;
    showing = queue.shift();
    draw(showing);
  }
  window.__zrBridge = {
    box: function (id, kind, caption, text) {
      queue.push({ id: id, kind: kind, caption: dec(caption), text: dec(text) });
      next();
    }
  };

  // No navigation of any kind: links, forms, new windows, reload keys.
  document.addEventListener('click', function (e) {
    var t = e.target;
    while (t && t.nodeName !== 'A') t = t.parentNode;
    if (t && t.getAttribute && t.getAttribute('href') !== null) e.preventDefault();
  }, true);
  document.addEventListener('submit', function (e) { e.preventDefault(); }, true);
  document.addEventListener('keydown', function (e) {
    var k = e.keyCode;
    if ((k >= 112 && k <= 135) || ((e.ctrlKey || e.metaKey) && (k === 82 || k === 87))) e.preventDefault();
  }, true);
  document.addEventListener('contextmenu', function (e) { e.preventDefault(); }, true);
  document.addEventListener('dragover', function (e) { e.preventDefault(); }, true);
  document.addEventListener('drop', function (e) { e.preventDefault(); }, true);
  window.open = function () { return null; };
  window.addEventListener('focus', function () { post('/box', 'id=0&answer=focus', true); });
  window.addEventListener('blur', function () { post('/box', 'id=0&answer=blur', true); });
  document.addEventListener('DOMContentLoaded', next);

  var events = new EventSource('/events');
  events.onmessage = function (ev) { run(ev.data); };
})();
)JS";

// pre-wrap keeps the line breaks of a box text, which the script inserts as a single text node.
constexpr char kOverlayStyle[] = R"CSS(
.zr-overlay { position: fixed; left: 0; top: 0; right: 0; bottom: 0; z-index: 100000;
  background: rgba(0, 0, 0, 0.45); display: flex; align-items: center; justify-content: center; }
.zr-overlay-box { background: #fff; border-radius: 6px; padding: 18px 20px; min-width: 280px; max-width: 80%;
  box-shadow: 0 5px 20px rgba(0, 0, 0, 0.4); font-family: sans-serif; }
.zr-overlay-caption { margin: 0 0 10px 0; font-weight: bold; }
.zr-overlay-text { white-space: pre-wrap; word-wrap: break-word; }
.zr-overlay-box input { display: block; width: 100%; margin: 6px 0; }
.zr-overlay-buttons { text-align: right; margin-top: 12px; }
.zr-overlay-buttons button { margin-left: 8px; min-width: 72px; }
)CSS";

// 'unsafe-eval' is needed because the bridge script runs each statement through eval. Inline
// scripts stay blocked, which is why the bridge is served as a file of its own. connect-src covers
// both its POSTs and the event stream.
constexpr char kContentSecurityPolicy[] =
    "default-src 'none'; script-src 'self' 'unsafe-eval'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data:; font-src 'self' data:; connect-src 'self'; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'";

std::string MimeType(const std::string& path) {
  // The ending is compared with its case, so "a.png" is an image but "a.PNG" falls through to the
  // general type. Since File sends nosniff, a script or style sheet needs its right type here to
  // be used by the browser.
  auto ends = [&](const char* s) {
    const size_t n = std::strlen(s);
    return path.size() >= n && path.compare(path.size() - n, n, s) == 0;
  };
  if (ends(".html")) return "text/html; charset=utf-8";
  if (ends(".js")) return "application/javascript; charset=utf-8";
  if (ends(".css")) return "text/css; charset=utf-8";
  if (ends(".png")) return "image/png";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".jpg") || ends(".jpeg")) return "image/jpeg";
  if (ends(".ico")) return "image/x-icon";
  if (ends(".woff2")) return "font/woff2";
  if (ends(".woff")) return "font/woff";
  if (ends(".ttf")) return "font/ttf";
  return "application/octet-stream";
}

// Gives two digits for each byte, high half first: 24 bytes make the 48 digits of a launch code,
// which fits the 1 to 64 digits the launch route accepts.
std::string RandomHex(size_t bytes) {
  std::vector<uint8_t> b(bytes);
  RandomFill(b.data(), b.size());
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (uint8_t v : b) {
    out += kHex[v >> 4];
    out += kHex[v & 15];
  }
  return out;
}

// An empty secret matches nothing. That matters because cookie_ is empty before the first launch
// and launch_code_ is empty after its use, and a request without a cookie also yields "".
// CRYPTO_memcmp needs equal lengths, and its running time does not depend on where the bytes
// differ.
bool SameSecret(const std::string& a, const std::string& b) {
  return !a.empty() && a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string Base64(std::string_view text) {
  // EVP_EncodeBlock writes four characters for every three bytes begun, plus a terminating zero.
  // For 5 bytes that is 4 * ((5 + 2) / 3) + 1 = 9; it returns 8, and the resize below cuts off the
  // zero.
  std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

// Standard base64 back to bytes; "" for anything malformed.
std::string Unbase64(const std::string& text) {
  if (text.empty() || text.size() % 4 != 0) return "";
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) {
    // What was decoded before the error may be part of a password, so it is wiped before the
    // string is released.
    SecureWipe(out.data(), out.size());
    return "";
  }
  // EVP_DecodeBlock reports three bytes for every four characters, padding included. "QQ==" gives
  // 3, and the two '=' signs bring that down to the one real byte.
  size_t len = static_cast<size_t>(n);
  for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) --len;  // EVP counts the padding
  out.resize(len);
  return out;
}

std::map<std::string, std::string> ParseFields(const std::string& body) {
  std::map<std::string, std::string> fields;
  size_t start = 0;
  while (start <= body.size()) {
    size_t end = body.find('&', start);
    if (end == std::string::npos) end = body.size();
    const std::string item = body.substr(start, end - start);
    const size_t eq = item.find('=');
    // Only the first '=' splits, so the padding of a base64 value survives: "password=QQ==" gives
    // "QQ==". Nothing is percent-decoded and '+' stays as it is, which matches the raw base64 the
    // bridge script sends. An item without '=' is dropped, and a repeated key keeps its last
    // value.
    if (eq != std::string::npos) fields[item.substr(0, eq)] = item.substr(eq + 1);
    start = end + 1;
  }
  return fields;
}

// The text goes to a temporary file that is then renamed over the target, so a reader finds either
// the old content or the complete new one.
bool WritePrivateFile(const std::string& path, const std::string& text) {
  const std::string tmp = path + ".tmp";
  ::unlink(tmp.c_str());
  // "x" makes fopen fail if the name exists, hence the unlink of a leftover just before. The mode
  // is narrowed to the owner ahead of the first write, because the text holds a launch address.
  FILE* f = std::fopen(tmp.c_str(), "wx");
  if (!f) return false;
  ::fchmod(::fileno(f), 0600);
  const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  // Buffered text may reach the disk only in fclose, so its result counts as much as that of
  // fwrite.
  if (std::fclose(f) != 0 || !ok) return false;
  return std::rename(tmp.c_str(), path.c_str()) == 0;
}

class BridgeWebView final : public WebView {
 public:
  // The loop is borrowed, not owned. Pool threads and the watcher post to it, so it must outlive
  // this view.
  BridgeWebView(UiLoop* loop, WebViewOptions options, WebViewCallbacks callbacks)
      : loop_(loop), options_(std::move(options)), callbacks_(std::move(callbacks)) {}

  // The order matters. closing_ is set and announced first so that a waiting event stream gives up
  // its pool thread; then the server stops, and both threads are joined before the members they
  // use are destroyed.
  ~BridgeWebView() override {
    {
      std::lock_guard<std::mutex> guard(lock_);
      closing_ = true;
    }
    wake_.notify_all();
    server_.stop();
    if (listener_.joinable()) listener_.join();
    if (watcher_.joinable()) watcher_.join();
    // The pid is -1 when no browser was started or the start failed, and kill with -1 would signal
    // every process this user may signal.
    if (const pid_t pid = browser_pid_.load(); pid > 0) ::kill(pid, SIGTERM);
  }

  // The files must be loaded and the handlers registered before the listener thread runs, since
  // requests read files_, host_ and origin_ without the lock. OpenPage comes last because its
  // address needs the port.
  bool Start(std::string* error) {
    if (!LoadFiles(error)) return false;
    // A kept-alive connection holds a pool thread until it closes, and the
    // browser opens up to six per host beside the event stream: room for all.
    server_.new_task_queue = [] { return new httplib::ThreadPool(kPoolThreads); };
    server_.set_payload_max_length(kBodyLimit);
    server_.set_keep_alive_max_count(1000);
    // An idle connection gives its pool thread back after two seconds.
    server_.set_keep_alive_timeout(2);
    server_.set_pre_routing_handler(
        [this](const httplib::Request& req, httplib::Response& res) { return Admit(req, res); });
    server_.Get(R"(/launch/([0-9a-f]{1,64}))",
                [this](const httplib::Request& req, httplib::Response& res) { Launch(req, res); });
    server_.Get("/events", [this](const httplib::Request& req, httplib::Response& res) { Events(req, res); });
    server_.Post("/msg", [this](const httplib::Request& req, httplib::Response& res) { Message(req, res); });
    server_.Post("/box", [this](const httplib::Request& req, httplib::Response& res) { BoxAnswer(req, res); });
    // Handlers are tried in the order they were added, so this pattern, which fits every path, has
    // to come after /launch and /events.
    server_.Get(R"(/(.*))", [this](const httplib::Request& req, httplib::Response& res) { File(req, res); });
    // The system picks a free port, so the address differs from run to run and is known only from
    // here on.
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) {
      if (error) *error = "the page bridge cannot listen on 127.0.0.1";
      return false;
    }
    host_ = "127.0.0.1:" + std::to_string(port_);
    origin_ = "http://" + host_;
    listener_ = std::thread([this] { server_.listen_after_bind(); });
    watcher_ = std::thread([this] { Watch(); });
    OpenPage();
    return true;
  }

  // True means queued, not run: the statement waits until an event stream takes it. The method
  // locks lock_, which is not recursive, so callers must not hold it.
  bool EvalScript(std::string_view statement) override {
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (closing_) return false;
      // Nobody has the page open for a long while: the oldest go (a page that
      // opens later asks for its state anyway).
      if (statements_.size() >= kStatementLimit) statements_.pop_front();
      statements_.emplace_back(statement);
    }
    wake_.notify_all();
    return true;
  }

  void Show() override {
    bool connected;
    {
      // The flag is copied out so that the lock is free again before EvalScript or OpenPage, which
      // both take it.
      std::lock_guard<std::mutex> guard(lock_);
      connected = stream_open_;
    }
    if (connected) {
      EvalScript("window.focus()");
    } else {
      OpenPage();
    }
  }

  void Hide() override {}

  bool InForeground() override {
    std::lock_guard<std::mutex> guard(lock_);
    // focused_ keeps its last value when a stream ends, so it counts only while a stream is open.
    return stream_open_ && focused_;
  }

  void ShowMessageBox(std::string_view caption, std::string_view text) override { Box(Pending{}, "ok", caption, text); }

  void AskYesNo(std::string_view caption, std::string_view text, std::function<void(bool)> answer) override {
    Pending p;
    p.yes_no = std::move(answer);
    Box(std::move(p), "yesno", caption, text);
  }

  void PromptCredentials(std::string_view caption, std::string_view message,
                         std::function<void(bool, Credentials&)> done) override {
    Pending p;
    p.credentials = std::move(done);
    Box(std::move(p), "logon", caption, message);
  }

  std::string LaunchAddress() override {
    std::lock_guard<std::mutex> guard(lock_);
    return launch_address_;
  }

 private:
  // The callback that is set tells BoxAnswer how to read the answer. With neither set it is a
  // plain message box, whose answer only removes the entry.
  struct Pending {
    std::function<void(bool)> yes_no;
    std::function<void(bool, Credentials&)> credentials;
    std::string statement;  // drawn again by a page that loads while it waits
  };

  bool LoadFiles(std::string* error) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path root(options_.page_dir);
    // The error_code overloads keep the walk itself from throwing. A missing folder just ends the
    // loop with nothing read, and the search for the start page below reports it.
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
      if (!it->is_regular_file(ec)) continue;
      std::ifstream in(it->path(), std::ios::binary);
      std::ostringstream data;
      data << in.rdbuf();
      // The key is the request path: css/a.css under page_dir becomes "/css/a.css". Requests are
      // answered from this map alone, so a file changed on disk later is not noticed.
      files_["/" + fs::relative(it->path(), root, ec).generic_string()] = data.str();
    }
    auto page = files_.find("/" + options_.start_page);
    if (page == files_.end()) {
      if (error) *error = "the page " + options_.start_page + " is missing from " + options_.page_dir;
      return false;
    }
    // The bridge's script and overlay style go first into <head>.
    std::string& html = page->second;
    const std::string tags = "<link rel=\"stylesheet\" href=\"/zr-bridge.css\"><script src=\"/zr-bridge.js\"></script>";
    // The bridge has to run before the page's own scripts, which may use window.external. "<head>"
    // is six characters long, so at + 6 is the place right behind it; a page without that exact
    // tag gets the lines at its very start.
    size_t at = html.find("<head>");
    if (at == std::string::npos) {
      html.insert(0, tags);
    } else {
      html.insert(at + 6, tags);
    }
    // Stored after the walk, so these two replace files of the same name in the page folder.
    files_["/zr-bridge.js"] = kBridgeScript;
    files_["/zr-bridge.css"] = kOverlayStyle;
    return true;
  }

  // Starts the browser on a fresh launch address (a new one-time code).
  void OpenPage() {
    const std::string code = RandomHex(24);
    const std::string address = origin_ + "/launch/" + code;
    {
      std::lock_guard<std::mutex> guard(lock_);
      // Every call replaces the code, so an address handed out earlier stops working even if
      // nobody used it.
      launch_code_ = code;
      launch_address_ = address;
    }
    const std::string runtime = RuntimeDir();
    // A failed write is not an error here, as the address is printed as well.
    if (!runtime.empty()) WritePrivateFile(runtime + "/page-url", address + "\n");
    std::fprintf(stdout, "Zorvane: page at %s\n", address.c_str());
    std::fflush(stdout);
    const char* chosen = std::getenv("ZORVANE_BROWSER");
    // An empty ZORVANE_BROWSER counts as unset. "none" starts no browser and leaves the address to
    // whoever reads the file or the output.
    if (chosen && *chosen) {
      if (std::string(chosen) != "none") SpawnDetached({chosen, address}, true);
      return;
    }
    if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) {
      std::fprintf(stderr, "zorvane: no display; open %s in a browser\n", address.c_str());
      return;
    }
    std::string chromium = FindProgram("chromium");
    if (chromium.empty()) chromium = FindProgram("chromium-browser");
    if (!chromium.empty()) {
      // With a profile of its own this window stays apart from a Chromium the user already runs,
      // which would otherwise take over the address and let the new process exit.
      const std::string profile = LocalAppDataDir() + "/Zorvane/browser";
      std::error_code ec;
      std::filesystem::create_directories(profile, ec);
      std::vector<std::string> argv = {
          chromium,
          "--app=" + address,
          "--user-data-dir=" + profile,
          "--window-size=" + std::to_string(options_.width) + "," + std::to_string(options_.height),
          "--no-first-run",
          "--no-default-browser-check"};
      // Chromium refuses to start as root while its sandbox is on.
      if (::geteuid() == 0) argv.push_back("--no-sandbox");
      const pid_t old = browser_pid_.exchange(SpawnDetached(argv, true));
      if (old > 0) ::kill(old, SIGTERM);
      return;
    }
    // The pid is not kept, because xdg-open only passes the address on to the user's browser and
    // its process is not the window.
    if (!FindProgram("xdg-open").empty()) SpawnDetached({"xdg-open", address}, true);
  }

  void Box(Pending pending, const char* kind, std::string_view caption, std::string_view text) {
    std::string statement;
    {
      std::lock_guard<std::mutex> guard(lock_);
      const int id = next_box_++;
      // Caption and text travel as base64, so quotes or line breaks in them cannot end the
      // script's string literals early; dec() in the bridge turns them back.
      statement =
          "__zrBridge.box(" + std::to_string(id) + ",'" + kind + "','" + Base64(caption) + "','" + Base64(text) + "')";
      pending.statement = statement;
      // The entry is stored before the statement is queued, so an answer cannot arrive ahead of
      // it.
      pending_[id] = std::move(pending);
    }
    EvalScript(statement);
  }

  // A new document: what was queued for the old one is dropped (the new one
  // asks for its state with onDocumentReady), the boxes still waiting for
  // an answer are drawn again.
  void NewDocument() {
    {
      std::lock_guard<std::mutex> guard(lock_);
      // The old document's event stream ends here, so it cannot take what
      // belongs to the new one.
      ++stream_generation_;
      if (stream_open_) {
        stream_open_ = false;
        // The silence is counted from here, so a page that loads but never opens its stream also
        // ends in on_close.
        stream_closed_at_ = Clock::now();
      }
      statements_.clear();
      // The map is sorted by id, so the boxes come back in the order they were asked.
      for (const auto& [id, pending] : pending_) {
        if (!pending.statement.empty()) statements_.push_back(pending.statement);
      }
    }
    wake_.notify_all();
  }

  httplib::Server::HandlerResponse Admit(const httplib::Request& req, httplib::Response& res) {
    // Nothing is compressed on loopback: cpp-httplib would brotli-compress
    // every text at its slowest setting (a second for the style sheet). The
    // request object is the server's own, not a constant one.
    const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
    // A page reached under another host name carries that name in Host and is refused, even if the
    // name leads to 127.0.0.1.
    bool ok = req.get_header_value("Host") == host_;
    // Browsers put the origin of the sending page on a POST, which tells this page's requests from
    // those of other sites.
    if (ok && req.method == "POST") ok = req.get_header_value("Origin") == origin_;
    // The launch address is let through without a cookie because Launch is what sets it; the code
    // is checked there instead.
    if (ok && req.path.rfind("/launch/", 0) != 0) {
      std::string cookie;
      {
        std::lock_guard<std::mutex> guard(lock_);
        cookie = cookie_;
      }
      ok = SameSecret(CookieValue(req), cookie);
    }
    if (ok) return httplib::Server::HandlerResponse::Unhandled;
    res.status = 403;
    res.set_content("Forbidden\n", "text/plain");
    return httplib::Server::HandlerResponse::Handled;
  }

  static std::string CookieValue(const httplib::Request& req) {
    const std::string header = req.get_header_value("Cookie");
    const std::string key = std::string(kCookieName) + "=";
    size_t at = 0;
    while ((at = header.find(key, at)) != std::string::npos) {
      // Cookies are shared by all ports of a host, so other names may stand in the header. In
      // "xzrsession=1; zrsession=ab" the first hit follows an 'x' and is passed over; the second
      // follows a space and gives "ab".
      if (at == 0 || header[at - 1] == ' ' || header[at - 1] == ';') {
        size_t end = header.find(';', at);
        // The key with its '=' is 10 characters long. In "zrsession=ab; x=1" the ';' is at 12, so
        // the value has 12 - 0 - 10 = 2 characters.
        return header.substr(at + key.size(), end == std::string::npos ? std::string::npos : end - at - key.size());
      }
      at += key.size();
    }
    return "";
  }

  void Launch(const httplib::Request& req, httplib::Response& res) {
    const std::string code = req.matches[1];
    std::string cookie;
    {
      std::lock_guard<std::mutex> guard(lock_);
      // Comparing and clearing happen under one lock, so two requests with the same code cannot
      // both succeed.
      if (!SameSecret(code, launch_code_)) {
        res.status = 403;
        res.set_content("Forbidden\n", "text/plain");
        return;
      }
      launch_code_.clear();  // one use only
      // A new launch replaces the cookie, so a browser still holding the previous one gets 403
      // from then on.
      cookie_ = RandomHex(32);
      cookie = cookie_;
    }
    res.status = 302;
    // HttpOnly hides the cookie from scripts in the page, and SameSite=Strict keeps the browser
    // from sending it with requests that other sites start.
    res.set_header("Set-Cookie", std::string(kCookieName) + "=" + cookie + "; Path=/; HttpOnly; SameSite=Strict");
    res.set_header("Location", "/" + options_.start_page);
    res.set_header("Cache-Control", "no-store");
  }

  void File(const httplib::Request& req, httplib::Response& res) {
    // The path must match a key exactly: "/" is not turned into the start page and gets 404.
    auto it = files_.find(req.path);
    if (it == files_.end()) {
      res.status = 404;
      res.set_content("Not found\n", "text/plain");
      return;
    }
    // Loading the start page is the sign of a new document, and the queue is reset before the page
    // goes out. Other files leave the queue alone.
    if (req.path == "/" + options_.start_page) NewDocument();
    // Without a cached copy the browser must fetch the start page again on a reload, so
    // NewDocument gets to run.
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Referrer-Policy", "no-referrer");
    res.set_header("Content-Security-Policy", kContentSecurityPolicy);
    res.set_content(it->second, MimeType(req.path).c_str());
  }

  void Events(const httplib::Request&, httplib::Response& res) {
    uint64_t generation;
    {
      std::lock_guard<std::mutex> guard(lock_);
      // The newest stream owns the queue. An older one sees that its number no longer matches and
      // ends, so two streams do not share out the statements between them.
      generation = ++stream_generation_;
      stream_open_ = true;
      ever_connected_ = true;
      // A page that has just connected is taken to have the focus until it reports a blur.
      focused_ = true;
    }
    wake_.notify_all();  // an older stream ends
    res.set_header("Cache-Control", "no-store");
    // The server calls the provider again and again, one event per call. The flag is shared so
    // that it lasts across calls and copies of the lambda.
    auto first = std::make_shared<bool>(true);
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, generation, first](size_t, httplib::DataSink& sink) {
          if (*first) {
            *first = false;
            // Tells the browser to reconnect 500 ms after a break, well inside the 4000 ms of
            // kSilentMs, so a short drop is not taken for a closed window.
            return sink.write("retry: 500\n\n", 12);
          }
          std::string statement;
          {
            std::unique_lock<std::mutex> guard(lock_);
            wake_.wait_for(guard, std::chrono::seconds(1),
                           [&] { return closing_ || generation != stream_generation_ || !statements_.empty(); });
            if (closing_ || generation != stream_generation_) return false;
            if (statements_.empty()) {
              // The lock is released before writing, so a slow connection holds up nobody else.
              // The browser ignores this comment line, but a failed write shows that it is gone.
              guard.unlock();
              return sink.write(": idle\n\n", 8);
            }
            statement = std::move(statements_.front());
            statements_.pop_front();
          }
          std::string event;
          size_t start = 0;
          // A data line cannot contain a line break, so each line of the statement gets its own
          // prefix and the browser joins them again: "a\nb" is sent as "data: a" and "data: b".
          // The empty line after them ends the event.
          while (start <= statement.size()) {
            size_t end = statement.find('\n', start);
            if (end == std::string::npos) end = statement.size();
            event += "data: " + statement.substr(start, end - start) + "\n";
            start = end + 1;
          }
          event += "\n";
          if (!sink.write(event.data(), event.size())) {
            std::lock_guard<std::mutex> guard(lock_);
            // The statement goes back to the front, so the next stream sends it first and the
            // order holds.
            statements_.push_front(std::move(statement));
            return false;
          }
          return true;
        },
        [this, generation](bool) {
          std::lock_guard<std::mutex> guard(lock_);
          // A stream that was already replaced must not mark its successor as closed.
          if (generation == stream_generation_) {
            stream_open_ = false;
            stream_closed_at_ = Clock::now();
          }
        });
  }

  void Message(const httplib::Request& req, httplib::Response& res) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    auto callback = callbacks_.on_page_message;
    UiMessage m;
    // The task holds copies and not this view, so it may still run after the view is gone. It
    // shares the promise too, so it can fulfil it even when the request has stopped waiting.
    m.task = [callback, text = req.body, done] {
      if (callback) callback(text);
      done->set_value();
    };
    // When the loop refuses the task nothing would ever fulfil the promise, so the request is
    // answered at once.
    if (!loop_->Post(std::move(m))) {
      res.status = 503;
      return;
    }
    // The wait is bounded so that a busy UI thread cannot hold a pool thread, and the page's
    // blocking call, for good.
    finished.wait_for(std::chrono::seconds(60));
    res.set_header("Cache-Control", "no-store");
    res.set_content("", "text/plain");
  }

  void BoxAnswer(const httplib::Request& req, httplib::Response& res) {
    res.set_content("", "text/plain");
    std::map<std::string, std::string> fields = ParseFields(req.body);
    const std::string answer = fields["answer"];
    // atoi gives 0 for a missing or unreadable id, the number the page uses for focus reports.
    // Such a request changes focused_ at most and touches no box.
    const int id = std::atoi(fields["id"].c_str());
    Pending pending;
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (id == 0) {
        if (answer == "focus" || answer == "blur") focused_ = answer == "focus";
        return;
      }
      auto it = pending_.find(id);
      if (it == pending_.end()) return;  // not asked, or answered already
      // The entry is taken out under the lock, so a second answer to the same box finds nothing
      // and the callback is queued at most once.
      pending = std::move(it->second);
      pending_.erase(it);
    }
    UiMessage m;
    if (pending.yes_no) {
      // Anything other than "yes" counts as no.
      m.task = [f = std::move(pending.yes_no), yes = answer == "yes"] { f(yes); };
    } else if (pending.credentials) {
      // The task must be copyable, so the credentials sit behind a shared pointer: copies of the
      // task refer to one object, and one Wipe clears it. After a cancel the callback still runs,
      // with false and nothing filled in.
      auto creds = std::make_shared<Credentials>();
      const bool ok = answer == "ok";
      if (ok) {
        creds->user = Unbase64(fields["user"]);
        creds->password = Unbase64(fields["password"]);
      }
      m.task = [f = std::move(pending.credentials), creds, ok] {
        f(ok, *creds);
        // Wiped as soon as the callback returns, so the callback must take what it needs during
        // the call.
        creds->Wipe();
      };
    } else {
      return;
    }
    // These fields still hold the user name and password in base64.
    for (auto& [key, value] : fields) SecureWipe(value.data(), value.size());
    loop_->Post(std::move(m));
  }

  // The page's window went away: no event stream for kSilentMs.
  void Watch() {
    std::unique_lock<std::mutex> guard(lock_);
    while (!closing_) {
      // Other events may wake this earlier, but it looks at least about every 250 ms, so on_close
      // follows roughly 4 to 4.25 seconds after the stream ended.
      wake_.wait_for(guard, std::chrono::milliseconds(250));
      if (closing_) break;
      // Until a first stream has been open there is nothing to lose, so a slow browser start is
      // not taken for a closed window.
      if (ever_connected_ && !stream_open_ && Clock::now() - stream_closed_at_ > std::chrono::milliseconds(kSilentMs)) {
        // Clearing this makes the report come once; the next event stream arms it again.
        ever_connected_ = false;
        auto on_close = callbacks_.on_close;
        // The lock is not held during Post, and it is taken again before the loop reads closing_.
        guard.unlock();
        UiMessage m;
        m.task = [on_close] {
          if (on_close) on_close();
        };
        loop_->Post(std::move(m));
        guard.lock();
      }
    }
  }

  UiLoop* const loop_;
  const WebViewOptions options_;
  const WebViewCallbacks callbacks_;
  std::map<std::string, std::string> files_;  // written before the server starts, then only read
  httplib::Server server_;
  int port_ = 0;
  std::string host_;
  std::string origin_;
  std::thread listener_;
  std::thread watcher_;
  std::atomic<pid_t> browser_pid_{-1};

  // Guards every field below it. It is not held while posting to the loop or while a callback
  // runs.
  std::mutex lock_;
  std::condition_variable wake_;
  bool closing_ = false;
  std::string launch_code_;
  std::string launch_address_;
  std::string cookie_;
  std::deque<std::string> statements_;
  uint64_t stream_generation_ = 0;
  bool stream_open_ = false;
  bool ever_connected_ = false;
  bool focused_ = false;
  Clock::time_point stream_closed_at_;
  // Starts at 1 because id 0 is taken by the page's focus and blur reports.
  int next_box_ = 1;
  std::map<int, Pending> pending_;
};

}  // namespace

std::unique_ptr<WebView> CreateWebView(UiLoop* loop, const WebViewOptions& options, WebViewCallbacks callbacks,
                                       std::string* error) {
  auto view = std::make_unique<BridgeWebView>(loop, options, std::move(callbacks));
  // On failure the half-started view is destroyed here; its destructor joins only threads that
  // were started.
  if (!view->Start(error)) return nullptr;
  return view;
}

int WorkAreaHeight() { return 1040; }

}  // namespace zr::os
