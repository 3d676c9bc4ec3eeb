// The command line on CLI11. CLI11 holds the commands and flags, runs their
// value readers and calls the help formatter. The arguments are first split
// here into flags, command and stray arguments (flags stop at the first
// argument that is not one), and the `run` flags reach CLI11 in one
// unambiguous form ("--name" "value", "--flag=true"), so that a value starting
// with a dash, an empty value or a stray word like "help" after the flags
// cannot be taken for something else.
#include "app/cli.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <iostream>
#include <limits>
#include <mutex>
#include <optional>
#include <span>

#include "app/root_directory.h"
#include "cluster/redis_url.h"
#include "app/flag_values.h"
#include "app/help_formatter.h"
#include "app/interactive_startup.h"
#include "server/server_options.h"
#include "base/url.h"

namespace quivane {
namespace {

constexpr const char* kDescription = "A simple non-persistent Pub/Sub that uses websockets";
constexpr const char* kLogFileName = "quivane.log";

// Defaults of the `run` flags: the server's own (ServerOptions), and the
// port, which is the entry's to choose. The help shows them as they are
// written on the command line.
constexpr uint64_t kDefaultServerPort = 8080;
const server::ServerOptions kServerDefaults;

// "100ms": the interval as a flag value.
std::string IntervalText(Duration interval) {
  return fmt::format("{}ms",
                     std::chrono::duration_cast<std::chrono::milliseconds>(interval).count());
}

static_assert(server::kMinMessageSize == 125 && server::kMaxMessageSizeCeiling == 1073741824,
              "the help of --maxmessagesize names both bounds");
const server::ServerOptions& kDefaultOptions = kServerDefaults;

std::once_flag rootOnce;
std::string defaultLogPath;
Error rootError;

void SettleDefaultLogFilePath() {
  std::call_once(rootOnce, [] {
    auto [root, err] = GetRootDirectory();
    if (err) {
      rootError = err;
      return;
    }
    defaultLogPath = (std::filesystem::path(root) / kLogFileName).lexically_normal().string();
  });
}

// "--serverport" of "-s,--serverport": how errors name a flag.
std::string LongName(const std::string& names) { return names.substr(names.find(",--") + 1); }

// Adds a flag that takes a value. `set` reads the text into the Config; its
// error becomes a usage error naming the flag and the value.
CLI::Option* AddValueFlag(CLI::App& command, const std::string& names, const std::string& usage,
                          const std::string& defaultText,
                          std::function<Error(const std::string&)> set) {
  std::string flag = LongName(names);
  auto* option = command.add_option(
      names,
      [set = std::move(set), flag](const CLI::results_t& results) {
        const std::string& text = results.back();
        if (Error err = set(text)) {
          throw CLI::ValidationError(
              fmt::format("invalid value \"{}\" for flag {}: {}", text, flag, err.text()));
        }
        return true;
      },
      usage);
  option->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  option->default_str(defaultText);
  return option;
}

// Adds a Boolean flag: set by its name alone ("true") or "--flag=value".
CLI::Option* AddBoolFlag(CLI::App& command, const std::string& names, const std::string& usage,
                         bool* destination) {
  std::string flag = LongName(names);
  auto* option = command.add_option(
      names,
      [destination, flag](const CLI::results_t& results) {
        auto [value, err] = ParseBool(results.back());
        if (err) {
          throw CLI::ValidationError(fmt::format("invalid value \"{}\" for flag {}: {}",
                                                 results.back(), flag, err.text()));
        }
        *destination = value;
        return true;
      },
      usage);
  option->expected(0);
  option->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  option->default_str("false");
  return option;
}

const CLI::Option* FindFlag(const CLI::App& command, const std::string& name) {
  for (const CLI::Option* option : command.get_options()) {
    if (!option->get_positional() && (option->check_lname(name) || option->check_sname(name))) {
      return option;
    }
  }
  return nullptr;
}

// The flags of one level of the command line, in the form handed to CLI11,
// and where the arguments after them begin.
struct Flags {
  std::vector<std::string> tokens;
  size_t next = 0;
};

// Reads the flags of `command` (or of the application) from `args` up to the
// first argument that is not a flag.
Result<Flags> CanonicalFlags(const CLI::App& command, std::span<const std::string> args) {
  std::vector<std::string> out;
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // "-" alone is an argument too
    size_t dashes = arg[1] == '-' ? 2 : 1;
    if (arg.size() == dashes) {  // "--" ends the flags and is dropped
      ++i;
      break;
    }
    std::string name = arg.substr(dashes);
    if (name[0] == '-' || name[0] == '=') return {{}, Error("bad flag syntax: " + arg)};
    std::optional<std::string> value;
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    const CLI::Option* option = FindFlag(command, name);
    if (option == nullptr) {
      return {{}, Error("flag provided but not defined: " + std::string(dashes, '-') + name)};
    }
    std::string canonical = "--" + option->get_lnames().front();
    if (option->get_expected_max() == 0) {
      if (!value) {
        out.push_back(canonical);
        continue;
      }
      auto [on, err] = ParseBool(*value);
      if (err) {
        return {{},
                FormatError("invalid value \"{}\" for flag {}: {}", *value, canonical, err.text())};
      }
      // A help or version flag set to false asks for nothing.
      if (!on && (option == command.get_help_ptr() || option == command.get_version_ptr())) {
        continue;
      }
      out.push_back(canonical + (on ? "=true" : "=false"));
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) return {{}, Error("flag needs an argument: " + arg)};
      value = args[++i];  // taken whatever it looks like, "-2s" included
    }
    out.push_back(canonical);
    out.push_back(*value);
  }
  return {Flags{std::move(out), i}, {}};
}

