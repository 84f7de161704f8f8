#pragma once
// The regions directory as the settings name it: whether a directory can hold region files,
// and the operator's words when it cannot.

#include <string>
#include <string_view>

namespace vemora {

// The trimmed path, made absolute and cleaned, when it names an existing directory; else "".
std::string absDirIfExists(std::string_view path);

enum class RegionsDirState { Usable, Missing, NotDirectory };

// Whether a regions directory as written in the settings (relative to the working directory)
// can hold region files: it exists and is a directory.
RegionsDirState regionsDirStateOf(std::string_view path);

// The operator's words for a regions directory that cannot hold region files; "" when it can.
std::string regionsDirFaultText(std::string_view path, RegionsDirState state);

}  // namespace vemora
