#pragma once
// The temporary file a download is received into: every byte goes to the file and through
// SHA-256 in the same pass, through a fixed buffer, so memory does not grow with the file.
// Until it is moved into place the file is deleted whenever the writer goes away.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/output_file.h"
#include "distribution/sha256_hasher.h"

namespace vemora {

class HashingFileWriter {
 public:
  // Creates the file, truncating one that exists.
  static std::expected<HashingFileWriter, std::string> create(std::string path);

  HashingFileWriter(HashingFileWriter&& other) noexcept;
  HashingFileWriter& operator=(HashingFileWriter&&) = delete;
  ~HashingFileWriter();

  // False once writing has failed; error() then says why.
  bool write(std::string_view data);
  const std::string& error() const { return error_; }

  // Writes what is buffered, syncs and closes the file; gives the content's SHA-256.
  std::expected<std::string, std::string> finish();

  // Moves the finished file to `target`, replacing a file of that name. On failure the
  // temporary file is deleted.
  std::expected<void, std::string> moveTo(const std::string& target);

  const std::string& path() const { return path_; }

 private:
  HashingFileWriter(std::string path, OutputFile file);
  bool flushBuffer();
  void discard();

  static constexpr size_t kBufferBytes = 1 << 20;
  // Write-back is started in steps of this size (OutputFile::startWriteBack).
  static constexpr std::int64_t kWriteBackStep = 8 << 20;

  std::string path_;
  std::optional<OutputFile> file_;  // open until finished or discarded
  bool placed_ = false;  // moved into place: nothing left to delete
  Sha256 hash_;
  std::vector<char> buffer_;
  size_t used_ = 0;
  std::int64_t written_ = 0;     // bytes handed to the file so far
  std::int64_t writtenBack_ = 0; // bytes whose write-back has been started
  std::string error_;
};

}  // namespace vemora
