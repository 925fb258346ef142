// The cloud request client (see cloud_client.h).
//
// Threads: SendCloudRequest runs on its caller's thread (UI, request,
// pairing, restarter or DelayGetUrl thread) and only formats and starts a
// thread. InetThread::Run runs the GET and the handler on its own thread.
// Shared state: the generation and in-flight counters (atomics), the
// handlers and the context (Slots), the HTTPS options (mutex).
#include "shell/cloud/cloud_client.h"

#include <atomic>
#include <mutex>

#include "engine/config/builtin_key.h"
#include "engine/core/format.h"
#include "engine/core/slot.h"
#include "engine/core/text.h"
#include "shell/cloud/cloud_answer.h"
#include "shell/cloud/cloud_requests.h"
#include "shell/cloud/cloud_service.h"
#include "zr/os/clock.h"

namespace zr {

std::shared_ptr<ICloudContext> MakeDefaultCloudContext();  // cloud_context.cc

namespace {

std::atomic<uint32_t> g_generation{0};
std::atomic<int> g_in_flight{0};
// Never destroyed: request threads may still use them while the process exits.
Slot<ICloudContext>& g_context = *new Slot<ICloudContext>;
Slot<ICloudAnswerHandler>& g_client_handler = *new Slot<ICloudAnswerHandler>;
Slot<ICloudAnswerHandler>& g_server_handler = *new Slot<ICloudAnswerHandler>;
std::mutex g_options_lock;
os::HttpsOptions g_options;

std::shared_ptr<ICloudContext> Context() {
  std::shared_ptr<ICloudContext> c = g_context.Get();
  if (c) return c;
  static const std::shared_ptr<ICloudContext> fallback = MakeDefaultCloudContext();
  return fallback;
}

// The body of a request that could not be made at all (no deployment values,
// or a query the text cipher refuses).
constexpr const char* kNotConfiguredText = "err=Cloud service is not configured.";

}  // namespace

void SetCloudContext(std::shared_ptr<ICloudContext> context) { g_context.Set(std::move(context)); }
void SetClientCloudHandler(std::shared_ptr<ICloudAnswerHandler> handler) { g_client_handler.Set(std::move(handler)); }
void SetServerCloudHandler(std::shared_ptr<ICloudAnswerHandler> handler) { g_server_handler.Set(std::move(handler)); }

void SetCloudHttpsOptions(const os::HttpsOptions& options) {
  std::lock_guard<std::mutex> g(g_options_lock);
  g_options = options;
}

os::HttpsOptions GetCloudHttpsOptions() {
  std::lock_guard<std::mutex> g(g_options_lock);
  return g_options;
}

uint32_t CurrentRequestGeneration() { return g_generation.load(); }
uint32_t AdvanceRequestGeneration() { return g_generation.fetch_add(1) + 1; }
int CloudRequestsInFlight() { return g_in_flight.load(); }

void SendCloudRequest(const std::string& name, const std::string& parameters) {
  // Reports never supersede the request the user is waiting for.
  const uint32_t generation = IsReportRequest(name) ? CurrentRequestGeneration() : AdvanceRequestGeneration();
  std::shared_ptr<ICloudContext> context = Context();
  const std::string envelope = BuildQueryEnvelope(static_cast<uint32_t>(RandomDigits(6)), context->OsName(),
                                                  context->OsCode(), context->DebugCode(), parameters);
  const std::string cipher = EncryptTextBuiltin(envelope.data(), envelope.size());
  const std::string host = CloudHost();
  // An empty URL makes the thread answer kNotConfiguredText without the network.
  const std::string url = cipher.empty() || host.empty() ? std::string() : BuildRequestUrl(host, name, cipher);
  g_in_flight.fetch_add(1);
  if (CThread::Start(std::make_shared<InetThread>(name, url, generation)) == 0) g_in_flight.fetch_sub(1);
}

std::string HttpsGet(const std::string& url) {
  const os::HttpsResult r = os::HttpsGet(url, GetCloudHttpsOptions());
  switch (r.stage) {
    case os::HttpsStage::kOk:
      return r.body;
    case os::HttpsStage::kOpenFailed:
      return FormatString("err=Fail to open Internet connection (%d).", static_cast<int>(r.error));
    case os::HttpsStage::kRequestFailed:
    case os::HttpsStage::kReadFailed:  // a broken body is a failed connection, never a short answer
      return FormatString("err=Internet connection failed (%d) on your computer.", static_cast<int>(r.error));
    case os::HttpsStage::kStatusFailed:
      return FormatString("err=Internet connection failed to get status code (%d).", static_cast<int>(r.error));
    case os::HttpsStage::kBadStatus:
      return FormatString("err=Internet connection bad status code %d.", r.status);
  }
  return "err=Internet connection failed (0) on your computer.";
}

void OnCloudResponse(uint32_t generation, const std::string& name, const std::string& body) {
  if (generation != CurrentRequestGeneration()) return;
  if (IsReportRequest(name)) return;
  const std::string text = DecodeCloudBody(body);
  std::shared_ptr<ICloudAnswerHandler> handler;
  switch (Context()->AppMode()) {
    case kAppModeClient:
      handler = g_client_handler.Get();
      break;
    case kAppModeServer:
      handler = g_server_handler.Get();
      break;
    default:
      return;
  }
  if (handler) handler->OnCloudAnswer(name, text);
}

InetThread::InetThread(std::string name, std::string url, uint32_t generation)
    : name_(std::move(name)), url_(std::move(url)), generation_(generation) {}

InetThread::~InetThread() = default;

void InetThread::Run() {
  const std::string body = url_.empty() ? std::string(kNotConfiguredText) : HttpsGet(url_);
  OnCloudResponse(generation_, name_, body);
  g_in_flight.fetch_sub(1);
}

DelayGetUrl::DelayGetUrl(std::string name, std::string parameters)
    : name_(std::move(name)), parameters_(std::move(parameters)) {}

DelayGetUrl::~DelayGetUrl() = default;

void DelayGetUrl::Send(std::string name, std::string parameters) {
  g_in_flight.fetch_add(1);
  if (CThread::Start(std::make_shared<DelayGetUrl>(std::move(name), std::move(parameters))) == 0) {
    g_in_flight.fetch_sub(1);
  }
}

void DelayGetUrl::Run() {
  os::SleepMs(1000);
  SendCloudRequest(name_, parameters_);
  g_in_flight.fetch_sub(1);
}

}  // namespace zr
