#include "cli/account.h"

#include <fmt/format.h>

#include "cli/helpers.h"
#include "cli/login.h"

namespace ostrel::cli {

base::Error cmdLogout(const base::Context& ctx) {
  auto store = state::DefaultStore();
  if (!store) return store.error();
  auto st = store->Load();
  if (!st) {
    fmt::print("Not signed in.\n");
    std::fflush(stdout);
    return {};
  }
  revokePrevious(ctx, *store);
  fmt::print("Signed out of {}; this computer's token is revoked.\n", st->Server);
  std::fflush(stdout);
  return {};
}

base::Error cmdWhoami(const base::Context& ctx) {
  auto s = session();
  if (!s) return s.error();
  auto me = s->client.Me(ctx);
  if (!me) return friendly(me.error());
  fmt::print("{} <{}> on {} ({})\n", me->User.Handle, me->User.Email, s->st.Server, me->User.Role);
  std::fflush(stdout);
  return {};
}

std::string signedInAs() {
  auto s = session();
  if (!s || s->st.Handle.empty()) return "";
  return s->st.Handle + " (" + s->st.Email + ")";
}

} // namespace ostrel::cli
