// The authentication gate's HTTP client over one libcurl multi handle. The
// client's thread owns the multi handle and every easy handle; other threads
// only queue new exchanges and wake it.
#include "net/auth/auth_client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "base/curl_global.h"
#include "base/url.h"

namespace quivane::net {
namespace {

namespace asio = boost::asio;

// How long the client's thread sleeps when nothing happens; new exchanges
// and libcurl's own timers wake it sooner, so this only bounds a missed wake.
constexpr int kIdleWaitMs = 1000;

// One exchange. Owned by the client's thread from the moment it is queued.
struct Transfer {
  std::string url;  // as given: named in the failure description
  std::string body;
  AuthClient::Callback done;
  AuthLimits limits;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  char errorText[CURL_ERROR_SIZE] = {};
  bool stoppedAtBody = false;

  ~Transfer() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
  }
};

std::string LowerFirst(std::string text) {
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::string Describe(std::string_view url, std::string_view cause) {
  return fmt::format("Post \"{}\": {}", RedactUrlPassword(url), cause);
}

// libcurl's result of a failed exchange in our own words.
std::string CauseOf(Transfer& transfer, CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_CONNECT: {
      long osErrno = 0;
      curl_easy_getinfo(transfer.easy, CURLINFO_OS_ERRNO, &osErrno);
      if (osErrno != 0)
        return LowerFirst(std::system_category().message(static_cast<int>(osErrno)));
      break;
    }
    case CURLE_OPERATION_TIMEDOUT: {
      curl_off_t connectTime = 0;
      curl_easy_getinfo(transfer.easy, CURLINFO_CONNECT_TIME_T, &connectTime);
      const double limit = std::chrono::duration<double>(transfer.limits.timeLimit).count();
      const auto connectLimit = transfer.limits.connectTimeLimit.count();
      if (connectTime == 0 && limit >= static_cast<double>(connectLimit)) {
        return fmt::format("no connection within {} seconds", connectLimit);
      }
      return fmt::format("no answer within {:g} seconds", limit);
    }
    case CURLE_TOO_MANY_REDIRECTS:
      return fmt::format("stopped after {} redirects", transfer.limits.maxRedirects);
    default:
      break;
  }
  if (transfer.errorText[0] != '\0') return LowerFirst(transfer.errorText);
  return LowerFirst(curl_easy_strerror(code));
}

// Status and headers are all the gate uses: the first byte of the final
// answer's body ends the exchange. libcurl skips the bodies of the redirects
// it follows, so this sees only the final answer.
size_t StopAtBody(char*, size_t, size_t, void* userdata) {
  static_cast<Transfer*>(userdata)->stoppedAtBody = true;
  return 0;
}

// The environment's list of hosts reached without proxy, plus this machine:
// a proxy's loopback is not ours, so a service on loopback is always reached
// directly. libcurl reads no_proxy itself only when no list is set, so the
// environment's list has to be carried over.
const std::string& NoProxyList() {
  static const std::string list = [] {
    const char* names[] = {"no_proxy", "NO_PROXY"};
    std::string fromEnvironment;
    for (const char* name : names) {
      const char* value = std::getenv(name);
      if (value != nullptr && *value != '\0') {
        fromEnvironment = value;
        break;
      }
    }
    if (fromEnvironment == "*") return fromEnvironment;  // nothing is proxied
    if (!fromEnvironment.empty()) fromEnvironment += ",";
    return fromEnvironment + "localhost,127.0.0.0/8,::1";
  }();
  return list;
}

}  // namespace

std::string RedactUrlPassword(std::string_view url) {
  std::size_t separator = url.find("://");
  if (separator == std::string_view::npos) return std::string(url);
  std::size_t authorityStart = separator + 3;
  std::size_t authorityEnd = url.find_first_of("/?#", authorityStart);
  if (authorityEnd == std::string_view::npos) authorityEnd = url.size();
  std::string_view authority = url.substr(authorityStart, authorityEnd - authorityStart);
  std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::size_t colon = authority.find(':');
  if (colon == std::string_view::npos || colon > at) return std::string(url);
  return fmt::format("{}***{}", url.substr(0, authorityStart + colon + 1),
                     url.substr(authorityStart + at));
}

struct AuthClient::Impl {
  Impl() {
    EnsureCurlGlobalInit();
    multi = curl_multi_init();
    thread = std::thread([this] { run(); });
  }

