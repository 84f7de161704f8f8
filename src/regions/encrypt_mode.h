#pragma once
// The one-shot mode "--encrypt-db SRC KEY": writes an encrypted copy SRC.enc.

#include <optional>
#include <string>
#include <vector>

namespace vemora {

struct encryptRequest {
  std::string source;
  std::string key;
};

// The first "--encrypt-db" followed by two more arguments selects the mode; an empty
// source means the normal mode.
std::optional<encryptRequest> parseEncryptMode(const std::vector<std::string>& args);

// Returns the process exit status; a failure is logged as "<step> err: <error>".
int runEncryptMode(const encryptRequest& req);

}  // namespace vemora
