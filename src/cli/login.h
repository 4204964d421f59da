// Signing this computer in: "ostrel login" (e-mail, six-digit code, first-time profile, a token
// of its own for this computer), and the two shared steps every other command and agent mode
// use: session() for a signed-in API client, revokePrevious() to revoke and forget whatever
// sign-in is stored.
#pragma once

#include <string>

#include "cli/commands.h"
#include "core/api/client.h"
#include "core/state/state.h"

namespace ostrel::cli {

struct Session {
  state::Store store;
  state::State st;
  api::Client client;
};

// The store, the stored record and a client carrying the stored token. Errors of the store
// (ErrNotSignedIn for a computer that never signed in) come back unchanged.
base::Result<Session> session();

// Revokes the stored token on the server it belongs to (when it can be read and has an ID) and
// clears the local sign-in. Never fails; every failure is ignored.
void revokePrevious(const base::Context& ctx, const state::Store& store);

base::Error cmdLogin(const base::Context& ctx, const Args& args);

// The e-mail address (asked for when email is empty), after the service was asked to send a
// code to it.
base::Result<std::string> askEmail(const base::Context& ctx, const api::Client& client,
                                   const std::string& email);
// Up to three codes; the sign-in session and the user.
base::Result<api::Verified> askCode(const base::Context& ctx, const api::Client& client,
                                    const std::string& email);
// The first-time profile, asked until the service accepts it.
base::Result<api::User> askProfile(const base::Context& ctx, const api::Client& sessionClient,
                                   const api::User& user);

} // namespace ostrel::cli
