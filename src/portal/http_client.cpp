#include "portal/http_client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <string_view>

namespace tessaro {
namespace {

// Idle handles kept for their open connections; more concurrent requests
// than this still run, their handles are closed afterwards.
constexpr std::size_t kMaxIdleHandles = 8;
// The portal's answers are small JSON records; a body beyond this is not
// one of them and is dropped like a body that did not arrive.
constexpr std::size_t kMaxAnswerBytes = 32 * 1024 * 1024;

struct EasyFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using EasyHandle = std::unique_ptr<CURL, EasyFree>;

struct ShareFree {
  void operator()(CURLSH* s) const { curl_share_cleanup(s); }
};

struct ListFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using HeaderList = std::unique_ptr<curl_slist, ListFree>;

Result<void> global_init() {
  static std::once_flag once;
  static CURLcode code = CURLE_OK;
  std::call_once(once, [] { code = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (code != CURLE_OK) return Error::io(fmt::format("HTTP client: {}", curl_easy_strerror(code)));
  return Ok{};
}

bool has_control_character(std::string_view text) {
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != '\t') || b == 0x7F) return true;
  }
  return false;
}

// What one transfer collects; the callbacks run on the thread that called
// curl_easy_perform and must not throw into libcurl.
struct Transfer {
  std::string body;
  std::size_t max_body = kMaxAnswerBytes;
  long line_status = 0;    // status of the latest status line (1xx included)
  bool head_done = false;  // the final answer's head has arrived
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) noexcept {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  const std::string_view line(data, length);
  if (line.starts_with("HTTP/")) {
    // "HTTP/1.1 200 OK", "HTTP/2 404 "
    t->line_status = 0;
    const auto space = line.find(' ');
    if (space != std::string_view::npos) {
      for (const char c : line.substr(space + 1, 3)) {
        if (c < '0' || c > '9') break;
        t->line_status = t->line_status * 10 + (c - '0');
      }
    }
  } else if (line == "\r\n" || line == "\n") {
    // An interim 1xx head is followed by the real one.
    if (t->line_status >= 200) t->head_done = true;
  }
  return length;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) noexcept {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  t->head_done = true;
  if (t->body.size() + length > t->max_body) return 0;  // ends the transfer with CURLE_WRITE_ERROR
  try {
    t->body.append(data, length);
  } catch (...) {
    return 0;
  }
  return length;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Header names compare without regard to letter case.
bool has_header(const HttpRequest& request, std::string_view name) {
  for (const auto& h : request.headers) {
    if (h.name.size() == name.size() && std::equal(name.begin(), name.end(), h.name.begin(),
                                                   [](char a, char b) { return ascii_lower(a) == ascii_lower(b); })) {
      return true;
    }
  }
  return false;
}

// Appends to a curl header list; false when curl cannot allocate.
bool append_header(HeaderList& list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (grown == nullptr) return false;
  (void)list.release();
  list.reset(grown);
  return true;
}

TransportError curl_failure(CURLcode code, const char* buffer) {
  std::string text(buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (text.empty()) text = curl_easy_strerror(code);
  return TransportError{static_cast<int>(code), std::move(text)};
}

}  // namespace

std::string describe_transport_error(const TransportError& error) {
  const char* kind = "other";
  switch (static_cast<CURLcode>(error.curl_code)) {
    case CURLE_OPERATION_TIMEDOUT: kind = "timeout"; break;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_PROXY:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_USE_SSL_FAILED:
    case CURLE_QUIC_CONNECT_ERROR: kind = "connect"; break;
    default: break;
  }
  return fmt::format("{}: {}", kind, error.description);
}

struct HttpClient::Shared {
  // One lock per kind of shared data: libcurl locks each kind on its own.
  // Held only inside libcurl while it reads or updates the DNS cache or the
  // TLS session cache, never across a request.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  std::unique_ptr<CURLSH, ShareFree> share;

  std::mutex pool_mutex;  // guards `idle` alone
  // Declared after `share`: every handle is gone before the share is.
  std::vector<EasyHandle> idle;

  EasyHandle take() {
    {
      std::lock_guard g(pool_mutex);
      if (!idle.empty()) {
        EasyHandle h = std::move(idle.back());
        idle.pop_back();
        return h;
      }
    }
    EasyHandle h(curl_easy_init());
    // Connections are not shared across threads (libcurl does not support
    // that); each handle keeps its own, which the pool hands on.
    if (h && curl_easy_setopt(h.get(), CURLOPT_SHARE, share.get()) != CURLE_OK) h.reset();
    return h;
  }

  void give_back(EasyHandle h) {
    // Drops every pointer into the finished request; open connections, the
    // share and the caches stay with the handle.
    curl_easy_reset(h.get());
    EasyHandle surplus;
    std::lock_guard g(pool_mutex);
    if (idle.size() < kMaxIdleHandles) {
      idle.push_back(std::move(h));
    } else {
      surplus = std::move(h);  // closed after the lock is released
    }
  }
};

namespace {

void lock_share(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  auto* locks = static_cast<std::array<std::mutex, CURL_LOCK_DATA_LAST>*>(user);
  (*locks)[static_cast<std::size_t>(data)].lock();
}

void unlock_share(CURL*, curl_lock_data data, void* user) {
  auto* locks = static_cast<std::array<std::mutex, CURL_LOCK_DATA_LAST>*>(user);
  (*locks)[static_cast<std::size_t>(data)].unlock();
}

}  // namespace

Result<std::shared_ptr<HttpClient>> HttpClient::create(HttpClientOptions options) {
  if (auto init = global_init(); !init) return init.take_error();
  auto shared = std::make_unique<Shared>();
  shared->share.reset(curl_share_init());
  if (!shared->share) return Error::io("HTTP client: curl_share_init failed");
  CURLSH* s = shared->share.get();
  CURLSHcode code = curl_share_setopt(s, CURLSHOPT_USERDATA, &shared->locks);
  if (code == CURLSHE_OK) code = curl_share_setopt(s, CURLSHOPT_LOCKFUNC, lock_share);
  if (code == CURLSHE_OK) code = curl_share_setopt(s, CURLSHOPT_UNLOCKFUNC, unlock_share);
  if (code == CURLSHE_OK) code = curl_share_setopt(s, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  if (code == CURLSHE_OK) code = curl_share_setopt(s, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  if (code != CURLSHE_OK) return Error::io(fmt::format("HTTP client: {}", curl_share_strerror(code)));
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(options), std::move(shared)));
}

HttpClient::HttpClient(HttpClientOptions options, std::unique_ptr<Shared> shared)
    : options_(std::move(options)), shared_(std::move(shared)) {}

HttpClient::~HttpClient() = default;

HttpOutcome HttpClient::perform(const HttpRequest& request) const {
  // libcurl sends header text as given; a line break in a value would end
  // the header and start another. Such a request is not sent at all.
  for (const auto& h : request.headers) {
    if (has_control_character(h.name) || has_control_character(h.value)) {
      // The value may be the device token: only the header's name is told.
      return TransportError{CURLE_BAD_FUNCTION_ARGUMENT, fmt::format("header {} holds a control character", h.name)};
    }
  }

  static const std::string kEmpty;
  const bool post = request.method == "POST";
  const std::string* body = request.body ? &*request.body : (post ? &kEmpty : nullptr);

  HeaderList headers;
  bool listed = true;
  for (const auto& h : request.headers) {
    // "Name;" is libcurl's way of sending a header with an empty value.
    listed = listed && append_header(headers, h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
  }
  // A body is sent at once, without waiting for "100 Continue".
  listed = listed && append_header(headers, "Expect:");
  // Without a Content-Type of ours libcurl would declare a form body.
  if (body != nullptr && !has_header(request, "Content-Type")) {
    listed = listed && append_header(headers, "Content-Type:");
  }
  if (!listed) return TransportError{CURLE_OUT_OF_MEMORY, curl_easy_strerror(CURLE_OUT_OF_MEMORY)};

  EasyHandle easy = shared_->take();
  if (!easy) return TransportError{CURLE_FAILED_INIT, "could not create a curl handle"};
  CURL* h = easy.get();

  Transfer transfer;
  transfer.max_body = request.max_body_bytes.value_or(kMaxAnswerBytes);
  const Millis timeout = request.timeout.value_or(options_.request_timeout);
  std::array<char, CURL_ERROR_SIZE> error_buffer{};
  CURLcode code = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (code == CURLE_OK) code = curl_easy_setopt(h, option, value);
  };
  set(CURLOPT_ERRORBUFFER, error_buffer.data());
  set(CURLOPT_URL, request.url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_NOSIGNAL, 1L);  // several threads: no SIGALRM for time-outs
  set(CURLOPT_TCP_KEEPALIVE, 1L);
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);  // a proxy's CONNECT answer is not the portal's head
  set(CURLOPT_USERAGENT, options_.user_agent.c_str());
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  // Set on every request: the handles are used again.
  set(CURLOPT_LOW_SPEED_LIMIT, request.low_speed ? request.low_speed->bytes_per_second : 0L);
  set(CURLOPT_LOW_SPEED_TIME,
      request.low_speed ? static_cast<long>(std::max<std::int64_t>(1, request.low_speed->time.count() / 1000)) : 0L);
  // A declared length beyond the caller's limit fails before any byte is read.
  if (request.max_body_bytes) set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(*request.max_body_bytes));
  set(CURLOPT_HTTPHEADER, headers.get());
  set(CURLOPT_HEADERFUNCTION, &on_header);
  set(CURLOPT_HEADERDATA, static_cast<void*>(&transfer));
  set(CURLOPT_WRITEFUNCTION, &on_body);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&transfer));

  if (request.method == "GET" && body == nullptr) {
    set(CURLOPT_HTTPGET, 1L);
  } else if (post) {
    set(CURLOPT_POST, 1L);
  } else {
    set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (body != nullptr) {
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    set(CURLOPT_POSTFIELDS, body->data());
  }

  if (code == CURLE_OK) code = curl_easy_perform(h);

  long status = 0;
  if (curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) status = 0;
  const bool head_done = transfer.head_done;
  TransportError failure;
  if (code != CURLE_OK) failure = curl_failure(code, error_buffer.data());
  shared_->give_back(std::move(easy));

  const auto status16 = static_cast<std::uint16_t>(status);
  if (code == CURLE_OK) return HttpAnswer{status16, std::move(transfer.body)};
  if (head_done) return BodyLost{status16, std::move(failure)};
  return failure;
}

}  // namespace tessaro
