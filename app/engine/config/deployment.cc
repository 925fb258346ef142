// The deployment values loader: a strict "name = value" parser with line
// numbered error texts, a file reader, and the process-wide copy. The copy
// (values or the first failure) sits behind one mutex; GetDeployment hands
// out copies, so callers on any thread never share the strings.
#include "engine/config/deployment.h"

#include <fstream>
#include <mutex>
#include <sstream>

#include "zr/os/memory.h"
#include "zr/os/process.h"

namespace zr {

namespace {

// Settings text passes through three layers: LoadDeploymentFile reads the bytes up to a size
// limit, ParseDeployment splits them into names and values, and SetField checks each value and
// stores it in a local Deployment that reaches the caller only when the whole text passes.
// GetDeployment runs that path on first use and keeps the result, good or bad, in the shared
// State. PeerCheckMarker reads through it, and OverrideDeployment replaces or clears it. The Field
// numbers hold the parser together: they index the names table and the seen flags and select the
// case in SetField.
constexpr size_t kMaxFileSize = 64 * 1024;

// 0 and the handshake's two rejection statuses cannot serve as the marker.
bool UsableMarker(uint32_t marker) { return marker != 0 && marker != 0xABCD && marker != 0x6789; }

// The required values first, then the optional ports.
enum Field {
  kCloudHost,
  kBuiltinKey,
  kMarker,
  kWebSite,
  kCloudDomain,
  kLinkHostName,
  // Serves as the count of required values and as the number of the first optional one, so the
  // check for missing values can loop from 0 up to it. A new required name belongs above this line
  // and an optional one below, with kNames kept in the same order.
  kRequiredCount,
  kLinkPort = kRequiredCount,
  kAddressPort,
  kProbePort,
  kFieldCount
};

constexpr const char* kNames[kFieldCount] = {"cloud_host",      "builtin_key",         "peer_check_marker",
                                             "web_site",        "cloud_domain",        "link_host_name",
                                             "cloud_link_port", "address_server_port", "restart_probe_port"};

// A port number 1..65535 in decimal.
bool ParsePort(const std::string& s, uint16_t* out) {
  // At most five digits keeps the value at 99999 or below, so it cannot overflow before the range
  // check.
  if (s.empty() || s.size() > 5) return false;
  unsigned long value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned long>(c - '0');
  }
  if (value < 1 || value > 65535) return false;
  *out = static_cast<uint16_t>(value);
  return true;
}

// Counting '\r' as space lets files with CRLF line ends parse, because getline splits only at
// '\n'.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && IsSpace(s[b])) ++b;
  while (e > b && IsSpace(s[e - 1])) --e;
  return s.substr(b, e - b);
}

bool IsAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A DNS name: dot-separated labels of letters, digits and inner hyphens.
bool IsDnsName(const std::string& s) {
  if (s.empty() || s.size() > 253) return false;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    const size_t end = dot == std::string::npos ? s.size() : dot;
    const size_t len = end - start;
    // An empty label fails, which refuses leading, trailing and doubled dots: in "a..b" the second
    // label starts and ends at 2. The length test must come first, since s[end - 1] would
    // otherwise be the dot before the label or lie outside the string.
    if (len == 0 || len > 63 || s[start] == '-' || s[end - 1] == '-') return false;
    for (size_t i = start; i < end; ++i) {
      if (!IsAlnum(s[i]) && s[i] != '-') return false;
    }
    if (dot == std::string::npos) return true;
    start = dot + 1;
  }
}

// A host name or IPv4 address, optionally with ":port".
bool IsHostAndPort(const std::string& s) {
  // Splits at the first colon, so a second one falls into the port part and fails the digit check;
  // IPv6 literals are therefore refused.
  const size_t colon = s.find(':');
  if (colon == std::string::npos) return IsDnsName(s);
  const std::string port = s.substr(colon + 1);
  if (port.empty() || port.size() > 5) return false;
  unsigned long value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned long>(c - '0');
  }
  return value >= 1 && value <= 65535 && IsDnsName(s.substr(0, colon));
}

