#pragma once
// A new, empty directory under the system's temporary directory, for one test.

#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>

inline std::filesystem::path makeTemporaryDirectory(const std::string& prefix) {
  namespace fs = std::filesystem;
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path dir = fs::temp_directory_path() / (prefix + std::to_string(rd()));
    if (fs::create_directory(dir)) return dir;
  }
  throw std::runtime_error("no temporary directory for " + prefix);
}