// The flag fields get their defaults when `run` is parsed, not before.
void ResetRunFlags(CLI::App& run, Config* c) {
  run.preparse_callback([c](size_t) {
    c->ServerPort = kDefaultServerPort;
    c->ServerInterval = kServerDefaults.interval;
    c->AuthUrl.clear();
    c->IsPersistent = false;
    c->Ttl = kServerDefaults.ttlSeconds;
    c->IsDaemon = false;
    c->LogFilePath.clear();
    c->Server = server::ServerOptions{};
  });
}

// The configuration record's own flags, the message size, daemon mode and
// the log.
void AddRecordFlags(CLI::App& run, Config* c) {
  // The help texts are kept word for word, faults included ("on which to
  // subscriber apps", the log flag's "pipelines.json"): scripts and docs
  // quote them. Do not correct them.
  AddValueFlag(run, "-s,--serverport",
               "The server port `SERVER_PORT` on which to subscriber apps should connect to.",
               std::to_string(kDefaultServerPort), [c](const std::string& text) {
                 auto [port, err] = ParseUint64(text);
                 if (!err) c->ServerPort = port;
                 return err;
               });
  AddValueFlag(run, "-i,--serverinterval",
               "The server interval `SERVER_INTERVAL` at which consecutive messages are "
               "published via websocket.",
               IntervalText(kServerDefaults.interval), [c](const std::string& text) {
                 // Zero and negative intervals are accepted: the loops then do
                 // not pause, and the store's vacuum keeps a period of its
                 // own (ServerOptions::cleanupIntervalWithoutPacing).
                 auto [interval, err] = ParseDuration(text);
                 if (!err) c->ServerInterval = interval;
                 return err;
               });
  AddValueFlag(run, "-a,--authurl",
               "The authentication URL `AUTH_URL` which quivane should authenticate with before "
               "connection is allowed.",
               "''", [c](const std::string& text) {
                 c->AuthUrl = text;
                 return Error();
               });
  AddBoolFlag(run, "-p,--persistent",
              "The option `PERSISTENT` i.e. whether subscribers should receive messages they "
              "missed when disconnected.",
              &c->IsPersistent);
  AddValueFlag(run, "-t,--ttl",
               "The `TTL` (time to live) in seconds beyond which a message will be deleted from "
               "cache.",
               std::to_string(kServerDefaults.ttlSeconds), [c](const std::string& text) {
                 auto [ttl, err] = ParseUint64(text);
                 if (!err) c->Ttl = ttl;
                 return err;
               });
  AddValueFlag(run, "--maxmessagesize",
               "The largest message `MAX_MESSAGE_SIZE` in bytes that a client may send; larger "
               "ones are refused (from 125 to 1073741824).",
               std::to_string(kServerDefaults.maxMessageSize), [c](const std::string& text) {
                 auto [size, err] = ParseUint64(text);
                 if (err) return err;
                 if (size > server::kMaxMessageSizeCeiling) return Error("value out of range");
                 if (size < server::kMinMessageSize) {
                   return FormatError(
                       "below the minimum of {} bytes, the largest control "
                       "frame's payload",
                       server::kMinMessageSize);
                 }
                 c->Server.maxMessageSize = size;
                 return Error();
               });
  AddBoolFlag(run, "-d,--daemon",
              fmt::format("Run in the background. It will log to '{}' by default if running as "
                          "daemon",
                          defaultLogFilePath()),
              &c->IsDaemon);
  AddValueFlag(run, "-l,--log", "The `LOG_FILE_PATH` where the pipelines.json file is to be found.",
               "", [c](const std::string& text) {
                 c->LogFilePath = text;
                 return Error();
               });
}

