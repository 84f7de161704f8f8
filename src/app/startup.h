#pragma once
// Normal start-up: settings, runtime values, regions directory, start-up database, the
// outbound client, the App record and the router.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "app/app.h"
#include "core/http_server.h"

namespace vemora {

class Router;

// The values start-up resolves from the environment and the settings record.
struct runtimeValues {
  std::string listenAddr;
  long long timeoutSec = 300;
  long long maxPageSize = 1000;
  std::string provider;
  bool fallbackToYandex = true;
  std::string yandexKey;
  double osmDelay = 1.0;
  bool acceptStreetLevel = false;  // GEOCODER_ACCEPT_STREET_LEVEL, file first like every setting
  std::chrono::milliseconds sendStallLimit = kSendStallLimit;  // VEMORA_SEND_TIMEOUT_SEC
};

runtimeValues resolveRuntimeValues(const EnvSettings& s);

// The base directory: the working directory, else the executable's, else ".".
std::string baseDirectory();

// Who may call the API from a page, and under which host names, for a listen address,
// CORS_ALLOWED_ORIGINS and ALLOWED_HOSTS.
OriginPolicy makeOriginPolicy(const std::string& listenAddr, const std::string& extraOrigins,
                              const std::string& extraHosts);

std::unique_ptr<App> startApp(const std::vector<std::string>& commandLine, runtimeValues& values);

}  // namespace vemora
