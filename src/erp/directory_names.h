#pragma once
// Names of the ERP's directory objects (provinces, districts, cities, areas, streets) and what
// makes two of them the same object. A name is a type word ("пер.", "д.", "пр-т", written as
// the type-word table writes it; "" for the types the table drops, улица and город) and the
// object's own name. Two names are the same object when both parts are equal without regard to
// letter case; so "Садовый пер" and "переулок Садовый" are one object, while "пер Садовый" and
// "туп Садовый" are two, and "Ленина" typed by hand is the "ул Ленина" of the register.
// Pure functions over fixed tables; safe from any thread.

#include <string>
#include <string_view>

namespace vemora {

// Type words of Russian addresses dropped or shortened ("улица" goes, "проспект" becomes
// "пр-т"), and the first remaining type word moved to the front: "Ясный поселок" gives
// "пос. Ясный".
std::string normalizeName(std::string_view name);

struct directoryIdentity {
  std::string type;  // as the type-word table writes it; "" when none or a dropped one
  std::string name;  // the object's own words, blanks collapsed
  bool empty() const { return name.empty(); }
  // The one text both parts are compared by: lower-case, the type first.
  std::string key() const;
  // How the object is named when it is created: "пер. Садовый", "Ленина".
  std::string written() const;
};

// The identity a written name stands for. Its first type word is the type and the other words
// are the name; the register's short type words without a dot ("пер", "туп", "д", "пгт") count
// as type words at the start or end of the name. A name made only of type words keeps its last
// word that is not a dropped one as its name: "ул Набережная" is the street Набережная, and
// "Проспект" is a name.
directoryIdentity identityOfName(std::string_view text);

// The identity of a register object whose type word and own name are kept apart: the type
// word in front of the name, read as identityOfName reads it. A blank type word leaves the
// name to speak for itself; a blank name is no object.
directoryIdentity identityOfTypedName(std::string_view typeWord, std::string_view name);

}  // namespace vemora
