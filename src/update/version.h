// Version numbers: parsing a version text such as "0.0.1-alpha.4" and ranking
// it. Pure computation with no shared state; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/errors.h"

namespace quivane {

struct Version {
  int8_t Major = 0;
  int8_t Minor = 0;
  int8_t Patch = 0;
  std::string ExtrasIdentifier;  // as written, letter case kept; may be empty
  int8_t ExtrasNumber = 0;       // 0 without an extras part

  // The ranking number Major*127^5 + Minor*127^4 + Patch*127^3 +
  // weight*127^2 + ExtrasNumber*127, where the weight of the identifier is
  // 1 for alpha, 2 for beta (any letter case) and 3 for anything else or
  // none. Exact in a double. Neighbouring components can meet: 0.0.127 ranks
  // like 0.1.0.
  double GetHash() const;
};

// Parses "MAJOR.MINOR.PATCH[-IDENTIFIER.NUMBER]". The text is split at every
// "-": the first piece is the main part, the last (when there are two or
// more) the extras part; pieces in between and sub-pieces beyond the third
// main component or the second extras component are ignored. The extras part
// is converted first, so its error wins. Each component is a base-10 integer
// with an optional sign that fits in -128..127.
//
// Errors (the first met; no version on error):
//   parsing version component "<text>": invalid syntax
//   parsing version component "<text>": value out of range
//   parsing version "<whole text>": extras part has no number: invalid syntax
//   parsing version "<whole text>": fewer than three main components: invalid syntax
Result<Version> ParseVersion(std::string_view versionString);

}  // namespace quivane
