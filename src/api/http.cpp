/*
 * Runs HTTP transfers over libcurl's multi interface, on the caller's own thread. Send configures
 * a transfer and steps it until the response headers are complete, then hands it to an
 * HttpResponse, whose Read and ReadAll step the same transfer on to collect the body. A stop
 * request wakes the poll from another thread, and the loops test for it before each step. Requests
 * of one transport share DNS and TLS session data, and the proxy is picked from the parsed URL and
 * the environment.
 */
#include "api/http.hpp"

#include "api/curl_api.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

namespace pelk::api {
namespace {

using Clock = std::chrono::steady_clock;
namespace kind = errdefs::kind;

// A variable set to nothing counts as unset, so with HTTPS_PROXY= and https_proxy=p the result is
// p.
std::string EnvFirst(std::initializer_list<const char*> names) {
  for (const char* n : names) {
    if (const char* v = std::getenv(n); v != nullptr && *v != '\0') return v;
  }
  return {};
}

bool IsLoopback(std::string_view host) {
  return host == "localhost" || host.ends_with(".localhost") || host.starts_with("127.") || host == "[::1]" ||
         host == "::1";
}

Error TransferError(CURLcode code, const char* errbuf) {
  std::string msg = (errbuf != nullptr && *errbuf != '\0') ? errbuf : detail::Curl().easy_strerror(code);
  return errdefs::Plain(std::move(msg), code == CURLE_OPERATION_TIMEDOUT ? kind::kTimeout : std::string_view{});
}

// A failure of the multi interface itself (not of the transfer it drives).
Error MultiError(const char* call, CURLMcode code) {
  return errdefs::Plain(std::string(call) + ": " + detail::Curl().multi_strerror(code));
}

}  // namespace

// One transfer: a multi handle driving one easy handle on the caller's thread.
// Callbacks run inside curl_multi_perform, so no state here needs a lock; only
// the stop callback (any thread) touches curl, through curl_multi_wakeup.
struct HttpResponse::Transfer {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  std::string body;
  // curl writes here through a raw pointer, as the callbacks do to the whole struct. Transfer
  // stays put on the heap when the HttpResponse that owns it is moved.
  char errbuf[CURL_ERROR_SIZE] = {};

  long status = 0;
  // Header lines of the response being received; a new status line (after a
  // 1xx interim response) starts them afresh.
  std::vector<std::string> header_lines;
  bool headers_done = false;
  bool ready = false;  // connection set up, request about to be sent
  Clock::time_point ready_at{};
  bool done = false;
  CURLcode result = CURLE_OK;
  std::optional<Error> broken;  // the multi interface failed: the transfer is over

  std::string pending;  // body bytes that arrived before a reader asked
  const Sink* sink = nullptr;
  bool sink_stopped = false;

  ~Transfer() {
    // The order matters: the easy handle leaves the multi handle before either is cleaned up, and
    // the header list is freed last because the easy handle refers to it until then.
    if (multi != nullptr && easy != nullptr) detail::Curl().multi_remove_handle(multi, easy);
    if (easy != nullptr) detail::Curl().easy_cleanup(easy);
    if (multi != nullptr) detail::Curl().multi_cleanup(multi);
    detail::Curl().slist_free_all(headers);
  }

  static size_t OnWrite(char* data, size_t size, size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    std::string_view bytes(data, size * n);
    if (t->sink == nullptr || t->sink_stopped) {
      t->pending.append(bytes);
      return size * n;
    }
    if (!(*t->sink)(bytes)) {
      // Returning fewer bytes than given makes curl fail the transfer with a write error; the flag
      // lets Read report that as a normal end.
      t->sink_stopped = true;
      return 0;  // aborts the transfer; the reader asked for no more
    }
    return size * n;
  }

  static size_t OnHeader(char* data, size_t size, size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    std::string_view line(data, size * n);
    if (line.starts_with("HTTP/")) {
      t->header_lines.clear();
    } else if (line != "\r\n" && line != "\n") {
      t->header_lines.emplace_back(line);
    }
    if (line == "\r\n" || line == "\n") {
      long code = 0;
      // After a 103 block the code is 103, so waiting goes on; the 200 block that follows clears
      // the lines and completes the headers.
      detail::Curl().easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
      if (code >= 200) {  // 1xx interim responses are followed by the real one
        t->status = code;
        t->headers_done = true;
      }
    }
    return size * n;
  }

  static int OnPrereq(void* self, char*, char*, int, int) {
    auto* t = static_cast<Transfer*>(self);
    // curl calls this once the connection stands, so the header timeout starts here and does not
    // count the time spent connecting.
    t->ready = true;
    t->ready_at = Clock::now();
    return CURL_PREREQFUNC_OK;
  }

