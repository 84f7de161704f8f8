#include "distribution/region_download.h"

#include <algorithm>
#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "core/log.h"
#include "core/platform.h"
#include "core/text.h"
#include "core/utf8_path.h"
#include "distribution/distribution_client.h"
#include "distribution/hashing_file_writer.h"
#include "distribution/sha256_hasher.h"
#include "distribution/sha256_sidecar.h"
#include "regions/region_database.h"
#include "regions/region_files.h"

namespace vemora {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTemporarySuffix = ".tmp";

// An error answer of the service is short text; more than this is not worth keeping.
constexpr size_t kMaxErrorBody = 64 * 1024;

// What is known about one transfer while it runs.
struct reception {
  long status = 0;  // 0 until the answer head has arrived
  std::string target;
  std::string expectedHash;
  std::optional<HashingFileWriter> file;
  std::optional<downloadFailure> failure;  // why this side ended the transfer
  std::string errorBody;
  long long received = 0;
  downloadSizeBound bound;
};

// Sizes as the page words them: "512 B", "272.0 KB", "700.0 MB", "1.25 GB".
std::string sizeText(long long bytes) {
  constexpr double kKB = 1024.0, kMB = kKB * 1024, kGB = kMB * 1024;
  auto n = static_cast<double>(bytes);
  if (n < kKB) return fmt::format("{} B", bytes);
  if (n < kMB) return fmt::format("{:.1f} KB", n / kKB);
  if (n < kGB) return fmt::format("{:.1f} MB", n / kMB);
  return fmt::format("{:.2f} GB", n / kGB);
}

// A file of a known size is refused before its first byte when the directory's file system
// has less room than that. When the system cannot tell, writing goes ahead and a full disk
// fails the write itself.
std::optional<downloadFailure> spaceShortfall(const std::string& dir, long long bytes) {
  if (bytes <= 0) return std::nullopt;
  auto available = freeDiskBytes(utf8Path(dir));
  if (!available || *available >= bytes) return std::nullopt;
  return downloadFailure{507, "Недостаточно места в каталоге «" + dir + "»: файлу региона нужно " + sizeText(bytes) +
                                  ", свободно " + sizeText(*available) +
                                  ": регион не скачан. Освободите место на диске"};
}

downloadFailure oversizeFailure(const downloadSizeBound& bound) {
  return {502, fmt::format("Сервис распространения прислал больше {} байт, {}: регион не скачан", bound.bytes,
                           bound.fromCatalogue ? "указанных в каталоге" : "объявленных в ответе (Content-Length)")};
}

// The directory the settings name, made absolute; a download never goes anywhere else. When
// it cannot hold files (a drive gone, a directory removed since start-up), the download fails
// saying so, even though start-up reads region files from the working directory meanwhile.
std::expected<std::string, downloadFailure> downloadDirectory(const RegionShelf& shelf) {
  std::string named = configuredRegionsDir(shelf.settings, shelf.store);
  if (auto state = regionsDirStateOf(named); state != RegionsDirState::Usable) {
    return std::unexpected(downloadFailure{
        409, regionsDirFaultText(named, state) + ": регион не скачан. Укажите существующий каталог в «Параметрах»"});
  }
  return absDirIfExists(named);
}

// The temporary file beside the target, made once the file is known to fit.
std::optional<downloadFailure> openTemporaryFile(reception& rx) {
  std::string dir = utf8Text(utf8Path(rx.target).parent_path());
  if (auto shortfall = spaceShortfall(dir, rx.bound.bytes)) return shortfall;
  auto file = HashingFileWriter::create(rx.target + kTemporarySuffix);
  if (!file) return downloadFailure{500, "Не удалось записать файл региона в каталог «" + dir + "»: " + file.error()};
  rx.file.emplace(std::move(*file));
  return std::nullopt;
}

// The answer head decides the size bound (Content-Length), the file name (X-Encrypted) and the
// expected hash (X-SHA256); only then is the temporary file made.
bool prepareFile(const RegionShelf& shelf, const distributionRegion& entry, const HttpResponse& head, reception& rx) {
  rx.status = head.status;
  if (head.status != 200) return true;
  rx.bound = downloadSizeBoundOf(head.header("Content-Length"), entry.SizeBytes);
  bool encrypted = trimSpace(head.header("X-Encrypted")) == "1" || entry.Encrypted;
  auto target = regionDownloadTarget(shelf, trimSpace(entry.RegionCode), encrypted);
  if (!target) {
    rx.failure = target.error();
    return false;
  }
  rx.target = *target;
  rx.expectedHash = expectedDownloadHash(head.header("X-SHA256"), entry);
  rx.failure = openTemporaryFile(rx);
  return !rx.failure;
}

bool receiveChunk(reception& rx, std::string_view chunk) {
  if (rx.status != 200) {
    rx.errorBody.append(chunk.substr(0, kMaxErrorBody - std::min(kMaxErrorBody, rx.errorBody.size())));
    return true;
  }
  // Checked before the piece is written: an endless body never gets past its bound to the disk.
  if (rx.bound.bytes > 0 && static_cast<long long>(chunk.size()) > rx.bound.bytes - rx.received) {
    rx.failure = oversizeFailure(rx.bound);
    return false;
  }
  rx.received += static_cast<long long>(chunk.size());
  return rx.file->write(chunk);
}

downloadFailure statusFailure(const reception& rx) {
  // The service's own words, cut short and without any key they may echo.
  return {502, "distribution file http " + std::to_string(rx.status) + ": " +
                   trimSpace(excerptForLog(rx.errorBody, kQuotedErrorBytes).text)};
}

// Why a transfer that ended in a transport error failed.
downloadFailure transferFailure(const reception& rx, const std::string& transportError) {
  if (rx.failure) return *rx.failure;
  if (rx.status != 0 && rx.status != 200) return statusFailure(rx);
  if (rx.file && !rx.file->error().empty()) return {502, rx.file->error()};
  return {502, transportError};
}

std::expected<downloadedRegionFile, downloadFailure> storeReceivedFile(const RegionShelf& shelf, reception& rx) {
  auto hash = rx.file->finish();
  if (!hash) return std::unexpected(downloadFailure{500, hash.error()});
  if (!rx.expectedHash.empty() && rx.expectedHash != *hash) {
    return std::unexpected(downloadFailure{502, "download checksum mismatch"});
  }
  auto placed = replaceRegionFile(shelf.store, rx.target, [&] { return rx.file->moveTo(rx.target); });
  if (!placed) return std::unexpected(downloadFailure{500, placed.error()});
  if (auto st = statRegionFile(rx.target)) {
    (void)writeRegionSHA256Sidecar(rx.target, *st, *hash);  // a missing sidecar only costs a later hash
  }
  return downloadedRegionFile{rx.target, *hash, *placed};
}

// gar_<digits>.sqlite.tmp or gar_<digits>.sqlite.enc.tmp
bool isDownloadTemporaryName(std::string_view name) {
  std::string_view suffix = kTemporarySuffix;
  if (!name.ends_with(suffix)) return false;
  std::string code;
  return matchRegionFileName(name.substr(0, name.size() - suffix.size()), code);
}

}  // namespace

