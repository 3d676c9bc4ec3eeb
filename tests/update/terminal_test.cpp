// Tests of the multiple-choice question text and of the answer loop's ends
// that a console cannot easily show (a failing terminal).
#include "update/terminal.h"

#include <gtest/gtest.h>

#include <deque>

namespace quivane {
namespace {

TEST(ObjectivesQuestionTest, TextListsKeysInStoredByteOrder) {
  struct Case {
    const char* statement;
    ObjectivesMap options;
    const char* want;
  };
  const Case cases[] = {
      {"A new version 0.0.2 is available for download. Do you wish to download it?",
       {{"Y", "Yes"}, {"N", "No"}},
       "A new version 0.0.2 is available for download. Do you wish to download it? "
       "[Type in any of:  N, Y]\nN) No\nY) Yes\n"},
      // "B" sorts before "a" as stored, so B comes first though A < B.
      {"Pick?",
       {{"a", "first"}, {"B", "second"}},
       "Pick? [Type in any of:  B, A]\nB) second\nA) first\n"},
      {"Pick?", {}, "Pick? [Type in any of: ]\n"},
      // Every comma at the end goes, the key's own included.
      {"Pick?", {{",", "comma"}}, "Pick? [Type in any of:  ]\n,) comma\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(generateObjectivesQuestion(c.statement, c.options), c.want) << c.want;
  }
}

// A terminal that replays typed lines and records what was written; when the
// lines run out it reports the end of input.
class ScriptedTerminal : public CustomTerminal {
 public:
  explicit ScriptedTerminal(std::deque<std::string> lines) : lines_(std::move(lines)) {}
  Result<std::string> ReadLine() override {
    if (lines_.empty()) return {{}, ErrEndOfInput};
    std::string line = lines_.front();
    lines_.pop_front();
    return {line, {}};
  }
  Result<size_t> Write(std::string_view bytes) override {
    if (failWrites) return {0, Error("write failed")};
    written += bytes;
    return {bytes.size(), {}};
  }
  std::string written;
  bool failWrites = false;

 private:
  std::deque<std::string> lines_;
};

TEST(ObjectivesQuestionTest, OnlyKeysStoredInCapitalsCanBeChosen) {
  ScriptedTerminal terminal({"a", "A", " b "});
  auto [answer, err] = AskObjectivesQuestion(terminal, "Pick?", {{"a", "first"}, {"B", "second"}});
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(answer, "second");
  const std::string question = "Pick? [Type in any of:  B, A]\nB) second\nA) first\n";
  const std::string retry = "Your answer is not among those provided. Try Again.\n";
  EXPECT_EQ(terminal.written, question + retry + question + retry + question);
}

TEST(ObjectivesQuestionTest, EmptyMapAsksUntilTheInputEnds) {
  ScriptedTerminal terminal({"y", "n", ""});
  auto [answer, err] = AskObjectivesQuestion(terminal, "Pick?", {});
  EXPECT_EQ(err, ErrEndOfInput);
  EXPECT_EQ(answer, "");
  EXPECT_EQ(terminal.written.size(), 4 * std::string("Pick? [Type in any of: ]\n").size() +
                                         3 * std::string("Your answer is not among those "
                                                         "provided. Try Again.\n")
                                                 .size());
}

TEST(ObjectivesQuestionTest, WriteErrorIsReturned) {
  ScriptedTerminal terminal({"Y"});
  terminal.failWrites = true;
  auto [answer, err] = AskObjectivesQuestion(terminal, "Pick?", {{"Y", "Yes"}});
  EXPECT_EQ(err.text(), "write failed");
  EXPECT_EQ(answer, "");
}

}  // namespace
}  // namespace quivane