  ~Impl() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    curl_multi_wakeup(multi);
    thread.join();
    curl_multi_cleanup(multi);
  }

  void queue(std::unique_ptr<Transfer> transfer) {
    {
      std::lock_guard lock(mutex);
      incoming.push_back(std::move(transfer));
    }
    curl_multi_wakeup(multi);
  }

  void run() {
    for (;;) {
      std::vector<std::unique_ptr<Transfer>> fresh;
      {
        std::lock_guard lock(mutex);
        if (stopping) break;
        fresh.swap(incoming);
      }
      for (auto& transfer : fresh) begin(std::move(transfer));
      int running = 0;
      curl_multi_perform(multi, &running);
      int left = 0;
      while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
        if (message->msg != CURLMSG_DONE) continue;
        // The message is gone once its handle is removed: copy it first.
        CURL* easy = message->easy_handle;
        CURLcode code = message->data.result;
        finish(easy, code);
      }
      curl_multi_poll(multi, nullptr, 0, kIdleWaitMs, nullptr);
    }
    abortAll();
  }

  void begin(std::unique_ptr<Transfer> transfer) {
    std::string scheme = UrlScheme(transfer->url);
    if (scheme != "http" && scheme != "https") {
      transfer->done({0, Error(Describe(transfer->url,
                                        fmt::format("unsupported URL scheme \"{}\"", scheme)))});
      return;
    }
    transfer->easy = curl_easy_init();
    transfer->headers = curl_slist_append(nullptr, "Content-Type: application/json");
    // libcurl would otherwise ask for "100 Continue" before sending a body
    // over 1 KiB and wait a second for services that never send it.
    transfer->headers = curl_slist_append(transfer->headers, "Expect:");
    if (transfer->easy == nullptr || transfer->headers == nullptr) {
      transfer->done({0, Error(Describe(transfer->url, "out of resources"))});
      return;
    }
    CURL* easy = transfer->easy;
    curl_easy_setopt(easy, CURLOPT_URL, transfer->url.c_str());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(transfer->body.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, transfer->body.data());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer->headers);
    // POSTREDIR stays at its default (0): a 301, 302 or 303 turns the POST
    // into a GET without body, a 307 or 308 repeats it with the body.
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, transfer->limits.maxRedirects);
    curl_easy_setopt(easy, CURLOPT_NOPROXY, NoProxyList().c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(
        easy, CURLOPT_CONNECTTIMEOUT_MS,
        static_cast<long>(std::chrono::milliseconds(transfer->limits.connectTimeLimit).count()));
    curl_easy_setopt(
        easy, CURLOPT_TIMEOUT_MS,
        std::max(1L, static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           transfer->limits.timeLimit)
                                           .count())));
    // Several threads use libcurl; it must not use signals for time-outs.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, StopAtBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer.get());
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer->errorText);
    if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
      transfer->done({0, Error(Describe(transfer->url, "could not start the request"))});
      return;
    }
    active.emplace(easy, std::move(transfer));
  }

  void finish(CURL* easy, CURLcode code) {
    auto found = active.find(easy);
    if (found == active.end()) return;
    std::unique_ptr<Transfer> transfer = std::move(found->second);
    active.erase(found);
    curl_multi_remove_handle(multi, easy);

    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    bool answered = code == CURLE_OK || (code == CURLE_WRITE_ERROR && transfer->stoppedAtBody);
    if (answered && status != 0) {
      transfer->done({status, Error()});
      return;
    }
    // After redirects the failure belongs to the last URL asked.
    std::string url = transfer->url;
    long redirects = 0;
    char* effective = nullptr;
    curl_easy_getinfo(easy, CURLINFO_REDIRECT_COUNT, &redirects);
    curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective);
    if (redirects > 0 && effective != nullptr) url = effective;
    std::string cause = answered ? "no status in the answer" : CauseOf(*transfer, code);
    transfer->done({0, Error(Describe(url, cause))});
  }

  void abortAll() {
    for (auto& [easy, transfer] : active) {
      curl_multi_remove_handle(multi, easy);
      transfer->done({0, Error(Describe(transfer->url, "client stopped"))});
    }
    active.clear();
    std::lock_guard lock(mutex);
    for (auto& transfer : incoming) {
      transfer->done({0, Error(Describe(transfer->url, "client stopped"))});
    }
    incoming.clear();
  }

  CURLM* multi = nullptr;

  // Shared with callers of StartPost; held only to queue or take.
  std::mutex mutex;
  bool stopping = false;
  std::vector<std::unique_ptr<Transfer>> incoming;

  // Owned by the client's thread; no other thread touches it.
  std::map<CURL*, std::unique_ptr<Transfer>> active;

  std::thread thread;
};

AuthClient::AuthClient() : impl_(std::make_unique<Impl>()) {}

AuthClient::~AuthClient() = default;

AuthClient& AuthClient::Shared() {
  // Never destroyed: requests may be in flight while the process ends.
  static AuthClient* client = new AuthClient();
  return *client;
}

void AuthClient::StartPost(std::string url, std::string body, Callback done, AuthLimits limits) {
  auto transfer = std::make_unique<Transfer>();
  transfer->limits = limits;
  transfer->url = std::move(url);
  transfer->body = std::move(body);
  transfer->done = std::move(done);
  impl_->queue(std::move(transfer));
}

boost::asio::awaitable<AuthClient::Outcome> AuthClient::Post(std::string url, std::string body,
                                                             AuthLimits limits) {
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(Outcome)>(
      [this, limits](auto handler, std::string postUrl, std::string postBody) {
        // Tracked, so the caller's io_context keeps running until the
        // exchange is over.
        auto home = asio::prefer(asio::get_associated_executor(handler),
                                 asio::execution::outstanding_work.tracked);
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        StartPost(
            std::move(postUrl), std::move(postBody),
            [shared, home](Outcome outcome) {
              asio::post(home, [shared, outcome = std::move(outcome)]() mutable {
                std::move (*shared)(std::move(outcome));
              });
            },
            limits);
      },
      asio::use_awaitable, std::move(url), std::move(body));
}

}  // namespace quivane::net
