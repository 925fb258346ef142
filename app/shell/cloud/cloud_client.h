// The cloud request client: every exchange with the cloud service's request
// API goes through here.
//
// SendCloudRequest (any thread) builds the query envelope, enciphers it with
// the built-in text cipher, makes the URL and starts one InetThread for the
// request; nothing waits for it. The thread runs HttpsGet (the body, or a
// text beginning "err=" for a transport failure) and hands the answer to
// OnCloudResponse on that same thread, which routes it to the client or the
// server answer handler by the application mode.
//
// RequestGeneration (atomic) makes sure only the answer to the latest
// request is acted upon: every request advances it and remembers the new
// value, and an answer whose value is no longer current is dropped. The
// three reports whose answers are ignored (end_connect, end_connect_svr,
// remove_pairing) do not advance it, so a report sent a second after a
// disconnect never makes the answer to the user's next request stale. The
// server's turn-off advances it to drop a pending server answer.
//
// Seams: the answer handlers (client and server side) and the context (the
// application mode, the debug code, the OS name and code) are small
// interfaces installed by the program's start-up and replaced by recording
// fakes in tests. They sit in Slots, so a handler that is swapped while a
// request runs is kept alive for the call in hand. No lock is held while a
// request runs.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "engine/core/thread.h"
#include "zr/os/https.h"

namespace zr {

// Receives the decoded answers of one side (OnClientCloudResponse /
// OnServerCloudResponse); called on the request's own thread.
class ICloudAnswerHandler {
 public:
  virtual ~ICloudAnswerHandler() = default;
  virtual void OnCloudAnswer(const std::string& name, const std::string& body) = 0;
};

// What the request client reads from the rest of the program.
class ICloudContext {
 public:
  virtual ~ICloudContext() = default;
  virtual int AppMode() = 0;            // GetAppMode: 1 client, 2 server
  virtual std::string DebugCode() = 0;  // pref_debug_code as stored
  virtual std::string OsName() = 0;     // "Windows"
  virtual int32_t OsCode() = 0;         // worked out at start-up
};

inline constexpr int kAppModeClient = 1;
inline constexpr int kAppModeServer = 2;

// nullptr restores the default context (application mode and debug code from
// the preference store, "Windows", OS code 0).
void SetCloudContext(std::shared_ptr<ICloudContext> context);
void SetClientCloudHandler(std::shared_ptr<ICloudAnswerHandler> handler);
void SetServerCloudHandler(std::shared_ptr<ICloudAnswerHandler> handler);

// The HTTPS settings of every request (time-outs, test trust anchors).
void SetCloudHttpsOptions(const os::HttpsOptions& options);
os::HttpsOptions GetCloudHttpsOptions();

// RequestGeneration.
uint32_t CurrentRequestGeneration();
// Advances it by one and returns the new value (the server's turn-off).
uint32_t AdvanceRequestGeneration();

// Sends one request; returns at once. Callable from any thread.
void SendCloudRequest(const std::string& name, const std::string& parameters);

// One GET: the body of a status-200 answer, else an "err=" text.
std::string HttpsGet(const std::string& url);

// The dispatcher, on the request's thread: drops stale answers and report
// answers, decodes the body, routes it by the application mode.
void OnCloudResponse(uint32_t generation, const std::string& name, const std::string& body);

// Requests (and delayed requests) started and not yet finished (tests).
int CloudRequestsInFlight();

// One request on its own thread; ends (and frees itself) after its answer
// has been handled.
class InetThread : public CThread {
 public:
  InetThread(std::string name, std::string url, uint32_t generation);
  ~InetThread() override;

 protected:
  void Run() override;

 private:
  std::string name_;
  std::string url_;
  uint32_t generation_;
};

// A request sent one second after it was made (the end-of-connection reports).
class DelayGetUrl : public CThread {
 public:
  DelayGetUrl(std::string name, std::string parameters);
  ~DelayGetUrl() override;
  // Creates and starts one.
  static void Send(std::string name, std::string parameters);

 protected:
  void Run() override;

 private:
  std::string name_;
  std::string parameters_;
};

}  // namespace zr
