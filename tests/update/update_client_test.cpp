// Tests of the update client against a real HTTP service on 127.0.0.1: the
// latest-version query, the log entries of the periodic check, and the
// release download into the working folder.
#include "update/update_client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/http_service.h"
#include "support/log_capture.h"
#include "support/pattern.h"
#include "support/temp_dir.h"
#include "update/http_client.h"
#include "base/log.h"

namespace quivane {
namespace {

using testing::HttpReply;
using testing::HttpRequestRecord;
using testing::LocalHttpService;
using testing::Pattern;
namespace fs = std::filesystem;

HttpReply Reply(int status, std::string body,
                std::vector<std::pair<std::string, std::string>> headers = {}) {
  return HttpReply{status, std::move(body), std::move(headers), {}};
}

// Compared as whole text, so the order of the two parameters counts.
constexpr char kQuery[] = "architecture=amd64&operating_system=linux";

// A base URL on which nothing listens: the port of a socket just closed.
std::string UnreachableBaseUrl() {
  // Port 0 makes the system pick a free port; once the acceptor is closed, a connection to it is
  // refused, which gives a transport error without leaving the machine.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  uint16_t port = acceptor.local_endpoint().port();
  acceptor.close();
  return "http://127.0.0.1:" + std::to_string(port);
}

TEST(GetLatestUpdateVersionTest, AnswersOfTheService) {
  struct Case {
    const char* name;
    int status;
    const char* body;
    const char* wantVersion;
    const char* wantError;
  };
  // The client runs as 0.0.1-alpha.4. An empty wantVersion with no wantError means nothing newer.
  // The status is judged before the body, so the 500 with a good name still fails; a missing or
  // null name is taken as an empty text and then fails as a version component.
  const Case cases[] = {
      {"same release", 200, R"({"name":"0.0.1-alpha.4"})", "", nullptr},
      {"newer", 200, R"({"name":"0.0.2","size":12})", "0.0.2", nullptr},
      {"older", 200, R"({"name":"0.0.1-alpha.3"})", "", nullptr},
      {"name in capitals", 200, R"({"NAME":"0.0.2"})", "0.0.2", nullptr},
      {"not found", 404, "", "", "latest version check failed with status code: 404"},
      {"server error with a name", 500, R"({"name":"9.9.9"})", "",
       "latest version check failed with status code: 500"},
      {"empty object", 200, "{}", "", "parsing version component \"\": invalid syntax"},
      {"null name", 200, R"({"name":null})", "", "parsing version component \"\": invalid syntax"},
      {"bad name", 200, R"({"name":"v2"})", "", "parsing version component \"v2\": invalid syntax"},
      {"not JSON", 200, "<html>", "", "error decoding latest version: the reply is not JSON"},
      {"name not a text", 200, R"({"name":2})", "",
       "error decoding latest version: \"name\" is a JSON number, not a text"},
      {"not an object", 200, R"(["0.0.2"])", "",
       "error decoding latest version: a JSON array is not an object"},
  };
  for (const auto& c : cases) {
    // A new service for each case keeps its request list to that one query.
    LocalHttpService service([&](const HttpRequestRecord&) {
      return Reply(c.status, c.body, {{"Content-Type", "application/json"}});
    });
    auto [version, err] = GetLatestUpdateVersion(service.url(""), "0.0.1-alpha.4", "Quivane");
    EXPECT_EQ(version, c.wantVersion) << c.name;
    EXPECT_EQ(err.text(), c.wantError ? c.wantError : "") << c.name;
    auto requests = service.requests();
    ASSERT_EQ(requests.size(), 1u) << c.name;
    EXPECT_EQ(requests[0].method, "GET");
    // The running version is not sent: the client compares the versions itself.
    EXPECT_EQ(requests[0].target, std::string("/product/versions/Quivane/view-latest/?") + kQuery);
  }
}

TEST(GetLatestUpdateVersionTest, FollowsRedirects) {
  LocalHttpService service([](const HttpRequestRecord& request) {
    if (request.target.starts_with("/product/")) {
      // The Location has no host, so it is resolved against the address of the first request.
      return Reply(302, "", {{"Location", "/moved"}});
    }
    return Reply(200, R"({"name":"0.0.2"})");
  });
  auto [version, err] = GetLatestUpdateVersion(service.url(""), "0.0.1", "Quivane");
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(version, "0.0.2");
}

TEST(GetLatestUpdateVersionTest, TransportErrorNamesTheRequest) {
  std::string base = UnreachableBaseUrl();
  auto [version, err] = GetLatestUpdateVersion(base, "0.0.1", "Quivane");
  EXPECT_EQ(version, "");
  // Only the start is compared, as the reason after it comes from the system.
  EXPECT_TRUE(err.text().starts_with("Get \"" + base + "/product/versions/Quivane/view-latest/?" +
                                     kQuery + "\": "))
      << err.text();
}

// Runs a check task with a short interval until its first check has ended
// and returns that check's log entries without their timestamps.
std::string FirstCheckLog(const std::string& baseUrl) {
  // Must exist before Start so that the first entry is caught.
  testing::LogCapture log;
  auto [task, err] =
      MakeNewVersionCheckTask(baseUrl, "0.0.1-alpha.4", "Quivane", std::chrono::milliseconds(50));
  EXPECT_FALSE(err) << err.text();
  task->Start();
  const std::string kLast = "Done checking new version\n";
  EXPECT_TRUE(log.WaitFor(kLast, std::chrono::seconds(60)));
  task->Stop();
  std::string text = log.Contents();
  // At 50 ms a second check may log before Stop takes effect, so the text is cut right after the
  // first closing entry.
  text = text.substr(0, text.find(kLast) + kLast.size());
  // Matches a timestamp at the start of a line together with the line break before it; $1 puts
  // that break back, so entries stay on lines of their own.
  static const Pattern kTimestamp(R"((^|\n)\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
  return kTimestamp.ReplaceIn(text, "$1");
}

TEST(NewVersionCheckTest, LogsItsEntriesForEachAnswer) {
  struct Case {
    int status;
    const char* body;
    const char* want;
  };
  // A failed query is logged as its error text, and the closing entry, which FirstCheckLog waits
  // for, still follows.
  const Case cases[] = {
      {200, R"({"name":"0.0.1-alpha.4"})", "Checking For new version\nDone checking new version\n"},
      {200, R"({"name":"0.0.2"})",
       "Checking For new version\n=======\n\nA new version 0.0.2 is available for "
       "download\n\n==========\nDone checking new version\n"},
      {404, "",
       "Checking For new version\nlatest version check failed with status code: "
       "404\nDone checking new version\n"},
  };
  for (const auto& c : cases) {
    LocalHttpService service([&](const HttpRequestRecord&) { return Reply(c.status, c.body); });
    EXPECT_EQ(FirstCheckLog(service.url("")), c.want);
  }
}

TEST(NewVersionCheckTest, UsesTheQueryInPlaceAtEachRun) {
  GetLatestUpdateVersionFn original = GetLatestUpdateVersion;
  // Also checks that the task passes its three arguments on unchanged. Names under .invalid never
  // resolve, so the real query could not give this answer.
  GetLatestUpdateVersion = [](const std::string& base, const std::string& current,
                              const std::string& product) -> Result<std::string> {
    EXPECT_EQ(base, "https://updates.invalid");
    EXPECT_EQ(current, "0.0.1-alpha.4");
    EXPECT_EQ(product, "Quivane");
    return {"7.7.7", {}};
  };
  std::string log = FirstCheckLog("https://updates.invalid");
  // The task has been stopped inside FirstCheckLog by now, so the real query comes back only after
  // its checks.
  GetLatestUpdateVersion = original;
  EXPECT_NE(log.find("A new version 7.7.7 is available"), std::string::npos) << log;
}

// Each download test runs in a fresh working folder of its own.
class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // DownloadLatestUpdate writes to the working folder, which belongs to the whole process;
    // TearDown goes back before folder_ is destroyed.
    previous_ = fs::current_path();
    fs::current_path(folder_.path());
  }
  void TearDown() override { fs::current_path(previous_); }
  // Names of the files in the working folder.
  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder_.path())) {
      names.push_back(entry.path().filename().string());
    }
    // directory_iterator gives no fixed order.
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path previous_;
  testing::TempDir folder_{"quivane-download"};
};

