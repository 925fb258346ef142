// zr_discover: a test driver that runs one LAN discovery run as a process
// and prints what the page would receive. Not part of the product.
//
//   zr_discover [--wait SECONDS] [--open HOST]...
//
// Every report is printed as it comes: "list: TEXT" (the page's list) and,
// for each entry, "device: ADDRESS TYPE NAME" with the name decoded; "done"
// for each finder that ended. The run ends when both finders said "done" or
// after --wait seconds (default 20, progress dots on stderr meanwhile).
// Then each --open HOST goes to the share opener and prints
// "open: HOST 1" when it was started, "open: HOST 0" when refused.
// Exit status 0 when both finders reported "done", 1 otherwise, 2 for a bad
// argument.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "engine/core/text.h"
#include "engine/crypto/base64.h"
#include "shell/discovery/discovery.h"
#include "shell/discovery/discovery_run.h"

namespace zr {
namespace {

std::mutex g_lock;
std::condition_variable g_changed;
int g_done = 0;

void Usage(FILE* to) {
  std::fprintf(to,
               "usage: zr_discover [--wait SECONDS] [--open HOST]...\n"
               "  Runs one LAN discovery (mDNS and WS-Discovery) and prints its reports:\n"
               "  \"list: TEXT\", \"device: ADDRESS TYPE NAME\" and \"done\" per finder.\n"
               "  --wait SECONDS  longest wait for both finders (default 20)\n"
               "  --open HOST     afterwards, open HOST's shares if it was listed\n");
}

void OnReport(const std::string& text) {
  std::lock_guard<std::mutex> g(g_lock);
  if (text == "done") {
    ++g_done;
    std::printf("done\n");
  } else {
    std::printf("list: %s\n", text.c_str());
    for (const std::string& entry : Split(text, '&')) {
      const std::vector<std::string> parts = Split(entry, '|');
      if (parts.size() != 3) continue;
      std::printf("device: %s %s %s\n", parts[0].c_str(), parts[1].c_str(), DecodeModifiedBase64Text(parts[2]).c_str());
    }
  }
  std::fflush(stdout);
  g_changed.notify_all();
}

int Main(int argc, char** argv) {
  int wait_s = 20;
  std::vector<std::string> open;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      Usage(stdout);
      return 0;
    }
    if ((a == "--wait" || a == "--open") && i + 1 < argc) {
      const std::string v = argv[++i];
      if (a == "--open") {
        open.push_back(v);
        continue;
      }
      wait_s = StringToInt(v);
      if (wait_s > 0 && wait_s <= 3600 && std::to_string(wait_s) == v) continue;
    }
    std::fprintf(stderr, "zr_discover: bad argument: %s\n", a.c_str());
    Usage(stderr);
    return 2;
  }
  SetDiscoveryReportSink(OnReport);
  if (!StartLanDiscovery()) {
    std::fprintf(stderr, "zr_discover: the finders could not be started\n");
    return 1;
  }
  bool both = false;
  {
    std::unique_lock<std::mutex> g(g_lock);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(wait_s);
    while (!(both = g_done >= 2) && std::chrono::steady_clock::now() < end) {
      if (!g_changed.wait_for(g, std::chrono::seconds(1), [] { return g_done >= 2; })) {
        std::fputc('.', stderr);
        std::fflush(stderr);
      }
    }
  }
  std::fputc('\n', stderr);
  // Metadata requests still in flight may rename entries before the end.
  if (both) DiscoveryWaitIdle(6000);
  StopLanDiscovery(1000);
  for (const std::string& host : open) {
    std::printf("open: %s %d\n", host.c_str(), OpenDiscoveredShare(host) ? 1 : 0);
  }
  std::fflush(stdout);
  SetDiscoveryReportSink(nullptr);
  return both ? 0 : 1;
}

}  // namespace
}  // namespace zr

int main(int argc, char** argv) { return zr::Main(argc, argv); }