// Where messages go and how clients reach the server: cluster mode,
// metrics, TLS, compression.
void AddNetworkFlags(CLI::App& run, Config* c) {
  AddValueFlag(run, "--redis",
               "The `REDIS_URL` (redis://[:password@]host[:port][/db] or unix:///path.sock) of "
               "the Redis through which several servers share their messages; empty: one process.",
               "''", [c](const std::string& text) {
                 if (!text.empty()) {
                   if (auto [endpoints, err] = cluster::ParseRedisUrls(text); err) return err;
                 }
                 c->Server.redisUrl = text;
                 return Error();
               });
  AddValueFlag(run, "--redisprefix",
               "The `REDIS_PREFIX` of this cluster's keys in Redis, so that two clusters can "
               "share one Redis.",
               kServerDefaults.redisPrefix, [c](const std::string& text) {
                 if (text.empty()) return Error("empty prefix");
                 c->Server.redisPrefix = text;
                 return Error();
               });

  AddValueFlag(run, "--metricsaddr",
               "The address `HOST:PORT` of a second, plain HTTP listener serving /metrics "
               "(Prometheus) and /healthz; empty: none.",
               "''", [c](const std::string& text) {
                 if (!text.empty()) {
                   if (auto [address, err] = SplitHostPort(text); err) return err;
                 }
                 c->Server.metricsAddr = text;
                 return Error();
               });

  AddValueFlag(run, "--tlscert",
               "The `TLS_CERT` file (PEM, the server's certificate first, then its chain); with "
               "--tlskey the server port speaks TLS only (wss://). SIGHUP reads it again.",
               "''", [c](const std::string& text) {
                 c->Server.tlsCert = text;
                 return Error();
               });
  AddValueFlag(run, "--tlskey", "The `TLS_KEY` file (PEM) holding the private key of --tlscert.",
               "''", [c](const std::string& text) {
                 c->Server.tlsKey = text;
                 return Error();
               });
  AddBoolFlag(run, "--tlsallowexpired",
              "Start (and reload) with an expired --tlscert, which clients refuse, with a "
              "warning instead of ending with the reason.",
              &c->Server.tlsAllowExpired)
      ->default_str(kServerDefaults.tlsAllowExpired ? "true" : "false");
  AddValueFlag(run, "--secretfile",
               "The `SECRET_FILE` whose first line is the backends' shared secret: a request with "
               "'Authorization: Bearer <secret>' is admitted without the authentication service.",
               "''", [c](const std::string& text) {
                 c->Server.secretFile = text;
                 return Error();
               });

  AddBoolFlag(run, "--compression",
              "The option `COMPRESSION` i.e. whether clients that offer permessage-deflate get "
              "compressed messages (--compression=false turns it off).",
              &c->Server.compression)
      ->default_str(kServerDefaults.compression ? "true" : "false");
  AddBoolFlag(run, "--replicawait",
              "Cluster mode: a publisher's message counts as taken only once a replica of the "
              "Redis has it too (WAIT 1), so a failover loses no message a publisher was done "
              "with; each publisher then waits for that before its next message is read.",
              &c->Server.redisReplicaWait)
      ->default_str(kServerDefaults.redisReplicaWait ? "true" : "false");
}

