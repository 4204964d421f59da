// The two ways a captured request leaves the page: a curl command (run here through real
// shells with a stand-in curl that records what it was given) and a HAR 1.2 document.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/page/curl.h"
#include "core/page/deflate.h"
#include "core/page/har.h"
#include "support/temp_dir.h"

namespace ostrel::page {
namespace {

using json = nlohmann::json;

// Builds a captured exchange with the fixed id 7 and tunnel "demo". The captured body and its full
// size are set equal, so a test that wants a cut body overrides requestBody.size afterwards, as
// SaysWhenTheBodyWasCut and the binary HAR entry do. The request time comes from the wall clock
// and began from the steady clock.
Exchange exchange(std::string method, std::string target, inspect::HeaderList headers,
                  std::string body) {
  Exchange x;
  x.id = 7;
  x.tunnel = "demo";
  x.request.time = std::chrono::system_clock::now();
  x.request.method = std::move(method);
  x.request.target = std::move(target);
  x.request.headers = std::move(headers);
  x.requestBody.data = body;
  x.requestBody.size = body.size();
  x.began = std::chrono::steady_clock::now();
  return x;
}

// Reads the whole file in binary mode, so NUL separators and raw body bytes come back unchanged. A
// file that was never written gives an empty string, because nothing can be inserted from an
// unopened buffer.
std::string readAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// What curl was asked to do, as a stand-in curl on PATH recorded it.
struct CurlCall {
  // Each argument curl received, in order, split from the NUL-terminated record.
  std::vector<std::string> args;
  // Everything the command fed to curl's standard input.
  std::string stdinBytes;
  // The raw std::system result for the whole script, -1 until it has run; 0 means the shell exited
  // with status 0.
  int exit = -1;
};

// Writes a fake curl into tmp/bin and a cmd.sh that exports REC as the temp directory and puts bin
// ahead of PATH, so the command under test reaches the recording curl and not a real one. The
// script runs under the named shell with stdin from /dev/null, so any body curl reads on stdin
// must be supplied by the command itself.
CurlCall runCommand(const ostrel::testing::TempDir& tmp, const std::string& shell,
                    const std::string& cmd) {
  const std::string bin = tmp.file("bin");
  std::system(("mkdir -p " + bin).c_str());
  {
    // The script empties args first with ':' so each run leaves a fresh record. Each argument is
    // followed by a NUL byte, which no shell argument can contain, so any argument text survives
    // the split below.
    std::ofstream f(bin + "/curl");
    f << "#!/bin/sh\n: > \"$REC/args\"\nfor a in \"$@\"; do printf '%s\\000' \"$a\" >> "
         "\"$REC/args\"; done\ncat > \"$REC/stdin\"\n";
  }
  std::system(("chmod +x " + bin + "/curl").c_str());
  {
    std::ofstream f(tmp.file("cmd.sh"), std::ios::binary);
    // The paths are quoted with the same shellQuote the code under test uses. Binary mode keeps
    // CRLF bodies inside cmd byte for byte.
    f << "REC=" << shellQuote(tmp.path()) << "; export REC\nPATH=" << shellQuote(bin) << ":$PATH\n"
      << cmd;
  }
  CurlCall c;
  c.exit = std::system((shell + " " + tmp.file("cmd.sh") + " </dev/null").c_str());
  std::string args = readAll(tmp.file("args"));
  // Splits on the NUL after each argument: "a\0b\0" gives "a" and "b", and the loop stops once
  // start reaches the size. An empty record gives no arguments.
  for (std::size_t start = 0; start < args.size();) {
    auto end = args.find('\0', start);
    c.args.push_back(args.substr(start, end - start));
    start = end + 1;
  }
  // If curl never ran, the stdin file is absent and this stays "".
  c.stdinBytes = readAll(tmp.file("stdin"));
  return c;
}

// The request the recorded call would send.
struct Sent {
  // GET is curl's default when neither -X, --head nor a body is given.
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;
  std::string body;
};

// Reads only the flags curlCommand is expected to emit. -X, -H and --data-binary consume the next
// argument, and --head means HEAD. Other "--" flags such as --globoff are skipped, and any
// remaining argument is taken as the URL, with the last one winning.
Sent decode(const CurlCall& c) {
  Sent s;
  bool data = false;
  for (std::size_t i = 0; i < c.args.size(); ++i) {
    const auto& a = c.args[i];
    if (a == "-X") {
      s.method = c.args[++i];
    } else if (a == "-H") {
      s.headers.push_back(c.args[++i]);
    } else if (a == "--data-binary") {
      const auto& v = c.args[++i];
      // "@-" makes curl read the body from stdin, so the recorded stdin bytes are used.
      s.body = v == "@-" ? c.stdinBytes : v;
      data = true;
    } else if (a == "--head") {
      s.method = "HEAD";
    } else if (a.rfind("--", 0) != 0) {
      s.url = a;
    }
  }
  // Follows curl's rule that a body without -X turns GET into POST. For example, {"--data-binary",
  // "a=1", URL} decodes to POST with the body "a=1".
  if (data && s.method == "GET") s.method = "POST";
  return s;
}

// Every body runs under both sh and bash. The decoded body is compared byte for byte with the
// original, through quotes, command syntax, a line equal to the delimiter, NUL and high bytes,
// CRLF and a 100 KiB line.
TEST(CopyAsCurl, ShellsPassEveryBodyThroughByteForByte) {
  struct Case {
    const char* name;
    std::string body;
  } cases[] = {
      {"json with a final newline", "{\"name\": \"ann\", \"n\": 1}\n"},
      {"quotes and shell syntax", "it's \"quoted\" $HOME `id` $(id) \\ %s %d !x"},
      {"a line equal to the delimiter", "one\nOSTREL_BODY\nOSTREL_BODY_1\nthree\n"},
      {"binary", std::string("\x00\x01\x02\xff\xfe'%\\\n\x7f", 10) + "end"},
      {"not UTF-8", "caf\xe9 cr\xe8me"},
      {"carriage returns", "a=1\r\nb=2\r\n"},
      {"UTF-8 text", "na\xc3\xafve \xe2\x98\x83 caf\xc3\xa9\n"},
      {"tabs", "a\tb\n"},
      {"empty lines and trailing spaces", "\n\n  x  \n\n"},
      {"long text without newline", std::string(100 * 1024, 'x') + "'"},
  };
  for (const char* shell : {"sh", "bash"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(shell) + ": " + c.name);
      // A fresh TempDir per shell and case, so no file from an earlier run is read back.
      ostrel::testing::TempDir tmp;
      // The target holds '&' and quotes that a shell would act on if they reached it unquoted.
      auto x = exchange("PUT", "/items/1?x=1&y='2'",
                        {{"Host", "demo.example"}, {"Content-Type", "application/octet-stream"}},
                        c.body);
      const std::string cmd = curlCommand(x, "https://demo.example");
      auto call = runCommand(tmp, shell, cmd);
      // Failure output is cut to 4096 characters because the long case produces a command of over
      // 100 KiB.
      ASSERT_EQ(call.exit, 0) << cmd.substr(0, 4096);
      Sent s = decode(call);
      EXPECT_EQ(s.method, "PUT");
      EXPECT_EQ(s.url, "https://demo.example/items/1?x=1&y='2'");
      EXPECT_EQ(s.body, c.body) << (cmd.size() < 4096 ? cmd : cmd.substr(0, 4096));
    }
  }
}

TEST(CopyAsCurl, HeadersMethodsAndHostileTargets) {
  ostrel::testing::TempDir tmp;
  // The target carries command substitution, backticks, ${IFS} and brackets. The expected header
  // list below shows that Host, X-Forwarded-For, X-Forwarded-Proto and Connection are left out of
  // the command. X-Empty becomes "X-Empty;", curl's form for sending a header with an empty value.
  auto x = exchange("GET", "/a'b/$(touch${IFS}pwned)/[x]?q=`id`",
                    {{"Host", "demo.example"},
                     {"X-Quote", "it's \"here\""},
                     {"X-Empty", ""},
                     {"Cookie", "a=1; b=$(id)"},
                     {"X-Forwarded-For", "203.0.113.9"},
                     {"X-Forwarded-Proto", "https"},
                     {"Connection", "keep-alive"},
                     {"Accept-Encoding", "gzip, br"}},
                    "");
  const std::string cmd = curlCommand(x, "https://demo.example");
  auto call = runCommand(tmp, "sh", cmd);
  ASSERT_EQ(call.exit, 0) << cmd;
  Sent s = decode(call);
  EXPECT_EQ(s.method, "GET");
  // The URL arrives literally, so no shell syntax in the target was expanded.
  EXPECT_EQ(s.url, "https://demo.example/a'b/$(touch${IFS}pwned)/[x]?q=`id`");
  EXPECT_EQ(s.headers,
            (std::vector<std::string>{"X-Quote: it's \"here\"", "X-Empty;", "Cookie: a=1; b=$(id)",
                                      "Accept-Encoding: gzip, br"}));
  // Brackets in the URL would be globbed by curl; a compressed answer is decoded as a browser
  // would.
  EXPECT_NE(std::find(call.args.begin(), call.args.end(), "--globoff"), call.args.end());
  EXPECT_NE(std::find(call.args.begin(), call.args.end(), "--compressed"), call.args.end());
  // The file "pwned" would exist only if the shell had run the command substitution in the target.
  EXPECT_FALSE(std::ifstream(tmp.file("pwned")).good());

  // contentTypeCleared records whether the command passes "Content-Type:" with no value. That
  // empty value makes curl drop the form type it would otherwise add for --data-binary.
  struct Case {
    std::string method, body, want;
    bool contentTypeCleared;
  } cases[] = {
      {"POST", "a=1", "POST", true}, // no -X needed, and curl's form type is taken off
      {"DELETE", "", "DELETE", false},
      {"HEAD", "", "HEAD", false},
      {"PATCH", "{}", "PATCH", true},
  };
  // Reusing tmp works because the fake curl empties its args record on every run.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    // Only a Host header is captured, so no Content-Type comes from the request. Clearing it is up
    // to the command whenever there is a body.
    auto y = exchange(c.method, "/", {{"Host", "demo.example"}}, c.body);
    const std::string ycmd = curlCommand(y, "https://demo.example");
    auto ycall = runCommand(tmp, "sh", ycmd);
    Sent ys = decode(ycall);
    EXPECT_EQ(ys.method, c.want) << ycmd;
    EXPECT_EQ(ys.body, c.body);
    EXPECT_EQ(std::find(ys.headers.begin(), ys.headers.end(), "Content-Type:") != ys.headers.end(),
              c.contentTypeCleared)
        << ycmd;
  }
}

