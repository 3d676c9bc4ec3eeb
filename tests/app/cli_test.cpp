// The command line parsed in-process through GenerateCliApp: flag values and
// defaults, usage errors, help requests, the `run` action's hand-over through
// the wait group, and the conventions of the help texts. Standard input is
// /dev/null, so an interactive start fails at once at the console set-up.
#include "app/cli.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <filesystem>
#include <functional>
#include <sstream>

#include "app/help_formatter.h"
#include "platform/paths.h"
#include "support/pattern.h"

namespace quivane {
namespace {

using quivane::testing::Pattern;

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// The `run` command's text in the application's help. The help test also splices it into a
// pattern, so a character with a special meaning there would have to be escaped.
constexpr const char* kDescription = "A simple non-persistent Pub/Sub that uses websockets";
// Compared as a prefix, so whatever detail follows the colon does not matter to the tests.
constexpr const char* kTerminalError = "error setting up terminal: ";

// Shared ground of the command line tests: a standard input that is not a console, and Run, which
// takes one argument list through a fresh application and gathers everything the tests compare.
class CliTest : public ::testing::Test {
 protected:
  // Replaces the standard input of the whole test process and does not put it back, so code that
  // runs later in the same process reads /dev/null as well. A fatal failure here makes gtest skip
  // the test body.
  void SetUp() override {
    int devNull = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(devNull, 0);
    ASSERT_GE(::dup2(devNull, STDIN_FILENO), 0);
    ::close(devNull);
  }

  // What one command line left behind. The members are filled by position in Run's return
  // statement, so their order must match it.
  struct Outcome {
    Config config;
    Error err;
    std::string out;
    // True when the count that Run raised was down again by the time the application returned,
    // which is how a completed hand-over shows.
    bool waitGroupLowered;
  };

  // Each call builds its own wait group and application, so no flag value or count carries over
  // from one case to the next. The arguments come by value because the program name is put in
  // front of them.
  static Outcome Run(std::vector<std::string> args) {
    args.insert(args.begin(), "quivane");
    WaitGroup waitGroup;
    auto [cli, err] =
        GenerateCliApp("0.0.1-alpha.4", "https://updates.invalid", "Quivane", waitGroup);
    // EXPECT rather than ASSERT: a fatal assertion expands to a plain return, which does not
    // compile in a function that returns an Outcome.
    EXPECT_FALSE(err);
    // Raised before the application runs, so that there is a count for the action to lower.
    // Without it the group would be idle from the start and TryWait could not tell a hand-over
    // from an action that was skipped.
    waitGroup.Add(1);
    std::ostringstream out;
    Error runErr = cli.App->Run(args, out);
    // The config is copied out because the application is local to this call. TryWait does not
    // block, so a count that is still raised is reported instead of hanging the test.
    return {*cli.Config, runErr, out.str(), waitGroup.TryWait()};
  }