  // One step of the transfer: perform, collect completion, then wait for
  // activity or at most `wait`. A failing call ends the transfer: retrying a
  // poll that fails at once would only spin until some deadline.
  void Step(std::chrono::milliseconds wait) {
    int running = 0;
    if (CURLMcode rc = detail::Curl().multi_perform(multi, &running); rc > CURLM_OK) {
      Break(MultiError("curl_multi_perform", rc));
      return;
    }
    int left = 0;
    while (CURLMsg* m = detail::Curl().multi_info_read(multi, &left)) {
      if (m->msg == CURLMSG_DONE) {
        done = true;
        result = m->data.result;
      }
    }
    // Nothing is left to wait for: the transfer is over, or Send has its headers. Polling here
    // would hold Send back, by up to a second on a quiet connection.
    if (done || (sink == nullptr && headers_done)) return;
    int ms = static_cast<int>(std::clamp<long long>(wait.count(), 0, 1000));
    if (CURLMcode rc = detail::Curl().multi_poll(multi, nullptr, 0, ms, nullptr); rc > CURLM_OK) {
      Break(MultiError("curl_multi_poll", rc));
    }
  }

  void Break(Error why) {
    // Setting done ends the loops in Send and Read. result is still CURLE_OK then, so both look at
    // broken first.
    broken = std::move(why);
    done = true;
  }
};

namespace {
// Wakes the poll of a transfer when a stop is requested from another thread.
struct Waker {
  CURLM* multi;
  // multi_wakeup is one of the few curl calls allowed from another thread; a wake-up sent between
  // polls makes the next poll return at once.
  void operator()() const { detail::Curl().multi_wakeup(multi); }
};
}  // namespace

// The special members are defined here because unique_ptr needs the complete Transfer to destroy
// it. A moved-from response holds none and may only be assigned to or destroyed.
HttpResponse::HttpResponse(std::unique_ptr<Transfer> t) : t_(std::move(t)) {}
HttpResponse::HttpResponse(HttpResponse&&) noexcept = default;
HttpResponse& HttpResponse::operator=(HttpResponse&&) noexcept = default;
HttpResponse::~HttpResponse() = default;

int HttpResponse::status() const { return static_cast<int>(t_->status); }

std::string HttpResponse::Header(std::string_view name) const {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  for (std::string_view line : t_->header_lines) {
    std::size_t colon = line.find(':');
    // Testing the colon's position first skips lines without one and keeps the comparison below
    // inside the line: for "Retry-After: 5" only an 11-byte name goes on.
    if (colon != name.size()) continue;
    bool same = std::equal(name.begin(), name.end(), line.begin(), [](char a, char b) {
      return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
    });
    if (!same) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && blank(value.front())) value.remove_prefix(1);
    while (!value.empty() && blank(value.back())) value.remove_suffix(1);
    return std::string(value);
  }
  return {};
}

Result<void> HttpResponse::Read(const Sink& sink, std::stop_token stop, const Clock::time_point* idle_deadline) {
  Transfer& t = *t_;
  // Bytes buffered while no sink was set go first, to keep the body in order. A sink that refuses
  // them ends this read only: the transfer is not aborted, and a later Read goes on behind them.
  if (!t.pending.empty()) {
    std::string first = std::move(t.pending);
    t.pending.clear();
    if (!sink(first)) return {};
  }
  if (t.sink_stopped) return {};
  t.sink = &sink;
  // sink points at the caller's argument, so it must be cleared on each way out.
  struct Reset {
    Transfer& t;
    ~Reset() { t.sink = nullptr; }
  } reset{t};
  std::stop_callback wake(stop, Waker{t.multi});
  while (!t.done) {
    if (stop.stop_requested()) return std::unexpected(errdefs::Plain("request cancelled", kind::kCancelled));
    auto wait = std::chrono::milliseconds(1000);
    if (idle_deadline != nullptr) {
      // The deadline is read again in each round, so a sink may push it back as data arrives.
      // Rounding up turns 0.4 ms left into a wait of 1 ms instead of an early timeout.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*idle_deadline - Clock::now());
      if (left.count() <= 0) return std::unexpected(errdefs::Plain("no data received in time", kind::kTimeout));
      wait = std::min(wait, left);
    }
    t.Step(wait);
    if (t.sink_stopped) return {};
  }
  // A stop wins over whatever curl reports, even a transfer that has just completed.
  if (stop.stop_requested()) return std::unexpected(errdefs::Plain("request cancelled", kind::kCancelled));
  if (t.broken) return std::unexpected(*t.broken);
  if (t.result != CURLE_OK) return std::unexpected(TransferError(t.result, t.errbuf));
  return {};
}