// What is kept for subscribers that come back: live mode's history, and
// how long persistent mode keeps an id.
void AddRetentionFlags(CLI::App& run, Config* c) {
  auto sizeFlag = [&]<typename Field>(const char* flag, const char* usage, Field fallback,
                                      Field* field) {
    AddValueFlag(run, flag, usage, std::to_string(fallback), [field](const std::string& text) {
      auto [value, err] = ParseUint64(text);
      if (err) return err;
      if (value > std::numeric_limits<Field>::max()) return Error("value out of range");
      *field = static_cast<Field>(value);
      return Error();
    });
  };
  sizeFlag("--historymessages",
           "The `HISTORY_MESSAGES` kept per type for subscribers that resume; 0 keeps none.",
           kDefaultOptions.historyMessages, &c->Server.historyMessages);
  sizeFlag("--historybytes",
           "The `HISTORY_BYTES` of payload kept per type for subscribers that resume.",
           kDefaultOptions.historyBytes, &c->Server.historyBytes);
  sizeFlag("--historymemory",
           "The `HISTORY_MEMORY` in bytes that the history of all types may take together.",
           kDefaultOptions.historyMemory, &c->Server.historyMemory);
  AddValueFlag(run, "--threads",
               "The number of I/O `THREADS`, each serving its own connections; 0 takes one per "
               "core the process may run on.",
               "0", [c](const std::string& text) {
                 auto [count, err] = ParseUint64(text);
                 if (err) return err;
                 if (count > 1024) return Error("value out of range");
                 c->Server.threads = static_cast<unsigned>(count);
                 return Error();
               });
  AddValueFlag(run, "--historyage",
               "The `HISTORY_AGE` beyond which a message is no longer kept for subscribers that "
               "resume.",
               "5m0s", [c](const std::string& text) {
                 auto [age, err] = ParseDuration(text);
                 if (err) return err;
                 if (age < Duration::zero()) return Error("value out of range");
                 c->Server.historyAge = age;
                 return Error();
               });
  AddValueFlag(run, "--forgetafter",
               "Persistent mode: the `FORGET_AFTER` duration after which a subscriber id with no "
               "connection and no message waiting is unsubscribed; 0 keeps ids for good.",
               "0s", [c](const std::string& text) {
                 auto [after, err] = ParseDuration(text);
                 if (err) return err;
                 if (after < Duration::zero()) return Error("value out of range");
                 c->Server.forgetIdsAfter = after;
                 return Error();
               });
}