TEST(CopyAsCurl, SaysWhenTheBodyWasCut) {
  // "first part\n" is 11 bytes while size claims 5000. The command must begin with a comment
  // naming both numbers; rfind(..., 0) == 0 checks for that prefix.
  auto x = exchange("POST", "/upload", {{"Content-Type", "text/plain"}}, "first part\n");
  x.requestBody.size = 5000;
  const std::string cmd = curlCommand(x, "https://demo.example");
  EXPECT_EQ(cmd.rfind("# The body was cut to its first 11 of 5000 bytes", 0), 0u) << cmd;
}

std::string gzip(const std::string& s) {
  // A windowBits of 15 + 16 makes zlib write a gzip wrapper around the deflate stream.
  return testing::deflateWith(s, 15 + 16);
}

// The members HAR 1.2 requires of an entry and its parts.
void expectHarShape(const json& e) {
  // Only presence is checked, except that the three timings must be numbers, since HAR requires
  // them and a null would not pass.
  for (auto k : {"startedDateTime", "time", "request", "response", "cache", "timings"})
    EXPECT_TRUE(e.contains(k)) << k;
  for (auto k : {"method", "url", "httpVersion", "cookies", "headers", "queryString", "headersSize",
                 "bodySize"})
    EXPECT_TRUE(e["request"].contains(k)) << k;
  for (auto k : {"status", "statusText", "httpVersion", "cookies", "headers", "content",
                 "redirectURL", "headersSize", "bodySize"})
    EXPECT_TRUE(e["response"].contains(k)) << k;
  EXPECT_TRUE(e["response"]["content"].contains("size"));
  EXPECT_TRUE(e["response"]["content"].contains("mimeType"));
  for (auto k : {"send", "wait", "receive"}) EXPECT_TRUE(e["timings"][k].is_number()) << k;
}

