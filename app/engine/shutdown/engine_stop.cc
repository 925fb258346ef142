// StopEngineAndWait: the stops of every part, then the bounded wait on the
// engine's thread group (see engine_stop.h).
#include "engine/shutdown/engine_stop.h"

#include <memory>

#include "engine/adapter/adapter_link.h"
#include "engine/core/thread.h"
#include "engine/gateway/gateway.h"
#include "engine/session/client_con.h"
#include "engine/session/server_con.h"

namespace zr {

bool StopEngineAndWait(uint32_t timeout_ms, const std::string& reason) {
  StopAdapterLink();
  if (std::shared_ptr<ClientCon> client = CurrentClient().Get()) client->Stop(reason);
  StopVpnServer(reason);
  ResetGateway();
  return WaitForEngineThreads(timeout_ms);
}

}  // namespace zr
