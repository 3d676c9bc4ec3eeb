// Tests of the start-up checks on a real pseudo-terminal: the update offer,
// the answers typed, what the screen shows, and the console mode afterwards.
#include "update/startup_prompts.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/http_service.h"
#include "support/pty_session.h"
#include "support/temp_dir.h"
#include "update/update_client.h"

namespace quivane {
namespace {

using testing::HttpReply;
using testing::HttpRequestRecord;
using testing::LocalHttpService;
using testing::PtySession;
namespace fs = std::filesystem;

// The text as it reaches the screen: each line ends in "\r\n", and N stands before Y because the
// keys are listed in byte order.
const std::string kQuestion =
    "A new version 0.0.2 is available for download. Do you wish to download it? "
    "[Type in any of:  N, Y]\r\nN) No\r\nY) Yes\r\n";
const std::string kRetry = "Your answer is not among those provided. Try Again.\r\n";
// The fixture's fakes ignore this base URL; the tests on a real service build arguments of their
// own.
const TarnwickArgs kArgs{"0.0.1-alpha.4", "Quivane", "http://127.0.0.1:1"};

// Runs StartupChecks without a terminal in the child and reports its error
// text ("none" for none), whether the console mode came back unchanged, and
// how many downloads were asked for.
std::string RunChecksInChild(const TarnwickArgs& args, int* downloads) {
  termios before{};
  tcgetattr(STDIN_FILENO, &before);
  Error err = StartupChecks(nullptr, args);
  termios after{};
  tcgetattr(STDIN_FILENO, &after);
  // The child has its own copy of the test's memory, so all findings go back to the parent as one
  // text, error|mode|downloads. Without a counter the last part is 0, whether or not a download
  // took place.
  return (err ? err.text() : std::string("none")) + "|" +
         (testing::SameMode(before, after) ? "mode kept" : "mode changed") + "|" +
         std::to_string(downloads ? *downloads : 0);
}

// Replaces the service operations with fakes: a newer release 0.0.2 and a
// download that only counts.
class StartupChecksTest : public ::testing::Test {
 protected:
  // The operations are function variables shared by the whole test program. They are replaced
  // before a PtySession starts its child, which inherits the fakes.
  void SetUp() override {
    savedQuery_ = GetLatestUpdateVersion;
    savedDownload_ = DownloadLatestUpdate;
    GetLatestUpdateVersion = [](const std::string&, const std::string&,
                                const std::string&) -> Result<std::string> {
      return {"0.0.2", {}};
    };
    DownloadLatestUpdate = [this](const std::string&, const std::string& version,
                                  const std::string& product) -> Result<std::string> {
      ++downloads_;
      return {"instructions for " + product + " " + version + "\n", {}};
    };
  }
  // Also undoes what a single test put in place of the query.
  void TearDown() override {
    GetLatestUpdateVersion = savedQuery_;
    DownloadLatestUpdate = savedDownload_;
  }

