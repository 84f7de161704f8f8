// What names a directory object: its identity (type word as the type-word table writes it, and
// own name) read from a written name or from the register's type word and name kept apart;
// which spellings are one object and which are two; the name an object is created under, and
// that it reads back as the same identity.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <vector>

#include "erp/directory_names.h"

using namespace vemora;

namespace {

// A written name, or the register's type word and name kept apart.
struct Spelling {
  std::optional<std::string> typeWord;
  std::string text;

  directoryIdentity identity() const {
    return typeWord ? identityOfTypedName(*typeWord, text) : identityOfName(text);
  }
  std::string shown() const { return typeWord ? "typed(" + *typeWord + ", " + text + ")" : text; }
};

Spelling written(std::string text) { return {std::nullopt, std::move(text)}; }
Spelling typed(std::string typeWord, std::string name) { return {std::move(typeWord), std::move(name)}; }

}  // namespace

TEST(DirectoryIdentity, TypeWordAndOwnName) {
  struct Case {
    Spelling spelling;
    const char* type;
    const char* name;
    const char* written;
  } cases[] = {
      {written("Садовый пер"), "пер.", "Садовый", "пер. Садовый"},
      {written("переулок Садовый"), "пер.", "Садовый", "пер. Садовый"},
      {written("  Садовый \t пер "), "пер.", "Садовый", "пер. Садовый"},
      {typed("пер", "Садовый"), "пер.", "Садовый", "пер. Садовый"},
      {typed("туп", "Садовый"), "туп.", "Садовый", "туп. Садовый"},
      // Dropped type words leave the name alone; a name made only of type words keeps its word.
      {typed("ул", "Набережная"), "", "Набережная", "Набережная"},
      {written("Набережная"), "", "Набережная", "Набережная"},
      {typed("наб", "Набережная"), "наб.", "Набережная", "наб. Набережная"},
      {written("Речная набережная"), "наб.", "Речная", "наб. Речная"},
      {written("Проспект"), "", "Проспект", "Проспект"},
      {typed("пр-кт", "Мира"), "пр-т", "Мира", "пр-т Мира"},
      {written("Мира пр."), "пр-т", "Мира", "пр-т Мира"},
      {typed("ул", "Ленина"), "", "Ленина", "Ленина"},
      {written("Ленина ул."), "", "Ленина", "Ленина"},
      {typed("г", "Тверь"), "", "Тверь", "Тверь"},
      {typed(" ", " Тверь "), "", "Тверь", "Тверь"},
      {typed("д", "Ивановка"), "д.", "Ивановка", "д. Ивановка"},
      {written("Ивановка д"), "д.", "Ивановка", "д. Ивановка"},
      {typed("с", "Ивановка"), "с.", "Ивановка", "с. Ивановка"},
      {typed("п", "Южный"), "пос.", "Южный", "пос. Южный"},
      {typed("пгт", "Южный"), "пгт.", "Южный", "пгт. Южный"},
      {typed("мкр", "Лесной"), "мкр.", "Лесной", "мкр. Лесной"},
      {written("Тверская обл"), "обл.", "Тверская", "обл. Тверская"},
      // The register's short words are type words only at an end: inside a name they are words.
      {written("Усадьба с Парком"), "", "Усадьба с Парком", "Усадьба с Парком"},
      {typed("пер", "Дорога с Горы"), "пер.", "Дорога с Горы", "пер. Дорога с Горы"},
      {written("2-я Линия"), "", "2-я Линия", "2-я Линия"},
      {written("Садовая-Кудринская ул"), "", "Садовая-Кудринская", "Садовая-Кудринская"},
  };
  for (const auto& c : cases) {
    directoryIdentity id = c.spelling.identity();
    EXPECT_EQ(id.type, c.type) << c.spelling.shown();
    EXPECT_EQ(id.name, c.name) << c.spelling.shown();
    EXPECT_EQ(id.written(), c.written) << c.spelling.shown();
    EXPECT_FALSE(id.empty()) << c.spelling.shown();
  }
}

TEST(DirectoryIdentity, NoNameLeft) {
  for (const Spelling& s : {written(""), written(" \t "), written("город"), written("ул."), written("г ул"),
                            typed("г", ""), typed("ул", " ")}) {
    directoryIdentity id = s.identity();
    EXPECT_TRUE(id.empty()) << s.shown();
    EXPECT_EQ(id.written(), "") << s.shown();
  }
}

// Spellings in one group are one object; any two of different groups are two.
TEST(DirectoryIdentity, SameObjectOrNot) {
  const std::vector<std::vector<Spelling>> groups = {
      {written("Садовый пер"), written("переулок Садовый"), typed("пер", "Садовый"), written("ПЕР. САДОВЫЙ"),
       typed("переулок", "садовый")},
      {typed("туп", "Садовый"), written("Садовый тупик")},
      {written("Садовый")},
      {typed("ул", "Набережная"), written("Набережная"), written("ул Набережная"), written("улица НАБЕРЕЖНАЯ")},
      {typed("наб", "Речная"), written("Речная набережная")},
      {typed("пр-кт", "Мира"), written("проспект Мира"), written("Мира пр."), written("пр-т Мира")},
      {written("Мира")},
      {written("Ленина"), typed("ул", "Ленина"), written("улица Ленина"), written("Ленина ул."), written("ЛЕНИНА")},
      {written("Лёнина")},  // ё is not е
      {typed("б-р", "Ленина"), written("бульвар Ленина")},
      {typed("д", "Ивановка"), written("Ивановка д"), written("деревня Ивановка"), written("д. Ивановка")},
      {typed("с", "Ивановка"), written("село Ивановка"), written("с Ивановка")},
      {written("Проспект"), written("проспект")},
      {typed("г", "Тверь"), written("г. Тверь"), written("Тверь"), typed("", "город Тверь")},
  };
  std::map<std::string, size_t> groupOfKey;
  for (size_t g = 0; g < groups.size(); ++g) {
    std::string key = groups[g].front().identity().key();
    for (const Spelling& s : groups[g]) EXPECT_EQ(s.identity().key(), key) << s.shown();
    auto [it, fresh] = groupOfKey.emplace(key, g);
    EXPECT_TRUE(fresh) << groups[g].front().shown() << " is " << groups[it->second].front().shown();
  }
}

// The name an object is created under reads back as its identity.
TEST(DirectoryIdentity, WrittenNameReadsBackAsTheSameIdentity) {
  const Spelling spellings[] = {
      written("Садовый пер"),     typed("туп", "Садовый"),      typed("ул", "Набережная"),
      typed("наб", "Набережная"), written("Проспект"),          typed("пр-кт", "Мира"),
      typed("д", "Ивановка"),     typed("с", "Ивановка"),       typed("пгт", "Южный"),
      written("Усадьба с Парком"), typed("пер", "Дорога с Горы"), written("Ясный поселок р-н"),
      written("Тупик пер."),      written("СНТ Ромашка"),       written("Ленина"),
  };
  for (const Spelling& s : spellings) {
    directoryIdentity id = s.identity();
    directoryIdentity back = identityOfName(id.written());
    EXPECT_EQ(back.type, id.type) << s.shown();
    EXPECT_EQ(back.name, id.name) << s.shown();
  }
}
