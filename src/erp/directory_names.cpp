#include "erp/directory_names.h"

#include <optional>
#include <unordered_map>
#include <vector>

#include "core/text.h"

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

// Type words that the table lacks, and the table's form of each: the register's short forms
// without a dot, and "пос.", a form the table writes but does not read. Only at the start or
// the end of a name, where the register and vemora put them: inside a name "с" or "д" may be a
// word of its own.
const std::unordered_map<std::string, std::string>& registerTypeWords() {
  static const std::unordered_map<std::string, std::string> table = {
      {"пер", "пер."}, {"туп", "туп."}, {"пр-кт", "пр-т"}, {"ш", "ш."},   {"наб", "наб."},
      {"пл", "пл."},   {"тер", "тер."}, {"кв-л", "кв."},   {"д", "д."},   {"с", "с."},
      {"п", "пос."},   {"пос", "пос."}, {"пос.", "пос."},  {"пгт", "пгт."}, {"респ", "респ."},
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

// The written form of a type word; none for an ordinary word.
std::optional<std::string> typeForm(std::string_view word, bool atAnEnd) {
  std::string lowered = toLowerUnicode(word);
  if (auto it = typeWords().find(lowered); it != typeWords().end()) return it->second;
  if (!atAnEnd) return std::nullopt;
  if (auto it = registerTypeWords().find(lowered); it != registerTypeWords().end()) return it->second;
  return std::nullopt;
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

std::string directoryIdentity::key() const { return toLowerUnicode(type) + "|" + toLowerUnicode(name); }

std::string directoryIdentity::written() const { return type.empty() ? name : type + " " + name; }

directoryIdentity identityOfName(std::string_view text) {
  std::vector<std::string_view> words = splitWords(text);
  struct word {
    std::string_view own;
    std::optional<std::string> form;
  };
  std::vector<word> read;
  bool onlyTypeWords = true;
  for (size_t i = 0; i < words.size(); ++i) {
    read.push_back({words[i], typeForm(words[i], i == 0 || i + 1 == words.size())});
    if (!read.back().form) onlyTypeWords = false;
  }
  // A name of type words alone: its last word that is not dropped is the name, in its own letters.
  std::optional<size_t> ownName;
  if (onlyTypeWords) {
    for (size_t i = read.size(); i-- > 0;) {
      if (!read[i].form->empty()) {
        ownName = i;
        break;
      }
    }
    if (!ownName) return {};
  }
  directoryIdentity id;
  std::vector<std::string> rest;
  for (size_t i = 0; i < read.size(); ++i) {
    if (ownName && i == *ownName) {
      rest.emplace_back(read[i].own);
    } else if (!read[i].form) {
      rest.emplace_back(read[i].own);
    } else if (read[i].form->empty()) {
      continue;
    } else if (id.type.empty()) {
      id.type = *read[i].form;
    } else {
      rest.push_back(*read[i].form);
    }
  }
  id.name = joinWords(rest);
  return id;
}

directoryIdentity identityOfTypedName(std::string_view typeWord, std::string_view name) {
  // A type word without a name names nothing: a house on a planning structure has no street.
  if (isBlank(name)) return {};
  if (isBlank(typeWord)) return identityOfName(name);
  return identityOfName(trimSpace(typeWord) + " " + trimSpace(name));
}

}  // namespace vemora
