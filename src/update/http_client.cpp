// libcurl behind the two requests of the update client. libcurl's errors are
// translated here, in one place, into "Get \"<url>\": <detail>". Redirects of
// the download are followed by hand because the next target is built from the
// decoded path, which libcurl's own following cannot do.
#include "update/http_client.h"

#include <curl/curl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "base/curl_global.h"
#include "base/url.h"

namespace quivane::http {
namespace {

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

struct UrlDeleter {
  void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};
using Url = std::unique_ptr<CURLU, UrlDeleter>;

struct CurlFree {
  void operator()(char* text) const { curl_free(text); }
};
using CurlText = std::unique_ptr<char, CurlFree>;

Error TransportError(const std::string& url, std::string_view detail) {
  return FormatError("Get \"{}\": {}", url, detail);
}

Error TransportError(const std::string& url, CURLcode code, const char* buffer) {
  return TransportError(url, buffer[0] != '\0' ? buffer : curl_easy_strerror(code));
}

// Options shared by both requests: time-outs, protocols, no signals (the
// handles are used on many threads).
Easy NewHandle(char* errorBuffer) {
  EnsureCurlGlobalInit();
  Easy easy(curl_easy_init());
  if (!easy) return easy;
  CURL* h = easy.get();
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::chrono::milliseconds(kConnectTimeout).count()));
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, kStallBytesPerSecond);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(kStallTime.count()));
  return easy;
}

struct ReplyBuffer {
  std::string body;
  bool tooLarge = false;
};

size_t AppendToBuffer(char* data, size_t size, size_t count, void* user) {
  auto* reply = static_cast<ReplyBuffer*>(user);
  size_t n = size * count;
  if (reply->body.size() + n > kMaxReplyBytes) {
    reply->tooLarge = true;
    return CURL_WRITEFUNC_ERROR;
  }
  reply->body.append(data, n);
  return n;
}

struct FileSink {
  CURL* handle;
  int fd;
  int writeErrno = 0;
};

size_t WriteToFile(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<FileSink*>(user);
  size_t n = size * count;
  long status = 0;
  curl_easy_getinfo(sink->handle, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) return n;  // only a 200 body is the release
  size_t done = 0;
  while (done < n) {
    ssize_t written = ::write(sink->fd, data + done, n - done);
    if (written < 0) {
      if (errno == EINTR) continue;
      sink->writeErrno = errno;
      return CURL_WRITEFUNC_ERROR;
    }
    done += static_cast<size_t>(written);
  }
  return n;
}

bool IsRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The request target that the redirect rule of Download makes of a raw path
// and query.
Result<std::string> RedirectTarget(std::string_view rawPath, std::string_view rawQuery) {
  std::optional<std::string> decoded = PercentDecodePath(rawPath);
  if (!decoded) {
    return {
        {},
        FormatError("invalid URL escape \"{}\"", rawPath.substr(FindMalformedEscape(rawPath), 3))};
  }
  // Built by appends: GCC 12 at -O3 misreads an insert at the front, or a
  // concatenated temporary, as an overflow (-Wstringop-overflow).
  const std::string path = PercentEncodeRequestTarget(*decoded);
  std::string target;
  if (path.empty() || path[0] != '/') target.push_back('/');
  target.append(path);
  if (!rawQuery.empty()) {
    target.push_back('?');
    target.append(PercentEncodeRequestTarget(rawQuery));
  }
  return {std::move(target), {}};
}

// The URL of the next request after a redirect to `location` (absolute, as
// libcurl resolved it against the previous URL).
Result<std::string> NextUrl(const std::string& location) {
  Url url(curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, location.c_str(), 0) != CURLUE_OK) {
    return {{}, TransportError(location, "invalid redirect location")};
  }
  auto part = [&](CURLUPart which) {
    char* text = nullptr;
    if (curl_url_get(url.get(), which, &text, 0) != CURLUE_OK) return std::string();
    CurlText owned(text);
    return std::string(text);
  };
  auto [target, err] = RedirectTarget(part(CURLUPART_PATH), part(CURLUPART_QUERY));
  if (err) return {{}, TransportError(location, err.text())};
  std::string next = part(CURLUPART_SCHEME) + "://" + part(CURLUPART_HOST);
  if (std::string port = part(CURLUPART_PORT); !port.empty()) next += ":" + port;
  return {next + target, {}};
}

}  // namespace

Result<std::string> TEST_RedirectTarget(std::string_view rawPath, std::string_view rawQuery) {
  return RedirectTarget(rawPath, rawQuery);
}

Result<Response> Get(const std::string& url) {
  char errorBuffer[CURL_ERROR_SIZE] = {};
  Easy easy = NewHandle(errorBuffer);
  if (!easy) return {{}, TransportError(url, "cannot make an HTTP client")};
  CURL* h = easy.get();
  ReplyBuffer reply;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(kMaxRedirects));
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, AppendToBuffer);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply);
  CURLcode code = curl_easy_perform(h);
  if (reply.tooLarge) {
    return {{}, TransportError(url, fmt::format("reply larger than {} bytes", kMaxReplyBytes))};
  }
  if (code != CURLE_OK) return {{}, TransportError(url, code, errorBuffer)};
  Response response;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  response.body = std::move(reply.body);
  return {std::move(response), {}};
}

Result<long> Download(const std::string& url, int fd) {
  char errorBuffer[CURL_ERROR_SIZE] = {};
  Easy easy = NewHandle(errorBuffer);
  if (!easy) return {0, TransportError(url, "cannot make an HTTP client")};
  CURL* h = easy.get();
  FileSink sink{h, fd};
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // The decoded path is requested as it is; libcurl must not remove dot
  // segments from it.
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, WriteToFile);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);

  std::string current = url;
  for (int redirects = 0;; ++redirects) {
    errorBuffer[0] = '\0';
    curl_easy_setopt(h, CURLOPT_URL, current.c_str());
    CURLcode code = curl_easy_perform(h);
    if (sink.writeErrno != 0) {
      return {0, TransportError(
                     url, fmt::format("writing the download: {}", std::strerror(sink.writeErrno)))};
    }
    if (code != CURLE_OK) return {0, TransportError(current, code, errorBuffer)};
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    char* location = nullptr;
    curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
    if (!IsRedirect(status) || location == nullptr) return {status, {}};
    if (redirects == kMaxRedirects) {
      return {0, TransportError(url, fmt::format("stopped after {} redirects", kMaxRedirects))};
    }
    auto [next, err] = NextUrl(location);
    if (err) return {0, err};
    current = std::move(next);
  }
}

}  // namespace quivane::http
