/*
 * Hashes region files and keeps each digest in a small JSON file beside them.
 * readOrComputeRegionSHA256 tries that sidecar first and falls back to reading the whole file,
 * after which it writes a new sidecar with the status its caller passed in. That status has to be
 * taken before the hashing: if the file changes in between, the sidecar then carries the older
 * time or size and fails the next comparison.
 */
#include "distribution/sha256_sidecar.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <vector>

#include "core/file_write.h"
#include "core/json_read.h"
#include "core/json_writer.h"
#include "core/platform.h"
#include "core/utf8_path.h"
#include "distribution/json_members.h"
#include "distribution/sha256_hasher.h"

namespace vemora {

namespace fs = std::filesystem;

namespace {

constexpr size_t kReadChunk = 256 * 1024;
// A sidecar is about a hundred bytes; anything much larger is not one of ours.
constexpr std::streamsize kMaxSidecarBytes = 4096;

std::string errnoText(const char* op, const std::string& path) {
  return std::string(op) + " " + path + ": " + std::strerror(errno);
}

std::optional<std::string> readSmallFile(const std::string& path) {
  std::ifstream in(utf8Path(path), std::ios::binary);
  if (!in) return std::nullopt;
  // Room for one byte over the limit tells the sizes apart: a file of 4096 bytes gives a count of
  // 4096 and passes, a longer one gives 4097 and is refused.
  std::string content(kMaxSidecarBytes + 1, '\0');
  in.read(content.data(), static_cast<std::streamsize>(content.size()));
  // A file shorter than the buffer sets the eof and fail bits, which is the normal case here, so
  // only bad() counts as a read error.
  if (in.bad() || in.gcount() > kMaxSidecarBytes) return std::nullopt;
  content.resize(static_cast<size_t>(in.gcount()));
  return content;
}

std::optional<regionSHA256Sidecar> parseSidecar(std::string_view text) {
  auto parsed = readJSON(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  regionSHA256Sidecar s;
  // A member of the wrong type makes the sidecar malformed, like broken JSON.
  if (!readMember(*parsed, "sha256", s.SHA256) || !readMember(*parsed, "mtime_ns", s.ModTimeNS) ||
      !readMember(*parsed, "size_bytes", s.SizeBytes)) {
    return std::nullopt;
  }
  return s;
}

// The sidecar's hash when it still describes the file as `st` sees it.
std::optional<std::string> validSidecarHash(const std::string& path, const regionFileStatus& st) {
  auto text = readSmallFile(sidecarPathFor(path));
  if (!text) return std::nullopt;
  auto sidecar = parseSidecar(*text);
  // Both values must be equal, not merely newer: a region file replaced by an older copy makes the
  // hash stale too.
  if (!sidecar || sidecar->ModTimeNS != st.modTimeNS || sidecar->SizeBytes != st.sizeBytes) return std::nullopt;
  std::string hash = normalizeHashText(sidecar->SHA256);
  if (hash.empty()) return std::nullopt;
  return hash;
}

}  // namespace

std::expected<regionFileStatus, std::string> statRegionFile(const std::string& path) {
  std::error_code ec;
  auto size = fs::file_size(utf8Path(path), ec);
  if (ec) return std::unexpected("stat " + path + ": " + ec.message());
  auto mtime = fileModificationTimeNS(utf8Path(path));
  if (!mtime) return std::unexpected("stat " + path + ": " + mtime.error());
  return regionFileStatus{*mtime, static_cast<long long>(size)};
}

std::string sidecarPathFor(const std::string& regionFilePath) { return regionFilePath + ".sha256"; }

std::expected<std::string, std::string> fileSHA256(const std::string& path) {
  std::ifstream in(utf8Path(path), std::ios::binary);
  if (!in) return std::unexpected(errnoText("open", path));
  Sha256 hash;
  std::vector<char> buf(kReadChunk);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    // The last read usually comes up short and fails the stream, yet its bytes are in the buffer
    // and must be hashed before the loop ends.
    if (in.gcount() > 0) hash.update(std::string_view(buf.data(), static_cast<size_t>(in.gcount())));
  }
  // The loop ends alike at the end of the file and on an error; without this test a partly read
  // file would yield a hash.
  if (in.bad()) return std::unexpected(errnoText("read", path));
  return hash.hexDigest();
}

std::expected<void, std::string> writeRegionSHA256Sidecar(const std::string& path, const regionFileStatus& st,
                                                          const std::string& sha256) {
  OrderedJson sidecar = {{"sha256", normalizeHashText(sha256)}, {"mtime_ns", st.modTimeNS}, {"size_bytes", st.sizeBytes}};
  return writeFileAtomically(sidecarPathFor(path), encodeJSON(sidecar), 0644);
}

std::expected<std::string, std::string> readOrComputeRegionSHA256(const std::string& path,
                                                                  const regionFileStatus& st) {
  if (auto known = validSidecarHash(path, st)) return *known;
  auto computed = fileSHA256(path);
  if (!computed) return computed;
  (void)writeRegionSHA256Sidecar(path, st, *computed);  // the next listing simply hashes again
  return computed;
}

}  // namespace vemora
