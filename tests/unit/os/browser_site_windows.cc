// The WebBrowser host's COM site called directly, as the browser would call
// it (wine has no browser engine here to embed it in and draw the page):
// the interfaces it answers for, the host flags, window.external's
// postMessage, the security manager that trusts only our page's folder,
// and the navigation sink that cancels everything but our page. Then the
// web view itself as far as wine goes, and the browser-emulation value.
#include <windows.h>
// after windows.h
#include <exdispid.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zr/os/ui_loop.h"
#include "zr/os/web_view.h"
#include "zr/os/windows/browser_site.h"

namespace zr::os::win {
namespace {

const wchar_t kPage[] = L"file:///C:/Users/u/AppData/Local/Zorvane/html/main.html";

class BrowserSiteTest : public ::testing::Test {
 protected:
  std::vector<std::string> messages;
  BrowserSite site{nullptr, kPage, [this](const std::string& t) { messages.push_back(t); }};
};

TEST_F(BrowserSiteTest, AnswersForItsInterfacesOnly) {
  struct Case {
    const IID& iid;
    HRESULT hr;
  };
  const Case cases[] = {
      {IID_IUnknown, S_OK},
      {IID_IOleClientSite, S_OK},
      {IID_IOleInPlaceSite, S_OK},
      {IID_IOleInPlaceFrame, S_OK},
      {IID_IDocHostUIHandler, S_OK},
      {IID_IServiceProvider, S_OK},
      {IID_IDispatch, E_NOINTERFACE},
      {IID_IInternetSecurityManager, E_NOINTERFACE},
      {IID_IOleObject, E_NOINTERFACE},
  };
  for (const auto& c : cases) {
    void* p = reinterpret_cast<void*>(1);
    EXPECT_EQ(static_cast<IOleClientSite*>(&site)->QueryInterface(c.iid, &p), c.hr);
    EXPECT_EQ(p != nullptr, c.hr == S_OK);
  }
  // Every part reaches the same block.
  IDocHostUIHandler* host = nullptr;
  static_cast<IServiceProvider*>(&site)->QueryInterface(IID_IDocHostUIHandler, reinterpret_cast<void**>(&host));
  EXPECT_EQ(host, static_cast<IDocHostUIHandler*>(&site));
  EXPECT_EQ(static_cast<IOleClientSite*>(&site)->AddRef(), 1u);
}

TEST_F(BrowserSiteTest, HostInfoNoContextMenuNoAcceleratorsOfItsOwn) {
  IDocHostUIHandler* host = &site;
  DOCHOSTUIINFO info{};
  ASSERT_EQ(host->GetHostInfo(&info), S_OK);
  EXPECT_EQ(info.cbSize, sizeof(DOCHOSTUIINFO));
  EXPECT_EQ(info.dwFlags, static_cast<DWORD>(DOCHOSTUIFLAG_NO3DBORDER));
  EXPECT_EQ(info.dwDoubleClick, static_cast<DWORD>(DOCHOSTUIDBLCLK_DEFAULT));
  EXPECT_EQ(host->ShowContextMenu(0, nullptr, nullptr, nullptr), S_OK);
  MSG msg{};
  EXPECT_EQ(host->TranslateAccelerator(&msg, nullptr, 0), S_FALSE);
  LPOLESTR key = reinterpret_cast<LPOLESTR>(1);
  EXPECT_EQ(host->GetOptionKeyPath(&key, 0), S_FALSE);
  EXPECT_EQ(key, nullptr);
}

TEST_F(BrowserSiteTest, ExternalPostMessageTakesOneStringOnly) {
  IDispatch* external = nullptr;
  ASSERT_EQ(static_cast<IDocHostUIHandler*>(&site)->GetExternal(&external), S_OK);
  ASSERT_EQ(external, site.external());
  wchar_t post[] = L"postMessage";
  wchar_t wrong_case[] = L"PostMessage";
  LPOLESTR names[] = {post};
  DISPID id = 0;
  EXPECT_EQ(external->GetIDsOfNames(IID_NULL, names, 1, 0, &id), S_OK);
  EXPECT_EQ(id, kPostMessageDispid);
  names[0] = wrong_case;
  EXPECT_EQ(external->GetIDsOfNames(IID_NULL, names, 1, 0, &id), DISP_E_UNKNOWNNAME);

  auto call = [&](std::vector<VARIANT> args) {
    DISPPARAMS p{args.data(), nullptr, static_cast<UINT>(args.size()), 0};
    return external->Invoke(kPostMessageDispid, IID_NULL, 0, DISPATCH_METHOD, &p, nullptr, nullptr, nullptr);
  };
  VARIANT text;
  VariantInit(&text);
  text.vt = VT_BSTR;
  text.bstrVal = SysAllocString(L"main_btn_about&x=Z\u00fcrich \u2028");
  VARIANT number;
  VariantInit(&number);
  number.vt = VT_I4;
  number.lVal = 5;
  EXPECT_EQ(call({text}), S_OK);
  EXPECT_EQ(call({text, text}), S_OK);  // two arguments: ignored
  EXPECT_EQ(call({number}), S_OK);      // not a string: ignored
  EXPECT_EQ(call({}), S_OK);
  EXPECT_EQ(messages, std::vector<std::string>{"main_btn_about&x=Z\xc3\xbcrich \xe2\x80\xa8"});
  VariantClear(&text);
}

TEST_F(BrowserSiteTest, SecurityManagerTrustsOnlyThePagesFolder) {
  void* p = nullptr;
  IServiceProvider* services = &site;
  ASSERT_EQ(services->QueryService(IID_IInternetSecurityManager, IID_IInternetSecurityManager, &p), S_OK);
  auto* manager = static_cast<IInternetSecurityManager*>(p);
  EXPECT_EQ(services->QueryService(IID_IInternetSecurityManager, IID_IUnknown, &p), E_NOINTERFACE);
  EXPECT_EQ(services->QueryService(IID_IOleClientSite, IID_IInternetSecurityManager, &p), E_NOINTERFACE);
  const struct {
    const wchar_t* url;
    bool local;
  } cases[] = {
      {kPage, true},
      {L"file:///C:/Users/u/AppData/Local/Zorvane/html/main.js", true},
      {L"FILE:///c:/users/u/appdata/local/zorvane/HTML/main.css", true},
      {L"file:///C:/Users/u/AppData/Local/Zorvane/html/../../secret.html", false},
      {L"file:///C:/Windows/win.ini", false},
      {L"https://www.example.test/", false},
      {L"about:blank", false},
  };
  for (const auto& c : cases) {
    DWORD zone = 99;
    const HRESULT hr = manager->MapUrlToZone(c.url, &zone, 0);
    if (c.local) {
      EXPECT_EQ(hr, S_OK);
      EXPECT_EQ(zone, static_cast<DWORD>(URLZONE_LOCAL_MACHINE));
    } else {
      EXPECT_EQ(hr, INET_E_DEFAULT_ACTION);
      EXPECT_EQ(zone, 99u);
    }
  }
  EXPECT_EQ(manager->ProcessUrlAction(kPage, 0, nullptr, 0, nullptr, 0, 0, 0), INET_E_DEFAULT_ACTION);
}

// BeforeNavigate2's seven arguments, last first, with the URL as the
// browser gives it (a reference to a variant holding a BSTR).
bool NavigationCancelled(IDispatch* sink, const wchar_t* url) {
  VARIANT_BOOL cancel = VARIANT_FALSE;
  VARIANT url_value;
  VariantInit(&url_value);
  url_value.vt = VT_BSTR;
  url_value.bstrVal = SysAllocString(url);
  VARIANT args[7];
  for (auto& a : args) VariantInit(&a);
  args[0].vt = VT_BYREF | VT_BOOL;
  args[0].pboolVal = &cancel;
  args[5].vt = VT_BYREF | VT_VARIANT;
  args[5].pvarVal = &url_value;
  DISPPARAMS p{args, nullptr, 7, 0};
  sink->Invoke(DISPID_BEFORENAVIGATE2, IID_NULL, 0, DISPATCH_METHOD, &p, nullptr, nullptr, nullptr);
  VariantClear(&url_value);
  return cancel == VARIANT_TRUE;
}

TEST_F(BrowserSiteTest, NavigationAnywhereButThePageIsCancelled) {
  IDispatch* sink = site.events();
  EXPECT_FALSE(NavigationCancelled(sink, kPage));
  EXPECT_FALSE(NavigationCancelled(sink, L"FILE:///C:/USERS/U/APPDATA/LOCAL/ZORVANE/HTML/MAIN.HTML"));
  EXPECT_TRUE(NavigationCancelled(sink, L"https://www.example.test/"));
  EXPECT_TRUE(NavigationCancelled(sink, L"file:///C:/Users/u/AppData/Local/Zorvane/html/other.html"));
  EXPECT_TRUE(NavigationCancelled(sink, L"javascript:alert(1)"));
  // A new window (NewWindow3: ppDisp, Cancel, flags, context, url; last first).
  VARIANT_BOOL cancel = VARIANT_FALSE;
  VARIANT args[5];
  for (auto& a : args) VariantInit(&a);
  args[3].vt = VT_BYREF | VT_BOOL;
  args[3].pboolVal = &cancel;
  DISPPARAMS p{args, nullptr, 5, 0};
  sink->Invoke(DISPID_NEWWINDOW3, IID_NULL, 0, DISPATCH_METHOD, &p, nullptr, nullptr, nullptr);
  EXPECT_EQ(cancel, VARIANT_TRUE);
}

TEST(WebViewTest, AsFarAsWineGoes) {
  std::unique_ptr<UiLoop> loop = CreateUiLoop(100);
  WebViewOptions options;
  options.page_dir = "C:\\zorvane-test-page";
  std::string error;
  std::unique_ptr<WebView> view = CreateWebView(loop.get(), options, WebViewCallbacks{}, &error);
  // Set at every start, whatever follows.
  HKEY key;
  DWORD value = 0;
  DWORD size = sizeof value;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER,
                          L"Software\\Microsoft\\Internet Explorer\\Main\\FeatureControl\\FEATURE_BROWSER_EMULATION", 0,
                          KEY_READ, &key),
            ERROR_SUCCESS);
  EXPECT_EQ(RegQueryValueExW(key, L"zr_os_tests.exe", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size),
            ERROR_SUCCESS);
  RegCloseKey(key);
  EXPECT_EQ(value, 11000u);
  // The credential prompt's entry point exists (the dialog itself needs a user).
  HMODULE credui = LoadLibraryW(L"credui.dll");
  EXPECT_NE(credui != nullptr ? GetProcAddress(credui, "CredUIPromptForWindowsCredentialsW") : nullptr, nullptr);
  if (credui != nullptr) FreeLibrary(credui);
  if (!view) {
    EXPECT_FALSE(error.empty());
    GTEST_SKIP() << "no web view here: " << error;
  }
  // Embedded, but without an HTML engine there is no document to run a script in.
  EXPECT_FALSE(view->EvalScript("1"));
  GTEST_SKIP() << "the WebBrowser control embedded, but wine has no engine to draw the page";
}

}  // namespace
}  // namespace zr::os::win