// What one client may take: the publishers' memory, a connection's
// inflating, a publisher's rates, connections and handshakes per address,
// the origins of browsers, the log lines of refusals.
void AddShareFlags(CLI::App& run, Config* c) {
  auto countFlag = [&](const char* flag, const char* usage, uint64_t fallback, uint64_t* field) {
    AddValueFlag(run, flag, usage, std::to_string(fallback), [field](const std::string& text) {
      auto [value, err] = ParseUint64(text);
      if (!err) *field = value;
      return err;
    });
  };
  countFlag("--publishermemory",
            "The `PUBLISHER_MEMORY` in bytes that messages read from publishers and not yet "
            "taken may hold together (inflated); a publisher past it waits; 0: no bound.",
            kDefaultOptions.publisherMemory, &c->Server.publisherMemory);
  countFlag("--inflaterate",
            "The `INFLATE_RATE` in bytes per second that one connection's compressed messages "
            "may inflate to; 0: no bound.",
            kDefaultOptions.inflateRate, &c->Server.inflateRate);
  countFlag("--publishrate",
            "The `PUBLISH_RATE` in messages per second of one publisher connection; past it "
            "the publisher pauses; 0: no bound.",
            kDefaultOptions.publishRate, &c->Server.publishRate);
  countFlag("--publishbyterate",
            "The `PUBLISH_BYTE_RATE` in payload bytes per second of one publisher connection; "
            "past it the publisher pauses; 0: no bound.",
            kDefaultOptions.publishByteRate, &c->Server.publishByteRate);
  countFlag("--addressconnections",
            "The `ADDRESS_CONNECTIONS` one source address (an IPv6 one by its /64) may hold "
            "open; more are closed as they come; 0: no bound.",
            kDefaultOptions.addressConnections, &c->Server.addressConnections);
  countFlag("--addresshandshakes",
            "The `ADDRESS_HANDSHAKES` per second that one source address may begin; more wait "
            "their turn; 0: no bound.",
            kDefaultOptions.addressHandshakes, &c->Server.addressHandshakes);
  AddValueFlag(run, "--origins",
               "The `ORIGINS` (comma-separated, as https://app.example) whose browsers may "
               "connect; a request with another Origin is refused with 403; empty: any.",
               "''", [c](const std::string& text) {
                 std::vector<std::string> origins;
                 size_t start = 0;
                 while (start <= text.size()) {
                   size_t end = text.find(',', start);
                   if (end == std::string::npos) end = text.size();
                   const std::string_view item =
                       TrimBlanks(std::string_view(text).substr(start, end - start));
                   start = end + 1;
                   if (item.empty()) continue;
                   if (item != "null" && item.find("://") == std::string_view::npos) {
                     return FormatError("not an origin (scheme://host[:port]): {}", item);
                   }
                   origins.emplace_back(item);
                 }
                 c->Server.origins = std::move(origins);
                 return Error();
               });
  countFlag("--refusallograte",
            "The `REFUSAL_LOG_RATE` in log lines per second of refused connections and "
            "upgrades; the rest are counted; 0: every line.",
            kDefaultOptions.refusalLogRate, &c->Server.refusalLogRate);
}

}  // namespace

CliApp::CliApp(std::shared_ptr<Config> config, WaitGroup& waitGroup, const std::string& name)
    : config_(std::move(config)), waitGroup_(waitGroup) {
  formatter_ = std::make_shared<HelpFormatter>();
  app_ = std::make_unique<CLI::App>(kDescription, name);
  app_->formatter(formatter_);
  app_->set_help_flag("-h,--help", "Show help");  // commands inherit it

  run_ = app_->add_subcommand("run", kDescription);
  Config* c = config_.get();
  ResetRunFlags(*run_, c);
  AddRecordFlags(*run_, c);
  AddNetworkFlags(*run_, c);
  AddRetentionFlags(*run_, c);
  AddShareFlags(*run_, c);

  // Handled by ShowHelpTopic; made here so that the help lists it.
  help_ = app_->add_subcommand("help", "Show the commands, or the help of one command");
  // Made after the commands, which would otherwise inherit it.
  app_->set_version_flag("--version", name, "Show the version");
}

CliApp::~CliApp() = default;

std::string CliApp::Help() const {
  return formatter_->make_help(app_.get(), "", CLI::AppFormatMode::Normal);
}

std::string CliApp::CommandHelp(const std::string& command) const {
  const CLI::App* sub = command == "run" ? run_ : command == "help" ? help_ : nullptr;
  return sub == nullptr ? "" : formatter_->make_help(sub, command, CLI::AppFormatMode::Sub);
}

Error CliApp::UsageError(std::ostream& out, const std::string& help, const std::string& text) {
  out << "Incorrect usage: " << text << "\n\n" << help;
  out.flush();
  return Error(text);
}