Result<std::string> HttpResponse::ReadAll(std::size_t limit, std::stop_token stop) {
  std::string out;
  auto r = Read(
      [&](std::string_view bytes) {
        // With a limit of 10, chunks of 6 and 7 bytes give 6 and then 4, after which the sink
        // refuses more. Reaching the limit is success; a read error drops what was gathered.
        out.append(bytes.substr(0, limit - out.size()));
        return out.size() < limit;
      },
      stop);
  if (!r) return std::unexpected(std::move(r).error());
  return out;
}

struct HttpTransport::Share {
  CURLSH* handle = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];  // one per kind of shared data
  std::once_flag made;

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Share*>(self)->locks[data].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* self) { static_cast<Share*>(self)->locks[data].unlock(); }

  // On the first request, not when the transport is made: a run that sends
  // nothing (an idle start) never loads curl and the libraries it pulls in.
  void Make() {
    // A null handle is not fatal: Send then runs the transfer unshared.
    handle = detail::Curl().share_init();
    if (handle == nullptr) return;
    detail::Curl().share_setopt(handle, CURLSHOPT_LOCKFUNC, &Share::Lock);
    detail::Curl().share_setopt(handle, CURLSHOPT_UNLOCKFUNC, &Share::Unlock);
    detail::Curl().share_setopt(handle, CURLSHOPT_USERDATA, this);
    detail::Curl().share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    detail::Curl().share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
};

HttpTransport::HttpTransport(HttpSettings settings) : settings_(settings), share_(std::make_unique<Share>()) {}

HttpTransport::~HttpTransport() {
  // curl will not free a share that an easy handle still uses, and its locks live in share_, so
  // responses must be destroyed before their transport.
  if (share_->handle != nullptr) detail::Curl().share_cleanup(share_->handle);
}

Result<HttpResponse> HttpTransport::Send(const HttpRequest& request, std::stop_token stop) {
  if (!detail::Curl().ok) {
    return std::unexpected(errdefs::Plain("libcurl could not be loaded: " + detail::Curl().error));
  }
  std::call_once(share_->made, [this] { share_->Make(); });
  auto t = std::make_unique<HttpResponse::Transfer>();
  t->multi = detail::Curl().multi_init();
  t->easy = detail::Curl().easy_init();
  if (t->multi == nullptr || t->easy == nullptr)
    return std::unexpected(errdefs::Plain("cannot start an HTTP transfer"));
  CURL* e = t->easy;
  detail::Curl().easy_setopt(e, CURLOPT_URL, request.url.c_str());
  detail::Curl().easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  detail::Curl().easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
  detail::Curl().easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings_.connect_timeout.count()));
  detail::Curl().easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
  detail::Curl().easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  detail::Curl().easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  // As OpenSSL-based tools do, so that a company's authority can be trusted.
  std::string ca_file = settings_.ca_file.empty() ? EnvFirst({"SSL_CERT_FILE"}) : settings_.ca_file;
  // The setting wins over SSL_CERT_FILE; SSL_CERT_DIR applies either way. curl copies these
  // strings, so the locals may go out of scope.
  if (!ca_file.empty()) detail::Curl().easy_setopt(e, CURLOPT_CAINFO, ca_file.c_str());
  if (std::string ca_dir = EnvFirst({"SSL_CERT_DIR"}); !ca_dir.empty())
    detail::Curl().easy_setopt(e, CURLOPT_CAPATH, ca_dir.c_str());
  if (share_->handle != nullptr) detail::Curl().easy_setopt(e, CURLOPT_SHARE, share_->handle);
  // libcurl reads only some proxy variables itself; decide here so that the
  // upper- and lower-case spellings behave alike.
  std::string proxy = ProxyFor(request.url);
  // Set even when there is no proxy: an empty value tells curl to use none, where an unset option
  // would let it read the environment.
  detail::Curl().easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
  std::string no_proxy = EnvFirst({"NO_PROXY", "no_proxy"});
  if (!no_proxy.empty()) detail::Curl().easy_setopt(e, CURLOPT_NOPROXY, no_proxy.c_str());

  detail::Curl().easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  if (request.has_body) {
    // POSTFIELDS keeps only a pointer, and the response can outlive request, hence the copy. The
    // explicit size lets the body hold zero bytes.
    t->body = request.body;
    detail::Curl().easy_setopt(e, CURLOPT_POSTFIELDS, t->body.data());
    detail::Curl().easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body.size()));
  } else if (request.method == "GET") {
    detail::Curl().easy_setopt(e, CURLOPT_HTTPGET, 1L);
    detail::Curl().easy_setopt(e, CURLOPT_CUSTOMREQUEST, nullptr);
  }
  for (const auto& [name, value] : request.headers) {
    t->headers = detail::Curl().slist_append(t->headers, (name + ": " + value).c_str());
  }
  // Without this, curl waits for "100 Continue" before sending large bodies.
  t->headers = detail::Curl().slist_append(t->headers, "Expect:");
  detail::Curl().easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);
  detail::Curl().easy_setopt(e, CURLOPT_WRITEFUNCTION, &HttpResponse::Transfer::OnWrite);
  detail::Curl().easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  detail::Curl().easy_setopt(e, CURLOPT_HEADERFUNCTION, &HttpResponse::Transfer::OnHeader);
  detail::Curl().easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  detail::Curl().easy_setopt(e, CURLOPT_PREREQFUNCTION, &HttpResponse::Transfer::OnPrereq);
  detail::Curl().easy_setopt(e, CURLOPT_PREREQDATA, t.get());
  if (CURLMcode rc = detail::Curl().multi_add_handle(t->multi, e); rc != CURLM_OK) {
    return std::unexpected(MultiError("curl_multi_add_handle", rc));
  }

  // Declared after t, so it is destroyed first: no callback can reach the multi handle once it is
  // freed.
  std::stop_callback wake(stop, Waker{t->multi});
  while (!t->headers_done && !t->done) {
    if (stop.stop_requested()) return std::unexpected(errdefs::Plain("request cancelled", kind::kCancelled));
    auto wait = std::chrono::milliseconds(1000);
    if (t->ready) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(t->ready_at + settings_.header_timeout - Clock::now());
      if (left.count() <= 0) {
        return std::unexpected(errdefs::Plain("timeout awaiting response headers", kind::kTimeout));
      }
      wait = std::min(wait, left);
    }
    t->Step(wait);
  }
  // The transfer ended before its headers did. A clean end from curl still means no usable answer,
  // so it is reported as CURLE_GOT_NOTHING.
  if (!t->headers_done) {
    if (stop.stop_requested()) return std::unexpected(errdefs::Plain("request cancelled", kind::kCancelled));
    if (t->broken) return std::unexpected(*t->broken);
    return std::unexpected(TransferError(t->result == CURLE_OK ? CURLE_GOT_NOTHING : t->result, t->errbuf));
  }
  return HttpResponse(std::move(t));
}

