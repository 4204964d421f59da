#include "base/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "base/proxy_env.h"
#include "base/strings.h"

namespace ostrel::base {

const Error& ErrBodyTooLarge() {
  static const Error* e = new Error(Error::New("response body too large"));
  return *e;
}

std::string_view statusPhrase(int status) {
  struct Row {
    int code;
    std::string_view text;
  };
  static constexpr Row kRows[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Request Entity Too Large"},
      {414, "Request URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Requested Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  for (const auto& r : kRows)
    if (r.code == status) return r.text;
  return {};
}

std::string HttpResponse::header(std::string_view name) const {
  auto lower = [](std::string_view s) {
    std::string o(s);
    std::transform(o.begin(), o.end(), o.begin(), [](unsigned char c) { return std::tolower(c); });
    return o;
  };
  auto want = lower(name);
  for (const auto& [k, v] : headers)
    if (lower(k) == want) return v;
  return {};
}

namespace {

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Exchange {
  const HttpRequest* req;
  HttpResponse resp;
  std::string reason;
  bool too_large = false;
  const Context* ctx;
};

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  size_t len = size * n;
  if (x->resp.body.size() + len > x->req->max_body) {
    x->too_large = true;
    return 0; // aborts the transfer
  }
  x->resp.body.append(data, len);
  return len;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  std::string_view line(data, size * n);
  line = trimSpace(line);
  if (hasPrefix(line, "HTTP/")) {
    // A new status line: a redirect or an interim answer starts the header list afresh.
    x->resp.headers.clear();
    x->reason.clear();
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      auto rest = line.substr(sp + 1);
      auto sp2 = rest.find(' ');
      if (sp2 != std::string_view::npos) x->reason = std::string(trimSpace(rest.substr(sp2 + 1)));
    }
    return size * n;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    x->resp.headers.emplace_back(std::string(trimSpace(line.substr(0, colon))),
                                 std::string(trimSpace(line.substr(colon + 1))));
  }
  return size * n;
}

int onProgress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t, curl_off_t) {
  auto* x = static_cast<Exchange*>(user);
  if (x->ctx->done()) return 1;
  if (x->req->progress && dlnow > 0)
    x->req->progress(static_cast<std::uint64_t>(dlnow), dltotal > 0 ? dltotal : -1);
  return 0;
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

} // namespace

Result<HttpResponse> httpDo(const Context& ctx, const HttpRequest& req) {
  globalInit();
  if (ctx.done()) return ctx.cause();

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) return Error::New("http client: out of memory");

  // The proxy is ours to decide (base/proxy_env.h); libcurl's own reading of the environment
  // differs, and an empty CURLOPT_PROXY turns it off.
  auto proxy = proxyFor(ProxyEnv::fromEnvironment(), req.url);
  if (!proxy) return proxy.error();

  Exchange x{&req, {}, {}, false, &ctx};
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* c = easy.get();
  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  // Like other OpenSSL-based programs: SSL_CERT_FILE and SSL_CERT_DIR name the trusted roots.
  if (const char* f = std::getenv("SSL_CERT_FILE"); f && *f) curl_easy_setopt(c, CURLOPT_CAINFO, f);
  if (const char* d = std::getenv("SSL_CERT_DIR"); d && *d) curl_easy_setopt(c, CURLOPT_CAPATH, d);

  std::string proxy_url;
  if (*proxy) {
    const ProxyURL& p = **proxy;
    // socks5h: the proxy resolves the name, as our other clients have it do.
    proxy_url = (p.scheme == "socks5" ? "socks5h" : p.scheme) + "://" +
                (p.host.find(':') != std::string::npos ? "[" + p.host + "]" : p.host) + ":" +
                p.port;
    if (p.has_userinfo) {
      curl_easy_setopt(c, CURLOPT_PROXYUSERNAME, p.user.c_str());
      curl_easy_setopt(c, CURLOPT_PROXYPASSWORD, p.password.c_str());
    }
  }
  curl_easy_setopt(c, CURLOPT_PROXY, proxy_url.c_str());

  if (req.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  if (!req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
  }

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  bool has_expect = false;
  for (const auto& [k, v] : req.headers) {
    std::string line = v.empty() ? k + ";" : k + ": " + v;
    headers.reset(curl_slist_append(headers.release(), line.c_str()));
    has_expect = has_expect || k == "Expect";
  }
  // No "Expect: 100-continue" round trip before bodies.
  if (!has_expect) headers.reset(curl_slist_append(headers.release(), "Expect:"));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &x);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &x);

  // The whole exchange ends at the earlier of the request's time-out and the context's deadline.
  bool deadline_from_ctx = false;
  long timeout_ms = static_cast<long>(req.timeout.count());
  if (auto dl = ctx.deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*dl - Context::Clock::now());
    long left_ms = std::max<long>(1, static_cast<long>(left.count()));
    if (timeout_ms == 0 || left_ms < timeout_ms) {
      timeout_ms = left_ms;
      deadline_from_ctx = true;
    }
  }
  if (timeout_ms > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout_ms);

  curl_multi_add_handle(multi.get(), c);
  CURLM* m = multi.get();
  // Wakes the poll below at once when the context ends on another thread.
  StopCallback wake(ctx, [m] { curl_multi_wakeup(m); });

  CURLcode result = CURLE_OK;
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(m, &running);
    if (mc != CURLM_OK) {
      curl_multi_remove_handle(m, c);
      return errorf("http client: {}", curl_multi_strerror(mc));
    }
    if (running == 0) {
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(m, &left))
        if (msg->msg == CURLMSG_DONE) result = msg->data.result;
      break;
    }
    if (ctx.done()) {
      result = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    curl_multi_poll(m, nullptr, 0, 1000, nullptr);
  }
  curl_multi_remove_handle(m, c);

  if (ctx.done() && result != CURLE_OK) return ctx.cause();
  if (x.too_large) return ErrBodyTooLarge();
  if (result != CURLE_OK) {
    std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(result));
    if (result == CURLE_OPERATION_TIMEDOUT) {
      if (deadline_from_ctx) return ErrDeadlineExceeded();
      return wrapText(ErrDeadlineExceeded(), text);
    }
    return Error::New(text);
  }

  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  x.resp.status = static_cast<int>(code);
  std::string_view phrase =
      x.reason.empty() ? statusPhrase(x.resp.status) : std::string_view(x.reason);
  x.resp.status_text =
      phrase.empty() ? std::to_string(code) : fmt::format("{} {}", x.resp.status, phrase);
  return std::move(x.resp);
}

} // namespace ostrel::base