bool ParseMarker(const std::string& s, uint32_t* out) {
  uint64_t value = 0;
  size_t i = 0;
  // A bare "0x" is too short to count as hexadecimal and then fails as decimal at the 'x'.
  const bool hex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
  if (hex) i = 2;
  if (i >= s.size()) return false;
  for (; i < s.size(); ++i) {
    const int d = hex ? HexValue(s[i]) : (s[i] >= '0' && s[i] <= '9' ? s[i] - '0' : -1);
    if (d < 0) return false;
    value = value * (hex ? 16 : 10) + static_cast<uint64_t>(d);
    // Tested after every digit: the value before a step fits in 32 bits, so multiplying by 16 and
    // adding a digit cannot overflow the 64-bit sum.
    if (value > 0xFFFFFFFFull) return false;
  }
  *out = static_cast<uint32_t>(value);
  return true;
}

// Checks one value into out; "" when it is sound, else the complaint.
std::string SetField(Field field, const std::string& value, Deployment* out) {
  switch (field) {
    case kCloudHost:
      if (!IsHostAndPort(value)) return "cloud_host must be a host name (no scheme, no path), optionally with :port";
      out->cloud_host = value;
      return "";
    case kBuiltinKey: {
      if (value.size() != 32) return "builtin_key must be 32 hexadecimal digits";
      for (size_t i = 0; i < 16; ++i) {
        const int hi = HexValue(value[2 * i]), lo = HexValue(value[2 * i + 1]);
        if (hi < 0 || lo < 0) {
          // Clears the bytes stored by earlier rounds, so a key that fails halfway leaves no part
          // behind.
          os::SecureWipe(out->builtin_key.data(), out->builtin_key.size());
          return "builtin_key must be 32 hexadecimal digits";
        }
        // Two digits make one byte, high digit first: "A3" gives 10 * 16 + 3 = 163.
        out->builtin_key[i] = static_cast<uint8_t>(hi * 16 + lo);
      }
      return "";
    }
    case kMarker: {
      uint32_t marker = 0;
      if (!ParseMarker(value, &marker)) return "peer_check_marker must be a 32-bit number (decimal or 0x-hexadecimal)";
      if (!UsableMarker(marker)) {
        return "peer_check_marker must not be 0, 0xABCD or 0x6789";
      }
      out->peer_check_marker = marker;
      return "";
    }
    case kWebSite: {
      const std::string prefix = "https://";
      bool ok = value.size() > prefix.size() && value.compare(0, prefix.size(), prefix) == 0;
      for (char c : value) {
        // The casts matter where char is signed: bytes from 0x80 up would otherwise be negative.
        // Spaces, control characters and non-ASCII bytes are all refused.
        if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7F) ok = false;
      }
      if (!ok) return "web_site must be an https:// address";
      out->web_site = value;
      return "";
    }
    case kCloudDomain:
      if (!IsDnsName(value)) return "cloud_domain must be a DNS name";
      out->cloud_domain = value;
      return "";
    case kLinkHostName: {
      bool ok = value.size() == 22;
      for (char c : value) {
        if (!IsAlnum(c) && c != '-' && c != '.') ok = false;
      }
      if (!ok) return "link_host_name must be 22 characters of a host name (letters, digits, \"-\", \".\")";
      out->link_host_name = value;
      return "";
    }
    case kLinkPort:
    case kAddressPort:
    case kProbePort: {
      uint16_t* port = field == kLinkPort      ? &out->cloud_link_port
                       : field == kAddressPort ? &out->address_server_port
                                               : &out->restart_probe_port;
      if (!ParsePort(value, port)) return std::string(kNames[field]) + " must be a port number (1..65535)";
      return "";
    }
    default:
      return "unknown value";
  }
}

// Every field below the mutex is read and written only with it held. `loaded` is also true after a
// failed load; `values` is then empty and `error` holds the reason.
struct State {
  std::mutex mutex;
  bool loaded = false;
  std::optional<Deployment> values;
  std::string error;
};

State& GetState() {
  static State state;
  return state;
}

}  // namespace