std::optional<UrlParts> ParseUrl(std::string_view url) {
  if (!detail::Curl().ok) return std::nullopt;
  CURLU* u = detail::Curl().url();
  if (u == nullptr) return std::nullopt;
  std::optional<UrlParts> out;
  // Schemes curl cannot transfer are still parsed, and ".." stays in the path. Text without a
  // scheme, such as "host/x", fails and gives nullopt.
  if (detail::Curl().url_set(u, CURLUPART_URL, std::string(url).c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS) ==
      CURLUE_OK) {
    out.emplace();
    auto get = [&](CURLUPart part, std::string* into) {
      char* value = nullptr;
      bool present = detail::Curl().url_get(u, part, &value, 0) == CURLUE_OK;
      if (present && into != nullptr && value != nullptr) *into = value;
      detail::Curl().free(value);
      return present;
    };
    get(CURLUPART_SCHEME, &out->scheme);
    out->user_info = get(CURLUPART_USER, nullptr) || get(CURLUPART_PASSWORD, nullptr);
    get(CURLUPART_HOST, &out->host);
    get(CURLUPART_PORT, &out->port);
    get(CURLUPART_PATH, &out->path);
    get(CURLUPART_QUERY, &out->query);
    get(CURLUPART_FRAGMENT, &out->fragment);
  }
  detail::Curl().url_cleanup(u);
  return out;
}

std::string ProxyFor(std::string_view url) {
  auto parts = ParseUrl(url);
  // Loopback hosts go direct whatever the proxy variables say, and a URL that cannot be parsed
  // gets no proxy either.
  if (!parts || IsLoopback(parts->host)) return {};
  if (parts->scheme == "https") return EnvFirst({"HTTPS_PROXY", "https_proxy"});
  if (parts->scheme == "http") return EnvFirst({"HTTP_PROXY", "http_proxy"});
  return {};
}

std::string HostOf(std::string_view url) {
  auto parts = ParseUrl(url);
  return parts ? parts->host : std::string(url);
}

}  // namespace pelk::api
