#pragma once
// Writing a file so that a failed or interrupted write never leaves a truncated file:
// the content goes to a temporary name in the same directory, then replaces the target.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace vemora {

// A new file gets `newFilePermissions` (POSIX mode bits); an existing file keeps its own.
std::expected<void, std::string> writeFileAtomically(const std::string& path, std::string_view content,
                                                     unsigned newFilePermissions);

// Removes the temporary files that interrupted writes of `path` left behind, and returns
// their paths. Only for a file this process alone writes, before it writes it.
std::vector<std::string> removeAbandonedTemporaries(const std::string& path);

}  // namespace vemora
