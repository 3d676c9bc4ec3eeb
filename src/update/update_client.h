// The client of the application service: the latest-version query, the
// periodic new-version check built on it, and the release download. The three
// operations are replaceable function values (tests put fakes in place);
// every caller invokes them through the value at the moment of the call.
// Assign them only while no call is in flight. The operations block their
// thread for the length of an HTTP exchange.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "base/periodic_task.h"

namespace quivane {

// The reply of the latest-version query.
struct LatestVersion {
  std::string Name;

  // True when Name ranks strictly above `currentVersionString`. A parse error
  // of either text (Name first) is returned unchanged with false.
  Result<bool> IsNewer(std::string_view currentVersionString) const;
};

// GET "<base>/product/versions/<product>/view-latest/?architecture=..&
// operating_system=..". Returns the version text of a newer release, or ""
// when the running release is the latest or newer. Errors: the transport
// error; "latest version check failed with status code: <n>"; "error
// decoding latest version: <detail>" for a body that is not a JSON object or
// whose "name" (matched in any letter case) is neither a text nor null; a
// version parse error (a missing or null name is the empty text).
using GetLatestUpdateVersionFn = std::function<Result<std::string>(
    const std::string& appServiceBaseUrl, const std::string& currentVersion,
    const std::string& productName)>;
extern GetLatestUpdateVersionFn GetLatestUpdateVersion;

// A Task (not started) whose work is one new-version check, logging
// "Checking For new version", then the query's error text, or the banner
// "=======\n\nA new version <v> is available for download\n\n==========" when a
// newer release exists, then "Done checking new version". The check calls
// GetLatestUpdateVersion through its value at each run. An interval of zero
// or less fails as Task::Make does.
using MakeNewVersionCheckTaskFn = std::function<Result<std::unique_ptr<Task>>(
    const std::string& appServiceBaseUrl, const std::string& currentVersion,
    const std::string& productName, std::chrono::nanoseconds interval)>;
extern MakeNewVersionCheckTaskFn MakeNewVersionCheckTask;

// Downloads the latest release into "<product in small letters>_v<newVersion>"
// (plus the platform's executable extension) in the current working folder,
// streaming the body, and returns the instructions for replacing the running
// executable. The body is written to a temporary file beside it that replaces
// the target only after a complete 200 answer, so an earlier file of that name
// survives a failed download. Errors: "refusing version text \"<v>\" as part
// of a file name" (before anything is opened; only digits, letters, '.', '-'
// and '+' are taken, and no ".."); the error of creating the file (no request
// is sent then); the transport error; "<v> update download failed with status
// code <n>"; the error of putting the file in place.
using DownloadLatestUpdateFn = std::function<Result<std::string>(
    const std::string& appServiceBaseUrl, const std::string& newVersion,
    const std::string& productName)>;
extern DownloadLatestUpdateFn DownloadLatestUpdate;

}  // namespace quivane
