// The help texts. Flags are listed long name first, the placeholder taken from
// the backquoted word of the usage text, so that the usage texts alone decide
// what the user sees; the help flag comes last, after the command's own flags.
#include "app/help_formatter.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace quivane {
namespace {

// Columns wider than this push their description to the next line instead of
// widening every row.
constexpr size_t kMaxNameColumn = 60;

using Rows = std::vector<std::pair<std::string, std::string>>;

// The first pass finds the widest left column among those within the limit, and the second pads to
// it. With left columns of 6 and 70 characters the width is 6: the longer one stands alone, and
// its description starts on the next line, after 10 spaces.
void AppendRows(std::string& out, const Rows& rows) {
  size_t width = 0;
  for (const auto& [left, right] : rows) {
    if (left.size() <= kMaxNameColumn) width = std::max(width, left.size());
  }
  for (const auto& [left, right] : rows) {
    out += "  " + left;
    // True only for a left column over the limit, since the others all counted towards the width.
    // When every row is over the limit, the width stays 0.
    if (left.size() > width) {
      out += "\n  " + std::string(width, ' ');
    } else {
      out += std::string(width - left.size(), ' ');
    }
    out += "  " + right + "\n";
  }
}

// CLI11 gives a plain Boolean flag an expected maximum of zero.
bool TakesValue(const CLI::Option& option) { return option.get_expected_max() > 0; }

std::string FlagsSection(const CLI::App& app) {
  Rows rows;
  // Null when the app has no help flag; the loop holds it back so that it can be appended last.
  const CLI::Option* help = app.get_help_ptr();
  for (const CLI::Option* option : app.get_options()) {
    if (option != help && !option->get_positional()) {
      rows.emplace_back(FlagNames(*option), FlagDescription(*option));
    }
  }
  if (help != nullptr) rows.emplace_back(FlagNames(*help), FlagDescription(*help));
  std::string out = "Flags:\n";
  AppendRows(out, rows);
  return out;
}

}  // namespace

// "listen on `PORT` only" gives the placeholder "PORT" and the usage "listen on PORT only". A lone
// backquote stays in the text, and an empty pair gives an empty placeholder even when the flag
// takes a value.
FlagUsage UnquoteUsage(std::string_view usage, bool takesValue) {
  size_t open = usage.find('`');
  if (open != std::string_view::npos) {
    size_t close = usage.find('`', open + 1);
    if (close != std::string_view::npos) {
      std::string name(usage.substr(open + 1, close - open - 1));
      std::string text(usage.substr(0, open));
      text += name;
      text += usage.substr(close + 1);
      return {name, text};
    }
  }
  return {takesValue ? "value" : "", std::string(usage)};
}

std::string FlagNames(const CLI::Option& option) {
  std::string placeholder = UnquoteUsage(option.get_description(), TakesValue(option)).placeholder;
  std::string suffix = placeholder.empty() ? "" : " " + placeholder;
  std::vector<std::string> names;
  // CLI11 stores names without their dashes, so they are put back here.
  for (const std::string& name : option.get_lnames()) names.push_back("--" + name + suffix);
  for (const std::string& name : option.get_snames()) names.push_back("-" + name + suffix);
  std::string out;
  for (const std::string& name : names) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

std::string FlagDescription(const CLI::Option& option) {
  std::string out = UnquoteUsage(option.get_description(), TakesValue(option)).usage;
  if (!option.get_default_str().empty()) out += " (default: " + option.get_default_str() + ")";
  return out;
}

std::string HelpFormatter::make_help(const CLI::App* app, std::string name,
                                     CLI::AppFormatMode mode) const {
  std::string out;
  // Only the top-level application has no parent, so this alone chooses between the two layouts.
  if (app->get_parent() == nullptr) {
    out += app->get_name() + " - " + app->get_description() + "\n\n";
    out += "Usage:\n  " + program_ + " [--help] <command> [command flags] [arguments...]\n\n";
    Rows commands;
    // The empty filter selects every registered command; the overload without arguments would
    // return only those parsed from the command line.
    for (const CLI::App* command : app->get_subcommands({})) {
      commands.emplace_back(command->get_name(), command->get_description());
    }
    out += "Commands:\n";
    AppendRows(out, commands);
    out += "\n" + FlagsSection(*app);
    return out;
  }
  out += program_ + " " + app->get_name() + " - " + app->get_description() + "\n\n";
  std::string arguments = app->get_name() == "help" ? "[command]" : "[arguments...]";
  out += "Usage:\n  " + program_ + " " + app->get_name() + " [command flags] " + arguments + "\n\n";
  out += FlagsSection(*app);
  return out;
}

}  // namespace quivane
