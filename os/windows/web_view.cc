// The web view on Windows: the WebBrowser control (the Internet Explorer
// engine) in a window of class "Zorvane_WebView_cls", hosted by the COM site
// of browser_site.h (see web_view.h for the interface).
//
// CreateWebView (UI thread): sets FEATURE_BROWSER_EMULATION for the
// program's file name to 11000 (IE 11 standards mode, at every start),
// initialises OLE, registers the class (icon 107, no cursor, no background)
// and creates the window centred on the desktop with the client size asked
// for; WM_CREATE embeds the control (its IOleObject from the class factory,
// SetClientSite, SetHostNames, OleSetContainedObject, DoVerb SHOW, the
// browser sized to the client area) and connects the navigation sink; then
// the page is navigated to, and the window shown and focused. The window's
// close asks the frame (on_close); it is never destroyed by it. The minimum
// tracking size is 480 x 640.
//
// The loop is the hub's (ui_loop.cc); this view filters its messages first:
// F1-F24 are dropped, other key messages and WM_COMMAND go to the control's
// TranslateAccelerator and are dispatched only when it declines (S_FALSE).
//
// EvalScript runs "(function(){" + statement + ";})();" through the
// document's script object's eval. Message boxes and the yes/no question are
// MessageBoxW owned by the window (caption "Zorvane" unless given); the logon
// prompt is CredUIPromptForWindowsCredentialsW, whose buffer is unpacked
// with CredUnPackAuthenticationBufferW and wiped.
#include "zr/os/web_view.h"

#include <windows.h>
// after windows.h
#include <exdisp.h>
#include <exdispid.h>
#include <mshtml.h>
#include <ocidl.h>
#include <shlwapi.h>
#include <wincred.h>

#include <cwchar>
#include <vector>

#include "hub_window.h"
#include "wide_text.h"
#include "zr/os/windows/browser_site.h"

// mingw-w64's wincred.h lacks it.
#ifndef CRED_PACK_PROTECTED_CREDENTIALS
#define CRED_PACK_PROTECTED_CREDENTIALS 0x1
#endif

namespace zr::os {
namespace win {

// ---- the COM site ----

namespace {

// A null text never matches, while an empty prefix matches any text, so a caller must rule out the
// empty prefix itself, as InPageFolder does.
bool StartsWithNoCase(const wchar_t* text, const std::wstring& prefix) {
  return text != nullptr && _wcsnicmp(text, prefix.c_str(), prefix.size()) == 0;
}

}  // namespace

// The object is a member of BrowserSite and lives exactly as long as the site does; the pointer
// given out here does not extend that.
STDMETHODIMP ExternalDispatch::QueryInterface(REFIID riid, void** out) {
  if (out == nullptr) return E_POINTER;
  if (IsEqualIID(riid, IID_IDispatch) || IsEqualIID(riid, IID_IUnknown)) {
    *out = static_cast<IDispatch*>(this);
    return S_OK;
  }
  *out = nullptr;
  return E_NOINTERFACE;
}

STDMETHODIMP ExternalDispatch::GetTypeInfoCount(UINT* count) {
  // With no type information on offer, a caller has to look the method up by name through
  // GetIDsOfNames.
  if (count != nullptr) *count = 0;
  return S_OK;
}

STDMETHODIMP ExternalDispatch::GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) {
  // The comparison is case-sensitive, as script names are. A request with more than one name (a
  // method with named arguments) is refused as a whole.
  if (count == 1 && names != nullptr && names[0] != nullptr && wcscmp(names[0], L"postMessage") == 0) {
    ids[0] = kPostMessageDispid;
    return S_OK;
  }
  for (UINT i = 0; ids != nullptr && i < count; ++i) ids[i] = DISPID_UNKNOWN;
  return DISP_E_UNKNOWNNAME;
}

STDMETHODIMP ExternalDispatch::Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT* result, EXCEPINFO*,
                                      UINT*) {
  // The result is left empty, which script sees as undefined. Ignored calls also return S_OK, so a
  // wrong call from the page raises no script error.
  if (result != nullptr) VariantInit(result);
  // postMessage with exactly one string; every other call is ignored.
  if (id != kPostMessageDispid || params == nullptr || params->cArgs != 1 || params->cNamedArgs != 0 ||
      params->rgvarg == nullptr || params->rgvarg[0].vt != VT_BSTR) {
    return S_OK;
  }
  BSTR text = params->rgvarg[0].bstrVal;
  // A null BSTR is a valid empty string. The length comes from SysStringLen and not from a
  // terminator, so a message with an embedded NUL arrives whole.
  const std::string utf8 = Narrow(std::wstring_view(text ? text : L"", text ? SysStringLen(text) : 0));
  // The handler runs inside the script's call: the page's script waits until it returns.
  if (on_message_) on_message_(utf8);
  return S_OK;
}

