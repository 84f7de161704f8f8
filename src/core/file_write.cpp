#include "core/file_write.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace vemora {
namespace {

std::string errnoText(const std::string& op, const std::string& path) {
  return op + " " + path + ": " + std::strerror(errno);
}

constexpr std::string_view kTemporaryMark = ".tmp-";

std::string temporaryNameFor(const std::string& path) {
  std::random_device rd;
  return path + std::string(kTemporaryMark) + std::to_string(rd() % 1000000000u);
}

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
                                                     mode_t newFileMode) {
  struct stat existing {};
  mode_t mode = ::stat(path.c_str(), &existing) == 0 ? (existing.st_mode & 07777) : newFileMode;
  std::string tmp = temporaryNameFor(path);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(errnoText("open", tmp));
  auto fail = [&](const std::string& op) {
    std::string message = errnoText(op, tmp);
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(message);
  };
  ::fchmod(fd, mode);  // the umask may have narrowed the mode given to open
  for (size_t done = 0; done < content.size();) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return fail("sync");
  if (::close(fd) != 0) {
    std::string message = errnoText("close", tmp);
    ::unlink(tmp.c_str());
    return std::unexpected(message);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    std::string message = errnoText("rename", path);
    ::unlink(tmp.c_str());
    return std::unexpected(message);
  }
  return {};
}

std::vector<std::string> removeAbandonedTemporaries(const std::string& path) {
  namespace fs = std::filesystem;
  fs::path target(path);
  fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  std::string finalName = target.filename().string();
  std::vector<std::string> removed;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code kind;
    if (!it->is_regular_file(kind) || !isTemporaryNameOf(it->path().filename().string(), finalName)) continue;
    if (fs::remove(it->path(), kind)) removed.push_back(it->path().string());
  }
  return removed;
}

}  // namespace vemora
