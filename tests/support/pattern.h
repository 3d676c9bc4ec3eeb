// The tests' checks of text (a log, an answer): regular expressions
// (std::regex's ECMAScript grammar) behind a type of our own, since
// std::regex's templates take seconds to compile, so they are compiled once,
// in pattern.cpp, instead of in every test batch that checks a log line; and
// counts of a literal part. Immutable once made; any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace quivane::testing {

class Pattern {
 public:
  // Throws std::regex_error for an expression that is not well formed.
  explicit Pattern(const std::string& expression);

  // Whether the pattern occurs in `text`; its groups (0: the whole match)
  // go to `*groups`.
  bool SearchIn(const std::string& text, std::vector<std::string>* groups = nullptr) const;
  // Whether the pattern matches the whole of `text`.
  bool Matches(const std::string& text, std::vector<std::string>* groups = nullptr) const;
  // `text` with every occurrence replaced ($&, $1 ... as std::regex_replace).
  std::string ReplaceIn(const std::string& text, const std::string& replacement) const;

 private:
  struct Compiled;
  std::shared_ptr<const Compiled> compiled_;
};

// How many times `part` occurs in `text` (overlapping ones each counted).
size_t Count(const std::string& text, const std::string& part);

}  // namespace quivane::testing