  int downloads_ = 0;  // counted in the child
  GetLatestUpdateVersionFn savedQuery_;
  DownloadLatestUpdateFn savedDownload_;
};

TEST_F(StartupChecksTest, AnswersTypedOnTheConsole) {
  struct Case {
    const char* name;
    std::vector<std::string> keys;  // typed after the 1st, 2nd... prompt
    const char* want;               // error text | mode | downloads
  };
  // An accepted offer ends the start with the instructions as the error text; a refusal gives no
  // error. In raw mode keys come as bytes: \x7f erases the x before the y, and Ctrl-C (\x03) sends
  // no signal but ends the input like Ctrl-D (\x04). Blanks around a key are dropped, a tab is
  // not.
  const Case cases[] = {
      {"y", {"y\r"}, "instructions for Quivane 0.0.2\n|mode kept|1"},
      {"Y with blanks", {" Y \r"}, "instructions for Quivane 0.0.2\n|mode kept|1"},
      {"backspace", {"x\x7fy\r"}, "instructions for Quivane 0.0.2\n|mode kept|1"},
      {"n", {"n\r"}, "none|mode kept|0"},
      {"yes is no key", {"yes\r", "n\r"}, "none|mode kept|0"},
      {"empty line", {"\r", "N\r"}, "none|mode kept|0"},
      {"tab is not a blank", {"\ty\r", "n\r"}, "none|mode kept|0"},
      {"Ctrl-D", {"\x04"}, "end of input|mode kept|0"},
      {"Ctrl-D after a retry", {"q\r", "\x04"}, "end of input|mode kept|0"},
      {"Ctrl-C", {"\x03"}, "end of input|mode kept|0"},
  };
  for (const auto& c : cases) {
    // Each case starts a new child with downloads_ copied from the parent, where it stays 0, so
    // counts do not add up from case to case.
    PtySession session([&] { return RunChecksInChild(kArgs, &downloads_); });
    for (size_t i = 0; i < c.keys.size(); ++i) {
      // Each answer is typed only once its own question, the (i + 1)th, is on the screen.
      ASSERT_TRUE(session.WaitForScreen(kQuestion + "> ", static_cast<int>(i + 1)))
          << c.name << ": screen so far:\n"
          << session.screen();
      session.Type(c.keys[i]);
    }
    EXPECT_EQ(session.Finish(), c.want) << c.name;
    const std::string& screen = session.screen();
    // The cases with a second entry in `keys` are those with a wrong first answer, so the number
    // of entries tells whether the retry text must show.
    bool retried = c.keys.size() > 1;
    EXPECT_EQ(screen.find(kRetry + kQuestion + "> ") != std::string::npos, retried)
        << c.name << ":\n"
        << screen;
    EXPECT_EQ(screen.find("Update Download started.\r\n") != std::string::npos,
              std::string(c.want).ends_with("|1"))
        << c.name << ":\n"
        << screen;
  }
}

TEST_F(StartupChecksTest, ScreenOfAnAcceptedOffer) {
  PtySession session([&] { return RunChecksInChild(kArgs, &downloads_); });
  ASSERT_TRUE(session.WaitForScreen("> "));
  // While the question waits, the console is raw.
  termios mode = session.Mode();
  // With these flags off, the kernel neither collects lines, echoes keys nor turns Ctrl-C into a
  // signal; the echo of the typed y checked below is the program's own work.
  EXPECT_EQ(mode.c_lflag & (ICANON | ECHO | ISIG), 0u);
  session.Type("y\r");
  session.Finish();
  // The whole screen is compared: the instructions do not appear on it, they only come back as the
  // error text.
  EXPECT_EQ(session.screen(), kQuestion + "> y\r\nUpdate Download started.\r\n");
}

TEST_F(StartupChecksTest, NoNewerReleaseShowsNothing) {
  GetLatestUpdateVersion = [](const std::string&, const std::string&,
                              const std::string&) -> Result<std::string> {
    // An empty version without an error means that nothing newer exists.
    return {"", {}};
  };
  PtySession session([&] { return RunChecksInChild(kArgs, &downloads_); });
  EXPECT_EQ(session.Finish(), "none|mode kept|0");
  EXPECT_EQ(session.screen(), "");
}

TEST_F(StartupChecksTest, StandardInputThatIsNoTerminalFailsWithTheSystemText) {
  // No child is used here: the test process swaps its own standard input for /dev/null and must
  // put it back, as later tests may run in the same process.
  int savedStdin = dup(STDIN_FILENO);
  int nullFd = open("/dev/null", O_RDONLY);
  dup2(nullFd, STDIN_FILENO);
  close(nullFd);
  bool asked = false;
  DownloadUpdateIfAvailableFn saved = downloadUpdateIfAvailable;
  // Stands in for the offer to record whether it was reached: the terminal check must fail first.
  downloadUpdateIfAvailable = [&](CustomTerminal&, const TarnwickArgs&) {
    asked = true;
    return Error();
  };
  Error err = StartupChecks(nullptr, kArgs);
  downloadUpdateIfAvailable = saved;
  dup2(savedStdin, STDIN_FILENO);
  close(savedStdin);
  EXPECT_EQ(err.text(), "Inappropriate ioctl for device");
  EXPECT_FALSE(asked);
}

// The real query and download against a local service, answered on the
// console.
TEST(StartupChecksServiceTest, AcceptedOfferDownloadsAndEndsWithTheInstructions) {
  LocalHttpService service([](const HttpRequestRecord& request) {
    if (request.target.find("/view-latest/") != std::string::npos) {
      return HttpReply{200, R"({"name":"0.0.2"})", {}, {}};
    }
    return HttpReply{200, "new release", {}, {}};
  });
  testing::TempDir folder("quivane-startup");
  TarnwickArgs args{"0.0.1-alpha.4", "Quivane", service.url("")};
  service.WaitUntilQuiet();
  PtySession session([&] {
    // The download goes to the working folder, so only the child changes to it; the parent's
    // stays.
    fs::current_path(folder.path());
    return RunChecksInChild(args, nullptr);
  });
  ASSERT_TRUE(session.WaitForScreen(kQuestion + "> ")) << session.screen();
  session.Type("Y\r");
  EXPECT_EQ(session.Finish(),
            "Successfully downloaded version 0.0.2 to this folder.\n"
            "- Delete 'quivane'\n"
            "- Rename 'quivane_v0.0.2' to 'quivane'\n"
            "then run the app as usual\n|mode kept|0");
  EXPECT_EQ(testing::ReadWholeFile(folder / "quivane_v0.0.2"), "new release");
}

TEST(StartupChecksServiceTest, QueryFailuresEndTheStartWithoutAQuestion) {
  LocalHttpService same([](const HttpRequestRecord&) {
    return HttpReply{200, R"({"name":"0.0.1-alpha.4"})", {}, {}};
  });
  LocalHttpService failing([](const HttpRequestRecord&) { return HttpReply{503, "", {}, {}}; });
  // The same release is no error and brings no offer; a failed query ends the start with its text.
  const std::pair<std::string, std::string> cases[] = {
      {same.url(""), "none|mode kept|0"},
      {failing.url(""), "latest version check failed with status code: 503|mode kept|0"},
  };
  for (const auto& [base, want] : cases) {
    TarnwickArgs args{"0.0.1-alpha.4", "Quivane", base};
    // The child of the previous case has gone, but the thread that served it
    // may still be ending; a fork meanwhile can copy its locks held.
    same.WaitUntilQuiet();
    failing.WaitUntilQuiet();
    PtySession session([&] { return RunChecksInChild(args, nullptr); });
    EXPECT_EQ(session.Finish(), want);
    EXPECT_EQ(session.screen(), "") << base;
  }
}

}  // namespace
}  // namespace quivane
