/*
 * Receives a file through a fixed buffer, hashing the bytes as they come, and owns the temporary
 * file until it is renamed. The calls go in one order: create, write as often as needed, finish
 * once, then moveTo. A failed write is remembered, so later writes and finish fail too. Dropping
 * the writer at any point before a successful moveTo deletes the file.
 */
#include "distribution/hashing_file_writer.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <utility>

#include "core/utf8_path.h"

namespace vemora {

std::expected<HashingFileWriter, std::string> HashingFileWriter::create(std::string path) {
  auto file = OutputFile::createOrTruncate(path);
  if (!file) return std::unexpected(file.error());
  return HashingFileWriter(std::move(path), std::move(*file));
}

HashingFileWriter::HashingFileWriter(std::string path, OutputFile file)
    : path_(std::move(path)), file_(std::move(file)), buffer_(kBufferBytes) {}

// The source is left with no file and marked as placed, so its destructor does not delete the file
// that now belongs to the new writer.
HashingFileWriter::HashingFileWriter(HashingFileWriter&& other) noexcept
    : path_(std::move(other.path_)),
      file_(std::exchange(other.file_, std::nullopt)),
      placed_(std::exchange(other.placed_, true)),
      hash_(std::move(other.hash_)),
      buffer_(std::move(other.buffer_)),
      used_(other.used_),
      written_(other.written_),
      writtenBack_(other.writtenBack_),
      error_(std::move(other.error_)) {}

HashingFileWriter::~HashingFileWriter() { discard(); }

// Calling it again does nothing, which lets moveTo use it before the destructor does. A failed
// removal is ignored.
void HashingFileWriter::discard() {
  file_.reset();  // closed before it is removed: Windows removes no open file
  std::error_code ec;
  if (!placed_) std::filesystem::remove(utf8Path(path_), ec);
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
    // Flushed as soon as it is full, so the next round has room and the loop always moves on.
    if (used_ == buffer_.size() && !flushBuffer()) return false;
  }
  return true;
}

bool HashingFileWriter::flushBuffer() {
  if (auto done = file_->write({buffer_.data(), used_}); !done) {
    error_ = done.error();
    return false;
  }
  written_ += static_cast<std::int64_t>(used_);
  used_ = 0;
  // Full buffers are 1 MiB, so the eighth flush reaches 8 MiB and starts write-back for bytes 0 to
  // 8388608; the next step counts from there.
  if (written_ - writtenBack_ >= kWriteBackStep) {
    file_->startWriteBack(writtenBack_, written_ - writtenBack_);
    writtenBack_ = written_;
  }
  return true;
}

std::expected<std::string, std::string> HashingFileWriter::finish() {
  // Flushes the partly filled last buffer, which write leaves behind.
  if (!error_.empty() || !flushBuffer()) return std::unexpected(error_);
  // Synced before it can be renamed into place, so a crash never leaves a region file whose
  // name is there but whose content is not.
  if (auto synced = file_->sync(); !synced) return std::unexpected(synced.error());
  // The result is kept before the handle is dropped, so an error on closing still fails the
  // download.
  auto closed = file_->close();
  file_.reset();
  if (!closed) return std::unexpected(closed.error());
  return hash_.hexDigest();
}

std::expected<void, std::string> HashingFileWriter::moveTo(const std::string& target) {
  if (auto replaced = replaceFile(path_, target); !replaced) {
    discard();
    return replaced;
  }
  placed_ = true;
  return {};
}

}  // namespace vemora
