/*
 * Carries out the subcommands of "ostrel domains". With no word or with "list" it prints the
 * account's names; any other word needs a name. In that case it fetches the account overview once,
 * to build printed addresses, and then reserves, releases or checks the name through the signed-in
 * client. Every service error passes through friendly(), so a lost sign-in reads as
 * ErrUnauthorized.
 */
#include "cli/domains.h"

#include <fmt/format.h>

#include "base/strings.h"
#include "cli/helpers.h"
#include "cli/login.h"
#include "cli/style.h"

namespace ostrel::cli {

namespace {

const char* kUsage = "usage: ostrel domains add|remove|check <name>";

// Trims surrounding spaces and lowers ASCII A–Z only, so " MyApp " becomes "myapp"; every other
// byte is kept as it is.
std::string normalise(std::string_view name) {
  std::string out(base::trimSpace(name));
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

} // namespace

base::Error listDomains(const base::Context& ctx, const api::Client& client) {
  auto me = client.Me(ctx);
  if (!me) return friendly(me.error());
  fmt::print("Addresses ({} of {}):\n", me->Subdomains.size(), me->MaxSubdomains);
  if (me->Subdomains.empty()) fmt::print("  none yet; run: ostrel domains add <name>\n");
  for (const auto& s : me->Subdomains) fmt::print("  {}\n", me->URL(s.Name));
  std::fflush(stdout);
  return {};
}

base::Error cmdDomains(const base::Context& ctx, const Args& args) {
  auto s = session();
  if (!s) return s.error();
  if (args.empty() || args[0] == "list") return listDomains(ctx, s->client);
  // A lone word gets the usage text, whether it is a known word without its name ("ostrel domains
  // add") or an unknown one ("ostrel domains foo").
  if (args.size() == 1) return base::Error::New(kUsage);
  // The overview is read before acting so the printed address can be built with me->URL; a failure
  // here stops the command before anything is reserved or released.
  auto me = s->client.Me(ctx);
  if (!me) return friendly(me.error());

  const std::string& word = args[0];
  if (word == "add") {
    auto claimed = s->client.Claim(ctx, normalise(args[1]));
    if (!claimed) return friendly(claimed.error());
    fmt::print("Reserved {}\n", me->URL(claimed->Name));
  } else if (word == "rm" || word == "remove") {
    std::string name = normalise(args[1]);
    // Release returns only an error, so the printed address is built from the normalised name that
    // was sent.
    if (auto err = s->client.Release(ctx, name)) return friendly(err);
    fmt::print("Released {}\n", me->URL(name));
  } else if (word == "check") {
    // check sends the name as typed, not normalised, and prints the name the service returns.
    auto avail = s->client.CheckName(ctx, args[1]);
    if (!avail) return friendly(avail.error());
    std::string address = me->URL(avail->Name);
    if (avail->Available)
      fmt::print("{} {} is available. Reserve it: {}\n", green(kCheck), address,
                 bold("ostrel domains add " + avail->Name));
    else
      fmt::print("{} {}: {}\n", red("✗"), address, avail->Reason);
  } else {
    return base::Error::New(kUsage);
  }
  std::fflush(stdout);
  return {};
}

} // namespace ostrel::cli
