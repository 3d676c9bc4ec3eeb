// The help layout of the command line. One formatter is shared by the
// application and its commands (they hold it through shared_ptr); it is used
// on the entry's thread while the command line runs.
#pragma once

#include <CLI/CLI.hpp>

#include <string>
#include <string_view>

namespace quivane {

// A flag's usage text split for the help: the placeholder is the word between
// the first pair of backquotes, and the usage is the text with that pair of
// backquotes removed. Without a backquoted word a flag that takes a value gets
// the placeholder "value" and a Boolean flag none.
struct FlagUsage {
  std::string placeholder;
  std::string usage;
};
FlagUsage UnquoteUsage(std::string_view usage, bool takesValue);

// How one flag is listed: "--serverport SERVER_PORT, -s SERVER_PORT" (long
// name first, each name followed by the placeholder).
std::string FlagNames(const CLI::Option& option);

// The flag's description column: the unquoted usage, then " (default: X)"
// when the flag has a default text.
std::string FlagDescription(const CLI::Option& option);

class HelpFormatter : public CLI::FormatterBase {
 public:
  // The name the usage lines show for the program (argv[0]'s file name).
  void SetProgramName(std::string name) { program_ = std::move(name); }

  // The help of the application (app without a parent) or of one command.
  std::string make_help(const CLI::App* app, std::string name,
                        CLI::AppFormatMode mode) const override;

 private:
  std::string program_ = "quivane";
};

}  // namespace quivane