std::vector<std::string> removeAbandonedDownloads(const RegionShelf& shelf, std::chrono::seconds longestDownload) {
  auto cutoff = fs::file_time_type::clock::now() - longestDownload;
  std::vector<std::string> removed;
  auto dir = downloadDirectory(shelf);
  if (!dir) return removed;
  std::error_code ec;
  for (fs::directory_iterator it(utf8Path(*dir), ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code fileError;
    if (!it->is_regular_file(fileError) || !isDownloadTemporaryName(utf8Text(it->path().filename()))) continue;
    auto written = it->last_write_time(fileError);
    if (fileError || written > cutoff) continue;
    if (fs::remove(it->path(), fileError)) removed.push_back(utf8Text(it->path()));
  }
  return removed;
}

RegionDownloadLocks::Held RegionDownloadLocks::lock(const std::string& code) {
  std::shared_ptr<std::mutex> mu;
  {
    std::lock_guard guard(mu_);
    auto& slot = byCode_[code];
    if (!slot) slot = std::make_shared<std::mutex>();
    mu = slot;
  }
  return Held(std::move(mu));
}

downloadSizeBound downloadSizeBoundOf(std::string_view contentLength, long long catalogueSize) {
  long long announced = 0;
  if (!parseInt64(trimSpace(contentLength), announced) || announced < 0) announced = 0;
  if (catalogueSize > 0 && (announced == 0 || catalogueSize < announced)) return {catalogueSize, true};
  return {announced, false};
}

std::string expectedDownloadHash(std::string_view header, const distributionRegion& entry) {
  std::string announced = normalizeHashText(header);
  return announced.empty() ? normalizeHashText(entry.SHA256) : announced;
}

bool isRegionCodeText(std::string_view code) {
  return !code.empty() && std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::expected<std::string, downloadFailure> regionDownloadTarget(const RegionShelf& shelf, const std::string& code,
                                                                 bool encrypted) {
  auto dir = downloadDirectory(shelf);
  if (!dir) return std::unexpected(dir.error());
  std::string name = "gar_" + code + ".sqlite" + (encrypted ? ".enc" : "");
  return utf8Text(utf8Path(*dir) / name);
}

std::expected<downloadedRegionFile, downloadFailure> downloadRegionFile(const RegionShelf& shelf,
                                                                        const DistributionService& service,
                                                                        const distributionRegion& entry,
                                                                        const downloadWatch& watch) {
  reception rx;
  auto onHead = [&](const HttpResponse& head) { return prepareFile(shelf, entry, head, rx); };
  auto onBody = [&](std::string_view chunk) {
    if (!receiveChunk(rx, chunk)) return false;
    if (watch.progress && rx.status == 200) watch.progress(rx.received, rx.bound.bytes);
    return true;
  };
  std::string path = "/api/distribution/files/" + escapePathSegment(trimSpace(entry.RegionCode));
  auto resp = distributionStream(service, path, onHead, onBody, watch.cancel);
  if (!resp) return std::unexpected(transferFailure(rx, resp.error()));
  if (rx.status != 200) return std::unexpected(statusFailure(rx));
  return storeReceivedFile(shelf, rx);
}

}  // namespace vemora