// Since 7 is odd, the bytes run through all 256 values, zero and line ends included, so a copy
// that stops at a zero or converts line ends would show. For i = 37 the byte is 259 % 256 = 3.
std::string ReleaseBody() {
  std::string body;
  for (int i = 0; i < 300000; ++i) body.push_back(static_cast<char>(i * 7 % 256));
  return body;
}

TEST_F(DownloadTest, WritesTheBodyReplacingAnEarlierFile) {
  const std::string body = ReleaseBody();
  LocalHttpService service([&](const HttpRequestRecord&) { return Reply(200, body); });
  {
    std::ofstream earlier("quivane_v0.0.2", std::ios::binary);
    // Without truncation, 1000 old bytes would remain at the end. The block closes the file, so
    // its contents are written out before the download.
    earlier << std::string(body.size() + 1000, 'x');  // longer than the new one
  }
  auto [instructions, err] = DownloadLatestUpdate(service.url(""), "0.0.2", "Quivane");
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(instructions,
            "Successfully downloaded version 0.0.2 to this folder.\n"
            "- Delete 'quivane'\n"
            "- Rename 'quivane_v0.0.2' to 'quivane'\n"
            "then run the app as usual\n");
  // EXPECT_EQ would print both 300000-byte texts on a failure.
  EXPECT_TRUE(testing::ReadWholeFile("quivane_v0.0.2") == body) << "file differs from the body";
  // The result must also stand alone: no partial or temporary file may remain.
  EXPECT_EQ(Files(), std::vector<std::string>{"quivane_v0.0.2"});
  EXPECT_NE(fs::status("quivane_v0.0.2").permissions() & fs::perms::owner_exec, fs::perms::none);
  auto requests = service.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target,
            std::string("/product/versions/Quivane/download-latest/?") + kQuery);
}

