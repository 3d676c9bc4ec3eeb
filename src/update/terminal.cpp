// The multiple-choice question and the line terminal. Console bytes go
// through platform/console, so nothing here depends on the operating system.
#include "update/terminal.h"

#include <algorithm>
#include <optional>

#include "base/url.h"
#include "platform/console.h"

namespace quivane {

// Builds a multiple-choice question, shows it and reads typed lines until one names an option.
// Question text goes out through Write and each answer comes back through ReadLine, so any
// CustomTerminal can stand behind the questions. LineTerminal edits a line byte by byte: it keeps
// the typed bytes and echoes them itself, because a raw console does neither. Errors, the end of
// input among them, end the asking and pass up to the caller unchanged.
const Error ErrEndOfInput("end of input");

namespace {

constexpr char kCtrlC = 0x03;
constexpr char kCtrlD = 0x04;
constexpr char kBackspace = 0x08;
constexpr char kEscape = 0x1B;
constexpr char kDelete = 0x7F;

// Changes only the ASCII letters a to z, whatever the locale; UTF-8 bytes pass through as they
// are.
std::string InCapitals(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  });
  return out;
}

}  // namespace

Result<std::string> AskObjectivesQuestion(CustomTerminal& terminal, std::string_view statement,
                                          const ObjectivesMap& objectivesMap) {
  std::string question = generateObjectivesQuestion(statement, objectivesMap);
  return getResponseForObjectiveQuestion(terminal, question, objectivesMap);
}

std::string generateObjectivesQuestion(std::string_view statement,
                                       const ObjectivesMap& objectivesMap) {
  // std::map keeps its keys in byte order (char_traits compares as unsigned).
  std::string optionsString = "Type in any of: ";
  std::string hintString;
  // Each key adds its own trailing comma and the last one is stripped after the loop. Keys Y and N
  // come out as "[Type in any of:  N, Y]", since N sorts first.
  for (const auto& [key, value] : objectivesMap) {
    std::string keyInUpperCase = InCapitals(key);
    optionsString += " " + keyInUpperCase + ",";
    hintString += "\n" + keyInUpperCase + ") " + value;
  }
  while (!optionsString.empty() && optionsString.back() == ',') optionsString.pop_back();
  return std::string(statement) + " [" + optionsString + "]" + hintString + "\n";
}

Result<std::string> getResponseForObjectiveQuestion(CustomTerminal& terminal,
                                                    std::string_view question,
                                                    const ObjectivesMap& objectivesMap) {
  for (;;) {
    // The whole question is written again on each round, so after a wrong answer the options are
    // in view once more.
    auto [line, err] = getInputFromTerminal(terminal, question);
    if (err) return {{}, err};
    auto chosen = objectivesMap.find(InCapitals(TrimSpaces(line)));
    if (chosen != objectivesMap.end()) return {chosen->second, {}};
    if (Error writeErr =
            terminal.Write("Your answer is not among those provided. Try Again.\n").err) {
      return {{}, writeErr};
    }
  }
}

Result<std::string> getInputFromTerminal(CustomTerminal& terminal, std::string_view statement) {
  if (Error err = terminal.Write(statement).err) return {{}, err};
  return terminal.ReadLine();
}

LineTerminal::LineTerminal(int inputFd, int outputFd, std::string prompt)
    : inputFd_(inputFd), outputFd_(outputFd), prompt_(std::move(prompt)) {}

Error LineTerminal::Echo(std::string_view bytes) { return platform::WriteAll(outputFd_, bytes); }

Result<std::string> LineTerminal::ReadLine() {
  if (Error err = Echo(prompt_)) return {{}, err};
  std::string line;
  for (;;) {
    auto [byte, err] = platform::ReadByte(inputFd_);
    if (err) return {{}, err};
    if (!byte) return {{}, ErrEndOfInput};
    char c = *byte;
    switch (c) {
      case '\r':
      case '\n':
        if (Error echoErr = Echo("\r\n")) return {{}, echoErr};
        return {line, {}};
      case kCtrlC:
        // The echo's own error is dropped, as the line ends with ErrEndOfInput either way.
        Echo("^C\r\n");
        return {{}, ErrEndOfInput};
      case kCtrlD:
        if (line.empty()) {
          Echo("\r\n");
          return {{}, ErrEndOfInput};
        }
        break;  // no cursor movement, so nothing to delete under it
      case kBackspace:
      case kDelete:
        // On an empty line nothing is echoed, or the wipe would eat into the prompt.
        if (!line.empty()) {
          // Drop a whole UTF-8 character: its continuation bytes, then its lead.
          while (line.size() > 1 && (static_cast<unsigned char>(line.back()) & 0xC0) == 0x80) {
            line.pop_back();
          }
          // For "é" (C3 A9) the loop has removed A9 and this removes the lead C3.
          line.pop_back();
          if (Error echoErr = Echo("\b \b")) return {{}, echoErr};
        }
        break;
      case kEscape: {
        // Skip an escape sequence such as ESC [ A (an arrow key): the
        // introducer, then bytes up to a final byte in '@'..'~'.
        auto [next, nextErr] = platform::ReadByte(inputFd_);
        if (nextErr) return {{}, nextErr};
        if (!next) return {{}, ErrEndOfInput};
        if (*next == '[' || *next == 'O') {
          // For ESC [ 3 ~ the '3' lies below '@' and is skipped, then '~' ends the sequence. Any
          // other byte after ESC is swallowed with it.
          for (;;) {
            auto [part, partErr] = platform::ReadByte(inputFd_);
            if (partErr) return {{}, partErr};
            if (!part) return {{}, ErrEndOfInput};
            if (*part >= '@' && *part <= '~') break;
          }
        }
        break;
      }
      // The unsigned cast below lets UTF-8 bytes through; as signed chars they would be negative
      // and count as control keys.
      default:
        // Other control keys are ignored; a tab is typed text, kept as it is.
        if (static_cast<unsigned char>(c) < 0x20 && c != '\t') break;
        // A full line drops the byte before the echo, so the screen still matches what is kept.
        if (line.size() >= kMaxLineBytes) break;
        line.push_back(c);
        if (Error echoErr = Echo(std::string_view(&c, 1))) return {{}, echoErr};
    }
  }
}

Result<size_t> LineTerminal::Write(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + 8);
  for (char c : bytes) {
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
  if (Error err = platform::WriteAll(outputFd_, out)) return {0, err};
  // Counts the caller's bytes, not the added '\r': "a\n" sends three bytes and reports two.
  return {bytes.size(), {}};
}

}  // namespace quivane
