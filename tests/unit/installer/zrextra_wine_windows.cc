// zrextra.exe itself under wine64, started as the product's setup starts it
// (CreateProcess, exit code read back): the argument rules, the version
// check, a real SetupAPI install into the (throw-away) prefix, its report to
// the cloud double over WinINet, the reuse of the device by a second "/d",
// and "/u" posting WM_CLOSE with wParam 2 to a hub window of this process.
//
// Wine installs the device and the INF's service but has no miniport to
// start, so the install ends with 11000 + P (no MacAddress, no control
// device); wine's CM_Get_DevNode_Status is a stub (no problem, P = 1).
// The cloud double and its CA are set up as in the cloud test; where that is
// not possible here, the report checks are skipped with the reason.
#include <windows.h>
// after windows.h
#include <wincrypt.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace zr::installer {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// "/tmp/x" -> "Z:\tmp\x" (wine maps the Unix root to drive Z:).
std::string WinePath(const std::string& unix_path) {
  std::string p = "Z:" + unix_path;
  for (char& c : p) {
    if (c == '/') c = '\\';
  }
  return p;
}

std::string SourceRoot() {
  std::string f = __FILE__;
  const size_t at = f.rfind("/tests/unit/installer/");
  return at == std::string::npos ? "" : f.substr(0, at);
}

fs::path ThisProgramDir() {
  wchar_t buf[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH);
  return fs::path(std::wstring(buf, n)).parent_path();
}

std::string JsonString(const std::string& json, const std::string& key) {
  const std::string k = "\"" + key + "\": \"";
  const size_t at = json.find(k);
  if (at == std::string::npos) return "";
  const size_t start = at + k.size();
  return json.substr(start, json.find('"', start) - start);
}

int JsonInt(const std::string& json, const std::string& key) {
  const std::string k = "\"" + key + "\": ";
  const size_t at = json.find(k);
  return at == std::string::npos ? 0 : std::atoi(json.c_str() + at + k.size());
}

struct RunResult {
  DWORD code = 0xFFFFFFFF;
  std::string output;
};

// Runs `exe args` with extra environment entries ("NAME=value"), waits, and
// gives its exit code and output.
RunResult RunProgram(const fs::path& exe, const std::string& args, const std::vector<std::string>& env = {}) {
  RunResult r;
  const fs::path out = exe.parent_path() / "out.txt";
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE file = CreateFileW(out.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa, CREATE_ALWAYS, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return r;
  std::string block;
  for (const char* p = GetEnvironmentStringsA(); p && *p; p += std::strlen(p) + 1) {
    const std::string entry = p;
    bool replaced = false;
    for (const auto& e : env) replaced = replaced || entry.rfind(e.substr(0, e.find('=') + 1), 0) == 0;
    if (!replaced) block += entry + '\0';
  }
  for (const auto& e : env) block += e + '\0';
  block += '\0';
  std::string cmd = "\"" + exe.string() + "\"" + (args.empty() ? "" : " " + args);
  STARTUPINFOA si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = file;
  si.hStdError = file;
  PROCESS_INFORMATION pi{};
  if (CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, TRUE, 0, block.data(), nullptr, &si, &pi)) {
    WaitForSingleObject(pi.hProcess, 120000);
    GetExitCodeProcess(pi.hProcess, &r.code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  }
  CloseHandle(file);
  r.output = ReadFile(out);
  return r;
}

// The devices wine keeps for the hardware id (its Enum\Root\ZRETH instances).
int ZrethDevices() {
  HKEY key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Enum\\Root\\ZRETH", 0, KEY_READ, &key) !=
      ERROR_SUCCESS) {
    return 0;
  }
  DWORD count = 0;
  RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, &count, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                   nullptr);
  RegCloseKey(key);
  return static_cast<int>(count);
}

