#pragma once
// Checksum sidecars of region files: "<region file>.sha256" holds the file's SHA-256 with
// the size and modification time it had when hashed, so a catalogue listing hashes a large
// region file only after it changed.

#include <expected>
#include <string>

namespace vemora {

// What the sidecar pins a hash to.
struct regionFileStatus {
  long long modTimeNS = 0;  // nanoseconds since the Unix epoch
  long long sizeBytes = 0;
};

// The JSON content of a sidecar, members in this order.
struct regionSHA256Sidecar {
  std::string SHA256;
  long long ModTimeNS = 0;
  long long SizeBytes = 0;
};

std::expected<regionFileStatus, std::string> statRegionFile(const std::string& path);

std::string sidecarPathFor(const std::string& regionFilePath);

// SHA-256 of the whole file as lower-case hex, read in chunks; the open or read error.
std::expected<std::string, std::string> fileSHA256(const std::string& path);

// Writes the sidecar (compact JSON, new file 0644) under a temporary name and renames it
// into place. The hash is stored trimmed and in lower case.
std::expected<void, std::string> writeRegionSHA256Sidecar(const std::string& path, const regionFileStatus& st,
                                                          const std::string& sha256);

// The file's hash from a sidecar that still matches `st`, else computed and the sidecar
// rewritten (a failure to write it is ignored). Fails only when the file cannot be hashed.
std::expected<std::string, std::string> readOrComputeRegionSHA256(const std::string& path,
                                                                  const regionFileStatus& st);

}  // namespace vemora
