// The process entry: builds and runs the command line, settles the log
// output, starts the periodic new-version check and serves for the rest of
// the process. Everything here runs on the main thread; the way-out steps
// are the destructors of the objects below, so they run in reverse order.
#include <cstdio>
#include <iostream>
#include <memory>

#include "app/cli.h"
#include "app/log_file.h"
#include "app/version_check.h"
#include "app/wait_group.h"
#include "platform/process_limits.h"
#include "server/serve.h"
#include "base/log.h"

namespace {

constexpr const char* kVersion = QUIVANE_VERSION;
constexpr const char* kProductName = "Quivane";
constexpr const char* kAppServiceBaseUrl = QUIVANE_APP_SERVICE_BASE_URL;

constexpr const char* kCrashMessage = "Unexpected Error caused a crash. Contact Tarnwick.";

// Stops the periodic check on the way out (before the log file closes).
struct VersionCheckStopper {
  std::unique_ptr<quivane::NewVersionCheck> check;
  ~VersionCheckStopper() {
    if (check) check->Stop();
  }
};

// Steps 2 to 9 of the run; returns the exit status when the process ends
// without serving (help shown). Fatal errors end the process in here.
int RunEntry(int argc, char** argv) {
  quivane::WaitGroup cliWaitGroup;
  auto [cli, err] =
      quivane::GenerateCliApp(kVersion, kAppServiceBaseUrl, kProductName, cliWaitGroup);
  if (err) quivane::LogFatal("Error creating CLI: {}", err);

  cliWaitGroup.Add(1);
  if (quivane::Error runErr = cli.App->Run(argc, argv)) {
    quivane::LogFatal("Error running CLI App: {}", runErr);
  }
  // The `run` action runs inside Run and has lowered the count if it ran;
  // a raised count means the command line only showed help, and waiting for
  // it would never end.
  if (!cliWaitGroup.TryWait()) return 0;
  cliWaitGroup.Wait();

  const quivane::Config config = *cli.Config;

  std::unique_ptr<quivane::LogFile> logFile;  // closed on the way out
  if (!config.LogFilePath.empty()) {
    auto [opened, openErr] = quivane::LogFile::Open(config.LogFilePath);
    if (openErr) quivane::LogFatal("error setting up log file: {}", openErr);
    logFile = std::move(opened);
    logFile->TakeLogOutput();
  }

  VersionCheckStopper versionCheck{quivane::StartNewVersionCheck(config)};

  quivane::platform::IgnoreBrokenPipe();
  if (auto [limit, limitErr] = quivane::platform::RaiseOpenFileLimit(); limitErr) {
    quivane::Logf("could not raise the open-file limit (now {}): {}", limit.before, limitErr);
  }

  // The first flags are the configuration record's own fields; every other
  // setting is already in the server's record.
  quivane::server::ServerOptions options = config.Server;
  options.interval = config.ServerInterval;
  options.authUrl = config.AuthUrl;
  options.persistent = config.IsPersistent;
  options.ttlSeconds = config.Ttl;
  options.queueName = config.ProductName;
  if (quivane::Error serveErr = quivane::server::Serve(options, config.ServerPort)) {
    quivane::LogFatal("{}", serveErr);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything else, and outside the crash handler: without its own
  // location the program has no default log path and cannot start.
  if (quivane::Error err = quivane::InitDefaultLogFilePath()) {
    std::fprintf(stderr, "cannot determine the executable's path: %s\n", err.text().c_str());
    return 1;
  }
  try {
    return RunEntry(argc, argv);
  } catch (...) {
    // The way-out steps have run during unwinding (check stopped, log file
    // closed); with the log file closed this line is dropped.
    std::cout.flush();
    quivane::LogFatal(kCrashMessage);
  }
}
