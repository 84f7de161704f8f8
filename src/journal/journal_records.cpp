/*
 * Translates the journal's enums to and from their codes and operator words, and holds two small
 * rules: which runs can be continued and what part of a URL is its host. One table per enum serves
 * both directions, with the enum's numeric value as the index.
 */
#include "journal/journal_records.h"

#include <array>
#include <utility>

namespace vemora {
namespace {

// Code and operator's word of each value, in the enum's order.
using names = std::pair<std::string_view, std::string_view>;
// A new enum value needs its entry at the same position, here and in the tables below; otherwise
// codes already stored would be read as other values.
constexpr std::array<names, 3> kKinds{{{"push", "пакетная загрузка"},
                                       {"push_one", "загрузка дома"},
                                       {"backfill", "заполнение координат"}}};
constexpr std::array<names, 5> kStates{{{"running", "идёт"},
                                        {"done", "завершён"},
                                        {"stopped", "остановлен"},
                                        {"error", "ошибка"},
                                        {"interrupted", "прерван"}}};
constexpr std::array<names, 4> kOutcomes{{{"added", "добавлен"},
                                          {"exists", "уже есть"},
                                          {"error", "ошибка"},
                                          {"skipped", "пропущен"}}};

// E cannot be deduced from the arguments, so callers name it. The match is exact and
// case-sensitive; an unknown code gives nullopt and leaves the fallback to the caller.
template <typename E, size_t N>
std::optional<E> ofCode(const std::array<names, N>& table, std::string_view code) {
  for (size_t i = 0; i < N; ++i) {
    if (table[i].first == code) return static_cast<E>(i);
  }
  return std::nullopt;
}

}  // namespace

// These six lookups index without a bounds check, so the argument must be one of the enum's named
// values.
std::string_view runKindCode(runKind kind) { return kKinds[static_cast<size_t>(kind)].first; }
std::string_view runStateCode(runState state) { return kStates[static_cast<size_t>(state)].first; }
std::string_view rowOutcomeCode(rowOutcome outcome) { return kOutcomes[static_cast<size_t>(outcome)].first; }
std::string_view runKindWord(runKind kind) { return kKinds[static_cast<size_t>(kind)].second; }
std::string_view runStateWord(runState state) { return kStates[static_cast<size_t>(state)].second; }
std::string_view rowOutcomeWord(rowOutcome outcome) { return kOutcomes[static_cast<size_t>(outcome)].second; }

std::optional<runKind> runKindOfCode(std::string_view code) { return ofCode<runKind>(kKinds, code); }
std::optional<runState> runStateOfCode(std::string_view code) { return ofCode<runState>(kStates, code); }
std::optional<rowOutcome> rowOutcomeOfCode(std::string_view code) { return ofCode<rowOutcome>(kOutcomes, code); }

bool journalRun::resumable() const {
  // A single-house push and a backfill are not resumable in any state, nor is a push that is
  // running or done.
  return kind == runKind::push &&
         (state == runState::stopped || state == runState::error || state == runState::interrupted);
}

std::string urlHost(std::string_view url) {
  if (size_t scheme = url.find("://"); scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  // The path is cut before "@" is searched for, so an "@" in a path or query is not taken for the
  // end of the user-info. "u:p@host:8443/a@b" becomes "u:p@host:8443", then "host:8443". The last
  // "@" counts, as a password may contain one.
  url = url.substr(0, url.find_first_of("/?#"));
  if (size_t at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  return std::string(url);
}

}  // namespace vemora
