/*
 * Turns captured exchanges into the JSON the page serves, and filters them for the list.
 * summaryJSON builds one list row, and detailJSON starts from that row and adds request and
 * response headers, bodies, timing and upgraded-connection chunks. Each body goes through
 * bodyJSON, which uses putBytes to pick text or base64 and also tries decodeContent up to
 * kDecodedLimit. Durations are measured against the `now` the caller passes in. jsonText is the
 * serializer that turns any of these objects into text.
 */
#include "core/page/views.h"

#include <nlohmann/json.hpp>

#include "core/inspect/headers.h"
#include "core/page/body.h"

namespace ostrel::page {

namespace {

using json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// duration_cast truncates toward zero, so 1,999,999 ns gives 1.
std::int64_t millis(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// Keeps the fraction of a millisecond, so 1,500,000 ns gives 1.5.
double fractionalMillis(std::chrono::nanoseconds d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// Each entry becomes its own pair, in list order, so a repeated header name appears as separate
// pairs.
json headersJSON(const inspect::HeaderList& h) {
  json a = json::array();
  for (const auto& [k, v] : h) a.push_back(json::array({k, v}));
  return a;
}

// The bytes themselves: text when they read as UTF-8 (a cut in the middle of a character is
// forgiven), else base64.
void putBytes(json& j, std::string_view data, bool cut) {
  std::string_view text = data;
  // A captured body cut at the limit may end inside a character; show the whole ones as text.
  if (cut) {
    // Counts up to three trailing continuation bytes (bit pattern 10xxxxxx), then reads the length
    // from the lead byte before them. If the data ends in E2 82, then back is 1, the lead is E2
    // and want is 3, which is more than 2, so those two bytes are dropped from the text.
    std::size_t back = 0;
    while (back < 3 && back < text.size() &&
           (static_cast<unsigned char>(text[text.size() - 1 - back]) & 0xC0) == 0x80)
      ++back;
    if (back < text.size()) {
      const auto lead = static_cast<unsigned char>(text[text.size() - 1 - back]);
      const std::size_t want = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
      // A complete final character gives want == back + 1 and leaves the text untouched.
      if (want > back + 1) text = text.substr(0, text.size() - 1 - back);
    }
  }
  // A NUL byte also forces base64. The base64 form encodes all of data, not the trimmed text.
  if (isUTF8(text) && text.find('\0') == std::string_view::npos)
    j["text"] = std::string(text);
  else
    j["base64"] = base64Encode(data);
}

// A finished exchange reads as done even if it also has a response head.
const char* state(const Exchange& x) {
  if (x.finished) return "done";
  if (x.response) return "streaming";
  return "waiting";
}

} // namespace

std::string jsonText(const json& j, int indent) {
  const std::string raw = j.dump(indent, ' ', false, json::error_handler_t::replace);
  std::string out;
  out.reserve(raw.size() + 16);
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '<')
      out += "\\u003c";
    else if (c == '>')
      out += "\\u003e";
    else if (c == '&')
      out += "\\u0026";
    else if (c == '\xE2' && i + 2 < raw.size() && raw[i + 1] == '\x80' &&
             (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
      // U+2028 and U+2029 are the bytes E2 80 A8 and E2 80 A9. i advances past the two bytes
      // already consumed.
      out += raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

json summaryJSON(const Exchange& x, Clock::time_point now) {
  json j;
  j["id"] = x.id;
  j["tunnel"] = x.tunnel;
  j["time"] = inspect::formatTime(x.request.time);
  j["method"] = x.request.method;
  j["path"] = inspect::requestPath(x.request.target);
  // The final status wins over the status in the response head. The value stays 0 until either
  // exists.
  int status = 0;
  if (x.finished)
    status = x.finished->Status;
  else if (x.response)
    status = x.response->status;
  j["status"] = status;
  j["state"] = state(x);
  j["duration_ms"] = millis(x.elapsed(now));
  // Bytes sent over an upgraded connection count toward the totals along with the body sizes.
  j["bytes_in"] = x.requestBody.size + x.upgradeFromVisitor;
  j["bytes_out"] = x.responseBody.size + x.upgradeToVisitor;
  j["remote"] = x.request.remote;
  j["replay_of"] = x.request.replayOf;
  j["upgrade"] = x.upgraded;
  j["stream"] = x.streamed(now);
  // Upgrade traffic counts as truncated when fewer bytes were kept in chunks than were sent in
  // both directions.
  j["truncated"] = x.requestBody.truncated() || x.responseBody.truncated() ||
                   x.upgradeCaptured < x.upgradeFromVisitor + x.upgradeToVisitor;
  j["content_type"] = std::string(x.responseHeader("Content-Type"));
  return j;
}

json bodyJSON(const CapturedBody& b, std::string_view contentType,
              std::string_view contentEncoding) {
  json j;
  j["size"] = b.size;
  j["captured"] = b.data.size();
  j["truncated"] = b.truncated();
  j["content_type"] = std::string(contentType);
  j["content_encoding"] = std::string(contentEncoding);
  // A truncated raw body may end partway through a character, so putBytes is told to forgive that
  // cut.
  putBytes(j, b.data, b.truncated());
  if (!b.data.empty()) {
    if (auto d = decodeContent(contentEncoding, b.data, kDecodedLimit)) {
      // A decode that fails with no output adds no "decoded" block. The error is reported
      // separately, so partial output and an error can both appear.
      if (d->complete || !d->data.empty()) {
        json dj;
        dj["size"] = d->data.size();
        dj["complete"] = d->complete;
        putBytes(dj, d->data, !d->complete);
        j["decoded"] = std::move(dj);
      }
      if (!d->error.empty()) j["decode_error"] = d->error;
    }
  }
  return j;
}

json detailJSON(const Exchange& x, Clock::time_point now) {
  json j = summaryJSON(x, now);
  json req;
  // Major 1 and minor 1 give "HTTP/1.1".
  req["http_version"] = fmt::format("HTTP/{}.{}", x.request.versionMajor, x.request.versionMinor);
  req["target"] = x.request.target;
  req["headers"] = headersJSON(x.request.headers);
  req["body"] =
      bodyJSON(x.requestBody, x.requestHeader("Content-Type"), x.requestHeader("Content-Encoding"));
  j["request"] = std::move(req);
  if (x.response) {
    json res;
    res["status"] = x.response->status;
    res["reason"] = x.response->reason;
    res["headers"] = headersJSON(x.response->headers);
    res["body"] = bodyJSON(x.responseBody, x.responseHeader("Content-Type"),
                           x.responseHeader("Content-Encoding"));
    j["response"] = std::move(res);
  } else {
    // The response stays null until its head arrives.
    j["response"] = nullptr;
  }
  json timing;
  // Each timing stays null until the matching point has been reached.
  timing["first_byte_ms"] = x.firstByte ? json(fractionalMillis(*x.firstByte)) : json(nullptr);
  timing["total_ms"] = x.finished ? json(fractionalMillis(x.finished->Duration)) : json(nullptr);
  j["timing"] = std::move(timing);
  if (x.upgraded) {
    json up;
    up["from_visitor"] = x.upgradeFromVisitor;
    up["to_visitor"] = x.upgradeToVisitor;
    json chunks = json::array();
    for (const auto& c : x.upgradeChunks) {
      json cj;
      cj["from_visitor"] = c.fromVisitor;
      cj["size"] = c.bytes.size();
      // Chunks are stored whole, so they are never treated as cut.
      putBytes(cj, c.bytes, false);
      chunks.push_back(std::move(cj));
    }
    up["chunks"] = std::move(chunks);
    j["upgrade_data"] = std::move(up);
  }
  return j;
}

bool matches(const Exchange& x, std::string_view text, std::string_view statusClass) {
  int status = x.finished ? x.finished->Status : (x.response ? x.response->status : 0);
  if (!statusClass.empty()) {
    if (statusClass == "pending") {
      if (x.finished) return false;
    } else if (statusClass.size() == 3 && statusClass.substr(1) == "xx") {
      if (status / 100 != statusClass[0] - '0') return false;
    } else {
      return false;
    }
  }
  if (text.empty()) return true;
  const std::string needle = asciiLower(text);
  // Fields are joined with spaces and lowercased, so a needle can span fields: "get /api" matches
  // method GET with path /api.
  const std::string hay =
      asciiLower(x.request.method + " " + inspect::requestPath(x.request.target) + " " +
                 std::to_string(status) + " " + x.request.remote);
  return hay.find(needle) != std::string::npos;
}

} // namespace ostrel::page
