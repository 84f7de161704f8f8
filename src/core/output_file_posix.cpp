/*
 * Writes a file through a POSIX descriptor that the OutputFile owns from opening until close() or
 * destruction. Writing and syncing need the descriptor, so both come before close(); replaceFile
 * then works on paths alone. Failures to open, write, sync, close or rename return as text made
 * from errno.
 */
#include "core/output_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace vemora {

namespace {

// Reads errno, so it must run straight after the failed call.
std::string errnoText(std::string_view op, const std::string& path) {
  return std::string(op) + " " + path + ": " + std::strerror(errno);
}

}  // namespace

struct OutputFile::Handle {
  int fd = -1;
};

OutputFile::OutputFile(std::string path, std::unique_ptr<Handle> handle)
    : path_(std::move(path)), handle_(std::move(handle)) {}
OutputFile::OutputFile(OutputFile&&) noexcept = default;
OutputFile& OutputFile::operator=(OutputFile&&) noexcept = default;

OutputFile::~OutputFile() {
  // handle_ is null after a move and fd is -1 after close(); neither leaves anything to close
  // here.
  if (handle_ && handle_->fd >= 0) ::close(handle_->fd);
}

std::expected<OutputFile, std::string> OutputFile::createNew(const std::string& path, unsigned permissions) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, permissions);
  if (fd < 0) return std::unexpected(errnoText("open", path));
  ::fchmod(fd, permissions);  // the umask may have narrowed the mode given to open
  return OutputFile(path, std::make_unique<Handle>(fd));
}

std::expected<OutputFile, std::string> OutputFile::createOrTruncate(const std::string& path) {
  // The umask narrows 0666, so 022 gives 0644; an existing file keeps its mode.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(errnoText("open", path));
  return OutputFile(path, std::make_unique<Handle>(fd));
}

std::expected<void, std::string> OutputFile::write(std::string_view bytes) {
  // write may take only a part: 4 of 10 bytes leaves 6 for the next turn. An interrupted call took
  // nothing and is repeated.
  while (!bytes.empty()) {
    ssize_t n = ::write(handle_->fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errnoText("write", path_));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

void OutputFile::startWriteBack([[maybe_unused]] std::int64_t offset, [[maybe_unused]] std::int64_t length) {
#ifdef __linux__
  ::sync_file_range(handle_->fd, offset, length, SYNC_FILE_RANGE_WRITE);
#endif
}

std::expected<void, std::string> OutputFile::sync() {
  if (::fsync(handle_->fd) != 0) return std::unexpected(errnoText("sync", path_));
  return {};
}

std::expected<void, std::string> OutputFile::close() {
  // fd is cleared first, so even after a failed close the destructor leaves the number alone; it
  // may already belong to another file.
  int fd = std::exchange(handle_->fd, -1);
  if (::close(fd) != 0) return std::unexpected(errnoText("close", path_));
  return {};
}

std::expected<void, std::string> replaceFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(errnoText("rename", from + " " + to));
  return {};
}

}  // namespace vemora