STDMETHODIMP NavigationSink::QueryInterface(REFIID riid, void** out) {
  if (out == nullptr) return E_POINTER;
  if (IsEqualIID(riid, IID_IDispatch) || IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, DIID_DWebBrowserEvents2)) {
    *out = static_cast<IDispatch*>(this);
    return S_OK;
  }
  *out = nullptr;
  return E_NOINTERFACE;
}

STDMETHODIMP NavigationSink::Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*, UINT*) {
  // S_OK also answers events this sink does not handle, since the control sends every browser
  // event here.
  if (params == nullptr || params->rgvarg == nullptr) return S_OK;
  // Arguments come last first: Cancel is rgvarg[0] for both events.
  auto cancel = [&] {
    VARIANT& c = params->rgvarg[0];
    if (c.vt == (VT_BYREF | VT_BOOL) && c.pboolVal != nullptr) *c.pboolVal = VARIANT_TRUE;
  };
  if (id == DISPID_BEFORENAVIGATE2 && params->cArgs == 7) {
    // URL is the fifth argument from the end (rgvarg[5]), a VARIANT* holding a BSTR.
    const VARIANT& url = params->rgvarg[5];
    // The event normally wraps the address in a by-reference VARIANT; a plain one is accepted too.
    const VARIANT* inner = (url.vt == (VT_BYREF | VT_VARIANT)) ? url.pvarVal : &url;
    const wchar_t* text = (inner != nullptr && inner->vt == VT_BSTR) ? inner->bstrVal : nullptr;
    // An address that is not a string leaves text null, and IsPage is false for null, so such a
    // navigation is cancelled as well.
    if (!site_->IsPage(text)) cancel();
  } else if (id == DISPID_NEWWINDOW2 || id == DISPID_NEWWINDOW3) {
    // NewWindow2 (ppDisp, Cancel) and NewWindow3 (ppDisp, Cancel, flags, context, url): Cancel is
    // rgvarg[cArgs - 2].
    if (params->cArgs >= 2) {
      // Counted from the end because arguments are stored in reverse: two arguments put Cancel at
      // index 0, five put it at index 3. Every new window is refused, whatever its address.
      VARIANT& c = params->rgvarg[params->cArgs - 2];
      if (c.vt == (VT_BYREF | VT_BOOL) && c.pboolVal != nullptr) *c.pboolVal = VARIANT_TRUE;
    }
  }
  return S_OK;
}

BrowserSite::BrowserSite(HWND window, std::wstring page_url, std::function<void(const std::string&)> on_message)
    : window_(window), page_url_(std::move(page_url)), external_(std::move(on_message)), events_(this) {
  const size_t slash = page_url_.find_last_of(L"/\\");
  folder_url_ = slash == std::wstring::npos ? page_url_ : page_url_.substr(0, slash + 1);
}

// Compares the whole address without regard to case. The page's own address with a query or
// fragment added is therefore a different address, and the navigation sink cancels it.
bool BrowserSite::IsPage(const wchar_t* url) const {
  return url != nullptr && !page_url_.empty() && _wcsicmp(url, page_url_.c_str()) == 0;
}

// Wider than IsPage: it takes in the scripts, styles and images beside the page and in folders
// below it. Two dots anywhere in the address, even inside a file name, make it false, because a
// path that climbs out would still carry the prefix.
bool BrowserSite::InPageFolder(const wchar_t* url) const {
  return !folder_url_.empty() && StartsWithNoCase(url, folder_url_) && wcsstr(url, L"..") == nullptr;
}