bool ParseDeployment(const std::string& text, Deployment* out, std::string* error) {
  Deployment parsed;
  bool seen[kFieldCount] = {};
  std::string problem;
  std::istringstream lines(text);
  std::string raw;
  int number = 0;
  // Stops at the first problem, so the error names the earliest bad line.
  while (problem.empty() && std::getline(lines, raw)) {
    ++number;
    const std::string line = Trim(raw);
    // "#" starts a comment only at the beginning of a line; after a value it is part of that
    // value, so "443 # link" fails as a port.
    if (line.empty() || line[0] == '#') continue;
    const std::string where = "deployment: line " + std::to_string(number) + ": ";
    // Only the first "=" separates, so a value such as a web address may contain more of them.
    const size_t eq = line.find('=');
    if (eq == std::string::npos) {
      problem = where + "expected \"name = value\"";
      break;
    }
    const std::string name = Trim(line.substr(0, eq));
    const std::string value = Trim(line.substr(eq + 1));
    int field = -1;
    for (int f = 0; f < kFieldCount; ++f) {
      if (name == kNames[f]) field = f;
    }
    if (field < 0) {
      problem = where + "unknown name \"" + name + "\"";
    } else if (seen[field]) {
      problem = where + name + " is given more than once";
    } else if (value.empty()) {
      problem = where + name + " has no value";
    } else {
      seen[field] = true;
      const std::string complaint = SetField(static_cast<Field>(field), value, &parsed);
      if (!complaint.empty()) problem = where + complaint;
    }
  }
  // Runs only when every line passed, and reports the first missing name in Field order; optional
  // ports keep their defaults from Deployment.
  for (int f = 0; problem.empty() && f < kRequiredCount; ++f) {
    if (!seen[f]) problem = std::string("deployment: ") + kNames[f] + " is missing";
  }
  if (!problem.empty()) {
    os::SecureWipe(parsed.builtin_key.data(), parsed.builtin_key.size());
    if (error != nullptr) *error = problem;
    return false;
  }
  if (out != nullptr) *out = parsed;
  os::SecureWipe(parsed.builtin_key.data(), parsed.builtin_key.size());
  if (error != nullptr) error->clear();
  return true;
}

bool LoadDeploymentFile(const std::string& path, Deployment* out, std::string* error) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    if (error != nullptr) *error = "deployment: cannot read " + path;
    return false;
  }
  std::string text;
  char buffer[4096];
  // The last, short block makes read() fail, but gcount() still tells how much arrived. A
  // 5000-byte file gives 4096 bytes, then 904 with a failed read, then 0, which ends the loop.
  while (file.read(buffer, sizeof buffer) || file.gcount() > 0) {
    text.append(buffer, static_cast<size_t>(file.gcount()));
    // Checked per block, so an oversized file is abandoned at most one buffer past the limit;
    // exactly 65536 bytes still passes.
    if (text.size() > kMaxFileSize) {
      if (error != nullptr) *error = "deployment: " + path + " is too large";
      return false;
    }
  }
  if (file.bad()) {
    if (error != nullptr) *error = "deployment: cannot read " + path;
    return false;
  }
  const bool ok = ParseDeployment(text, out, error);
  if (!ok && error != nullptr) *error += " (" + path + ")";
  return ok;
}

std::optional<Deployment> GetDeployment(std::string* error) {
  State& state = GetState();
  // Held during the file read too, so threads that arrive together on first use wait for one load
  // and see the same result.
  std::lock_guard<std::mutex> lock(state.mutex);
  if (!state.loaded) {
    std::string path = os::GetEnv("ZORVANE_DEPLOYMENT");
    if (path.empty()) path = os::ExecutableDir() + "/zorvane.deploy";
    Deployment values;
    std::string problem;
    if (LoadDeploymentFile(path, &values, &problem)) {
      state.values = values;
      state.error.clear();
    } else {
      state.values.reset();
      state.error = problem;
    }
    // Must follow the copy into state.values; it clears only this function's own key bytes.
    os::SecureWipe(values.builtin_key.data(), values.builtin_key.size());
    state.loaded = true;
  }
  if (error != nullptr) *error = state.error;
  return state.values;
}

std::optional<uint32_t> PeerCheckMarker(std::string* error) {
  std::string why;
  const std::optional<Deployment> d = GetDeployment(&why);
  if (!d) {
    if (error) *error = why.empty() ? "no deployment values" : why;
    return std::nullopt;
  }
  // The deployment loader refuses these values; a value installed another
  // way must not make a rejection status read as "accepted".
  if (!UsableMarker(d->peer_check_marker)) {
    if (error) *error = "deployment: peer_check_marker cannot be 0, 0xABCD or 0x6789";
    return std::nullopt;
  }
  return d->peer_check_marker;
}

void OverrideDeployment(std::optional<Deployment> values) {
  State& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  // With values given, this marks them as loaded, so GetDeployment returns them without touching
  // the file.
  state.loaded = values.has_value();
  state.values = std::move(values);
  state.error.clear();
}

}  // namespace zr
