// The command line: the application with its one command `run` and the
// flags that fill the process's Config, and the `run` action that does the
// start-up work of the mode. Made and run by the entry, on the entry's thread;
// nothing here is safe for concurrent use except defaultLogFilePath().
#pragma once

#include <iosfwd>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "app/config.h"
#include "app/wait_group.h"
#include "base/errors.h"

namespace CLI {
class App;
}

namespace quivane {

class HelpFormatter;

// The command-line application. Flags belong to the `run` command and follow
// it; a flag before `run` is a usage error. The `run` flags are read one
// argument at a time up to the first argument that is not a flag (or "--"):
// that argument and everything after it is left unparsed and ignored. A flag
// is named with one or two dashes; a value follows it as the next argument or
// after "="; a Boolean flag takes a value only after "=".
class CliApp {
 public:
  CliApp(std::shared_ptr<Config> config, WaitGroup& waitGroup, const std::string& name);
  ~CliApp();
  CliApp(const CliApp&) = delete;
  CliApp& operator=(const CliApp&) = delete;

  // Parses `args` (program name first) and, when the command line invokes
  // `run`, runs the `run` action and returns its error unchanged. Help (by
  // -h, --help, the `help` command, `run --help`, or no command at all) is
  // written to `out` and returns success without running the action, as does
  // --version (before the command), which writes the application's name with
  // its version ("Quivane v0.0.1-alpha.4"). A usage error is written to `out`
  // with the help of its command and returned.
  Error Run(const std::vector<std::string>& args, std::ostream& out);
  Error Run(int argc, const char* const* argv);  // output to standard output

  // The help of the application, or of its command `command` ("run", "help").
  std::string Help() const;
  std::string CommandHelp(const std::string& command) const;

 private:
  Error ShowHelpTopic(std::span<const std::string> args, std::ostream& out);
  Error UsageError(std::ostream& out, const std::string& help, const std::string& text);

  std::shared_ptr<Config> config_;
  WaitGroup& waitGroup_;
  std::shared_ptr<HelpFormatter> formatter_;
  std::unique_ptr<CLI::App> app_;
  CLI::App* run_ = nullptr;   // owned by app_
  CLI::App* help_ = nullptr;  // owned by app_
};

// What GenerateCliApp returns: the application and the Config its flags fill
// (shared by both, alive as long as either is).
struct Cli {
  std::shared_ptr<CliApp> App;
  std::shared_ptr<quivane::Config> Config;
};

// Builds the application "<productName> v<version>" with the `run` command
// bound to a new Config (build constants set, flag fields zero until `run` is
// parsed) and to `waitGroup`, which must outlive the application: the `run`
// action lowers it by one when the start-up work of the mode succeeded. Never
// fails; the error result is empty.
Result<Cli> GenerateCliApp(const std::string& version, const std::string& appServiceBaseUrl,
                           const std::string& productName, WaitGroup& waitGroup);

// The `run` action: in daemon mode an empty LogFilePath becomes
// defaultLogFilePath(); in interactive mode the interactive start-up runs and
// its error is returned with `waitGroup` left raised. On success `waitGroup`
// is lowered by one.
Error RunAction(Config& config, WaitGroup& waitGroup);

// Settles defaultLogFilePath() once; the entry calls it before anything else.
// An error means the executable's path cannot be determined.
Error InitDefaultLogFilePath();

// "quivane.log" in the root directory (GetRootDirectory), in clean absolute
// form; empty if the root directory cannot be determined. Settled on first
// use; safe from any thread.
const std::string& defaultLogFilePath();

}  // namespace quivane