TEST(HarExport, RequestsResponsesAndTheirBodies) {
  // The first entry has a text request, a cookie header and a gzip response. The second has a
  // binary request body cut at capture, an unknown tunnel and a binary response.
  auto text = exchange("POST", "/hook?event=push&tag=v%201&empty=",
                       {{"Host", "demo.example"},
                        {"Content-Type", "application/json"},
                        {"Cookie", "sid=abc; theme=dark"}},
                       "{\"ok\":true}");
  // replayOf 3 must surface as the entry comment "replay of #3".
  text.request.replayOf = 3;
  // With firstByte at 12 ms and Duration at 40 ms, the HAR time is 40, wait is 12 and receive is
  // 40 - 12 = 28.
  text.firstByte = std::chrono::milliseconds(12);
  // 2000 repeated characters shrink a lot under gzip, so the expected compression, page size minus
  // packed size, is positive.
  const std::string page = "<html>" + std::string(2000, 'a') + "</html>";
  const std::string packed = gzip(page);
  text.response = inspect::ResponseHead{200,
                                        "OK",
                                        {{"Content-Type", "text/html"},
                                         {"Content-Encoding", "gzip"},
                                         {"Set-Cookie", "sid=new; Path=/; HttpOnly"}}};
  text.responseBody.data = packed;
  text.responseBody.size = packed.size();
  inspect::Entry done;
  done.Status = 200;
  done.Duration = std::chrono::milliseconds(40);
  text.finished = done;

  auto binary = exchange("PUT", "/blob", {{"Host", "other.example"}},
                         std::string("\x89PNG\r\n\x1a\n\x00\xff", 10));
  binary.id = 8;
  binary.tunnel = "unknown";
  // Ten bytes are held but 4096 are claimed, which drives bodySize 4096 and the "cut to its first
  // 10 of 4096" comment.
  binary.requestBody.size = 4096; // cut at capture
  binary.response = inspect::ResponseHead{201, "Created", {{"Content-Type", "image/png"}}};
  binary.responseBody.data = std::string("\x00\x01\x02\xfe", 4);
  binary.responseBody.size = 4;

  std::vector<std::shared_ptr<const Exchange>> xs = {std::make_shared<Exchange>(text),
                                                     std::make_shared<Exchange>(binary)};
  auto url = [](const std::string& t) { return t == "demo" ? "https://demo.example" : ""; };
  // Dumping and parsing again means the checks see the serialized document, not the in-memory
  // json.
  json har = json::parse(harLog(xs, url, std::chrono::steady_clock::now()).dump());

  EXPECT_EQ(har["log"]["version"], "1.2");
  EXPECT_EQ(har["log"]["creator"]["name"], "ostrel");
  ASSERT_EQ(har["log"]["entries"].size(), 2u);
  const json& a = har["log"]["entries"][0];
  expectHarShape(a);
  EXPECT_EQ(a["request"]["url"], "https://demo.example/hook?event=push&tag=v%201&empty=");
  // The url keeps "v%201" percent-encoded while queryString holds the decoded "v 1". "empty="
  // gives an empty value, not a missing one.
  EXPECT_EQ(a["request"]["queryString"],
            json::parse(R"([{"name":"event","value":"push"},{"name":"tag","value":"v 1"},
                            {"name":"empty","value":""}])"));
  EXPECT_EQ(a["request"]["cookies"],
            json::parse(R"([{"name":"sid","value":"abc"},{"name":"theme","value":"dark"}])"));
  EXPECT_EQ(a["request"]["postData"]["mimeType"], "application/json");
  EXPECT_EQ(a["request"]["postData"]["text"], "{\"ok\":true}");
  EXPECT_EQ(a["request"]["bodySize"], 11);
  // content.text is the gunzipped page, while bodySize is the gzip size that went over the wire.
  EXPECT_EQ(a["response"]["content"]["text"], page);
  EXPECT_EQ(a["response"]["content"]["size"], page.size());
  EXPECT_EQ(a["response"]["content"]["compression"],
            static_cast<std::int64_t>(page.size()) - static_cast<std::int64_t>(packed.size()));
  EXPECT_EQ(a["response"]["bodySize"], packed.size());
  EXPECT_EQ(a["response"]["cookies"], json::parse(R"([{"name":"sid","value":"new"}])"));
  EXPECT_EQ(a["time"], 40.0);
  EXPECT_EQ(a["timings"]["wait"], 12.0);
  EXPECT_EQ(a["timings"]["receive"], 28.0);
  EXPECT_EQ(a["comment"], "replay of #3");

  const json& b = har["log"]["entries"][1];
  expectHarShape(b);
  // No public address known: the visitor's Host stands in.
  EXPECT_EQ(b["request"]["url"], "http://other.example/blob");
  // A body that is not text is base64-encoded. postData marks this with "_encoding" and content
  // marks it with "encoding".
  EXPECT_EQ(b["request"]["postData"]["_encoding"], "base64");
  EXPECT_EQ(b["request"]["postData"]["text"], "iVBORw0KGgoA/w==");
  EXPECT_EQ(b["request"]["bodySize"], 4096);
  EXPECT_EQ(b["response"]["content"]["encoding"], "base64");
  EXPECT_EQ(b["response"]["content"]["text"], "AAEC/g==");
  EXPECT_EQ(b["comment"], "request body cut to its first 10 of 4096 bytes");
}

TEST(HarExport, AnExchangeWithoutAnswerHasStatusZero) {
  // Neither response nor finished is set, and the URL resolver is nullptr. The export must still
  // give the full HAR shape, status 0 and no postData for an empty body.
  auto x = exchange("GET", "/slow", {{"Host", "demo.example"}}, "");
  json har = json::parse(
      harLog({std::make_shared<Exchange>(x)}, nullptr, std::chrono::steady_clock::now()).dump());
  const json& e = har["log"]["entries"][0];
  expectHarShape(e);
  EXPECT_EQ(e["response"]["status"], 0);
  EXPECT_FALSE(e["request"].contains("postData"));
}

} // namespace
} // namespace ostrel::page
