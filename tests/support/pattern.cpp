/*
 * Wraps a std::regex compiled once in the constructor, which searches, whole-text matches and
 * replacements then share, and counts literal parts without any regex.
 */
#include "support/pattern.h"

#include <regex>

namespace quivane::testing {

struct Pattern::Compiled {
  std::regex regex;
};

namespace {

void CopyGroups(const std::smatch& match, std::vector<std::string>* groups) {
  if (!groups) return;
  // Reached only after a match, so a failed search leaves the caller's old groups in place.
  groups->clear();
  // A group that took no part in the match becomes "", which keeps the indexes aligned.
  for (const auto& group : match) groups->push_back(group.str());
}

}  // namespace

Pattern::Pattern(const std::string& expression)
    : compiled_(std::make_shared<const Compiled>(Compiled{std::regex(expression)})) {}

bool Pattern::SearchIn(const std::string& text, std::vector<std::string>* groups) const {
  std::smatch match;
  if (!std::regex_search(text, match, compiled_->regex)) return false;
  CopyGroups(match, groups);
  return true;
}

bool Pattern::Matches(const std::string& text, std::vector<std::string>* groups) const {
  std::smatch match;
  if (!std::regex_match(text, match, compiled_->regex)) return false;
  CopyGroups(match, groups);
  return true;
}

std::string Pattern::ReplaceIn(const std::string& text, const std::string& replacement) const {
  return std::regex_replace(text, compiled_->regex, replacement);
}

size_t Count(const std::string& text, const std::string& part) {
  size_t count = 0;
  // Stepping by one finds overlaps: "aa" occurs twice in "aaa".
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

}  // namespace quivane::testing
