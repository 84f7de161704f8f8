#include "core/output_file.h"

#include <windows.h>

#include <algorithm>
#include <utility>

#include "core/utf16_windows.h"

namespace vemora {

// Pauses of 20, 40, 80, 160, 320, 500 and 500 ms between the attempts: 1.6 s in all.
constexpr int kReplaceAttempts = 8;

struct OutputFile::Handle {
  HANDLE file = INVALID_HANDLE_VALUE;
};

namespace {

std::string lastErrorText(std::string_view op, const std::string& path) {
  return std::string(op) + " " + path + ": " + windowsErrorText(::GetLastError());
}

// Permissions on Windows come from the directory's access rules; POSIX mode bits have no
// counterpart and are not applied.
std::expected<std::unique_ptr<OutputFile::Handle>, std::string> openFile(const std::string& path, DWORD disposition) {
  HANDLE h = ::CreateFileW(toUTF16(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, disposition,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(lastErrorText("open", path));
  return std::make_unique<OutputFile::Handle>(h);
}

}  // namespace

OutputFile::OutputFile(std::string path, std::unique_ptr<Handle> handle)
    : path_(std::move(path)), handle_(std::move(handle)) {}
OutputFile::OutputFile(OutputFile&&) noexcept = default;
OutputFile& OutputFile::operator=(OutputFile&&) noexcept = default;

OutputFile::~OutputFile() {
  if (handle_ && handle_->file != INVALID_HANDLE_VALUE) ::CloseHandle(handle_->file);
}

std::expected<OutputFile, std::string> OutputFile::createNew(const std::string& path, unsigned) {
  auto h = openFile(path, CREATE_NEW);
  if (!h) return std::unexpected(h.error());
  return OutputFile(path, std::move(*h));
}

std::expected<OutputFile, std::string> OutputFile::createOrTruncate(const std::string& path) {
  auto h = openFile(path, CREATE_ALWAYS);
  if (!h) return std::unexpected(h.error());
  return OutputFile(path, std::move(*h));
}

std::expected<void, std::string> OutputFile::write(std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(handle_->file, bytes.data(), chunk, &written, nullptr)) {
      return std::unexpected(lastErrorText("write", path_));
    }
    bytes.remove_prefix(written);
  }
  return {};
}

// Windows has no call that starts the write-back of a range without waiting for it.
void OutputFile::startWriteBack(std::int64_t, std::int64_t) {}

std::expected<void, std::string> OutputFile::sync() {
  if (!::FlushFileBuffers(handle_->file)) return std::unexpected(lastErrorText("sync", path_));
  return {};
}

std::expected<void, std::string> OutputFile::close() {
  HANDLE h = std::exchange(handle_->file, INVALID_HANDLE_VALUE);
  if (!::CloseHandle(h)) return std::unexpected(lastErrorText("close", path_));
  return {};
}

namespace {

// Another program holding the target open for a moment (a virus scanner, an indexer, a
// backup tool) makes the replace fail with one of these; it is tried again a few times.
bool isMomentaryRefusal(DWORD error) {
  return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION || error == ERROR_ACCESS_DENIED;
}

}  // namespace

// Replaces `to` and waits until the change of names is on the disk. A target held open by
// another program is tried again for 1.6 s in all before the error is returned.
std::expected<void, std::string> replaceFile(const std::string& from, const std::string& to) {
  std::wstring source = toUTF16(from), target = toUTF16(to);
  DWORD pause = 20;
  for (int attempt = 1;; ++attempt) {
    if (::MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return {};
    DWORD error = ::GetLastError();
    if (attempt == kReplaceAttempts || !isMomentaryRefusal(error)) {
      ::SetLastError(error);
      return std::unexpected(lastErrorText("rename", from + " " + to));
    }
    ::Sleep(pause);
    pause = std::min<DWORD>(pause * 2, 500);
  }
}

}  // namespace vemora
