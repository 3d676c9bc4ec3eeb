// Tests of the interactive start-up on a real pseudo-terminal: the prompt, the
// update offer, a build without an application service, and the console mode
// restored on every way out.
#include "app/interactive_startup.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <stdexcept>

#include "support/pty_session.h"
#include "update/startup_prompts.h"
#include "update/update_client.h"

namespace quivane {
namespace {

using testing::PtySession;

// The version in this text is the one the fixture's fake query returns, so the two must change
// together.
const std::string kQuestion =
    "A new version 0.0.2 is available for download. Do you wish to download it? "
    "[Type in any of:  N, Y]\r\nN) No\r\nY) Yes\r\n";

Config MakeConfig(std::string baseUrl) {
  Config config;
  config.ProductName = "Quivane";
  config.Version = "0.0.1-alpha.4";
  config.AppServiceBaseUrl = std::move(baseUrl);
  return config;
}

// Runs the start-up in the child; reports its error ("none"), or the text of
// an exception that passed through it, and whether the mode came back.
std::string RunStartupInChild(const Config& config) {
  termios before{};
  tcgetattr(STDIN_FILENO, &before);
  std::string outcome;
  // Catching here, outside RunInteractiveStartup, lets the stack unwind first, so the mode read
  // below is the one an escaping exception leaves behind.
  try {
    Error err = RunInteractiveStartup(config);
    outcome = err ? err.text() : "none";
  } catch (const std::exception& e) {
    outcome = std::string("exception: ") + e.what();
  }
  termios after{};
  tcgetattr(STDIN_FILENO, &after);
  // The parent sees only this text, so both results are joined in it, as in "none|mode kept".
  return outcome + "|" + (testing::SameMode(before, after) ? "mode kept" : "mode changed");
}

// The update functions are global variables. They are replaced before a session starts, so its
// child begins with the fakes, and put back afterwards so that other tests find the originals.
class InteractiveStartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedQuery_ = GetLatestUpdateVersion;
    savedDownload_ = DownloadLatestUpdate;
    // Saved but not replaced here, so the real offer runs over the two fakes; one test puts its
    // own function in.
    savedOffer_ = downloadUpdateIfAvailable;
    GetLatestUpdateVersion = [this](const std::string&, const std::string&,
                                    const std::string&) -> Result<std::string> {
      ++queries_;
      return {"0.0.2", {}};
    };
    DownloadLatestUpdate = [](const std::string&, const std::string&,
                              const std::string&) -> Result<std::string> {
      return {"the instructions\n", {}};
    };
  }
  void TearDown() override {
    GetLatestUpdateVersion = savedQuery_;
    DownloadLatestUpdate = savedDownload_;
    downloadUpdateIfAvailable = savedOffer_;
  }

  int queries_ = 0;  // counted in the child
  GetLatestUpdateVersionFn savedQuery_;
  DownloadLatestUpdateFn savedDownload_;
  DownloadUpdateIfAvailableFn savedOffer_;
};

TEST_F(InteractiveStartupTest, OfferIsAskedWithItsPromptInRawMode) {
  struct Case {
    const char* keys;
    const char* want;
  };
  // A yes makes the start-up return the downloaded text as its error, which is why the
  // instructions stand where "none" would. \x04 is Ctrl-D: with ICANON off it arrives as an
  // ordinary byte, and the start-up itself must turn it into "end of input".
  const Case cases[] = {
      {"n\r", "none|mode kept"},
      {"y\r", "the instructions\n|mode kept"},
      {"\x04", "end of input|mode kept"},
  };
  for (const auto& c : cases) {
    PtySession session([] { return RunStartupInChild(MakeConfig("https://updates.invalid")); });
    ASSERT_TRUE(session.WaitForScreen(kQuestion + ">")) << session.screen();
    // Read while the question waits for its answer. Before the prompt is on the screen the mode
    // might not have been changed yet.
    termios mode = session.Mode();
    EXPECT_EQ(mode.c_lflag & (ICANON | ECHO | ISIG), 0u);
    session.Type(c.keys);
    EXPECT_EQ(session.Finish(), c.want) << c.keys;
    // Compares only the beginning, since more may follow the prompt once a key is typed.
    EXPECT_TRUE(session.screen().starts_with(kQuestion + ">")) << session.screen();
  }
}

TEST_F(InteractiveStartupTest, WithoutAnApplicationServiceNothingIsAskedOrShown) {
  PtySession session([this] {
    std::string outcome = RunStartupInChild(MakeConfig(""));
    // The child counts in its own copy of queries_, and the parent's stays 0 whatever happens, so
    // the number has to travel in the outcome.
    return outcome + "|" + std::to_string(queries_) + " queries";
  });
  EXPECT_EQ(session.Finish(), "none|mode kept|0 queries");
  EXPECT_EQ(session.screen(), "");
}

TEST_F(InteractiveStartupTest, ExceptionPassingThroughRestoresTheMode) {
  downloadUpdateIfAvailable = [](CustomTerminal&, const TarnwickArgs&) -> Error {
    throw std::runtime_error("boom");
  };
  PtySession session([] { return RunStartupInChild(MakeConfig("https://updates.invalid")); });
  EXPECT_EQ(session.Finish(), "exception: boom|mode kept");
}

TEST_F(InteractiveStartupTest, StandardInputThatIsNoTerminalFails) {
  // This test runs in the test process itself, without a child, so its real standard input is kept
  // here and put back before the checks.
  int savedStdin = dup(STDIN_FILENO);
  int nullFd = open("/dev/null", O_RDONLY);
  dup2(nullFd, STDIN_FILENO);
  close(nullFd);
  Error err = RunInteractiveStartup(MakeConfig("https://updates.invalid"));
  dup2(savedStdin, STDIN_FILENO);
  close(savedStdin);
  EXPECT_EQ(err.text(), "error setting up terminal: Inappropriate ioctl for device");
  // No child is involved, so this counter is the real one. Zero shows that the terminal is set up
  // before any version is asked for.
  EXPECT_EQ(queries_, 0);
}

}  // namespace
}  // namespace quivane
