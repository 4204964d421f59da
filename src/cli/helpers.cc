/*
 * Helpers shared by several commands, built on the environment and the C library. An empty
 * environment variable counts as unset. The server host shown to users goes through
 * base::redactURL and then trimScheme. Errors that are or wrap ErrUnauthorized collapse to that
 * one error.
 */
#include "cli/helpers.h"

#include <limits.h>
#include <unistd.h>

#include <cstdlib>

#include "base/build_config.h"
#include "base/strings.h"
#include "core/api/errors.h"

namespace ostrel::cli {

std::string envOr(const char* key, std::string_view fallback) {
  const char* v = std::getenv(key);
  if (v == nullptr || v[0] == '\0') return std::string(fallback);
  return v;
}

std::string trimScheme(std::string_view s) {
  if (base::hasPrefix(s, "https://")) s.remove_prefix(8);
  if (base::hasPrefix(s, "http://")) s.remove_prefix(7);
  if (base::hasSuffix(s, "/")) s.remove_suffix(1);
  return std::string(s);
}

std::string serverHost() {
  return trimScheme(base::redactURL(envOr("OSTREL_SERVER", build::kDefaultServer)));
}

std::string hostnameFrom(std::optional<std::string_view> name) {
  if (!name) return "computer";
  std::string_view n = *name;
  if (base::hasSuffix(n, ".local")) n.remove_suffix(6);
  return std::string(n);
}

std::string hostname() {
  // The buffer is zeroed and gethostname is given one byte less than its size, so the name stays
  // NUL-terminated even when it is truncated.
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return hostnameFrom(std::nullopt);
  return hostnameFrom(std::string_view(buf));
}

base::Error friendly(const base::Error& err) {
  // Returning the shared error drops any context wrapped around it.
  if (err && err.is(api::ErrUnauthorized())) return api::ErrUnauthorized();
  return err;
}

} // namespace ostrel::cli
