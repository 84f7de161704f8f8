#pragma once
// Region files: naming (gar_<code>.sqlite, gar_<code>.sqlite.enc), the directories searched
// for them, the start-up choice and the code of the active region.

#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"

namespace vemora {

// The trimmed path, made absolute and cleaned, when it names an existing directory; else "".
std::string absDirIfExists(std::string_view path);

enum class regionsDirState { Usable, Missing, NotDirectory };

// Whether a regions directory as written in the settings (relative to the working directory)
// can hold region files: it exists and is a directory.
regionsDirState regionsDirStateOf(std::string_view path);

// The operator's words for a regions directory that cannot hold region files; "" when it can.
std::string regionsDirFaultText(std::string_view path, regionsDirState state);

// The regions directory the settings name, as written: the saved record's, else (blank) the
// one start-up chose.
std::string configuredRegionsDir(App& app);

// A code forms a file name only inside a directory: no separators, no "..", no control characters.
bool regionCodeFormsName(std::string_view code);

// gar_<code>.sqlite.enc, gar_<code>.sqlite; empty when the code forms no name.
std::vector<std::string> regionFileNamesForActivate(std::string_view code);

std::string findArtifactInDirs(const std::vector<std::string>& dirs, const std::vector<std::string>& names);

// Whether a directory entry name is a region file; sets the code when it is.
bool matchRegionFileName(std::string_view name, std::string& code);

std::string smallestRegionCodeInCatalog(std::string_view dir);

std::string startupSQLiteLogicalPath(const std::string& regionsDir, const envSettings& s);

// Encrypted or plain is decided by the path alone: a trimmed, lower-cased ".enc" ending.
bool isEncryptedRegionPath(std::string_view path);

std::vector<std::string> regionArtifactSearchDirs(App& app);
std::string findLocalRegionArtifact(App& app, std::string_view code, const std::vector<std::string>& names);
std::string findLocalRegionFileForList(App& app, std::string_view code, bool encryptedFirst);
std::string findLocalRegionFileForActivate(App& app, std::string_view code);

// The code of the open (or start-up) file's name; "" when it is not a region file name.
std::string regionCodeOfPath(std::string_view path);
std::string activeRegionCode(App& app);

}  // namespace vemora
