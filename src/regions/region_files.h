#pragma once
// Region files: naming (gar_<code>.sqlite, gar_<code>.sqlite.enc), the directories searched
// for them, the start-up choice and the code of the active region.

#include <string>
#include <string_view>
#include <vector>

#include "regions/region_store.h"
#include "settings/regions_dir.h"
#include "settings/settings_store.h"

namespace vemora {

// The regions directory the settings name, as written: the saved record's, else (blank) the
// one start-up chose.
std::string configuredRegionsDir(const SettingsStore& settings, const RegionStore& store);

// A code forms a file name only inside a directory: no separators, no "..", no control characters.
bool regionCodeFormsName(std::string_view code);

// gar_<code>.sqlite.enc, gar_<code>.sqlite; empty when the code forms no name.
std::vector<std::string> regionFileNamesForActivate(std::string_view code);

std::string findArtifactInDirs(const std::vector<std::string>& dirs, const std::vector<std::string>& names);

// Whether a directory entry name is a region file; sets the code when it is.
bool matchRegionFileName(std::string_view name, std::string& code);

std::string smallestRegionCodeInCatalog(std::string_view dir);

std::string startupSQLiteLogicalPath(const std::string& regionsDir, const EnvSettings& s);

// Encrypted or plain is decided by the path alone: a trimmed, lower-cased ".enc" ending.
bool isEncryptedRegionPath(std::string_view path);

std::vector<std::string> regionArtifactSearchDirs(const RegionStore& store);
std::string findLocalRegionArtifact(const RegionStore& store, std::string_view code, const std::vector<std::string>& names);
std::string findLocalRegionFileForList(const RegionStore& store, std::string_view code, bool encryptedFirst);
std::string findLocalRegionFileForActivate(const RegionStore& store, std::string_view code);

// The code of the open (or start-up) file's name; "" when it is not a region file name.
std::string regionCodeOfPath(std::string_view path);
std::string activeRegionCode(const RegionStore& store);

}  // namespace vemora
