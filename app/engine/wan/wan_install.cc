// Registers the WAN links with the sessions: the client session's Internet
// link factory and the server session's, the latter with the shell's
// environment (session key, link address, restarter, statistics).
#include "engine/session/client_con.h"
#include "engine/session/server_con.h"
#include "engine/wan/wan_links.h"
#include "zr/os/clock.h"

namespace zr {

void InstallWanLinks(WanServerEnv env) {
  if (!env.session_stats) {
    env.session_stats = [](WanServerEnv::Stats* st) {
      auto server = CurrentServer().Get();
      if (!server) return false;
      st->bytes_from_client = server->bytes_from_client();
      st->bytes_to_client = server->bytes_to_client();
      return true;
    };
  }
  SetWanClientLinkFactory([] { return std::unique_ptr<IClientCon>(new WanClientCon()); });
  SetWanServerLinkFactory([env] { return std::unique_ptr<ICon>(new WanServerCon(env)); });
}

}  // namespace zr
