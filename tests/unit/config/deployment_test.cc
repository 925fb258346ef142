// The deployment file parser: a sound file, every kind of refusal with its
// line-numbered text, and the process copy (override, forget, reload).
#include "engine/config/deployment.h"

#include <gtest/gtest.h>

#include <string>

namespace zr {
namespace {

const char* kGood =
    "# test deployment\n"
    "cloud_host = cloud.test.invalid:8443\r\n"
    "\n"
    "builtin_key = 00112233445566778899AABBCCDDEEFF\n"
    "  peer_check_marker=0x1234abcd  \n"
    "web_site = https://www.test.invalid/\n"
    "cloud_domain = test.invalid\n"
    "link_host_name = abcdefghijklmnopqrst.x\n";

// kGood with one line replaced (index counts the lines above, from 0) or,
// with an empty replacement, dropped.
std::string GoodWith(int line, const std::string& replacement) {
  std::string out;
  int index = 0;
  size_t start = 0;
  const std::string good = kGood;
  while (start < good.size()) {
    // Every line of kGood ends in a newline, so find always succeeds here. A last line without one
    // would give npos, and end + 1 would wrap to 0 and restart the loop.
    const size_t end = good.find('\n', start);
    const std::string l = good.substr(start, end - start);
    if (index == line) {
      // A dropped line leaves no blank line behind, so the lines after it move up by one. The
      // cases that drop a line expect messages without a line number.
      if (!replacement.empty()) out += replacement + "\n";
    } else {
      out += l + "\n";
    }
    ++index;
    start = end + 1;
  }
  return out;
}

TEST(DeploymentTest, ParsesASoundFile) {
  Deployment d;
  // Starts non-empty to show that success clears the text.
  std::string error = "x";
  ASSERT_TRUE(ParseDeployment(kGood, &d, &error)) << error;
  EXPECT_EQ(error, "");
  EXPECT_EQ(d.cloud_host, "cloud.test.invalid:8443");
  EXPECT_EQ(d.builtin_key[0], 0x00);
  // Byte 10 comes from digits 20 and 21 of the key, counted from 0, which are the upper-case pair
  // AA.
  EXPECT_EQ(d.builtin_key[10], 0xAA);
  EXPECT_EQ(d.builtin_key[15], 0xFF);
  EXPECT_EQ(d.peer_check_marker, 0x1234abcdu);
  EXPECT_EQ(d.web_site, "https://www.test.invalid/");
  EXPECT_EQ(d.cloud_domain, "test.invalid");
  EXPECT_EQ(d.link_host_name, "abcdefghijklmnopqrst.x");
  // 4294967295 is 2^32 - 1, the largest value that fits. One more is refused in
  // RefusalsSayWhatAndWhere.
  ASSERT_TRUE(ParseDeployment(GoodWith(4, "peer_check_marker = 4294967295"), &d, &error)) << error;
  EXPECT_EQ(d.peer_check_marker, 0xFFFFFFFFu);
  // Without the optional ports: the service's own.
  EXPECT_EQ(d.cloud_link_port, 443);
  EXPECT_EQ(d.address_server_port, 3941);
  EXPECT_EQ(d.restart_probe_port, 3981);
}

TEST(DeploymentTest, ServicePortsAreOptionalValues) {
  Deployment d;
  std::string error;
  ASSERT_TRUE(ParseDeployment(
      std::string(kGood) + "cloud_link_port = 8443\naddress_server_port = 13941\nrestart_probe_port = 1\n", &d, &error))
      << error;
  EXPECT_EQ(d.cloud_link_port, 8443);
  EXPECT_EQ(d.address_server_port, 13941);
  EXPECT_EQ(d.restart_probe_port, 1);
  // 0 and 65536 sit just outside the range, 44x has a letter after valid digits, and the empty
  // string leaves the name with no value.
  for (const char* bad : {"0", "65536", "-1", "44x", ""}) {
    EXPECT_FALSE(ParseDeployment(std::string(kGood) + "cloud_link_port = " + bad + "\n", &d, &error)) << bad;
  }
  EXPECT_FALSE(ParseDeployment(std::string(kGood) + "restart_probe_port = 99999\n", &d, &error));
  EXPECT_EQ(error, "deployment: line 9: restart_probe_port must be a port number (1..65535)");
  EXPECT_FALSE(ParseDeployment(std::string(kGood) + "cloud_link_port = 1\ncloud_link_port = 2\n", &d, &error));
  EXPECT_EQ(error, "deployment: line 10: cloud_link_port is given more than once");
}

TEST(DeploymentTest, RefusalsSayWhatAndWhere) {
  struct Case {
    std::string text;
    const char* error;
  } cases[] = {
      {GoodWith(1, ""), "deployment: cloud_host is missing"},
      {GoodWith(7, ""), "deployment: link_host_name is missing"},
      {"", "deployment: cloud_host is missing"},
      {std::string(kGood) + "cloud_domain = other.invalid\n",
       "deployment: line 9: cloud_domain is given more than once"},
      {GoodWith(2, "colour = blue"), "deployment: line 3: unknown name \"colour\""},
      {GoodWith(2, "just text"), "deployment: line 3: expected \"name = value\""},
      {GoodWith(1, "cloud_host ="), "deployment: line 2: cloud_host has no value"},
      {GoodWith(1, "cloud_host = https://cloud.test.invalid"),
       "deployment: line 2: cloud_host must be a host name (no scheme, no path), optionally with :port"},
      {GoodWith(1, "cloud_host = cloud.test.invalid/api"),
       "deployment: line 2: cloud_host must be a host name (no scheme, no path), optionally with :port"},
      {GoodWith(1, "cloud_host = cloud.test.invalid:99999"),
       "deployment: line 2: cloud_host must be a host name (no scheme, no path), optionally with :port"},
      {GoodWith(3, "builtin_key = 0011"), "deployment: line 4: builtin_key must be 32 hexadecimal digits"},
      {GoodWith(3, "builtin_key = 00112233445566778899aabbccddeeXX"),
       "deployment: line 4: builtin_key must be 32 hexadecimal digits"},
      {GoodWith(4, "peer_check_marker = 0"), "deployment: line 5: peer_check_marker must not be 0, 0xABCD or 0x6789"},
      {GoodWith(4, "peer_check_marker = 0xabcd"),
       "deployment: line 5: peer_check_marker must not be 0, 0xABCD or 0x6789"},
      {GoodWith(4, "peer_check_marker = 26505"),  // 0x6789
       "deployment: line 5: peer_check_marker must not be 0, 0xABCD or 0x6789"},
      {GoodWith(4, "peer_check_marker = 4294967296"),
       "deployment: line 5: peer_check_marker must be a 32-bit number (decimal or 0x-hexadecimal)"},
      {GoodWith(4, "peer_check_marker = 0x"),
       "deployment: line 5: peer_check_marker must be a 32-bit number (decimal or 0x-hexadecimal)"},
      {GoodWith(4, "peer_check_marker = -5"),
       "deployment: line 5: peer_check_marker must be a 32-bit number (decimal or 0x-hexadecimal)"},
      {GoodWith(5, "web_site = http://www.test.invalid"), "deployment: line 6: web_site must be an https:// address"},
      {GoodWith(5, "web_site = https://a b"), "deployment: line 6: web_site must be an https:// address"},
      {GoodWith(6, "cloud_domain = -bad.invalid"), "deployment: line 7: cloud_domain must be a DNS name"},
      {GoodWith(6, "cloud_domain = a..b"), "deployment: line 7: cloud_domain must be a DNS name"},
      {GoodWith(7, "link_host_name = short.x"),
       "deployment: line 8: link_host_name must be 22 characters of a host name (letters, digits, \"-\", \".\")"},
      {GoodWith(7, "link_host_name = abcdefghijklmnopqrst/x"),
       "deployment: line 8: link_host_name must be 22 characters of a host name (letters, digits, \"-\", \".\")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Deployment d;
    // A refusal must leave the output as it was. Many cases fail after a valid cloud_host line, so
    // a parser that stored fields directly into d as it read them would overwrite this value.
    d.cloud_host = "untouched";
    std::string error;
    EXPECT_FALSE(ParseDeployment(c.text, &d, &error));
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(d.cloud_host, "untouched");
  }
}

TEST(DeploymentTest, MissingFile) {
  Deployment d;
  std::string error;
  // The parent directory is absent as well. Nothing was read, so the message carries the path and
  // no line number.
  EXPECT_FALSE(LoadDeploymentFile("/nonexistent/dir/zorvane.deploy", &d, &error));
  EXPECT_EQ(error, "deployment: cannot read /nonexistent/dir/zorvane.deploy");
}

TEST(DeploymentTest, OverrideAndForget) {
  Deployment d;
  // A null error pointer is accepted when the caller does not want the text.
  ASSERT_TRUE(ParseDeployment(kGood, &d, nullptr));
  OverrideDeployment(d);
  std::string error = "x";
  // Answered from the override; this test names no file of its own.
  auto got = GetDeployment(&error);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(error, "");
  EXPECT_EQ(got->link_host_name, d.link_host_name);
  // The override would otherwise outlive this test and answer GetDeployment calls in later ones.
  OverrideDeployment(std::nullopt);
}

}  // namespace
}  // namespace zr