// Each branch casts to one particular base because every interface of this object has its own
// address; storing a bare this would hand the caller the wrong function table. IUnknown must keep
// coming from the same base, since COM compares that pointer to tell whether two interfaces belong
// to one object.
STDMETHODIMP BrowserSite::QueryInterface(REFIID riid, void** out) {
  if (out == nullptr) return E_POINTER;
  if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IOleClientSite)) {
    *out = static_cast<IOleClientSite*>(this);
  } else if (IsEqualIID(riid, IID_IOleInPlaceSite) || IsEqualIID(riid, IID_IOleWindow)) {
    *out = static_cast<IOleInPlaceSite*>(this);
  } else if (IsEqualIID(riid, IID_IOleInPlaceFrame) || IsEqualIID(riid, IID_IOleInPlaceUIWindow)) {
    *out = static_cast<IOleInPlaceFrame*>(this);
  } else if (IsEqualIID(riid, IID_IDocHostUIHandler)) {
    *out = static_cast<IDocHostUIHandler*>(this);
  } else if (IsEqualIID(riid, IID_IServiceProvider)) {
    *out = static_cast<IServiceProvider*>(this);
  } else {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  return S_OK;
}

STDMETHODIMP BrowserSite::GetMoniker(DWORD, DWORD, IMoniker** out) {
  if (out != nullptr) *out = nullptr;
  return E_NOTIMPL;
}

STDMETHODIMP BrowserSite::GetContainer(IOleContainer** out) {
  if (out != nullptr) *out = nullptr;
  return E_NOINTERFACE;
}

// Answers for both the in-place site and the frame: they share the one window.
STDMETHODIMP BrowserSite::GetWindow(HWND* out) {
  if (out == nullptr) return E_POINTER;
  *out = window_;
  return S_OK;
}

STDMETHODIMP BrowserSite::GetWindowContext(IOleInPlaceFrame** frame, IOleInPlaceUIWindow** doc, LPRECT, LPRECT,
                                           LPOLEINPLACEFRAMEINFO info) {
  if (frame != nullptr) *frame = static_cast<IOleInPlaceFrame*>(this);
  // A null document window tells the control that the frame window is also the document window.
  if (doc != nullptr) *doc = nullptr;
  if (info != nullptr) {
    info->fMDIApp = FALSE;
    info->hwndFrame = window_;
    // The host has no accelerator table of its own; keys reach the control through Filter instead.
    info->haccel = nullptr;
    info->cAccelEntries = 0;
  }
  return S_OK;
}

STDMETHODIMP BrowserSite::OnPosRectChange(LPCRECT rect) {
  IOleInPlaceObject* in_place = nullptr;
  if (browser_ != nullptr &&
      SUCCEEDED(browser_->QueryInterface(IID_IOleInPlaceObject, reinterpret_cast<void**>(&in_place)))) {
    // The same rectangle serves as position and as clip, so the control is shown uncut wherever it
    // asks to be.
    in_place->SetObjectRects(rect, rect);
    in_place->Release();
  }
  return S_OK;
}

STDMETHODIMP BrowserSite::GetHostInfo(DOCHOSTUIINFO* info) {
  if (info == nullptr) return E_POINTER;
  info->cbSize = sizeof(DOCHOSTUIINFO);
  info->dwFlags = DOCHOSTUIFLAG_NO3DBORDER;
  info->dwDoubleClick = DOCHOSTUIDBLCLK_DEFAULT;
  return S_OK;
}

// A null key with S_FALSE makes the browser use its usual registry settings. The other S_FALSE
// answers of this handler work alike: the host adds nothing and the browser does what it would do
// by itself.
STDMETHODIMP BrowserSite::GetOptionKeyPath(LPOLESTR* key, DWORD) {
  if (key != nullptr) *key = nullptr;
  return S_FALSE;
}

STDMETHODIMP BrowserSite::GetDropTarget(IDropTarget*, IDropTarget** out) {
  if (out != nullptr) *out = nullptr;
  return S_FALSE;
}

