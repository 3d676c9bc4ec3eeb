// The start-up checks of an interactive start: ask the application service
// for a newer release and offer it on the terminal. Runs on the start-up
// thread alone, before the server starts; nothing here is shared.
#pragma once

#include <functional>
#include <string>

#include "base/errors.h"
#include "update/terminal.h"

namespace quivane {

// The start-up arguments.
struct TarnwickArgs {
  std::string Version;            // of the running program
  std::string ProductName;        // for the service paths and file names
  std::string AppServiceBaseUrl;  // the application service
};

// With a terminal (the caller owns the console and its mode), runs
// downloadUpdateIfAvailable on it. Without one (nullptr), switches standard
// input into raw mode (the system's error is returned unchanged when that
// fails), builds a LineTerminal over standard input with the prompt "> " and
// restores the mode on every way out. Returns none when the start may go on;
// otherwise the error of the query, of the terminal, of the download, or the
// instructions after a successful download.
Error StartupChecks(CustomTerminal* terminal, const TarnwickArgs& args);

// Replaceable steps, invoked through these values at each call; assign them
// only while no start-up runs.
//
// Queries GetLatestUpdateVersion; its error is returned; no newer release
// returns none with nothing shown; else returns promptForUpdateDownload.
using DownloadUpdateIfAvailableFn =
    std::function<Error(CustomTerminal& terminal, const TarnwickArgs& args)>;
extern DownloadUpdateIfAvailableFn downloadUpdateIfAvailable;

// Asks "A new version <v> is available for download. Do you wish to download
// it?" with the options Y (Yes) and N (No). On Yes writes
// "Update Download started.\n", calls DownloadLatestUpdate and returns its
// error, or an error whose text is the instructions it returned. On No
// returns none. Terminal errors are returned.
using PromptForUpdateDownloadFn = std::function<Error(
    CustomTerminal& terminal, const TarnwickArgs& args, const std::string& newVersion)>;
extern PromptForUpdateDownloadFn promptForUpdateDownload;

}  // namespace quivane
