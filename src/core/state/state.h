// The account record of this computer and where it lives: state.json in the state directory,
// the token in the desktop secret store or, when none answers, in an owner-only file beside it.
// A Store caches nothing; every call reads or writes the files afresh, so several processes of
// the program can share one directory.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ostrel::state {

using base::Error;
using base::Result;

// "not signed in; run: ostrel login", one shared value compared by identity.
const Error& ErrNotSignedIn();

struct State {
  std::string Server;       // "server"
  std::string Email;        // "email"
  std::string Handle;       // "handle"
  std::int64_t TokenID = 0; // "token_id"
  bool TokenInFile = false; // "token_in_file"

  friend bool operator==(const State&, const State&) = default;
};

struct Store {
  std::string Dir;

  // Dir joined with a file name.
  std::string path(std::string_view name) const;

  // The stored record, ErrNotSignedIn when there is none (or its server is empty), or
  // "read <path>: <parser error>" for a file that is not a valid record.
  Result<State> Load() const;
  // Writes the token (secret store first, the token file otherwise) and then the record; decides
  // TokenInFile itself. Both files are replaced atomically.
  Error Save(State state, const std::string& token) const;
  // The token as saved, or ErrNotSignedIn when it cannot be read from where the record says.
  Result<std::string> Token(const State& state) const;
  // Forgets the token (both places) and removes state.json; a missing file is no error.
  Error Clear(const State& state) const;
};

// The state directory from OSTREL_HOME, else $XDG_CONFIG_HOME/ostrel, else
// $HOME/.config/ostrel. Creates nothing.
Result<Store> DefaultStore();

// The name under which the token of a server is kept in the secret store: the host (and port)
// of the address, or the address itself when it has no host part.
std::string account(std::string_view server);

// The secret store's service name for every entry of the program.
inline constexpr std::string_view kSecretService = "ostrel";

} // namespace ostrel::state
