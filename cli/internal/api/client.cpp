#include "cli/internal/api/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>

#include "common/text/text.h"

namespace qh::api {
namespace {

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Headers = std::unique_ptr<curl_slist, SlistDeleter>;

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// What one hop of an exchange has received so far.
struct Answer {
  std::string body;
  bool capped = false;    // the body reached the cap and the rest was dropped
  bool answered = false;  // the header block of a final (not 1xx) answer has ended
  long code = 0;          // status of the answer whose headers are arriving
};

// Tells the headers of the answer apart from those of 1xx answers, so a
// failure can be placed before or after it, and an answer cut off inside its
// headers from a whole one.
size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* a = static_cast<Answer*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    auto space = line.find(' ');
    a->code =
        space == std::string_view::npos ? 0 : std::strtol(line.data() + space + 1, nullptr, 10);
    a->answered = false;
  } else if (line == "\r\n" || line == "\n") {
    a->answered = a->code >= 200;
  }
  return size * n;
}

// Keeps the first maxAnswerBytes of the decoded body; a short count then ends
// the transfer, which doRequest does not count as a failure.
size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* a = static_cast<Answer*>(user);
  size_t len = size * n;
  size_t room = maxAnswerBytes - a->body.size();
  if (len > room) {
    a->body.append(data, room);
    a->capped = true;
    return room;
  }
  a->body.append(data, len);
  return len;
}

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

const char* envValue(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

bool sendable(std::string_view headerValue) {
  for (unsigned char c : headerValue)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

Err withCause(std::string_view context, const std::string& cause) {
  return Wrapf(qh::Error(cause), "{}", context);
}

// Checks what libcurl would only reject mid-transfer, or not at all.
Status checkRequest(const std::string& url, std::string_view token,
                    const Client::HeaderLines& extra) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return Unexpected(withCause("could not build the request", "out of memory"));
  if (auto rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_PATH_AS_IS);
      rc != CURLUE_OK)
    return Unexpected(withCause("could not build the request", curl_url_strerror(rc)));
  // A line break in the token would end the header and start another one.
  if (!sendable(token))
    return Unexpected(
        withCause("could not build the request", "the token contains a control character"));
  for (const auto& line : extra)
    if (!sendable(line))
      return Unexpected(
          withCause("could not build the request", "a header contains a control character"));
  return {};
}

Headers requestHeaders(bool hasBody, const std::string& token, const Client::HeaderLines& extra) {
  curl_slist* list = nullptr;
  list = curl_slist_append(list, "Accept: application/json");
  list = curl_slist_append(list, "User-Agent: qh");
  // "Content-Type:" alone keeps libcurl from adding its form type to a bodiless POST.
  list = curl_slist_append(list, hasBody ? "Content-Type: application/json" : "Content-Type:");
  if (!token.empty()) list = curl_slist_append(list, ("Authorization: Bearer " + token).c_str());
  // No "100-continue" round trip before large bodies.
  list = curl_slist_append(list, "Expect:");
  for (const auto& line : extra) list = curl_slist_append(list, line.c_str());
  return Headers(list);
}

void setTransport(CURL* h, std::chrono::milliseconds timeout) {
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, long(timeout.count()));
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are followed by doRequest itself, which decides where the token goes.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // libcurl does not read these itself; the system store stays the default.
  // A proxy spoken to over TLS is trusted the same way.
  if (const char* file = envValue("SSL_CERT_FILE")) {
    curl_easy_setopt(h, CURLOPT_CAINFO, file);
    curl_easy_setopt(h, CURLOPT_PROXY_CAINFO, file);
  }
  if (const char* dir = envValue("SSL_CERT_DIR")) {
    curl_easy_setopt(h, CURLOPT_CAPATH, dir);
    curl_easy_setopt(h, CURLOPT_PROXY_CAPATH, dir);
  }
}

void setMethod(CURL* h, std::string_view method, const std::string* body) {
  if (method == "GET" && !body) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    return;
  }
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body ? body->size() : 0));
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body ? body->c_str() : "");
  if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, std::string(method).c_str());
}

constexpr int maxRedirects = 10;

// One request of an exchange that may be redirected.
struct Hop {
  std::string method;
  std::string url;
  bool hasBody = false;
};

// What a hop needs beside its request: the caller's headers and its wish to stop.
struct HopContext {
  const Client::HeaderLines& extra;
  const std::function<bool()>& interrupted;
};

// A non-zero answer makes libcurl give the transfer up.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* interrupted = static_cast<const std::function<bool()>*>(user);
  return (*interrupted)() ? 1 : 0;
}

// How one hop ended: a transport failure (`problem`), or the status and the
// absolute address a redirect names.
struct HopResult {
  std::string problem;
  long status = 0;
  std::string location;
};

// One part of an address that checkRequest or libcurl has accepted; "" when absent.
std::string partOf(const std::string& url, CURLUPart part) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  char* value = nullptr;
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_PATH_AS_IS) != CURLUE_OK ||
      curl_url_get(u.get(), part, &value, 0) != CURLUE_OK)
    return "";
  std::string out(value);
  curl_free(value);
  return out;
}

// Whether `host` is `home` or one of its subdomains, ignoring letter case.
bool sameSite(std::string_view host, std::string_view home) {
  if (host.empty() || home.empty()) return false;
  if (text::EqualFold(host, home)) return true;
  return host.size() > home.size() + 1 && host[host.size() - home.size() - 1] == '.' &&
         text::EqualFold(host.substr(host.size() - home.size()), home);
}

