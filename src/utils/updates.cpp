// The update client's requests and the new-version check. HTTP goes through
// utils/http_client; the file of a download is written beside its final name
// and moved there only when the whole release has arrived.
#include "utils/updates.h"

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
#include "utils/http_client.h"
#include "utils/log.h"
#include "utils/version.h"

namespace quivane {
namespace {

// Permission bits of a downloaded release, less the process's file-creation
// mask: it is a program the user is told to run.
constexpr mode_t kReleaseFileMode = 0777;

// Turns names and values into a URL query. A blank becomes +, and a byte outside letters, digits
// and - . _ ~ becomes % with two hex digits: "a b/c" turns into "a+b%2Fc". Keys and values are
// encoded before = and & are added, so those characters inside a value cannot split it.
std::string FormEncode(const std::map<std::string, std::string>& values) {
  auto encode = [](std::string_view text) {
    std::string out;
    // Read as unsigned char because std::isalnum is undefined for negative values, and a byte such
    // as 0xC3 must come out as %C3.
    for (unsigned char c : text) {
      if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
        out.push_back(static_cast<char>(c));
      } else if (c == ' ') {
        out.push_back('+');
      } else {
        out += fmt::format("%{:02X}", c);
      }
    }
    return out;
  };
  std::string query;
  for (const auto& [key, value] : values) {  // std::map: keys in sorted order
    if (!query.empty()) query.push_back('&');
    query += encode(key) + "=" + encode(value);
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

// The size test must come first: std::equal gets no end for b and would read past a shorter one.
bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

// The reply as a LatestVersion: only "name" is read, in any letter case; of
// several such members the last counts; null leaves the name empty.
Result<LatestVersion> DecodeLatestVersion(const std::string& body) {
  // Parsing without exceptions gives a discarded value for a bad body. ordered_json keeps the
  // members in reply order: {"name": "1.0.0", "Name": "2.0.0"} ends on 2.0.0, while a map sorted
  // by key would visit "Name" first and end on 1.0.0.
  nlohmann::ordered_json reply = nlohmann::ordered_json::parse(body, nullptr, false);
  if (reply.is_discarded()) {
    return {{}, Error("error decoding latest version: the reply is not JSON")};
  }
  LatestVersion latest;
  // Not a decoding error: the empty name fails later, when IsNewer hands it to ParseVersion.
  if (reply.is_null()) return {latest, {}};
  if (!reply.is_object()) {
    return {{}, Errorf("error decoding latest version: a JSON {} is not an object",
                       reply.type_name())};
  }
  for (const auto& [key, value] : reply.items()) {
    // A null member is skipped rather than stored as empty, so a name read earlier stays.
    if (!EqualsIgnoringCase(key, "name") || value.is_null()) continue;
    if (!value.is_string()) {
      return {{}, Errorf("error decoding latest version: \"name\" is a JSON {}, not a text",
                         value.type_name())};
    }
    latest.Name = value.get<std::string>();
  }
  return {latest, {}};
}

// A version text taken into a file name must not leave the working folder or
// carry anything but a plain version.
bool IsPlainVersionText(std::string_view text) {
  // Single dots must pass the character test, so ".." needs its own. ParseVersion cannot replace
  // this check, because it ignores main components past the third, whatever they hold.
  if (text.empty() || text.find("..") != std::string_view::npos) return false;
  return std::all_of(text.begin(), text.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '.' || c == '-' || c == '+';
  });
}

Error SystemError(std::string_view what, const std::string& path, int error_number) {
  return Errorf("{} {}: {}", what, path, std::strerror(error_number));
}

// Creates a new file beside `final_name` that no one else uses.
Result<std::pair<int, std::string>> CreateTemporaryBeside(const std::string& final_name) {
  // Shared by all threads, so two downloads in one process try different names; the process id
  // keeps processes apart.
  static std::atomic<unsigned> counter{0};
  for (;;) {
    std::string name = fmt::format(".{}.download-{}-{}", final_name, ::getpid(), counter++);
    // O_EXCL makes the call fail when the name is already taken. EEXIST then leads to another
    // round with the next counter value; other errors end the loop.
    int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                    kReleaseFileMode);
    if (fd >= 0) return {{fd, name}, {}};
    if (errno != EEXIST) return {{-1, {}}, SystemError("open", name, errno)};
  }
}

// Returns the latest release's name when it ranks above currentVersion, and an empty text when it
// does not, so callers must test for emptiness as well as for an error.
Result<std::string> GetLatestUpdateVersionOverHttp(const std::string& appServiceBaseUrl,
                                                   const std::string& currentVersion,
                                                   const std::string& productName) {
  std::string url = fmt::format("{}/product/versions/{}/view-latest/?{}", appServiceBaseUrl,
                                productName, PlatformQuery());
  auto [response, err] = http::Get(url);
  if (err) return {{}, err};
  if (response.status != 200) {
    return {{}, Errorf("latest version check failed with status code: {}", response.status)};
  }
  auto [latest, decode_err] = DecodeLatestVersion(response.body);
  if (decode_err) return {{}, decode_err};
  auto [newer, compare_err] = latest.IsNewer(currentVersion);
  if (compare_err) return {{}, compare_err};
  return {newer ? latest.Name : std::string(), {}};
}

void CheckForNewVersion(const std::string& appServiceBaseUrl, const std::string& currentVersion,
                        const std::string& productName) {
  Log("Checking For new version");
  // Called through the replaceable variable, not the HTTP function directly. A failure is only
  // logged, so the timer's next run is not affected by it.
  auto [newVersion, err] = GetLatestUpdateVersion(appServiceBaseUrl, currentVersion, productName);
  if (err) {
    Log(err.text());
  } else if (!newVersion.empty()) {
    Logf("=======\n\nA new version {} is available for download\n\n==========", newVersion);
  }
  Log("Done checking new version");
}

Result<std::unique_ptr<Task>> MakeNewVersionCheckTaskOnTimer(const std::string& appServiceBaseUrl,
                                                             const std::string& currentVersion,
                                                             const std::string& productName,
                                                             std::chrono::nanoseconds interval) {
  // Captured by value: the parameters are references, and what they refer to may be gone when the
  // task runs.
  return Task::Make(interval, [appServiceBaseUrl, currentVersion, productName] {
    CheckForNewVersion(appServiceBaseUrl, currentVersion, productName);
  });
}

Result<std::string> DownloadLatestUpdateOverHttp(const std::string& appServiceBaseUrl,
                                                 const std::string& newVersion,
                                                 const std::string& productName) {
  // Checked before a file is created or a request sent, since the text enters both the temporary
  // and the final name.
  if (!IsPlainVersionText(newVersion)) {
    return {{}, Errorf("refusing version text \"{}\" as part of a file name", newVersion)};
  }
  std::string url = fmt::format("{}/product/versions/{}/download-latest/?{}", appServiceBaseUrl,
                                productName, PlatformQuery());
  std::string productNameInLowerCaps = Lowered(productName);
  std::string extension = platform::kExecutableExtension;
  std::string newAppFileName =
      fmt::format("{}_v{}{}", productNameInLowerCaps, newVersion, extension);

  auto [temporary, open_err] = CreateTemporaryBeside(newAppFileName);
  if (open_err) return {{}, open_err};
  int fd = temporary.first;
  const std::string temporary_name = temporary.second;
  // Common exit for failures after the file exists. fd is captured by reference, so the -1 stored
  // after the close below is seen here.
  auto give_up = [&](Error err) {
    if (fd >= 0) ::close(fd);
    ::unlink(temporary_name.c_str());
    return Result<std::string>{{}, std::move(err)};
  };

  auto [status, get_err] = http::Download(url, fd);
  if (get_err) return give_up(get_err);
  if (status != 200) {
    return give_up(Errorf("{} update download failed with status code {}", newVersion, status));
  }
  // A failing close can be the first report of a lost write.
  int closed = ::close(fd);
  // Keeps give_up from closing the number a second time, when another thread may already have been
  // given it.
  fd = -1;
  if (closed != 0) return give_up(SystemError("close", temporary_name, errno));
  // Both names lie in the working folder, so the rename replaces an earlier download of the same
  // version in one step.
  if (::rename(temporary_name.c_str(), newAppFileName.c_str()) != 0) {
    return give_up(SystemError("rename", newAppFileName, errno));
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

// Compares ranking numbers strictly, so an equal version is not newer. With 0.0.1-beta.1 against
// 0.0.1-alpha.4 the sums are 2048383 + 2*16129 + 127 = 2080768 and 2048383 + 16129 + 4*127 =
// 2065020, hence true. The latest name is parsed first, so its error wins.
Result<bool> LatestVersion::IsNewer(std::string_view currentVersionString) const {
  auto [latest, latest_err] = ParseVersion(Name);
  if (latest_err) return {false, latest_err};
  double latest_hash = latest.GetHash();
  auto [current, current_err] = ParseVersion(currentVersionString);
  if (current_err) return {false, current_err};
  return {latest_hash > current.GetHash(), {}};
}

// Callers reach the three operations through these variables; assigning another function here also
// changes what CheckForNewVersion calls.
GetLatestUpdateVersionFn GetLatestUpdateVersion = GetLatestUpdateVersionOverHttp;
MakeNewVersionCheckTaskFn MakeNewVersionCheckTask = MakeNewVersionCheckTaskOnTimer;
DownloadLatestUpdateFn DownloadLatestUpdate = DownloadLatestUpdateOverHttp;

}  // namespace quivane