Error CliApp::ShowHelpTopic(std::span<const std::string> args, std::ostream& out) {
  // args[0] is "help": its own help flag, or a topic, may follow.
  auto [flags, err] = CanonicalFlags(*help_, args.subspan(1));
  if (err) return UsageError(out, CommandHelp("help"), err.text());
  std::span<const std::string> topic = args.subspan(1 + flags.next);
  if (!flags.tokens.empty()) {
    out << CommandHelp("help");
  } else if (topic.empty()) {
    out << Help();
  } else {
    std::string help = CommandHelp(topic[0]);
    if (help.empty()) return UsageError(out, Help(), "no help topic for '" + topic[0] + "'");
    out << help;
  }
  out.flush();
  return {};
}

Error CliApp::Run(const std::vector<std::string>& args, std::ostream& out) {
  if (!args.empty()) {
    std::string program = std::filesystem::path(args[0]).filename().string();
    if (!program.empty()) formatter_->SetProgramName(program);
  }
  std::vector<std::string> rest(args.begin() + (args.empty() ? 0 : 1), args.end());

  // The application has no flags but help; they come before the command.
  auto [appFlags, appErr] = CanonicalFlags(*app_, rest);
  if (appErr) return UsageError(out, Help(), appErr.text());
  std::span<const std::string> command = std::span(rest).subspan(appFlags.next);
  if (std::ranges::any_of(appFlags.tokens, [](const std::string& token) {
        return token == "--version" || token == "--version=true";
      })) {
    out << app_->get_name() << "\n";
    out.flush();
    return {};
  }
  if (!appFlags.tokens.empty() || command.empty()) {  // help asked for, or no command
    out << Help();
    out.flush();
    return {};
  }
  if (command[0] == "help") return ShowHelpTopic(command, out);
  if (command[0] != "run") {
    return UsageError(out, Help(), "no command named '" + command[0] + "'");
  }

  auto [runFlags, runErr] = CanonicalFlags(*run_, command.subspan(1));
  if (runErr) return UsageError(out, CommandHelp("run"), runErr.text());
  // What follows the flags (command.subspan(1 + runFlags.next)) is ignored.
  std::vector<std::string> tokens{"run"};
  tokens.insert(tokens.end(), runFlags.tokens.begin(), runFlags.tokens.end());
  try {
    std::reverse(tokens.begin(), tokens.end());  // CLI11 takes its arguments last first
    app_->parse(tokens);
  } catch (const CLI::CallForHelp&) {
    out << CommandHelp("run");
    out.flush();
    return {};
  } catch (const CLI::ParseError& e) {
    return UsageError(out, CommandHelp("run"), e.what());
  }
  return RunAction(*config_, waitGroup_);
}

Error CliApp::Run(int argc, const char* const* argv) {
  return Run(std::vector<std::string>(argv, argv + argc), std::cout);
}

Result<Cli> GenerateCliApp(const std::string& version, const std::string& appServiceBaseUrl,
                           const std::string& productName, WaitGroup& waitGroup) {
  auto config = std::make_shared<Config>();
  config->ProductName = productName;
  config->Version = version;
  config->AppServiceBaseUrl = appServiceBaseUrl;
  std::string name = fmt::format("{} v{}", config->ProductName, version);
  auto app = std::make_shared<CliApp>(config, waitGroup, name);
  return {Cli{std::move(app), std::move(config)}, {}};
}

Error RunAction(Config& config, WaitGroup& waitGroup) {
  if (config.IsDaemon) {
    // Daemon mode asks nothing and always logs to a file.
    if (config.LogFilePath.empty()) config.LogFilePath = defaultLogFilePath();
    waitGroup.Done();
    return {};
  }
  if (Error err = RunInteractiveStartup(config)) return err;
  waitGroup.Done();
  return {};
}

Error InitDefaultLogFilePath() {
  SettleDefaultLogFilePath();
  return rootError;
}

const std::string& defaultLogFilePath() {
  SettleDefaultLogFilePath();
  return defaultLogPath;
}

}  // namespace quivane