bool followsRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Sends one hop and reads its answer into `answer`.
HopResult exchange(CURL* h, const Hop& hop, const std::string* body, const std::string& token,
                   std::chrono::milliseconds timeout, const HopContext& context, Answer& answer) {
  char problem[CURL_ERROR_SIZE] = "";
  Headers headers = requestHeaders(hop.hasBody, token, context.extra);
  // Options are set afresh for every hop; the reset keeps open connections.
  curl_easy_reset(h);
  setTransport(h, timeout);
  setMethod(h, hop.method, hop.hasBody ? body : nullptr);
  curl_easy_setopt(h, CURLOPT_URL, hop.url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, problem);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &answer);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer);
  if (context.interrupted) {
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &context.interrupted);
  }
  CURLcode rc = curl_easy_perform(h);

  HopResult r;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.status);
  char* location = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location)
    r.location = location;
  if (rc == CURLE_WRITE_ERROR && answer.capped) rc = CURLE_OK;
  if (rc == CURLE_ABORTED_BY_CALLBACK)
    r.problem = "interrupted";
  else if (rc != CURLE_OK)
    r.problem = problem[0] ? problem : curl_easy_strerror(rc);
  // Nothing in the handle may point at this frame once it returns.
  curl_easy_reset(h);
  return r;
}

Err serviceError(long status, const std::string& body) {
  Error e;
  // A body that is not the service's JSON leaves the code and detail empty.
  if (Error parsed; codec::DecodeText(body, parsed)) e = std::move(parsed);
  e.Status = int(status);
  return e.AsErr();
}

}  // namespace

std::string Error::Text() const {
  if (!Detail.empty()) return Detail;
  if (!Code.empty()) return Code;
  return fmt::format("the server returned {}", Status);
}

Err Error::AsErr() const {
  Err e = qh::Error(Text());
  e.status = Status;
  return e;
}

bool Unauthorized(const Err& e) { return e.status == 401; }

const Err& errPending() {
  static const char tag = 0;
  static const Err pending{"pending", nullptr, 0, &tag};
  return pending;
}

bool IsPending(const Err& e) { return e.tag == errPending().tag; }

void HandleDeleter::operator()(void* handle) const {
  curl_easy_cleanup(static_cast<CURL*>(handle));
}

Client New(std::string server, std::string token) {
  while (server.ends_with('/')) server.pop_back();
  Client c;
  c.Server = std::move(server);
  c.Token = std::move(token);
  return c;
}

Status Client::doRequest(std::string_view method, std::string_view path, const codec::Value* body,
                         const Decoder& decode, const HeaderLines& extra) {
  std::string encoded = body ? codec::Compact(*body) : std::string();
  std::string url = Server + std::string(path);
  if (auto ok = checkRequest(url, Token, extra); !ok) return ok;
  globalInit();
  if (!http_) http_.reset(curl_easy_init());
  auto* h = static_cast<CURL*>(http_.get());
  if (!h) return Unexpected(withCause("could not build the request", "out of memory"));

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const std::string home = partOf(url, CURLUPART_HOST);
  Hop hop{std::string(method), url, body != nullptr};
  bool wasSecure = false;
  Answer answer;
  long status = 0;
  for (int followed = 0;; ++followed) {
    std::string scheme = partOf(hop.url, CURLUPART_SCHEME);
    wasSecure = wasSecure || text::EqualFold(scheme, "https");
    // The token goes to the first host and its subdomains, whatever the port,
    // but never in the clear once the exchange has been over TLS.
    bool sendToken = !Token.empty() && sameSite(partOf(hop.url, CURLUPART_HOST), home) &&
                     !(wasSecure && text::EqualFold(scheme, "http"));
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    answer = Answer{};
    HopResult r =
        exchange(h, hop, body ? &encoded : nullptr, sendToken ? Token : std::string(),
                 std::max(left, std::chrono::milliseconds(1)), {extra, interrupted}, answer);
    status = r.status;
    if (!r.problem.empty()) {
      if (answer.answered) return Unexpected(withCause("could not read the response", r.problem));
      return Unexpected(withCause(fmt::format("could not reach {}", Server), r.problem));
    }
    if (!answer.answered)
      return Unexpected(withCause(fmt::format("could not reach {}", Server),
                                  "the connection closed before the answer's headers ended"));
    if (!followsRedirect(r.status) || r.location.empty()) break;
    if (followed == maxRedirects)
      return Unexpected(withCause(fmt::format("could not reach {}", Server),
                                  fmt::format("Maximum ({}) redirects followed", maxRedirects)));
    // 301, 302 and 303 turn anything but a GET into a bodiless GET; 307 and
    // 308 repeat the request as it was.
    if (r.status != 307 && r.status != 308 && hop.method != "GET") {
      hop.method = "GET";
      hop.hasBody = false;
    }
    hop.url = std::move(r.location);
  }

  if (status >= 400) return Unexpected(serviceError(status, answer.body));
  if (status == 202) return Unexpected(errPending());
  if (decode) {
    Status ok = decode(answer.body);
    // The records are filled; the text need not outlive them.
    std::string().swap(answer.body);
    if (!ok) return Unexpected(Wrapf(ok.error(), "the server sent something unexpected"));
  }
  return {};
}

}  // namespace qh::api
