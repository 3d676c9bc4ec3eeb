// Questions on a line terminal: the CustomTerminal interface, the
// multiple-choice question of the start-up, and LineTerminal, our own
// line-editing terminal over a console in raw mode. A terminal is owned by the
// start-up that made it and used on that one thread.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/errors.h"

namespace quivane {

// What ReadLine returns when the user ends the input (Ctrl-C, or Ctrl-D on an
// empty line) or the input itself ends. Compared by identity; text
// "end of input".
extern const Error ErrEndOfInput;

class CustomTerminal {
 public:
  virtual ~CustomTerminal() = default;
  // Shows the prompt, reads one line (echoed, with line editing) and returns
  // it without its line end, or an error (ErrEndOfInput included).
  virtual Result<std::string> ReadLine() = 0;
  // Shows `bytes`; returns how many were written, or an error.
  virtual Result<size_t> Write(std::string_view bytes) = 0;
};

// Option key (what the user types) to option value (shown beside it, and the
// answer returned). Keys are listed in byte order; answers are looked up in
// capitals, so only keys written in capitals can be chosen.
using ObjectivesMap = std::map<std::string, std::string>;

// Asks `statement` with the options of `objectivesMap` until an option is
// chosen; returns its value, or the first error of the terminal.
Result<std::string> AskObjectivesQuestion(CustomTerminal& terminal, std::string_view statement,
                                          const ObjectivesMap& objectivesMap);

// The question text: "<statement> [Type in any of:  K1, K2]\nK1) V1\nK2) V2\n",
// keys in capitals, in the byte order of the keys as stored.
std::string generateObjectivesQuestion(std::string_view statement,
                                       const ObjectivesMap& objectivesMap);

// Shows `question` and reads a line, again and again, until the line, with
// blanks (spaces only) stripped from both ends and turned into capitals, is a
// key; then returns that key's value. A line that is no key writes
// "Your answer is not among those provided. Try Again.\n" first. There is no
// limit on attempts; a write or read error is returned.
Result<std::string> getResponseForObjectiveQuestion(CustomTerminal& terminal,
                                                    std::string_view question,
                                                    const ObjectivesMap& objectivesMap);

// Writes `statement`, then reads one line; the line, or "" and the error.
Result<std::string> getInputFromTerminal(CustomTerminal& terminal, std::string_view statement);

// A line-editing terminal over a console in raw mode (the caller sets the
// mode): reads from `inputFd`, writes to `outputFd` (they may be the same
// descriptor). ReadLine writes the prompt, echoes printable bytes and tabs
// (kept in the line), handles
// Backspace, ignores other control keys and escape sequences (arrow keys),
// and returns ErrEndOfInput on Ctrl-C, on Ctrl-D on an empty line, or at the
// end of the input. Write turns every "\n" into "\r\n", since a raw console
// does not return the carriage by itself.
class LineTerminal : public CustomTerminal {
 public:
  LineTerminal(int inputFd, int outputFd, std::string prompt);

  Result<std::string> ReadLine() override;
  Result<size_t> Write(std::string_view bytes) override;

 private:
  // Longer input is not taken: the answers asked for are a few characters.
  static constexpr size_t kMaxLineBytes = 4096;

  Error Echo(std::string_view bytes);

  int inputFd_;
  int outputFd_;
  std::string prompt_;
};

}  // namespace quivane