TEST_F(DownloadTest, FailedStatusLeavesAnEarlierFileAsItWas) {
  LocalHttpService service([](const HttpRequestRecord&) { return Reply(404, "not here"); });
  { std::ofstream("quivane_v0.0.2") << "earlier"; }
  auto [instructions, err] = DownloadLatestUpdate(service.url(""), "0.0.2", "Quivane");
  EXPECT_EQ(err.text(), "0.0.2 update download failed with status code 404");
  EXPECT_EQ(instructions, "");
  // The earlier text shows that neither the answer's body nor an empty file took its place.
  EXPECT_EQ(testing::ReadWholeFile("quivane_v0.0.2"), "earlier");
  EXPECT_EQ(Files(), std::vector<std::string>{"quivane_v0.0.2"});
}

TEST_F(DownloadTest, TransportErrorLeavesNoFile) {
  std::string base = UnreachableBaseUrl();
  auto [instructions, err] = DownloadLatestUpdate(base, "0.0.2", "Quivane");
  EXPECT_TRUE(
      err.text().starts_with("Get \"" + base + "/product/versions/Quivane/download-latest/"))
      << err.text();
  EXPECT_TRUE(Files().empty());
}

TEST_F(DownloadTest, RedirectRequestsTheDecodedPath) {
  LocalHttpService service([](const HttpRequestRecord& request) {
    if (request.target.starts_with("/product/")) {
      // %71 is q, %5F is _ and %2F is /, so the path is requested as /files/quivane_v0.0.2/bin,
      // while %2B in the query keeps its escape.
      return Reply(302, "moved", {{"Location", "/files/%71uivane%5Fv0.0.2%2Fbin?sig=a%2Bb"}});
    }
    if (request.target.starts_with("/files/")) {
      // Decoded, these are a blank, a line feed, # and %. Sent raw, the first two would break the
      // request line and # would start a fragment.
      return Reply(307, "", {{"Location", "/store/a%20b%0Ac%23d%25"}});
    }
    return Reply(200, "release");
  });
  auto [instructions, err] = DownloadLatestUpdate(service.url(""), "0.0.2", "Quivane");
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(testing::ReadWholeFile("quivane_v0.0.2"), "release");  // redirect bodies are not kept
  auto requests = service.requests();
  ASSERT_EQ(requests.size(), 3u);
  // Escaped letters and "/" are requested decoded; the query as it came.
  EXPECT_EQ(requests[1].target, "/files/quivane_v0.0.2/bin?sig=a%2Bb");
  // What may not stand in a request line is escaped again.
  EXPECT_EQ(requests[2].target, "/store/a%20b%0Ac%23d%25");
}