  // Labels a failing case. The brackets keep empty arguments and blanks visible: {"run",
  // "--authurl="} becomes "[run][--authurl=]", and an empty list gives an empty label.
  static std::string Join(const std::vector<std::string>& args) {
    std::string out;
    for (const auto& arg : args) out += "[" + arg + "]";
    return out;
  }
};

// The config expected after a plain `run`. Fields not set here, such as AuthUrl and IsPersistent,
// are expected to keep the initial values Config gives them. The numbers are written out rather
// than read from the program, so a changed default fails the tests until it is changed here too.
Config Defaults() {
  Config c;
  c.ProductName = "Quivane";
  c.Version = "0.0.1-alpha.4";
  c.AppServiceBaseUrl = "https://updates.invalid";
  c.ServerPort = 8080;
  c.ServerInterval = milliseconds(100);
  c.Ttl = 3600;
  // 16777216 bytes, the same default the help test expects in the --maxmessagesize line.
  c.Server.maxMessageSize = 16 * 1024 * 1024;
  c.Server.historyMessages = 1000;
  c.Server.historyBytes = 4 * 1024 * 1024;
  c.Server.historyMemory = 64 * 1024 * 1024;
  c.Server.historyAge = std::chrono::minutes(5);
  return c;
}

// Uses non-fatal checks, so one run reports every field that differs, with the label naming the
// command line. A new Config field outside Server needs its own line here, or a wrong value in it
// goes unnoticed.
void ExpectConfig(const Config& got, const Config& want, const std::string& label) {
  EXPECT_EQ(got.ProductName, want.ProductName) << label;
  EXPECT_EQ(got.Version, want.Version) << label;
  EXPECT_EQ(got.AppServiceBaseUrl, want.AppServiceBaseUrl) << label;
  EXPECT_EQ(got.ServerPort, want.ServerPort) << label;
  EXPECT_EQ(got.ServerInterval.count(), want.ServerInterval.count()) << label;
  EXPECT_EQ(got.AuthUrl, want.AuthUrl) << label;
  EXPECT_EQ(got.Ttl, want.Ttl) << label;
  EXPECT_EQ(got.IsPersistent, want.IsPersistent) << label;
  EXPECT_EQ(got.IsDaemon, want.IsDaemon) << label;
  EXPECT_EQ(got.LogFilePath, want.LogFilePath) << label;
  // The server's record, flags beyond the first seven included.
  EXPECT_TRUE(got.Server == want.Server) << label;
}

TEST_F(CliTest, RunFlagsFillTheConfig) {
  struct Case {
    std::vector<std::string> args;
    // Applied to a fresh Defaults(), so a case states just the fields its flags alter; an empty
    // body means the command line must leave the defaults as they are.
    std::function<void(Config&)> change;  // from the defaults
  };
  // Declared before the table because one case's lambda captures it by reference and is called in
  // the loop below.
  const std::string defaultLog = defaultLogFilePath();
  // Integers take their base from the prefix: 0x1f90 is 8080, 0b101 is 5, and both 010 and 0o17
  // are octal, giving 8 and 15. The port is not limited to 65535 at this stage, as 70000 is
  // accepted. One or two dashes work with either name of a flag, and a repeated flag keeps its
  // last value even across its long and short names.
  const Case cases[] = {
      {{"run"}, [](Config&) {}},
      {{"run", "-s", "0x1f90"}, [](Config& c) { c.ServerPort = 8080; }},
      {{"run", "--serverport=0b101"}, [](Config& c) { c.ServerPort = 5; }},
      {{"run", "--serverport", "010"}, [](Config& c) { c.ServerPort = 8; }},
      {{"run", "-s", "0o17"}, [](Config& c) { c.ServerPort = 15; }},
      {{"run", "-s", "70000"}, [](Config& c) { c.ServerPort = 70000; }},
      {{"run", "-s", "1", "-s", "2"}, [](Config& c) { c.ServerPort = 2; }},  // the last wins
      {{"run", "-serverport", "9000"}, [](Config& c) { c.ServerPort = 9000; }},
      {{"run", "--s=9000"}, [](Config& c) { c.ServerPort = 9000; }},
      {{"run", "-i", "0"}, [](Config& c) { c.ServerInterval = nanoseconds(0); }},
      {{"run", "-i", "1.5s"}, [](Config& c) { c.ServerInterval = milliseconds(1500); }},
      {{"run", "--serverinterval=1h30m"},
       [](Config& c) { c.ServerInterval = std::chrono::minutes(90); }},
      // A negative interval is accepted like 0: the loops do not pause.
      {{"run", "-i", "-2s"}, [](Config& c) { c.ServerInterval = seconds(-2); }},
      {{"run", "-a", "http://127.0.0.1:9/auth"},
       [](Config& c) { c.AuthUrl = "http://127.0.0.1:9/auth"; }},
      {{"run", "-a", "-x"}, [](Config& c) { c.AuthUrl = "-x"; }},  // a value may start with a dash
      {{"run", "-a", "help"}, [](Config& c) { c.AuthUrl = "help"; }},
      {{"run", "--authurl="}, [](Config&) {}},
      {{"run", "-t", "60"}, [](Config& c) { c.Ttl = 60; }},
      {{"run", "--maxmessagesize", "1024"}, [](Config& c) { c.Server.maxMessageSize = 1024; }},
      {{"run", "--maxmessagesize=0x40000000"},
       [](Config& c) { c.Server.maxMessageSize = 1 << 30; }},
      {{"run", "--maxmessagesize", "125"}, [](Config& c) { c.Server.maxMessageSize = 125; }},
      {{"run", "-p"}, [](Config& c) { c.IsPersistent = true; }},
      {{"run", "--persistent=true"}, [](Config& c) { c.IsPersistent = true; }},
      {{"run", "-p=T"}, [](Config& c) { c.IsPersistent = true; }},
      {{"run", "-p", "--persistent=False"}, [](Config&) {}},
      // The first argument that is not a flag ends the flags: "false" is a
      // stray argument, and nothing after it is parsed.
      {{"run", "--persistent", "false"}, [](Config& c) { c.IsPersistent = true; }},
      {{"run", "-p", "false", "-s", "9000", "--bogus"}, [](Config& c) { c.IsPersistent = true; }},
      {{"run", "stray", "-s", "x"}, [](Config&) {}},
      {{"run", "-s", "9000", "-", "-t", "1"}, [](Config& c) { c.ServerPort = 9000; }},
      {{"run", "--", "-s", "9000"}, [](Config&) {}},
      {{"run", "-d", "-l", "x.log"},
       [](Config& c) {
         c.IsDaemon = true;
         // A path that was given stays as it is; the --daemon case below shows what fills an empty
         // one.
         c.LogFilePath = "x.log";
       }},
      {{"run", "--daemon"},
       [&](Config& c) {
         c.IsDaemon = true;
         c.LogFilePath = defaultLog;  // settled by the action
       }},
      {{"run", "-l", "/tmp/q.log"}, [](Config& c) { c.LogFilePath = "/tmp/q.log"; }},
      {{"run", "--tlscert", "chain.pem", "--tlskey=key.pem", "--compression=false",
        "--tlsallowexpired"},
       [](Config& c) {
         c.Server.tlsCert = "chain.pem";
         c.Server.tlsKey = "key.pem";
         // Switching a boolean flag off takes the "=false" form, since a separate "false" would
         // end the flags. The bare --compression case below leaves the defaults unchanged, so
         // compression is on by default.
         c.Server.compression = false;
         c.Server.tlsAllowExpired = true;
       }},
      {{"run", "--compression"}, [](Config&) {}},
      {{"run", "--historymessages", "0", "--historybytes=0x100000", "--historymemory", "1024",
        "--historyage", "90s"},
       [](Config& c) {
         c.Server.historyMessages = 0;
         // 0x100000 is 1048576, that is 1 << 20: the base prefixes work for the size flags as they
         // do for the port.
         c.Server.historyBytes = 1 << 20;
         c.Server.historyMemory = 1024;
         c.Server.historyAge = seconds(90);
       }},
      {{"run", "-p", "--forgetafter", "168h"},
       [](Config& c) {
         c.IsPersistent = true;
         c.Server.forgetIdsAfter = std::chrono::hours(168);
       }},
  };
  for (const Case& c : cases) {
    Outcome got = Run(c.args);
    Config want = Defaults();
    c.change(want);
    const std::string label = Join(c.args);
    ExpectConfig(got.config, want, label);
    // The expected config decides which ending to look for: a daemon start returns success after
    // lowering the wait group, while an interactive one stops at the console set-up.
    if (want.IsDaemon) {
      EXPECT_FALSE(got.err) << label << ": " << got.err.text();
      EXPECT_TRUE(got.waitGroupLowered) << label;
    } else {
      // Interactive: the action ran and failed at the console set-up.
      EXPECT_EQ(got.err.text().rfind(kTerminalError, 0), 0u) << label << ": " << got.err.text();
      // A failed start leaves the count raised, so a waiter on the group is not told that the
      // server may go ahead.
      EXPECT_FALSE(got.waitGroupLowered) << label;
    }
    // Usage errors and help are written to this stream, so empty output confirms that the command
    // line was accepted even where the interactive start then failed.
    EXPECT_EQ(got.out, "") << label;
  }
}

// Each command line here must be refused while parsing. The returned error and the first line of
// the output have to carry the same text, and the wait group must stay raised.
TEST_F(CliTest, UsageErrorsComeWithTheHelpAndSkipTheAction) {
  struct Case {
    std::vector<std::string> args;
    std::string error;  // exact text of the returned error
  };
  // "08080" is read as octal because of its leading zero, and 8 is no octal digit.
  // 18446744073709551616 is 2^64, one more than 64 bits hold, and 1073741825 is one above the
  // limit of 2^30. A bad value is reported under the long name even when -s was typed, whereas a
  // missing argument or an unknown flag is reported as typed. A negative --historyage is out of
  // range, although --serverinterval accepts one.
  const Case cases[] = {
      {{"run", "-s", "08080"}, "invalid value \"08080\" for flag --serverport: invalid syntax"},
      {{"run", "-s", "18446744073709551616"},
       "invalid value \"18446744073709551616\" for flag --serverport: value out of range"},
      {{"run", "-i", "100"},
       "invalid value \"100\" for flag --serverinterval: missing unit in duration \"100\""},
      {{"run", "-t", "-1"}, "invalid value \"-1\" for flag --ttl: invalid syntax"},
      {{"run", "--maxmessagesize", "1073741825"},
       "invalid value \"1073741825\" for flag --maxmessagesize: value out of range"},
      {{"run", "--maxmessagesize", "16MiB"},
       "invalid value \"16MiB\" for flag --maxmessagesize: invalid syntax"},
      // Below the largest control frame's payload: every message refused.
      {{"run", "--maxmessagesize", "0"},
       "invalid value \"0\" for flag --maxmessagesize: below the minimum of 125 bytes, the "
       "largest control frame's payload"},
      {{"run", "--maxmessagesize=124"},
       "invalid value \"124\" for flag --maxmessagesize: below the minimum of 125 bytes, the "
       "largest control frame's payload"},
      {{"run", "--historyage", "-1s"},
       "invalid value \"-1s\" for flag --historyage: value out of range"},
      {{"run", "--forgetafter", "-1h"},
       "invalid value \"-1h\" for flag --forgetafter: value out of range"},
      {{"run", "--historymessages", "many"},
       "invalid value \"many\" for flag --historymessages: invalid syntax"},
      {{"run", "-p=yes"}, "invalid value \"yes\" for flag --persistent: invalid syntax"},
      {{"run", "--daemon="}, "invalid value \"\" for flag --daemon: invalid syntax"},
      {{"run", "--bogus"}, "flag provided but not defined: --bogus"},
      {{"run", "-s"}, "flag needs an argument: -s"},
      {{"run", "---s", "1"}, "bad flag syntax: ---s"},
      {{"-s", "9000", "run"}, "flag provided but not defined: -s"},  // flags follow `run`
      {{"--persistent", "run"}, "flag provided but not defined: --persistent"},
      {{"serve"}, "no command named 'serve'"},
      {{"help", "serve"}, "no help topic for 'serve'"},
  };
  for (const Case& c : cases) {
    Outcome got = Run(c.args);
    const std::string label = Join(c.args);
    EXPECT_EQ(got.err.text(), c.error) << label;
    EXPECT_FALSE(got.waitGroupLowered) << label;
    // rfind with position 0 matches at the very start and nowhere else, so nothing may be printed
    // before the error line.
    EXPECT_EQ(got.out.rfind("Incorrect usage: " + c.error + "\n", 0), 0u) << label << "\n"
                                                                          << got.out;
    EXPECT_NE(got.out.find("Usage:\n"), std::string::npos) << label;  // the help follows
  }
}

// A help request is a success with no error. Which help appears depends on where the request
// stands: before a command it is the application's, after `run` or as "help run" it is that
// command's.
TEST_F(CliTest, HelpRequestsSucceedWithoutRunningTheAction) {
  struct Case {
    std::vector<std::string> args;
    bool runHelp;  // the `run` command's help rather than the application's
  };
  // "--help run" stays with the application because the flag comes before the command. In the last
  // case -h follows another flag and has more behind it, yet still gives the help instead of a
  // start.
  const Case cases[] = {
      {{}, false},
      {{"-h"}, false},
      {{"--help"}, false},
      {{"--help", "run"}, false},
      {{"help"}, false},
      {{"help", "run"}, true},
      {{"run", "--help"}, true},
      {{"run", "-h"}, true},
      {{"run", "-p", "-h", "-s", "9000"}, true},
  };
  for (const Case& c : cases) {
    Outcome got = Run(c.args);
    const std::string label = Join(c.args);
    EXPECT_FALSE(got.err) << label << ": " << got.err.text();
    EXPECT_FALSE(got.waitGroupLowered) << label;
    // --serverport is listed in the `run` help alone and the name with its version in the
    // application's alone. Comparing each search with the expected flag checks both that the right
    // help is there and that the other is not.
    EXPECT_EQ(got.out.find("--serverport") != std::string::npos, c.runHelp) << label << "\n"
                                                                            << got.out;
    EXPECT_EQ(got.out.find("Quivane v0.0.1-alpha.4") != std::string::npos, !c.runHelp) << label;
  }
}

// --version belongs to the application, before any command; after `run` it
// is a flag that command does not have.
TEST_F(CliTest, VersionFlagPrintsTheNameAndVersionWithoutRunningTheAction) {
  struct Case {
    std::vector<std::string> args;
    std::string out;  // "" for the application's help
  };
  // A true --version wins over a --help before it and over a command after it, which then does not
  // run. With "=false" the command line counts as having no command and gets the application's
  // help.
  const Case cases[] = {
      {{"--version"}, "Quivane v0.0.1-alpha.4\n"},
      {{"-version"}, "Quivane v0.0.1-alpha.4\n"},
      {{"--version=true"}, "Quivane v0.0.1-alpha.4\n"},
      {{"--version", "run", "-s", "9000"}, "Quivane v0.0.1-alpha.4\n"},
      {{"--help", "--version"}, "Quivane v0.0.1-alpha.4\n"},
      {{"--version=false"}, ""},
  };
  for (const Case& c : cases) {
    Outcome got = Run(c.args);
    const std::string label = Join(c.args);
    EXPECT_FALSE(got.err) << label << ": " << got.err.text();
    EXPECT_FALSE(got.waitGroupLowered) << label;
    if (c.out.empty()) {
      EXPECT_NE(got.out.find("Usage:\n"), std::string::npos) << label << "\n" << got.out;
    } else {
      // The whole output must be equal, so no help text may follow the version line.
      EXPECT_EQ(got.out, c.out) << label;
    }
  }
  // Kept out of the table because this one must fail, while the loop expects success from each
  // case.
  Outcome afterRun = Run({"run", "--version"});
  EXPECT_EQ(afterRun.err.text(), "flag provided but not defined: --version");
  EXPECT_FALSE(afterRun.waitGroupLowered);
  // The application's help lists it.
  EXPECT_TRUE(Pattern("\n  --version +Show the version\n").SearchIn(Run({}).out)) << Run({}).out;
}

// Generating the application fills in the three texts it was given and nothing else checked here.
// Defaults such as port 8080 arrive when `run` is parsed, so code that reads the config earlier
// sees zeros.
TEST_F(CliTest, ConfigStaysZeroUntilRunIsParsed) {
  WaitGroup waitGroup;
  auto [cli, err] = GenerateCliApp("1.2.3", "https://x.invalid", "Product", waitGroup);
  ASSERT_FALSE(err);
  EXPECT_EQ(cli.Config->ProductName, "Product");
  EXPECT_EQ(cli.Config->Version, "1.2.3");
  EXPECT_EQ(cli.Config->AppServiceBaseUrl, "https://x.invalid");
  EXPECT_EQ(cli.Config->ServerPort, 0u);
  EXPECT_EQ(cli.Config->ServerInterval.count(), 0);
  EXPECT_EQ(cli.Config->Ttl, 0u);
  // The help can be asked for before any parsing and carries the name and version passed in.
  EXPECT_NE(cli.App->Help().find("Product v1.2.3"), std::string::npos);
}

TEST_F(CliTest, DefaultLogFileLiesBesideTheExecutable) {
  // Settles the default path before it is read below; a non-empty error would end the test here.
  ASSERT_FALSE(InitDefaultLogFilePath());
  auto [executable, err] = platform::ExecutablePath();
  ASSERT_FALSE(err);
  EXPECT_EQ(defaultLogFilePath(),
            (std::filesystem::path(executable).parent_path() / "quivane.log").string());
  // An absolute path keeps naming the same file if the process later changes its working
  // directory.
  EXPECT_TRUE(std::filesystem::path(defaultLogFilePath()).is_absolute());
}

// The line of the run command's help that lists `flag`.
std::string FlagLine(const std::string& help, const std::string& flag) {
  std::istringstream lines(help);
  for (std::string line; std::getline(lines, line);) {
    // The two leading blanks and the blank or comma after the name make this match a listing line
    // for exactly this flag, not a longer name that starts alike or a mention inside a
    // description. The comma form is needed for flags without a placeholder, as in "--daemon, -d".
    if (line.rfind("  " + flag + " ", 0) == 0 || line.rfind("  " + flag + ",", 0) == 0) return line;
  }
  // No line found; the caller asserts that the result is not empty.
  return "";
}

TEST_F(CliTest, HelpFollowsTheFlagListingConventions) {
  WaitGroup waitGroup;
  auto [cli, err] = GenerateCliApp("0.0.1-alpha.4", "", "Quivane", waitGroup);
  ASSERT_FALSE(err);
  const std::string runHelp = cli.App->CommandHelp("run");
  // Backquotes mark the placeholder word in a usage text and must be gone from what the user sees.
  EXPECT_EQ(runHelp.find('`'), std::string::npos) << runHelp;

  struct Row {
    std::string flag;
    std::string names;        // long name first, placeholder after each name
    std::string description;  // usage without backquotes, then the default part
  };
  // The rows stand in the order in which the help must list the flags; the loop below relies on
  // it. A flag not named here may appear between them without failing the test.
  const Row rows[] = {
      {"--serverport", "--serverport SERVER_PORT, -s SERVER_PORT",
       "The server port SERVER_PORT on which to subscriber apps should connect to. (default: "
       "8080)"},
      {"--serverinterval", "--serverinterval SERVER_INTERVAL, -i SERVER_INTERVAL",
       "The server interval SERVER_INTERVAL at which consecutive messages are published via "
       "websocket. (default: 100ms)"},
      {"--authurl", "--authurl AUTH_URL, -a AUTH_URL",
       "The authentication URL AUTH_URL which quivane should authenticate with before connection "
       "is allowed. (default: '')"},
      {"--persistent", "--persistent PERSISTENT, -p PERSISTENT",
       "The option PERSISTENT i.e. whether subscribers should receive messages they missed when "
       "disconnected. (default: false)"},
      {"--ttl", "--ttl TTL, -t TTL",
       "The TTL (time to live) in seconds beyond which a message will be deleted from cache. "
       "(default: 3600)"},
      {"--maxmessagesize", "--maxmessagesize MAX_MESSAGE_SIZE",
       "The largest message MAX_MESSAGE_SIZE in bytes that a client may send; larger ones are "
       "refused (from 125 to 1073741824). (default: 16777216)"},
      {"--daemon", "--daemon, -d",
       "Run in the background. It will log to '" + defaultLogFilePath() +
           "' by default if running as daemon (default: false)"},
      {"--log", "--log LOG_FILE_PATH, -l LOG_FILE_PATH",
       "The LOG_FILE_PATH where the pipelines.json file is to be found."},  // no default part
  };
  // Offset of the line found last. Each row's line must start strictly after it, which checks the
  // order without fixing what lies between.
  size_t previous = 0;
  for (const Row& row : rows) {
    std::string line = FlagLine(runHelp, row.flag);
    ASSERT_FALSE(line.empty()) << row.flag << " missing from\n" << runHelp;
    // Puts a backslash before each dot, parenthesis and apostrophe in the names so that they match
    // as plain characters. The padding may be of any width from one blank up, and the rest of the
    // line is captured as the description.
    const Pattern shape("  " + Pattern(R"([.()'])").ReplaceIn(row.names, R"(\$&)") + " +(.*)");
    std::vector<std::string> groups;
    ASSERT_TRUE(shape.Matches(line, &groups)) << line;
    // Group 1 is the captured description. It is compared as plain text, so the dots and
    // parentheses in the table need no escaping.
    EXPECT_EQ(groups[1], row.description) << line;
    size_t at = runHelp.find(line);
    EXPECT_GT(at, previous) << row.flag << " is out of order";  // the order of the flags
    previous = at;
  }

  const std::string appHelp = cli.App->Help();
  EXPECT_NE(appHelp.find("Quivane v0.0.1-alpha.4"), std::string::npos) << appHelp;
  // The line breaks at both ends tie the pattern to one complete line: two blanks, the command,
  // padding of any width, then the description and nothing more.
  EXPECT_TRUE(Pattern(std::string("\n  run +") + kDescription + "\n").SearchIn(appHelp)) << appHelp;
}

// Tests the formatter's helpers directly, without GenerateCliApp. Only the first backquoted pair
// is taken: it supplies the placeholder and loses its quotes, while a second pair or a lone quote
// stays in the text.
TEST(HelpFormatterTest, PlaceholderComesFromTheFirstBackquotedWord) {
  EXPECT_EQ(UnquoteUsage("a `X` b `Y` c", true).placeholder, "X");
  EXPECT_EQ(UnquoteUsage("a `X` b `Y` c", true).usage, "a X b `Y` c");
  // With no quoted word, the second argument decides: true gives the stand-by name "value", false
  // gives an empty placeholder, as for a flag that takes no argument.
  EXPECT_EQ(UnquoteUsage("no word", true).placeholder, "value");
  EXPECT_EQ(UnquoteUsage("no word", false).placeholder, "");
  EXPECT_EQ(UnquoteUsage("a lone ` quote", true).usage, "a lone ` quote");

  CLI::App app;
  // An empty callback is enough because this application does not parse anything; the option
  // exists just to be formatted.
  CLI::Option* value = app.add_option("-n,--name", CLI::callback_t{}, "The name.");
  // Must be const: CLI11 takes a constant string as the flag's description, but would treat a
  // modifiable one as the variable that receives the flag's result.
  const std::string sayMore = "Say more.";
  CLI::Option* flag = app.add_flag("-v,--verbose", sayMore);
  // The long name comes first although the option was declared as "-n,--name", and the placeholder
  // is repeated after each name.
  EXPECT_EQ(FlagNames(*value), "--name value, -n value");
  EXPECT_EQ(FlagNames(*flag), "--verbose, -v");
  EXPECT_EQ(FlagDescription(*flag), "Say more.");
}

}  // namespace
}  // namespace quivane
