// The cloud host from the deployment values (see cloud_service.h).
#include "shell/cloud/cloud_service.h"

#include "engine/config/deployment.h"

namespace zr {

std::string CloudHost(std::string* error) {
  std::optional<Deployment> d = GetDeployment(error);
  return d ? d->cloud_host : std::string();
}

}  // namespace zr
