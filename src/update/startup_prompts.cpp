// The update offer of an interactive start. The steps call each other through
// the replaceable values so that a test can fake any one of them.
#include "update/startup_prompts.h"

#include <unistd.h>

#include "platform/console.h"
#include "update/update_client.h"

namespace quivane {
namespace {

Error DownloadUpdateIfAvailableFromService(CustomTerminal& terminal, const TarnwickArgs& args) {
  auto [newVersion, err] =
      GetLatestUpdateVersion(args.AppServiceBaseUrl, args.Version, args.ProductName);
  if (err) return err;
  if (newVersion.empty()) return {};
  return promptForUpdateDownload(terminal, args, newVersion);
}

Error PromptForUpdateDownloadOnTerminal(CustomTerminal& terminal, const TarnwickArgs& args,
                                        const std::string& newVersion) {
  std::string statement = fmt::format(
      "A new version {} is available for download. Do you wish to download it?", newVersion);
  auto [answer, err] = AskObjectivesQuestion(terminal, statement, {{"Y", "Yes"}, {"N", "No"}});
  if (err) return err;
  if (answer != "Yes") return {};
  if (Error writeErr = terminal.Write("Update Download started.\n").err) return writeErr;
  auto [instructions, downloadErr] =
      DownloadLatestUpdate(args.AppServiceBaseUrl, newVersion, args.ProductName);
  if (downloadErr) return downloadErr;
  // The start ends here: the caller shows the instructions and stops.
  return Error(instructions);
}

}  // namespace

DownloadUpdateIfAvailableFn downloadUpdateIfAvailable = DownloadUpdateIfAvailableFromService;
PromptForUpdateDownloadFn promptForUpdateDownload = PromptForUpdateDownloadOnTerminal;

Error StartupChecks(CustomTerminal* terminal, const TarnwickArgs& args) {
  if (terminal != nullptr) return downloadUpdateIfAvailable(*terminal, args);
  auto [console, err] = platform::RawConsole::Enter(STDIN_FILENO);
  if (err) return err;
  LineTerminal own(STDIN_FILENO, STDIN_FILENO, "> ");
  return downloadUpdateIfAvailable(own, args);  // `console` restores the mode
}

}  // namespace quivane