// What page script sees as window.external. A call of window.external.postMessage("x") comes from
// here to ExternalDispatch::GetIDsOfNames, then to its Invoke.
STDMETHODIMP BrowserSite::GetExternal(IDispatch** out) {
  if (out == nullptr) return E_POINTER;
  *out = &external_;
  return S_OK;
}

STDMETHODIMP BrowserSite::TranslateUrl(DWORD, LPWSTR, LPWSTR* out) {
  if (out != nullptr) *out = nullptr;
  return S_FALSE;
}

STDMETHODIMP BrowserSite::FilterDataObject(IDataObject*, IDataObject** out) {
  if (out != nullptr) *out = nullptr;
  return S_FALSE;
}

STDMETHODIMP BrowserSite::QueryService(REFGUID service, REFIID riid, void** out) {
  if (out == nullptr) return E_POINTER;
  // This is how the control finds MapUrlToZone: it asks the site for a security manager before it
  // falls back on the default one. Requests for other services are refused.
  if (IsEqualGUID(service, IID_IInternetSecurityManager) && IsEqualIID(riid, IID_IInternetSecurityManager)) {
    *out = static_cast<IInternetSecurityManager*>(this);
    return S_OK;
  }
  *out = nullptr;
  return E_NOINTERFACE;
}

STDMETHODIMP BrowserSite::MapUrlToZone(LPCWSTR url, DWORD* zone, DWORD) {
  // Our page's folder is the local machine; any other address keeps the zone
  // the browser gives it.
  if (zone == nullptr || !InPageFolder(url)) return INET_E_DEFAULT_ACTION;
  *zone = URLZONE_LOCAL_MACHINE;
  return S_OK;
}

// ---- the window ----

namespace {

constexpr DWORD kBrowserEmulation = 11000;

// Holds one COM reference and releases it at the end of the scope, so the early returns below need
// no clean-up. Use each object for one out-parameter only: a second call would overwrite the
// pointer without a release. Do not copy it either, since both copies would release the same
// reference.
template <typename T>
struct ComPtr {
  T* p = nullptr;
  ~ComPtr() {
    if (p != nullptr) p->Release();
  }
  T** out() { return &p; }
  void** vout() { return reinterpret_cast<void**>(&p); }
};

// The engine looks this value up by the executable's file name when it starts in a process, so it
// has to be written before the control is created. It lives under the current user's key and needs
// no administrator rights.
bool SetBrowserEmulation() {
  wchar_t path[MAX_PATH + 1] = {};
  const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH + 1);
  // A path too long for the buffer returns MAX_PATH + 1, the buffer's size, and is refused: a cut
  // path would put the value under a wrong name.
  if (n == 0 || n > MAX_PATH) return false;
  const wchar_t* name = wcsrchr(path, L'\\');
  name = name ? name + 1 : path;
  HKEY key;
  if (RegCreateKeyExW(HKEY_CURRENT_USER,
                      L"Software\\Microsoft\\Internet Explorer\\Main\\FeatureControl\\FEATURE_BROWSER_EMULATION", 0,
                      nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr) != ERROR_SUCCESS) {
    return false;
  }
  const DWORD value = kBrowserEmulation;
  const bool ok =
      RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value) == ERROR_SUCCESS;
  RegCloseKey(key);
  return ok;
}

class Win32WebView;
// CreateWindowExW sends WM_CREATE before it returns, when the window does not yet carry its object
// pointer. Proc finds the object here during that time; outside Create's call it is null.
thread_local Win32WebView* t_creating = nullptr;

// Owns the window, the embedded control and one OLE initialisation, all bound to the thread that
// calls Create. The message filter is a single global slot, so a second view would take the keys
// away from the first.
class Win32WebView final : public WebView {
 public:
  Win32WebView(UiLoop* loop, const WebViewOptions& options, WebViewCallbacks callbacks)
      : loop_(loop), options_(options), callbacks_(std::move(callbacks)) {}

  ~Win32WebView() override {
    // The order matters. The filter holds this pointer and goes first. DestroyWindow then sends
    // WM_DESTROY, which closes the control through Unembed while OLE is still up; only after that
    // may OLE be released.
    SetMessageFilter(nullptr);
    if (window_ != nullptr) DestroyWindow(window_);
    if (ole_) OleUninitialize();
  }

