/*
 * Replaces a file's content by way of a numbered temporary file beside it, and clears away such
 * files left by earlier writes. Both halves depend on one naming rule: what temporaryNameFor()
 * produces, isTemporaryNameOf() must recognise, so the two change together.
 */
#include "core/file_write.h"

#include <filesystem>
#include <random>

#include "core/output_file.h"
#include "core/utf8_path.h"

namespace vemora {
namespace {

constexpr std::string_view kTemporaryMark = ".tmp-";

std::string temporaryNameFor(const std::string& path) {
  std::random_device rd;
  return path + std::string(kTemporaryMark) + std::to_string(rd() % 1000000000u);
}

// For "a.json" it accepts "a.json.tmp-48213" but not "a.json.tmp-" or "a.json.tmp-12x", so files
// that merely look similar are not deleted.
bool isTemporaryNameOf(const std::string& name, const std::string& finalName) {
  std::string_view rest(name);
  if (!rest.starts_with(finalName)) return false;
  rest.remove_prefix(finalName.size());
  if (!rest.starts_with(kTemporaryMark)) return false;
  rest.remove_prefix(kTemporaryMark.size());
  return !rest.empty() && rest.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

std::expected<void, std::string> writeFileAtomically(const std::string& path, std::string_view content,
                                                     unsigned newFilePermissions) {
  std::error_code ec;
  // When the status can't be read or the file doesn't exist, the caller's permissions apply.
  auto existing = std::filesystem::status(utf8Path(path), ec);
  unsigned permissions = !ec && std::filesystem::exists(existing)
                             ? static_cast<unsigned>(existing.permissions() & std::filesystem::perms::mask)
                             : newFilePermissions;
  std::string tmp = temporaryNameFor(path);
  std::expected<void, std::string> written;
  {
    auto file = OutputFile::createNew(tmp, permissions);
    if (!file) return std::unexpected(file.error());
    written = file->write(content);
    // Each step runs only if the one before succeeded, and the target is replaced last, so a
    // failure up to then leaves the old content in place.
    if (written) written = file->sync();
    if (written) written = file->close();
  }  // closed here when writing failed: Windows removes no open file
  if (written) written = replaceFile(tmp, path);
  // The result of the removal is ignored so that the caller gets the error of the write itself.
  if (!written) std::filesystem::remove(utf8Path(tmp), ec);
  return written;
}

std::vector<std::string> removeAbandonedTemporaries(const std::string& path) {
  namespace fs = std::filesystem;
  fs::path target = utf8Path(path);
  // A bare name such as "a.json" has no parent path, so the working directory is scanned.
  fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  std::string finalName = utf8Text(target.filename());
  std::vector<std::string> removed;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    // A separate error code keeps a failure on one entry from ending the scan, which stops when ec
    // is set.
    std::error_code kind;
    if (!it->is_regular_file(kind) || !isTemporaryNameOf(utf8Text(it->path().filename()), finalName)) continue;
    if (fs::remove(it->path(), kind)) removed.push_back(utf8Text(it->path()));
  }
  return removed;
}

}  // namespace vemora
