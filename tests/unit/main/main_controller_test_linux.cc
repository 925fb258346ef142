// The About dialog's page buttons: only names of [a-z0-9_-] reach the
// shell's open (which, with ZORVANE_OPEN=none, only reports on stderr).
#include <gtest/gtest.h>

#include "engine/config/deployment.h"
#include "unit/main/main_test_env.h"

namespace zr {
namespace {

TEST_F(MainControllerTest, AboutPageNamesOutsideTheirAlphabetOpenNothing) {
  testing::SetEnvVar("ZORVANE_OPEN", "none");
  Deployment d;
  d.web_site = "https://www.example.test/";
  OverrideDeployment(d);
  struct Case {
    const char* id;
    const char* opened;  // "" for nothing
  } cases[] = {
      {"dlg_about_btn_faq", "https://www.example.test/faq"},
      {"dlg_about_btn_privacy-policy_2", "https://www.example.test/privacy-policy_2"},
      {"dlg_about_btn_../evil", ""},
      {"dlg_about_btn_FAQ", ""},
      {"dlg_about_btn_a?b=1", ""},
      {"dlg_about_btn_", ""},
  };
  for (const Case& c : cases) {
    ::testing::internal::CaptureStderr();
    OnMainButton(c.id);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, *c.opened ? "zorvane: open " + std::string(c.opened) + "\n" : "") << c.id;
  }
  OverrideDeployment(std::nullopt);
}

}  // namespace
}  // namespace zr
