#pragma once
// A file written from start to end, synced to the disk and then moved into place: the part
// of writing files that differs between systems (output_file_posix.cpp,
// output_file_windows.cpp). Paths are UTF-8. One thread uses an OutputFile at a time.
//
// Error texts read "<operation> <path>: <reason>", as "open /x/.env.tmp-1: Permission denied".

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace vemora {

class OutputFile {
 public:
  // A new file, failing when the name exists; `permissions` (POSIX mode bits) are set
  // exactly, whatever the umask.
  static std::expected<OutputFile, std::string> createNew(const std::string& path, unsigned permissions);
  // A new file, or an existing one emptied, with the system's default permissions.
  static std::expected<OutputFile, std::string> createOrTruncate(const std::string& path);

  OutputFile(OutputFile&&) noexcept;
  OutputFile& operator=(OutputFile&&) noexcept;
  // Closes a file still open; the file stays.
  ~OutputFile();

  std::expected<void, std::string> write(std::string_view bytes);
  // Asks the system to start writing [offset, offset + length) to the disk without waiting,
  // so a later sync finds little left to do; nothing where the system has no such call.
  void startWriteBack(std::int64_t offset, std::int64_t length);
  // Waits until everything written is on the disk.
  std::expected<void, std::string> sync();
  std::expected<void, std::string> close();

  struct Handle;  // the system's file handle, defined by each system's file

 private:
  OutputFile(std::string path, std::unique_ptr<Handle> handle);
  std::string path_;
  std::unique_ptr<Handle> handle_;
};

// Gives `from` the name `to`, replacing a file of that name in one step.
std::expected<void, std::string> replaceFile(const std::string& from, const std::string& to);

}  // namespace vemora
