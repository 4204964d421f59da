// What the client reads from the service, the download host and its environment before it
// shows or uses it. The first byte picks the reader, the rest is its input:
//   0  the account overview's JSON: written and read again it is the same, lists keeping the
//      form the service sent ([] or null)
//   1  a release's "<archive>.sig": parsed and checked against a fixed key, never crashing
//   2  text shown on a terminal: escaped, it holds no control character or invalid UTF-8 and
//      escaping it again changes nothing; a URL redacted twice is redacted once
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "cli/release_statement.h"
#include "core/api/records.h"

namespace {

void overview(std::string_view in) {
  auto j = nlohmann::json::parse(in, nullptr, false);
  if (j.is_discarded()) return;
  ostrel::api::Me me;
  if (ostrel::api::fromJSON(j, me)) return;
  const std::string out = ostrel::api::toJSON(me).dump();
  ostrel::api::Me again;
  if (ostrel::api::fromJSON(nlohmann::json::parse(out), again)) std::abort();
  if (!(again == me) || ostrel::api::toJSON(again).dump() != out) std::abort();
}

void statement(std::string_view in) {
  constexpr const char* kKey = "25d3bf50fc5db6ace7bd468c70ef5c9b8acfa0e40fc7805d1ecbf06a3c6f625c";
  auto parsed = ostrel::cli::parseSignedStatement(in);
  if (parsed && parsed->signature.size() != 64) std::abort();
  (void)ostrel::cli::verifyRelease(in, "archive", kKey, "https://dl.example/x.zip");
}

void text(std::string_view in) {
  const std::string escaped = ostrel::base::escapeControls(in);
  for (size_t i = 0; i < escaped.size();) {
    auto [r, n] = ostrel::base::decodeRune(escaped, i);
    if (r < 0x20 || (r >= 0x7F && r <= 0x9F) || (r == 0xFFFD && n == 1)) std::abort();
    i += n;
  }
  if (ostrel::base::escapeControls(escaped) != escaped) std::abort();
  const std::string redacted = ostrel::base::redactURL(in);
  if (ostrel::base::redactURL(redacted) != redacted) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
  case 0:
    overview(in);
    break;
  case 1:
    statement(in);
    break;
  default:
    text(in);
    break;
  }
  return 0;
}
