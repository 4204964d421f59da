/*
 * Builds the HTTP Archive JSON for captured exchanges. harLog turns each Exchange into one entry
 * through entry(), which assembles the request and response objects from the helpers above it and
 * then adds timings and extension fields. Header lists feed both the "headers" and the cookie
 * arrays, and the request target feeds both the URL path and "queryString". One time point from
 * the caller is passed to every entry, so every exchange in one export is timed against the same
 * instant. Notes about replays and cut bodies are joined into each entry's "comment".
 */
#include "core/page/har.h"

#include <boost/url/parse.hpp>

#include <nlohmann/json.hpp>

#include "base/build_config.h"
#include "base/strings.h"
#include "core/inspect/headers.h"
#include "core/page/body.h"
#include "core/page/views.h"

namespace ostrel::page {

namespace {

using json = nlohmann::ordered_json;

// Fractional milliseconds, the unit of HAR "time" and "timings": 1500 microseconds gives 1.5.
double ms(std::chrono::nanoseconds d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// One object per header line, in captured order, duplicates kept.
json nameValues(const inspect::HeaderList& h) {
  json a = json::array();
  for (const auto& [k, v] : h) a.push_back(json{{"name", k}, {"value", v}});
  return a;
}

// Splits at the first '=' so a value may hold more: "a=b=c" gives name "a" and value "b=c"; a
// piece with no '=' becomes the name with an empty value.
json nameValue(std::string_view pair) {
  pair = base::trimSpace(pair);
  auto eq = pair.find('=');
  std::string_view name = pair.substr(0, eq);
  std::string_view value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
  return json{{"name", std::string(base::trimSpace(name))},
              {"value", std::string(base::trimSpace(value))}};
}

// Every Cookie line counts, matched without regard to case; "a=1; b=2;  ;c" yields a, b and c, and
// the blank piece between the semicolons is skipped.
json requestCookies(const inspect::HeaderList& h) {
  json a = json::array();
  for (const auto& [k, v] : h) {
    if (!base::equalFold(k, "Cookie")) continue;
    std::string_view rest = v;
    while (!rest.empty()) {
      auto semi = rest.find(';');
      auto part = rest.substr(0, semi);
      if (!base::trimSpace(part).empty()) a.push_back(nameValue(part));
      if (semi == std::string_view::npos) break;
      rest = rest.substr(semi + 1);
    }
  }
  return a;
}

// Only the leading name=value of each Set-Cookie line is kept; attributes after the first ';',
// such as Path or Expires, are dropped.
json responseCookies(const inspect::HeaderList& h) {
  json a = json::array();
  for (const auto& [k, v] : h) {
    if (!base::equalFold(k, "Set-Cookie")) continue;
    std::string_view sv = v;
    a.push_back(nameValue(sv.substr(0, sv.find(';'))));
  }
  return a;
}

// A target that does not parse as origin form gives an empty list instead of an error.
json queryString(std::string_view target) {
  json a = json::array();
  const std::string path = inspect::requestPath(target); // the view below points into it
  auto u = boost::urls::parse_origin_form(path);
  if (!u) return a;
  for (auto p : u->params()) a.push_back(json{{"name", p.key}, {"value", p.value}});
  return a;
}

// text, plus encoding "base64" when the bytes are not UTF-8.
void putContent(json& j, std::string_view data, const char* encodingKey) {
  if (isUTF8(data)) {
    j["text"] = std::string(data);
  } else {
    j["text"] = base64Encode(data);
    j[encodingKey] = "base64";
  }
}

// data.size() is what was kept and size what the message carried, e.g. "response body cut to its
// first 1048576 of 5000000 bytes".
std::string cutNote(const char* what, const CapturedBody& b) {
  return fmt::format("{} body cut to its first {} of {} bytes", what, b.data.size(), b.size);
}

json entry(const Exchange& x, const PublicURLFunc& publicURL,
           std::chrono::steady_clock::time_point now) {
  std::vector<std::string> notes;
  if (x.request.replayOf) notes.push_back(fmt::format("replay of #{}", x.request.replayOf));

  // No lookup function or an empty answer falls back to plain http and the visitor's Host header.
  std::string base = publicURL ? publicURL(x.tunnel) : "";
  if (base.empty()) base = "http://" + std::string(x.requestHeader("Host"));
  const std::string httpVersion =
      fmt::format("HTTP/{}.{}", x.request.versionMajor, x.request.versionMinor);

  json req;
  req["method"] = x.request.method;
  req["url"] = base + inspect::requestPath(x.request.target);
  req["httpVersion"] = httpVersion;
  req["cookies"] = requestCookies(x.request.headers);
  req["headers"] = nameValues(x.request.headers);
  req["queryString"] = queryString(x.request.target);
  // postData appears only for a request that had a body; bodySize below is the full size, not the
  // part kept.
  if (x.requestBody.size > 0) {
    json post;
    post["mimeType"] = std::string(x.requestHeader("Content-Type"));
    putContent(post, x.requestBody.data, "_encoding");
    req["postData"] = std::move(post);
    if (x.requestBody.truncated()) notes.push_back(cutNote("request", x.requestBody));
  }
  // -1 is the format's value for unknown.
  req["headersSize"] = -1;
  req["bodySize"] = x.requestBody.size;

  json res;
  json content;
  if (x.response) {
    res["status"] = x.response->status;
    res["statusText"] = x.response->reason;
    res["httpVersion"] = httpVersion;
    res["cookies"] = responseCookies(x.response->headers);
    res["headers"] = nameValues(x.response->headers);
    const auto& b = x.responseBody;
    std::string_view shown = b.data;
    // The decoded form is shown only when decoding finished within kDecodedLimit and the
    // transferred body was captured whole; otherwise the raw captured bytes are shown.
    std::optional<Decoded> d =
        decodeContent(x.responseHeader("Content-Encoding"), b.data, kDecodedLimit);
    if (d && d->complete && !b.truncated()) {
      shown = d->data;
      content["size"] = d->data.size();
      // Decoded minus transferred size, signed so a body that is smaller after decoding goes
      // negative instead of wrapping: 3000 decoded from 1000 gives 2000.
      content["compression"] =
          static_cast<std::int64_t>(d->data.size()) - static_cast<std::int64_t>(b.size);
    } else {
      // Without the whole decoded body the transferred bytes are what can be given.
      content["size"] = b.size;
    }
    content["mimeType"] = std::string(x.responseHeader("Content-Type"));
    // An empty body gets no "text" key at all.
    if (!shown.empty()) putContent(content, shown, "encoding");
    if (b.truncated()) notes.push_back(cutNote("response", b));
    res["content"] = std::move(content);
    res["redirectURL"] = std::string(x.responseHeader("Location"));
    res["headersSize"] = -1;
    res["bodySize"] = b.size;
  } else {
    // No answer (yet): the format's way of saying so is status 0.
    res["status"] = 0;
    res["statusText"] = "";
    res["httpVersion"] = "";
    res["cookies"] = json::array();
    res["headers"] = json::array();
    res["content"] = json{{"size", 0}, {"mimeType", ""}};
    res["redirectURL"] = "";
    res["headersSize"] = -1;
    res["bodySize"] = -1;
  }

  const double total = ms(x.elapsed(now));
  // Without a first byte the whole duration counts as waiting and receive is 0; with total 120 ms
  // and first byte at 80 ms, wait is 80 and receive 40, and std::max keeps receive from going
  // below zero.
  const double wait = x.firstByte ? ms(*x.firstByte) : total;
  json e;
  e["startedDateTime"] = inspect::formatTime(x.request.time);
  e["time"] = total;
  e["request"] = std::move(req);
  e["response"] = std::move(res);
  e["cache"] = json::object();
  // send is fixed at 0; phases that are not measured are -1.
  e["timings"] = json{{"blocked", -1}, {"dns", -1},    {"connect", -1},
                      {"send", 0},     {"wait", wait}, {"receive", std::max(0.0, total - wait)},
                      {"ssl", -1}};
  if (!notes.empty()) {
    std::string c;
    // Notes are joined with "; ", with no separator before the first.
    for (const auto& n : notes) c += (c.empty() ? "" : "; ") + n;
    e["comment"] = c;
  }
  // Fields starting with '_' are the format's custom fields.
  e["_id"] = x.id;
  e["_tunnel"] = x.tunnel;
  e["_remote"] = x.request.remote;
  if (x.request.replayOf) e["_replayOf"] = x.request.replayOf;
  return e;
}

} // namespace

json harLog(const std::vector<std::shared_ptr<const Exchange>>& exchanges,
            const PublicURLFunc& publicURL, std::chrono::steady_clock::time_point now) {
  json entries = json::array();
  // Entries follow the vector's order; each pointer is dereferenced, so none may be null.
  for (const auto& x : exchanges) entries.push_back(entry(*x, publicURL, now));
  json log;
  // The HAR format version, not the program's.
  log["version"] = "1.2";
  log["creator"] = json{{"name", "ostrel"}, {"version", build::kVersion}};
  log["entries"] = std::move(entries);
  return json{{"log", std::move(log)}};
}

} // namespace ostrel::page
