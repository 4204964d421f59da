/*
 * Prints one row per reserved subdomain of the signed-in account: its address, whether the service
 * reports a tunnel on it, that tunnel's host and local start time, and a mark when a record in the
 * state directory shows it running on this computer. The service's tunnel list is indexed by
 * subdomain first, so each subdomain needs only one lookup.
 */
#include "cli/list.h"

#include <fmt/format.h>

#include <ctime>
#include <map>

#include "base/strings.h"
#include "cli/helpers.h"
#include "cli/login.h"
#include "cli/runs.h"

namespace ostrel::cli {

namespace {

// Hours and minutes of a Unix time in the local time zone, "15:04".
std::string clockTime(std::int64_t unix) {
  std::time_t t = static_cast<std::time_t>(unix);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  // Zero-padded 24-hour clock, e.g. 9:05 in the evening gives "21:05".
  return fmt::format("{:02d}:{:02d}", tm.tm_hour, tm.tm_min);
}

void row(std::string_view address, std::string_view status, std::string_view where) {
  fmt::print("{} {} {}\n", base::padRight(address, 40), base::padRight(status, 10), where);
}

} // namespace

base::Error cmdList(const base::Context& ctx) {
  auto s = session();
  if (!s) return s.error();
  auto me = s->client.Me(ctx);
  if (!me) return friendly(me.error());

  std::map<std::string, const api::Tunnel*> bySubdomain;
  for (const auto& t : me->Tunnels) bySubdomain[t.Subdomain] = &t; // the later one wins
  auto here = runningHere(s->store.Dir);

  row("ADDRESS", "STATUS", "WHERE");
  for (const auto& sub : me->Subdomains) {
    // A name that runs only here leaves place as " (this computer)"; trimSpace at the row drops
    // the leading space.
    std::string status = "stopped", place;
    if (auto it = bySubdomain.find(sub.Name); it != bySubdomain.end()) {
      status = "running";
      place = it->second->Hostname + ", since " + clockTime(it->second->StartedAt);
    }
    if (here.count(sub.Name)) place += " (this computer)";
    row(me->URL(sub.Name), status, base::trimSpace(place));
  }
  std::fflush(stdout);
  return {};
}

} // namespace ostrel::cli
