#pragma once
// Receiving one region file from the distribution service: the request, the temporary file
// that the body streams into while it is hashed and counted against the size announced, the
// checksum check (the answer's hash, else the catalogue's), the move into place and the
// sidecar.

#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancel.h"
#include "distribution/distribution_region.h"
#include "distribution/distribution_client.h"
#include "regions/region_database.h"
#include "regions/region_store.h"
#include "settings/settings_store.h"

namespace vemora {

// Where region files are kept: the regions directory the settings name, and the open region,
// which a download may replace.
struct RegionShelf {
  const SettingsStore& settings;
  RegionStore& store;
};

// Keeps two downloads of one region from writing its temporary file at once: the second
// waits for the first. Downloads of different regions do not wait for each other.
class RegionDownloadLocks {
 public:
  class Held {
   public:
    explicit Held(std::shared_ptr<std::mutex> mu) : mu_(std::move(mu)), lock_(*mu_) {}

   private:
    std::shared_ptr<std::mutex> mu_;
    std::unique_lock<std::mutex> lock_;
  };

  // Only codes found in the catalogue get here, so the table stays as small as the catalogue.
  Held lock(const std::string& code);

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<std::mutex>> byCode_;
};

// A region code names files only when it is ASCII digits: no separators, "..", or blanks.
bool isRegionCodeText(std::string_view code);

struct downloadFailure {
  int status = 500;
  std::string message;
};

// The most bytes a region file may have, and who said so: the answer's Content-Length and the
// catalogue's "size_bytes" each bound it when positive, and the smaller one counts. More bytes
// than that are the service's fault, never a bigger file. 0 bytes: no bound is known.
struct downloadSizeBound {
  long long bytes = 0;
  bool fromCatalogue = false;
};
downloadSizeBound downloadSizeBoundOf(std::string_view contentLength, long long catalogueSize);

// The hash the received content must have: the answer's "X-SHA256" when it names one, else the
// catalogue entry's "sha256", trimmed and lower-cased; empty when neither names one, and the
// file is then taken as it comes.
std::string expectedDownloadHash(std::string_view header, const distributionRegion& entry);

// Where a downloaded region file goes: gar_<code>.sqlite or gar_<code>.sqlite.enc in the
// regions directory the settings name, and nowhere else; a failure (409, in the operator's
// words) when that directory does not exist or is no directory.
std::expected<std::string, downloadFailure> regionDownloadTarget(const RegionShelf& shelf, const std::string& code,
                                                                 bool encrypted);

// Removes the temporary files of downloads into the download directory that were cut off,
// and returns their paths. A download runs at most `longestDownload` (the outbound time
// limit), so a file last written longer ago than that belongs to none that still runs.
std::vector<std::string> removeAbandonedDownloads(const RegionShelf& shelf, std::chrono::seconds longestDownload);

struct downloadedRegionFile {
  std::string path;
  std::string sha256;  // lower-case hex of the received content
  regionFileReplacement openFile;  // whether it replaced the open file, which was reopened
};

// What a running download tells, and what ends it: `progress` hears the bytes received and the
// size expected (0 when unknown) after every piece; `cancel` (the asking client's token) ends
// the transfer at once.
struct downloadWatch {
  const CancelToken* cancel = nullptr;
  std::function<void(long long received, long long total)> progress;
};

// Fetches the region of a catalogue entry and stores it under its region file name; the open
// database, when it is that file, is reopened from the new one. A known size must fit in the
// free space before a byte is written, and the transfer ends as soon as it brings more than
// that size. On every failure, a cancel included, the temporary file is gone and an older
// file of the region is untouched.
std::expected<downloadedRegionFile, downloadFailure> downloadRegionFile(const RegionShelf& shelf,
                                                                        const DistributionService& service,
                                                                        const distributionRegion& entry,
                                                                        const downloadWatch& watch = {});

}  // namespace vemora