// A hidden window of class "Zorvane_cls" on a thread of its own; records the
// wParam of the WM_CLOSE it gets.
class FakeHub {
 public:
  FakeHub() {
    thread_ = std::thread([this] {
      WNDCLASSW wc{};
      wc.lpfnWndProc = [](HWND w, UINT m, WPARAM wp, LPARAM lp) -> LRESULT {
        if (m == WM_CLOSE) {
          reinterpret_cast<FakeHub*>(GetWindowLongPtrW(w, GWLP_USERDATA))->close_wparam_ = static_cast<int>(wp);
          PostQuitMessage(0);
          return 0;
        }
        return DefWindowProcW(w, m, wp, lp);
      };
      wc.hInstance = GetModuleHandleW(nullptr);
      wc.lpszClassName = L"Zorvane_cls";
      RegisterClassW(&wc);
      HWND w = CreateWindowW(L"Zorvane_cls", L"Zorvane", WS_OVERLAPPEDWINDOW, 0, 0, 10, 10, nullptr, nullptr,
                             wc.hInstance, nullptr);
      if (w == nullptr) {
        UnregisterClassW(L"Zorvane_cls", wc.hInstance);
        started_ = true;
        return;
      }
      SetWindowLongPtrW(w, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
      window_ = w;
      started_ = true;
      MSG msg;
      while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
      DestroyWindow(w);
      UnregisterClassW(L"Zorvane_cls", wc.hInstance);
    });
    while (!started_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~FakeHub() {
    if (window_ != nullptr && close_wparam_ < 0) PostMessageW(window_, WM_QUIT, 0, 0);
    thread_.join();
  }
  bool ready() const { return window_ != nullptr; }
  int close_wparam() const { return close_wparam_; }

 private:
  std::thread thread_;
  std::atomic<bool> started_{false};
  std::atomic<HWND> window_{nullptr};
  std::atomic<int> close_wparam_{-1};
};

// The cloud double with its CA trusted by the prefix for the test's duration.
class Double {
 public:
  explicit Double(const std::string& folder) : folder_(folder) {
    if (GetFileAttributesA("Z:\\usr\\bin\\python3") == INVALID_FILE_ATTRIBUTES || SourceRoot().empty()) {
      why_ = "no Linux /usr/bin/python3 or source tree under wine";
      return;
    }
    const std::string deploy = folder + "/double.deploy";
    std::ofstream(WinePath(deploy)) << "cloud_host = localhost\nbuiltin_key = a0a1a2a3a4a5a6a7a8a9aaabacadaeaf\n";
    std::string cmd = "Z:\\usr\\bin\\python3 " + SourceRoot() + "/tests/cloud/cloud_double.py --deployment " + deploy +
                      " --state-dir " + folder + "/state --max-seconds 150";
    STARTUPINFOA si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
      why_ = "the cloud double does not start";
      return;
    }
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    std::string ready;
    for (int i = 0; i < 400 && ready.find('}') == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ready = ReadFile(WinePath(folder + "/state/ready.json"));
    }
    port_ = JsonInt(ready, "https_port");
    if (port_ == 0) {
      why_ = "the cloud double did not get ready";
      return;
    }
    const std::string der = ReadFile(WinePath(JsonString(ready, "ca_der")));
    store_ = CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, "ROOT");
    if (store_ == nullptr || der.empty() ||
        !CertAddEncodedCertificateToStore(store_, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
                                          static_cast<DWORD>(der.size()), CERT_STORE_ADD_REPLACE_EXISTING, &added_) ||
        !CertControlStore(store_, 0, CERT_STORE_CTRL_COMMIT, nullptr)) {
      why_ = "the root store did not take the test CA";
    }
  }
  ~Double() {
    std::ofstream(WinePath(folder_ + "/state/stop")).put('1');
    if (added_ != nullptr) CertDeleteCertificateFromStore(added_);
    if (store_ != nullptr) {
      CertControlStore(store_, 0, CERT_STORE_CTRL_COMMIT, nullptr);
      CertCloseStore(store_, 0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
  }
  const std::string& why() const { return why_; }
  std::string host() const { return "localhost:" + std::to_string(port_); }
  // The install-error codes the double got, as its log shows them.
  std::string Installs() const {
    std::string log = ReadFile(WinePath(folder_ + "/state/requests.jsonl"));
    std::string out;
    for (size_t at = 0; (at = log.find("\"install_error\": ", at)) != std::string::npos;) {
      at += 17;
      out += (out.empty() ? "" : ",") + std::to_string(std::atoi(log.c_str() + at));
    }
    return out;
  }

 private:
  std::string folder_;
  std::string why_;
  int port_ = 0;
  HCERTSTORE store_ = nullptr;
  PCCERT_CONTEXT added_ = nullptr;
};

class ZrextraWineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::path exe = ThisProgramDir() / ".." / "installer" / "zrextra" / "zrextra.exe";
    if (!fs::exists(exe)) GTEST_SKIP() << "no zrextra.exe at " << exe.string();
    // Wine's process ids are small and soon reused: the tick makes the folder unique.
    unix_folder_ =
        "/tmp/zr-zrextra-wine-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(GetTickCount64());
    folder_ = WinePath(unix_folder_);
    fs::create_directories(fs::path(folder_) / "zreth");
    exe_ = fs::path(folder_) / "zrextra.exe";
    fs::copy_file(exe, exe_);
    fs::copy_file(ThisProgramDir() / ".." / "installer" / "zrextra" / "zreth" / "zreth.inf",
                  fs::path(folder_) / "zreth" / "zreth.inf");
    // Wine's setup API copies the package's driver file; a stand-in will do.
    std::ofstream(fs::path(folder_) / "zreth" / "zreth.sys") << "not a driver";
  }
  void TearDown() override {
    if (!exe_.empty()) RunProgram(exe_, "/u");  // whatever a test installed goes
    std::error_code ec;
    if (!folder_.empty()) fs::remove_all(folder_, ec);
  }
  std::vector<std::string> Env(const std::string& cloud_host) {
    const std::string deploy = unix_folder_ + "/zorvane.deploy";
    std::ofstream(WinePath(deploy)) << "cloud_host = " << cloud_host
                                    << "\nbuiltin_key = a0a1a2a3a4a5a6a7a8a9aaabacadaeaf\n"
                                       "peer_check_marker = 0x5A17C3E9\nweb_site = https://www.test.invalid\n"
                                       "cloud_domain = test.invalid\nlink_host_name = link0123456789abcdefgh\n";
    return {"ZORVANE_DEPLOYMENT=" + WinePath(deploy)};
  }

  std::string unix_folder_;
  std::string folder_;
  fs::path exe_;
};

TEST_F(ZrextraWineTest, OtherCommandLinesDoNothingAndEndWithZero) {
  const int before = ZrethDevices();
  for (const char* args : {"", "/d x", "/x", "--help", "/dd"}) {
    const RunResult r = RunProgram(exe_, args);
    EXPECT_EQ(r.code, 0u) << args;
    EXPECT_NE(r.output.find("usage: zrextra"), std::string::npos) << args << ": " << r.output;
  }
  EXPECT_EQ(ZrethDevices(), before);
  const RunResult probe = RunProgram(exe_, "/T");
  EXPECT_EQ(probe.code, 0u);
  EXPECT_NE(probe.output.find(before == 0 ? "no adapter" : "adapter found"), std::string::npos) << probe.output;
  EXPECT_EQ(ZrethDevices(), before);
}

// Windows 7 (wine's default here is 6.1 already) whose wintrust.dll does not
// load: zrextra.exe alone is given that view through wine's per-program
// settings, which are removed again afterwards.
TEST_F(ZrextraWineTest, OldWindowsWithoutCatalogCheckEndsWithThirtyUnreported) {
  Double cloud(unix_folder_);
  const char kApp[] = "Software\\Wine\\AppDefaults\\zrextra.exe";
  HKEY app;
  HKEY overrides;
  ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, kApp, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &app, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(RegCreateKeyExA(app, "DllOverrides", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &overrides, nullptr),
            ERROR_SUCCESS);
  RegSetValueExA(app, "Version", 0, REG_SZ, reinterpret_cast<const BYTE*>("win7"), 5);
  RegSetValueExA(overrides, "wintrust", 0, REG_SZ, reinterpret_cast<const BYTE*>(""), 1);  // disabled
  RegCloseKey(overrides);
  RegCloseKey(app);
  const RunResult r = RunProgram(exe_, "/d", Env(cloud.why().empty() ? cloud.host() : "localhost:9"));
  RegDeleteTreeA(HKEY_CURRENT_USER, kApp);
  EXPECT_EQ(r.code, 30u) << r.output;
  EXPECT_EQ(ZrethDevices(), 0);
  if (cloud.why().empty()) {
    EXPECT_EQ(cloud.Installs(), "");
  }
}

TEST_F(ZrextraWineTest, InstallIsReportedReusedAndRemovedAfterClosingTheHub) {
  Double cloud(unix_folder_);
  const std::vector<std::string> env = Env(cloud.why().empty() ? cloud.host() : "localhost:9");
  const RunResult first = RunProgram(exe_, "/D", env);
  // Installed, but wine starts no miniport: no MacAddress, no \\.\ZRETH.
  EXPECT_GT(first.code, 11000u) << first.output;
  EXPECT_LT(first.code, 11100u) << first.output;
  EXPECT_NE(first.output.find("creating the adapter device"), std::string::npos) << first.output;
  EXPECT_EQ(ZrethDevices(), 1);
  const RunResult second = RunProgram(exe_, "/d", env);
  EXPECT_EQ(second.code, first.code) << second.output;
  EXPECT_NE(second.output.find("already there"), std::string::npos) << second.output;
  EXPECT_EQ(ZrethDevices(), 1);
  if (cloud.why().empty()) {
    EXPECT_EQ(cloud.Installs(), std::to_string(first.code) + "," + std::to_string(second.code));
  }

  // The hub is a top-level window, which wine makes only with a display
  // (the windows pass runs under Xvfb).
  FakeHub hub;
  const auto start = std::chrono::steady_clock::now();
  const RunResult u = RunProgram(exe_, "/u", env);
  EXPECT_EQ(u.code, 0u) << u.output;
  EXPECT_EQ(ZrethDevices(), 0);
  if (hub.ready()) {
    EXPECT_EQ(hub.close_wparam(), 2);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
  }
  if (!cloud.why().empty()) GTEST_SKIP() << "report not checked: " << cloud.why();
  if (!hub.ready()) GTEST_SKIP() << "no display for the hub window: close 2 not checked";
}

// The real Zorvane.exe, closed by the uninstall through its hub window.
TEST_F(ZrextraWineTest, UninstallClosesTheRealProgram) {
  const fs::path program = ThisProgramDir() / ".." / "app" / "Zorvane.exe";
  if (!fs::exists(program)) GTEST_SKIP() << "no Zorvane.exe at " << program.string();
  std::string cmd = "\"" + program.string() + "\"";
  STARTUPINFOA si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
  CloseHandle(pi.hThread);
  bool up = false;
  for (int i = 0; i < 150 && !up; ++i) {
    up = FindWindowW(L"Zorvane_cls", nullptr) != nullptr;
    if (!up && WaitForSingleObject(pi.hProcess, 100) == WAIT_OBJECT_0) break;
  }
  if (!up) {
    TerminateProcess(pi.hProcess, 1);
    CloseHandle(pi.hProcess);
    GTEST_SKIP() << "Zorvane.exe made no hub window here (no display)";
  }
  const RunResult u = RunProgram(exe_, "/u");
  EXPECT_EQ(u.code, 0u) << u.output;
  EXPECT_NE(u.output.find("asked the running Zorvane to close"), std::string::npos) << u.output;
  ASSERT_EQ(WaitForSingleObject(pi.hProcess, 10000), WAIT_OBJECT_0) << "Zorvane.exe still runs";
  DWORD code = 99;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  EXPECT_EQ(code, 0u);
}

}  // namespace
}  // namespace zr::installer