  // Builds the view in dependent steps. A failing step only reports: what was set up by then stays
  // in the members, and the destructor undoes it.
  bool Create(std::string* error) {
    if (!SetBrowserEmulation()) return Fail(error, "the browser emulation value cannot be written");
    if (FAILED(OleInitialize(nullptr))) return Fail(error, "OLE cannot be initialised");
    // Set only after success, so that the destructor balances exactly one OleInitialize.
    ole_ = true;
    std::wstring dir = Widen(options_.page_dir);
    std::wstring page = dir + L"\\" + Widen(options_.start_page);
    wchar_t url[2048] = {};
    DWORD url_size = 2048;
    // On success url_size holds the length without the terminator. If no URL can be made, the
    // plain path is used. This has to be done before the window is created, because Embed gives
    // the address to the site during WM_CREATE.
    page_url_ = SUCCEEDED(UrlCreateFromPathW(page.c_str(), url, &url_size, 0)) ? std::wstring(url, url_size) : page;

    HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = Proc;
    wc.hInstance = instance;
    wc.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(107));
    wc.hIconSm = wc.hIcon;
    wc.lpszClassName = kWebViewClass;
    // The result is not checked: a second view in this process finds the class already registered,
    // and a real failure shows as a null window below.
    RegisterClassExW(&wc);
    const DWORD style =
        options_.resizable ? WS_OVERLAPPEDWINDOW : (WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX);
    RECT r{0, 0, options_.width, options_.height};
    AdjustWindowRect(&r, WS_OVERLAPPEDWINDOW, FALSE);
    const int w = r.right - r.left;
    const int h = r.bottom - r.top;
    RECT desktop{};
    GetClientRect(GetDesktopWindow(), &desktop);
    t_creating = this;
    // Half the desktop minus half the window centres it: a 1920 wide desktop and an 800 wide
    // window give 960 - 400 = 560 as the left edge.
    window_ = CreateWindowExW(0, kWebViewClass, Widen(options_.title).c_str(), style, desktop.right / 2 - w / 2,
                              desktop.bottom / 2 - h / 2, w, h, nullptr, nullptr, instance, nullptr);
    t_creating = nullptr;
    // A failed WM_CREATE makes the window null as well; embed_error_ then holds the more exact
    // reason.
    if (window_ == nullptr) return Fail(error, embed_error_.empty() ? "the window cannot be created" : embed_error_);
    // From here on Proc can reach the object. Messages that came earlier found null and were
    // passed over, which is why Embed sizes the browser itself.
    SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    // Embed has connected the sink by now, so this first navigation already passes through
    // NavigationSink, which lets it by because the address equals page_url_.
    Navigate();
    SetMessageFilter([this](MSG& msg) { return Filter(msg); });
    ShowWindow(window_, SW_SHOWDEFAULT);
    UpdateWindow(window_);
    SetFocus(window_);
    return true;
  }

  // Walks from the control to its document and on to the script object, then calls eval there by
  // name. It returns only after the script has run. False means that there is no document yet,
  // that a step failed or that the script threw; the statement's value is not passed on.
  bool EvalScript(std::string_view statement) override {
    ComPtr<IWebBrowser2> browser;
    ComPtr<IDispatch> doc_dispatch;
    ComPtr<IHTMLDocument2> doc;
    ComPtr<IDispatch> script;
    if (!site_ || FAILED(site_->browser()->QueryInterface(IID_IWebBrowser2, browser.vout())) ||
        FAILED(browser.p->get_Document(doc_dispatch.out())) || doc_dispatch.p == nullptr ||
        FAILED(doc_dispatch.p->QueryInterface(IID_IHTMLDocument2, doc.vout())) ||
        FAILED(doc.p->get_Script(script.out())) || script.p == nullptr) {
      return false;
    }
    wchar_t eval_name[] = L"eval";
    LPOLESTR names[] = {eval_name};
    DISPID id = 0;
    if (FAILED(script.p->GetIDsOfNames(IID_NULL, names, 1, LOCALE_SYSTEM_DEFAULT, &id))) return false;
    // The function keeps the statement's var names out of the page's globals: f(1) becomes
    // (function(){f(1);})();. A statement that ends in a line comment would swallow the closing
    // part and fail to parse.
    const std::string text = "(function(){" + std::string(statement) + ";})();";
    VARIANT arg;
    VariantInit(&arg);
    arg.vt = VT_BSTR;
    const std::wstring wide = Widen(text);
    arg.bstrVal = SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
    if (arg.bstrVal == nullptr) return false;
    DISPPARAMS params{&arg, nullptr, 1, 0};
    VARIANT result;
    VariantInit(&result);
    const HRESULT hr =
        script.p->Invoke(id, IID_NULL, LOCALE_SYSTEM_DEFAULT, DISPATCH_METHOD, &params, &result, nullptr, nullptr);
    // Frees the BSTR: an argument passed by value stays the caller's. The result is cleared too,
    // since eval may hand back a string or an object that holds memory.
    VariantClear(&arg);
    VariantClear(&result);
    return SUCCEEDED(hr);
  }

  void Show() override {
    // SW_SHOWNORMAL also restores a minimised window. Windows may still refuse to bring it to the
    // foreground when another program is in use.
    ShowWindow(window_, SW_SHOWNORMAL);
    SetForegroundWindow(window_);
  }
  void Hide() override { ShowWindow(window_, SW_HIDE); }
  bool InForeground() override { return GetForegroundWindow() == window_; }

  void ShowMessageBox(std::string_view caption, std::string_view text) override {
    // Blocks until the box is closed, but the box runs its own message loop: tasks posted to the
    // hub window can run meanwhile, on this same thread, before this call returns. That loop does
    // not ask Filter.
    MessageBoxW(window_, Widen(text).c_str(), Widen(caption.empty() ? "Zorvane" : caption).c_str(), MB_OK);
  }

  void AskYesNo(std::string_view caption, std::string_view text, std::function<void(bool yes)> answer) override {
    const int r = MessageBoxW(window_, Widen(text).c_str(), Widen(caption).c_str(), MB_YESNO | MB_ICONQUESTION);
    // The answer is given before this method returns. Anything but Yes, including a box that could
    // not be shown, counts as no.
    if (answer) answer(r == IDYES);
  }

  void PromptCredentials(std::string_view caption, std::string_view message,
                         std::function<void(bool ok, Credentials& credentials)> done) override {
    Credentials credentials;
    const bool ok = PromptWindowsCredentials(window_, caption, message, &credentials);
    // Called on cancel or failure too, with ok false. The credentials are wiped as soon as it
    // returns, so a callback that needs them later must take its own copy.
    if (done) done(ok, credentials);
    credentials.Wipe();
  }

  static bool PromptWindowsCredentials(HWND owner, std::string_view caption, std::string_view message,
                                       Credentials* out) {
    const std::wstring c = Widen(caption);
    const std::wstring m = Widen(message);
    CREDUI_INFOW info{};
    info.cbSize = sizeof info;
    // The structure stores bare pointers, so both wide strings have to stay alive until the prompt
    // returns.
    info.hwndParent = owner;
    info.pszCaptionText = c.c_str();
    info.pszMessageText = m.c_str();
    ULONG package = 0;
    void* buffer = nullptr;
    ULONG size = 0;
    BOOL save = FALSE;
    // CREDUIWIN_GENERIC asks for a plain user name and password, which can be unpacked below. A
    // cancelled prompt returns another code than ERROR_SUCCESS and ends as false, with out
    // untouched.
    const DWORD r =
        CredUIPromptForWindowsCredentialsW(&info, 0, &package, nullptr, 0, &buffer, &size, &save, CREDUIWIN_GENERIC);
    if (r != ERROR_SUCCESS || buffer == nullptr) return false;
    wchar_t user[CREDUI_MAX_USERNAME_LENGTH + 1] = {};
    wchar_t domain[CREDUI_MAX_DOMAIN_TARGET_LENGTH + 1] = {};
    wchar_t password[CREDUI_MAX_PASSWORD_LENGTH + 1] = {};
    // The lengths count characters, terminator included, and are overwritten by the call with the
    // lengths used.
    DWORD user_len = CREDUI_MAX_USERNAME_LENGTH + 1;
    DWORD domain_len = CREDUI_MAX_DOMAIN_TARGET_LENGTH + 1;
    DWORD password_len = CREDUI_MAX_PASSWORD_LENGTH + 1;
    const bool ok = CredUnPackAuthenticationBufferW(CRED_PACK_PROTECTED_CREDENTIALS, buffer, size, user, &user_len,
                                                    domain, &domain_len, password, &password_len) != FALSE;
    // Done whether or not the unpacking worked, and before the memory is freed, because the packed
    // form holds the password as well.
    SecureZeroMemory(buffer, size);
    CoTaskMemFree(buffer);
    if (ok) {
      out->user = Narrow(user);
      out->domain = Narrow(domain);
      out->password = Narrow(password);
    }
    // Clears the stack copy; SecureZeroMemory is used because a plain memset just before the
    // return could be optimised away.
    SecureZeroMemory(password, sizeof password);
    return ok;
  }

 private:
  // Returns false so that a failing step can report and leave in one statement; error may be null.
  static bool Fail(std::string* error, const std::string& why) {
    if (error) *error = why;
    return false;
  }

  // WM_CREATE: the control, embedded; false makes the creation fail.
  bool Embed(HWND window) {
    // Set ahead of Create's own assignment because Resize, called below, needs it. If the creation
    // fails, Create overwrites it with null, and the destructor does not destroy the window again.
    window_ = window;
    site_ = std::make_unique<BrowserSite>(window, page_url_, [this](const std::string& text) {
      if (callbacks_.on_page_message) callbacks_.on_page_message(text);
    });
    ComPtr<IClassFactory> factory;
    // A raw pointer, not a ComPtr: the reference must outlive this method, and Unembed releases
    // it.
    IOleObject* browser = nullptr;
    if (FAILED(CoGetClassObject(CLSID_WebBrowser, CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER, nullptr,
                                IID_IClassFactory, factory.vout())) ||
        FAILED(factory.p->CreateInstance(nullptr, IID_IOleObject, reinterpret_cast<void**>(&browser)))) {
      embed_error_ = "the WebBrowser control is not available";
      site_.reset();
      return false;
    }
    site_->set_browser(browser);
    RECT rect{};
    GetClientRect(window, &rect);
    // The site has to be set before DoVerb, during which the control asks it for its window, its
    // frame and its UI handler. The steps are chained, so the first failure skips the rest.
    if (FAILED(browser->SetClientSite(static_cast<IOleClientSite*>(site_.get()))) ||
        FAILED(browser->SetHostNames(L"My Host Name", nullptr)) || FAILED(OleSetContainedObject(browser, TRUE)) ||
        FAILED(browser->DoVerb(OLEIVERB_SHOW, nullptr, static_cast<IOleClientSite*>(site_.get()), 0, window, &rect))) {
      embed_error_ = "the WebBrowser control cannot be embedded";
      // Needed here because WM_DESTROY of a failed creation finds no object pointer in the window
      // and would not call it.
      Unembed();
      return false;
    }
    Resize();
    // The navigation sink: anything but our page is cancelled.
    ComPtr<IConnectionPointContainer> container;
    ComPtr<IConnectionPoint> point;
    if (SUCCEEDED(browser->QueryInterface(IID_IConnectionPointContainer, container.vout())) &&
        SUCCEEDED(container.p->FindConnectionPoint(DIID_DWebBrowserEvents2, point.out()))) {
      point.p->Advise(site_->events(), &cookie_);
    }
    return true;
  }

  // May be called again: the second call finds no site. The control is closed and released before
  // the site goes, since it still calls the site while closing.
  void Unembed() {
    if (!site_) return;
    if (IOleObject* browser = site_->browser()) {
      browser->Close(OLECLOSE_NOSAVE);
      browser->Release();
    }
    site_.reset();
  }

  void Resize() {
    ComPtr<IWebBrowser2> browser;
    if (!site_ || FAILED(site_->browser()->QueryInterface(IID_IWebBrowser2, browser.vout()))) return;
    RECT rect{};
    GetClientRect(window_, &rect);
    browser.p->put_Left(0);
    browser.p->put_Top(0);
    // A client rectangle starts at 0,0, so right and bottom are the width and height themselves.
    browser.p->put_Width(rect.right);
    browser.p->put_Height(rect.bottom);
  }

  void Navigate() {
    ComPtr<IWebBrowser2> browser;
    if (!site_ || FAILED(site_->browser()->QueryInterface(IID_IWebBrowser2, browser.vout()))) return;
    VARIANT url;
    VariantInit(&url);
    url.vt = VT_BSTR;
    url.bstrVal = SysAllocString(page_url_.c_str());
    if (url.bstrVal == nullptr) return;
    browser.p->Navigate2(&url, nullptr, nullptr, nullptr, nullptr);
    VariantClear(&url);
  }

  // The loop's filter: true consumes the message.
  bool Filter(MSG& msg) {
    // False sends the message on through the normal translate and dispatch. Characters and Alt
    // combinations (WM_CHAR, WM_SYSKEYDOWN) take that way too.
    if (msg.message != WM_KEYDOWN && msg.message != WM_KEYUP && msg.message != WM_COMMAND) return false;
    if ((msg.message == WM_KEYDOWN || msg.message == WM_KEYUP) && msg.wParam >= VK_F1 && msg.wParam <= VK_F24) {
      return true;  // no help, no reload
    }
    ComPtr<IWebBrowser2> browser;
    ComPtr<IOleInPlaceActiveObject> active;
    if (!site_ || FAILED(site_->browser()->QueryInterface(IID_IWebBrowser2, browser.vout())) ||
        FAILED(browser.p->QueryInterface(IID_IOleInPlaceActiveObject, active.vout()))) {
      return true;
    }
    // Without this call, keys such as Tab, Backspace and Ctrl+C would not work in the page. Any
    // result but S_FALSE, an error included, consumes the message.
    return active.p->TranslateAccelerator(&msg) != S_FALSE;
  }

  static LRESULT CALLBACK Proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    // Null until Create has stored the pointer, hence the checks in the cases below.
    auto* self = reinterpret_cast<Win32WebView*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    switch (message) {
      case WM_CREATE:
        // -1 makes Windows destroy the half-made window and CreateWindowExW return null.
        return t_creating != nullptr && t_creating->Embed(window) ? 0 : -1;
      case WM_DESTROY:
        if (self != nullptr) self->Unembed();
        return 0;
      case WM_SIZE:
        if (self != nullptr) self->Resize();
        return 0;
      case WM_CLOSE:
        // The close button asks the frame; the window stays.
        if (self != nullptr && self->callbacks_.on_close) self->callbacks_.on_close();
        return 0;
      case WM_GETMINMAXINFO: {
        auto* info = reinterpret_cast<MINMAXINFO*>(lparam);
        // Measured over the whole window, borders and caption included, not the client area. It
        // needs no object, as this message also arrives while the window is still being created.
        info->ptMinTrackSize.x = 480;
        info->ptMinTrackSize.y = 640;
        return 0;
      }
      default:
        return DefWindowProcW(window, message, wparam, lparam);
    }
  }

  UiLoop* loop_;
  WebViewOptions options_;
  WebViewCallbacks callbacks_;
  HWND window_ = nullptr;
  bool ole_ = false;
  std::wstring page_url_;
  // Null before Embed and after Unembed; the methods that talk to the control check it first.
  std::unique_ptr<BrowserSite> site_;
  DWORD cookie_ = 0;
  // Carries Embed's reason out of WM_CREATE, whose return value can only say that it failed.
  std::string embed_error_;
};

}  // namespace
}  // namespace win

std::unique_ptr<WebView> CreateWebView(UiLoop* loop, const WebViewOptions& options, WebViewCallbacks callbacks,
                                       std::string* error) {
  auto view = std::make_unique<win::Win32WebView>(loop, options, std::move(callbacks));
  // The unfinished view is destroyed on this return, which takes down whatever Create had set up;
  // the reason stays in error.
  if (!view->Create(error)) return nullptr;
  return view;
}

}  // namespace zr::os
