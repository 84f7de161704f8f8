#include "erp/directory_objects.h"

#include <optional>
#include <unordered_map>
#include <vector>

#include "core/log.h"
#include "core/text.h"
#include "core/text_forms.h"

namespace vemora {
namespace {

// Lower-case type word → its written form; an empty form drops the word.
const std::unordered_map<std::string, std::string>& typeWords() {
  static const std::unordered_map<std::string, std::string> table = {
      {"город", ""},        {"г.", ""},           {"г", ""},
      {"поселок", "пос."},  {"посёлок", "пос."},  {"пгт.", "пгт."},
      {"деревня", "д."},    {"д.", "д."},         {"село", "с."},
      {"с.", "с."},         {"улица", ""},        {"ул.", ""},
      {"ул", ""},           {"переулок", "пер."}, {"пер.", "пер."},
      {"проспект", "пр-т"}, {"пр-т", "пр-т"},     {"пр.", "пр-т"},
      {"бульвар", "б-р"},   {"б-р", "б-р"},       {"шоссе", "ш."},
      {"ш.", "ш."},         {"набережная", "наб."}, {"наб.", "наб."},
      {"площадь", "пл."},   {"пл.", "пл."},       {"тупик", "туп."},
      {"туп.", "туп."},     {"область", "обл."},  {"обл", "обл."},
      {"обл.", "обл."},     {"край", "край"},     {"республика", "респ."},
      {"респ.", "респ."},   {"район", "р-н"},     {"р-н", "р-н"},
      {"микрорайон", "мкр."}, {"мкр", "мкр."},    {"мкр.", "мкр."},
      {"территория", "тер."}, {"тер.", "тер."},   {"квартал", "кв."},
      {"кв.", "кв."},       {"снт", "СНТ"},       {"днп", "ДНП"},
      {"тсн", "ТСН"},
  };
  return table;
}

bool isWordSeparator(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

std::vector<std::string_view> splitWords(std::string_view text) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && isWordSeparator(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !isWordSeparator(text[i])) ++i;
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

std::string joinWords(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out.push_back(' ');
    out += w;
  }
  return out;
}

std::optional<std::string> cached(erpIntegrator& erp, const std::string& key) {
  std::shared_lock lock(erp.cacheMu);
  auto it = erp.cache.find(key);
  if (it == erp.cache.end()) return std::nullopt;
  return it->second;
}

void remember(erpIntegrator& erp, const std::string& key, const std::string& id) {
  std::unique_lock lock(erp.cacheMu);
  erp.cache.emplace(key, id);
}

}  // namespace

std::string normalizeName(std::string_view name) {
  std::string trimmed = trimSpace(name);
  std::vector<std::string> out;
  std::optional<size_t> firstTypeWord;
  for (std::string_view word : splitWords(trimmed)) {
    auto it = typeWords().find(toLowerUnicode(word));
    if (it == typeWords().end()) {
      out.emplace_back(word);
    } else if (!it->second.empty()) {
      if (!firstTypeWord) firstTypeWord = out.size();
      out.push_back(it->second);
    }
  }
  if (firstTypeWord && *firstTypeWord > 0) {
    std::string typeWord = std::move(out[*firstTypeWord]);
    out.erase(out.begin() + static_cast<std::ptrdiff_t>(*firstTypeWord));
    out.insert(out.begin(), std::move(typeWord));
  }
  return joinWords(out);
}

std::string directoryCacheKey(std::string_view kind, std::string_view name, const erpParams& parents) {
  return std::string(kind) + "_" + normalizeName(name) + "_" + mapToString(parents);
}

std::string findExistingID(const erpIntegrator& erp, const CancelToken* ctx, std::string_view kind,
                           std::string_view name, const erpParams& parents) {
  Json answer = erp.apiCall(ctx, "address", "get_" + std::string(kind), parents);
  std::string target = toLowerUnicode(normalizeName(name));
  for (const Json& item : toItems(answer)) {
    if (toLowerUnicode(normalizeName(memberString(item, "name"))) == target) return erpIDMember(item, "id").value_or("");
  }
  return "";
}

std::string getOrCreate(erpIntegrator& erp, const CancelToken* ctx, std::string_view kind, std::string_view name,
                        const erpParams& parents) {
  std::string key = directoryCacheKey(kind, name, parents);
  if (auto hit = cached(erp, key)) return *hit;
  // Held across the search and the creation: one asker at a time per object, while other
  // objects, of the same kind too, are found or created alongside. Lock order: the object's
  // lock, then cacheMu.
  auto objectLock = erp.locks.lock(key);
  // Another worker may have resolved the same object while this one waited.
  if (auto hit = cached(erp, key)) return *hit;
  std::string id = findExistingID(erp, ctx, kind, name, parents);
  if (!id.empty()) {
    remember(erp, key, id);
    return id;
  }
  erpParams create{{"name", std::string(name)}};
  for (const auto& [param, value] : parents) create[param] = value;
  erpWriteOutcome written = erp.write(ctx, "address", "add_" + std::string(kind), create);
  if (!written.done()) {
    logf("add_{} fail {}: {}", kind, quoteText(name), written.failure);
    return "";
  }
  id = erpIDMember(written.object, "Id").value_or("");
  if (id.empty()) return "";
  remember(erp, key, id);
  return id;
}

}  // namespace vemora
