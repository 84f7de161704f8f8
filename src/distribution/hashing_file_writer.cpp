#include "distribution/hashing_file_writer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>
#include <utility>

#include "distribution/write_back.h"

namespace vemora {

namespace {

std::string errnoText(const char* op, const std::string& path) {
  return std::string(op) + " " + path + ": " + std::strerror(errno);
}

}  // namespace

std::expected<HashingFileWriter, std::string> HashingFileWriter::create(std::string path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(errnoText("open", path));
  return HashingFileWriter(std::move(path), fd);
}

HashingFileWriter::HashingFileWriter(std::string path, int fd)
    : path_(std::move(path)), fd_(fd), buffer_(kBufferBytes) {}

HashingFileWriter::HashingFileWriter(HashingFileWriter&& other) noexcept
    : path_(std::move(other.path_)),
      fd_(std::exchange(other.fd_, -1)),
      placed_(std::exchange(other.placed_, true)),
      hash_(std::move(other.hash_)),
      buffer_(std::move(other.buffer_)),
      used_(other.used_),
      written_(other.written_),
      writtenBack_(other.writtenBack_),
      error_(std::move(other.error_)) {}

HashingFileWriter::~HashingFileWriter() { discard(); }

void HashingFileWriter::discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!placed_) ::unlink(path_.c_str());
  placed_ = true;
}

bool HashingFileWriter::write(std::string_view data) {
  if (!error_.empty()) return false;
  hash_.update(data);
  while (!data.empty()) {
    size_t n = std::min(data.size(), buffer_.size() - used_);
    std::memcpy(buffer_.data() + used_, data.data(), n);
    used_ += n;
    data.remove_prefix(n);
    if (used_ == buffer_.size() && !flushBuffer()) return false;
  }
  return true;
}

bool HashingFileWriter::flushBuffer() {
  for (size_t done = 0; done < used_;) {
    ssize_t n = ::write(fd_, buffer_.data() + done, used_ - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      error_ = errnoText("write", path_);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  written_ += static_cast<std::int64_t>(used_);
  used_ = 0;
  if (written_ - writtenBack_ >= kWriteBackStep) {
    startWriteBack(fd_, writtenBack_, written_ - writtenBack_);
    writtenBack_ = written_;
  }
  return true;
}

std::expected<std::string, std::string> HashingFileWriter::finish() {
  if (!error_.empty() || !flushBuffer()) return std::unexpected(error_);
  // Synced before it can be renamed into place, so a crash never leaves a region file whose
  // name is there but whose content is not.
  if (::fsync(fd_) != 0) return std::unexpected(errnoText("sync", path_));
  int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) return std::unexpected(errnoText("close", path_));
  return hash_.hexDigest();
}

std::expected<void, std::string> HashingFileWriter::moveTo(const std::string& target) {
  std::error_code ec;
  std::filesystem::rename(path_, target, ec);
  if (ec) {
    std::string message = "rename " + path_ + " " + target + ": " + ec.message();
    discard();
    return std::unexpected(message);
  }
  placed_ = true;
  return {};
}

}  // namespace vemora
