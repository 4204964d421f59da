/*
 * Signs this computer in through one fixed sequence. A client without a token asks for a code,
 * verifies it, and gets a short sign-in session; a second client carries that session to complete
 * a first-time profile and create a token of this computer's own. Only once that token exists is
 * the stored sign-in revoked and replaced, so a failure in any earlier step leaves the old sign-in
 * in place. SessionEnder logs the session out on every return path after verification. session()
 * and revokePrevious() rebuild a client from what the store holds, using the stored server rather
 * than any flag.
 */
#include "cli/login.h"

#include <fmt/format.h>

#include "base/build_config.h"
#include "cli/flags.h"
#include "cli/helpers.h"
#include "cli/prompt.h"
#include "cli/style.h"

namespace ostrel::cli {

base::Result<Session> session() {
  auto store = state::DefaultStore();
  if (!store) return store.error();
  auto st = store->Load();
  if (!st) return st.error();
  auto token = store->Token(*st);
  if (!token) return token.error();
  return Session{*store, *st, api::New(st->Server, *token)};
}

void revokePrevious(const base::Context& ctx, const state::Store& store) {
  auto st = store.Load();
  if (!st) return;
  auto token = store.Token(*st);
  // An ID of 0 gives no token to revoke; the revoke result is ignored, and the local clear below
  // runs whether or not the token could be read or revoked.
  if (token && st->TokenID != 0) (void)api::New(st->Server, *token).RevokeToken(ctx, st->TokenID);
  (void)store.Clear(*st);
}

base::Result<std::string> askEmail(const base::Context& ctx, const api::Client& client,
                                   const std::string& given) {
  std::string email = given;
  if (email.empty()) {
    auto answer = prompt("Email: ");
    if (!answer) return answer.error();
    email = *answer;
  }
  // The answer is printed only after the service accepted the request; a failed request returns
  // its error with nothing printed.
  if (auto err = client.RequestCode(ctx, email)) return err;
  fmt::print("If {} may sign in, a 6-digit code is on its way.\n", email);
  std::fflush(stdout);
  return email;
}

base::Result<api::Verified> askCode(const base::Context& ctx, const api::Client& client,
                                    const std::string& email) {
  for (int attempt = 1;; ++attempt) {
    auto code = prompt("Code: ");
    if (!code) return code.error();
    auto verified = client.VerifyCode(ctx, email, *code);
    // Failures on attempts 1 and 2 print the service's message and ask again; the third failure is
    // returned as the command's error, unprinted.
    if (verified || attempt == 3) return verified;
    fmt::print("{}\n", verified.error().message());
    std::fflush(stdout);
  }
}

base::Result<api::User> askProfile(const base::Context& ctx, const api::Client& sessionClient,
                                   const api::User& user) {
  fmt::print(
      "\nFirst sign-in: choose a username. It identifies you; addresses are names you reserve "
      "separately.\n");
  // There is no attempt limit here: only an accepted profile or a failed prompt, such as
  // ErrNoInput at end of input, ends the loop.
  for (;;) {
    auto handle = prompt("Username: ");
    if (!handle) return handle.error();
    auto name = prompt(fmt::format("Your name [{}]: ", user.Name));
    if (!name) return name.error();
    // An empty answer keeps the name the service already has, which the question shows in
    // brackets.
    std::string display = name->empty() ? user.Name : *name;
    auto done = sessionClient.CompleteProfile(ctx, *handle, display);
    if (done) return done;
    fmt::print("{}\n", done.error().message());
    std::fflush(stdout);
  }
}

namespace {

// Ends the sign-in session however the command ends, on a context that no interrupt cancels.
class SessionEnder {
public:
  explicit SessionEnder(const api::Client& c) : client_(c) {}
  // Uses a background context so the logout still goes out after an interrupt has cancelled the
  // command's context; its result is ignored.
  ~SessionEnder() { (void)client_.Logout(base::Context::Background()); }
  SessionEnder(const SessionEnder&) = delete;
  SessionEnder& operator=(const SessionEnder&) = delete;

private:
  const api::Client& client_;
};

} // namespace

base::Error cmdLogin(const base::Context& ctx, const Args& args) {
  FlagSet flags("login");
  std::string& server =
      flags.stringVar("server", envOr("OSTREL_SERVER", build::kDefaultServer), "Ostrel server");
  std::string& emailOpt = flags.stringVar("email", "", "your email");
  if (auto err = flags.parse(args)) return err;

  auto store = state::DefaultStore();
  if (!store) return store.error();
  api::Client client = api::New(server, "");

  auto email = askEmail(ctx, client, emailOpt);
  if (!email) return email.error();
  auto verified = askCode(ctx, client, *email);
  if (!verified) return verified.error();

  api::Client sessionClient = api::New(server, verified->Session);
  // Declared after sessionClient, so it is destroyed first and its reference to the client is
  // still valid when it logs out.
  SessionEnder ender(sessionClient);

  api::User user = verified->User;
  if (user.Handle.empty()) {
    auto completed = askProfile(ctx, sessionClient, user);
    if (!completed) return completed.error();
    user = *completed;
  }
  auto token = sessionClient.CreateToken(ctx, "cli " + hostname());
  if (!token) return token.error();
  // Runs after the new token exists; any failure before this point leaves the earlier sign-in
  // stored and usable.
  revokePrevious(ctx, *store);
  state::State st;
  // The server this client was built with: the --server flag, else OSTREL_SERVER, else the build
  // default.
  st.Server = client.Server;
  st.Email = user.Email;
  st.Handle = user.Handle;
  st.TokenID = token->Info.ID;
  if (auto err = store->Save(st, token->Token)) return err;

  fmt::print("\n  {} Welcome to Ostrel, {}!\n", green(kCheck), bold(user.Handle));
  fmt::print("  {}\n\n", dim("Signed in as " + user.Email + ". This computer's token is " +
                             token->Info.Hint + "."));
  fmt::print("  Share a port:  {}\n", teal("ostrel http 3000"));
  fmt::print("  Check a name:  {}\n\n", teal("ostrel domains check myapp"));
  std::fflush(stdout);
  return {};
}

} // namespace ostrel::cli