TEST_F(DownloadTest, GivesUpAfterTenRedirects) {
  LocalHttpService service([](const HttpRequestRecord&) {
    return Reply(302, "", {{"Location", "/again"}});
  });
  auto [instructions, err] = DownloadLatestUpdate(service.url(""), "0.0.2", "Quivane");
  EXPECT_TRUE(err.text().ends_with("stopped after 10 redirects")) << err.text();
  // The first request and ten followed redirects make 11; the redirect in the eleventh answer is
  // the one not followed.
  EXPECT_EQ(service.requests().size(), 11u);
  EXPECT_TRUE(Files().empty());
}

TEST_F(DownloadTest, RefusesVersionTextsThatAreNoPlainVersion) {
  // 9.9.9 is newer than 0.0.1, so the query hands this text on, slash included, and the download
  // has to judge it by itself.
  LocalHttpService service(
      [](const HttpRequestRecord&) { return Reply(200, R"({"name":"9.9.9-/x.1"})"); });
  // Such a text even passes the query, since the identifier is free text.
  auto [hostile, queryErr] = GetLatestUpdateVersion(service.url(""), "0.0.1", "Quivane");
  ASSERT_FALSE(queryErr) << queryErr.text();
  ASSERT_EQ(hostile, "9.9.9-/x.1");
  // Besides path parts, the list holds the empty text and a good version followed by one blank or
  // line feed: the whole text must be a version, not just its start.
  const std::string cases[] = {hostile, "../0.0.2", "0.0.2/../../x", "..", "", "0.0.2 ", "0.0.2\n"};
  for (const auto& version : cases) {
    auto [instructions, err] = DownloadLatestUpdate(service.url(""), version, "Quivane");
    EXPECT_EQ(err.text(), "refusing version text \"" + version + "\" as part of a file name");
    EXPECT_EQ(instructions, "");
  }
  EXPECT_EQ(service.requests().size(), 1u);  // only the query above
  EXPECT_TRUE(Files().empty());
}

TEST(RedirectTargetTest, DecodesThenEscapesWhatARequestLineCannotHold) {
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"/a%2Fb", "", "/a/b"},   {"/%7e%41", "x=%41&y", "/~A?x=%41&y"},
      {"/a%20b", "", "/a%20b"}, {"/%C3%A9", "", "/%C3%A9"},  // non-ASCII bytes
      {"/%2541", "", "/%41"},    // decoded once, and "%41" is a valid escape
      {"/%25zz", "", "/%25zz"},  // a lone "%" is escaped
      {"/%3F", "q", "/??q"},    {"", "", "/"},
  };
  for (const auto& [path, query, want] : cases) {
    auto [target, err] = http::TEST_RedirectTarget(path, query);
    ASSERT_FALSE(err) << path;
    EXPECT_EQ(target, want) << path;
  }
  // Here the escape is malformed in the path as given, so decoding itself fails, unlike "/%25zz"
  // above, where only the decoded text has a bare %.
  EXPECT_EQ(http::TEST_RedirectTarget("/a%zz", "").err.text(), "invalid URL escape \"%zz\"");
}

}  // namespace
}  // namespace quivane
