#pragma once
// The records of the journal of ERP writes: one run (a batch push, a single-house push or a
// coordinate backfill) and the rows it wrote. Plain values; the journal store keeps them and
// the API shows them. Codes are the API's words; runStateWord and rowOutcomeWord give the
// operator's.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vemora {

enum class runKind { push, pushOne, backfill };
enum class runState { running, done, stopped, error, interrupted };
enum class rowOutcome { added, exists, error, skipped };

// "push", "push_one", "backfill"; "running", "done" ...; "added", "exists", "error", "skipped".
std::string_view runKindCode(runKind kind);
std::string_view runStateCode(runState state);
std::string_view rowOutcomeCode(rowOutcome outcome);
std::optional<runKind> runKindOfCode(std::string_view code);
std::optional<runState> runStateOfCode(std::string_view code);
std::optional<rowOutcome> rowOutcomeOfCode(std::string_view code);

// "пакетная загрузка", "загрузка дома", "заполнение координат"; "идёт", "завершён",
// "остановлен", "ошибка", "прерван"; "добавлен", "уже есть", "ошибка", "пропущен".
std::string_view runKindWord(runKind kind);
std::string_view runStateWord(runState state);
std::string_view rowOutcomeWord(rowOutcome outcome);

// A directory object a write created in the ERP: its kind ("city", "street" ...), the name it
// was created under and the ERP's id of it ("" when the ERP did not name it).
struct createdObject {
  std::string kind;
  std::string name;
  std::string id;
};

// A point written into the ERP, with the geocoder that found it and the level it named.
struct journalPoint {
  double lat = 0;
  double lon = 0;
  std::string geocoder;
  std::string precision;
};

// Where a run writes: the whole region, a settlement or a street (for a backfill: the ERP's
// own city and street ids).
struct runScope {
  std::string level;  // "region", "settlement" or "street"
  std::string cityObjectID;
  std::string cityName;
  std::string streetObjectID;
  std::string streetName;
};

struct runOptions {
  bool withCoordinates = false;
  bool withPolygon = false;
  bool overwriteCoordinates = false;
};

// The counters as the operator was shown them; skippedDone counts rows a resumed push left
// out because the run had already written them.
struct runCounts {
  long long added = 0;
  long long exists = 0;
  long long errors = 0;
  long long skipped = 0;
  long long skippedDone = 0;
};

struct journalRun {
  long long id = 0;
  runKind kind = runKind::push;
  runState state = runState::running;
  std::string startedAt;  // local time with its offset, "2026-12-18T09:30:12+03:00"
  std::string endedAt;    // "" while running
  std::string erpHost;    // host and port only: never a key or user-info
  std::string regionCode;
  std::string regionFile;
  runScope scope;
  runOptions options;
  runCounts counts;
  std::string cause;  // why it ended early

  // A batch push that did not end by itself may be continued.
  bool resumable() const;
};

struct journalRow {
  std::string time = {};  // set by the store when the row is recorded
  std::string houseGUID = {};
  std::string houseObjectID = {};
  std::string address = {};
  rowOutcome outcome = rowOutcome::added;
  std::string error = {};  // the ERP's (or the geocoder's) words
  std::string erpBuildingID = {};
  std::vector<createdObject> created = {};
  std::optional<journalPoint> coordinates = {};
  std::string previousCoordinates = {};  // "" when the ERP did not say
};

// The host (and port) of a URL, without its scheme, user-info, path or query.
std::string urlHost(std::string_view url);

}  // namespace vemora
