// The update client's requests and the new-version check. HTTP goes through
// update/http_client; the file of a download is written beside its final name
// and moved there only when the whole release has arrived.
#include "update/update_client.h"

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>

#include "platform/build_target.h"
#include "update/http_client.h"
#include "base/log.h"
#include "base/url.h"
#include "update/version.h"

namespace quivane {
namespace {

// Permission bits of a downloaded release, less the process's file-creation
// mask: it is a program the user is told to run.
constexpr mode_t kReleaseFileMode = 0777;

std::string FormEncode(const std::map<std::string, std::string>& values) {
  std::string query;
  for (const auto& [key, value] : values) {  // std::map: keys in sorted order
    if (!query.empty()) query.push_back('&');
    query += PercentEncodeForm(key) + "=" + PercentEncodeForm(value);
  }
  return query;
}

std::string PlatformQuery() {
  return FormEncode({{"architecture", platform::kArchitecture},
                     {"operating_system", platform::kOperatingSystem}});
}

std::string Lowered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

// The reply as a LatestVersion: only "name" is read, in any letter case; of
// several such members the last counts; null leaves the name empty.
Result<LatestVersion> DecodeLatestVersion(const std::string& body) {
  nlohmann::ordered_json reply = nlohmann::ordered_json::parse(body, nullptr, false);
  if (reply.is_discarded()) {
    return {{}, Error("error decoding latest version: the reply is not JSON")};
  }
  LatestVersion latest;
  if (reply.is_null()) return {latest, {}};
  if (!reply.is_object()) {
    return {{},
            FormatError("error decoding latest version: a JSON {} is not an object",
                        reply.type_name())};
  }
  for (const auto& [key, value] : reply.items()) {
    if (!EqualsIgnoringCase(key, "name") || value.is_null()) continue;
    if (!value.is_string()) {
      return {{},
              FormatError("error decoding latest version: \"name\" is a JSON {}, not a text",
                          value.type_name())};
    }
    latest.Name = value.get<std::string>();
  }
  return {latest, {}};
}

// A version text taken into a file name must not leave the working folder or
// carry anything but a plain version.
bool IsPlainVersionText(std::string_view text) {
  if (text.empty() || text.find("..") != std::string_view::npos) return false;
  return std::all_of(text.begin(), text.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '.' || c == '-' || c == '+';
  });
}

Error SystemError(std::string_view what, const std::string& path, int errorNumber) {
  return FormatError("{} {}: {}", what, path, std::strerror(errorNumber));
}

// Creates a new file beside `finalName` that no one else uses.
Result<std::pair<int, std::string>> CreateTemporaryBeside(const std::string& finalName) {
  static std::atomic<unsigned> counter{0};
  for (;;) {
    std::string name = fmt::format(".{}.download-{}-{}", finalName, ::getpid(), counter++);
    int fd =
        ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kReleaseFileMode);
    if (fd >= 0) return {{fd, name}, {}};
    if (errno != EEXIST) return {{-1, {}}, SystemError("open", name, errno)};
  }
}

Result<std::string> GetLatestUpdateVersionOverHttp(const std::string& appServiceBaseUrl,
                                                   const std::string& currentVersion,
                                                   const std::string& productName) {
  std::string url = fmt::format("{}/product/versions/{}/view-latest/?{}", appServiceBaseUrl,
                                productName, PlatformQuery());
  auto [response, err] = http::Get(url);
  if (err) return {{}, err};
  if (response.status != 200) {
    return {{}, FormatError("latest version check failed with status code: {}", response.status)};
  }
  auto [latest, decodeErr] = DecodeLatestVersion(response.body);
  if (decodeErr) return {{}, decodeErr};
  auto [newer, compareErr] = latest.IsNewer(currentVersion);
  if (compareErr) return {{}, compareErr};
  return {newer ? latest.Name : std::string(), {}};
}

void CheckForNewVersion(const std::string& appServiceBaseUrl, const std::string& currentVersion,
                        const std::string& productName) {
  // "For" in capitals on purpose: log searches match the exact text.
  Log("Checking For new version");
  auto [newVersion, err] = GetLatestUpdateVersion(appServiceBaseUrl, currentVersion, productName);
  if (err) {
    Logf("{}", err);
  } else if (!newVersion.empty()) {
    // The name comes from the application service, not from this program.
    Logf("=======\n\nA new version {} is available for download\n\n==========",
         ClientValue(newVersion));
  }
  Log("Done checking new version");
}

Result<std::unique_ptr<Task>> MakeNewVersionCheckTaskOnTimer(const std::string& appServiceBaseUrl,
                                                             const std::string& currentVersion,
                                                             const std::string& productName,
                                                             std::chrono::nanoseconds interval) {
  return Task::Make(interval, [appServiceBaseUrl, currentVersion, productName] {
    CheckForNewVersion(appServiceBaseUrl, currentVersion, productName);
  });
}

Result<std::string> DownloadLatestUpdateOverHttp(const std::string& appServiceBaseUrl,
                                                 const std::string& newVersion,
                                                 const std::string& productName) {
  if (!IsPlainVersionText(newVersion)) {
    return {{}, FormatError("refusing version text \"{}\" as part of a file name", newVersion)};
  }
  std::string url = fmt::format("{}/product/versions/{}/download-latest/?{}", appServiceBaseUrl,
                                productName, PlatformQuery());
  std::string productNameInLowerCaps = Lowered(productName);
  std::string extension = platform::kExecutableExtension;
  std::string newAppFileName =
      fmt::format("{}_v{}{}", productNameInLowerCaps, newVersion, extension);

  auto [temporary, openErr] = CreateTemporaryBeside(newAppFileName);
  if (openErr) return {{}, openErr};
  int fd = temporary.first;
  const std::string temporaryName = temporary.second;
  auto giveUp = [&](Error err) {
    if (fd >= 0) ::close(fd);
    ::unlink(temporaryName.c_str());
    return Result<std::string>{{}, std::move(err)};
  };

  auto [status, getErr] = http::Download(url, fd);
  if (getErr) return giveUp(getErr);
  if (status != 200) {
    return giveUp(FormatError("{} update download failed with status code {}", newVersion, status));
  }
  // A failing close can be the first report of a lost write.
  int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return giveUp(SystemError("close", temporaryName, errno));
  if (::rename(temporaryName.c_str(), newAppFileName.c_str()) != 0) {
    return giveUp(SystemError("rename", newAppFileName, errno));
  }

  std::string oldAppFileName = productNameInLowerCaps + extension;
  std::string instructions =
      fmt::format("Successfully downloaded version {} to this folder.\n", newVersion) +
      fmt::format("- Delete '{}'\n", oldAppFileName) +
      fmt::format("- Rename '{}' to '{}'\n", newAppFileName, oldAppFileName) +
      "then run the app as usual\n";
  return {instructions, {}};
}

}  // namespace

Result<bool> LatestVersion::IsNewer(std::string_view currentVersionString) const {
  auto [latest, latestErr] = ParseVersion(Name);
  if (latestErr) return {false, latestErr};
  double latestHash = latest.GetHash();
  auto [current, currentErr] = ParseVersion(currentVersionString);
  if (currentErr) return {false, currentErr};
  return {latestHash > current.GetHash(), {}};
}

GetLatestUpdateVersionFn GetLatestUpdateVersion = GetLatestUpdateVersionOverHttp;
MakeNewVersionCheckTaskFn MakeNewVersionCheckTask = MakeNewVersionCheckTaskOnTimer;
DownloadLatestUpdateFn DownloadLatestUpdate = DownloadLatestUpdateOverHttp;

}  // namespace quivane
