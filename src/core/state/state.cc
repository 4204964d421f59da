/*
 * Keeps the account record in state.json inside a directory chosen from environment variables, and
 * the token either in the desktop secret store or in an owner-only token file. Save creates the
 * directory first and tries the secret store. It writes the token file only when the store failed,
 * and otherwise removes any stale copy. It then records that choice in TokenInFile and writes
 * state.json last. Load maps a missing file or an empty server to ErrNotSignedIn, Token reads from
 * wherever TokenInFile points, and Clear removes all three.
 */
#include "core/state/state.h"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "base/json_fields.h"
#include "core/state/atomic_file.h"
#include "core/state/secret_store.h"

namespace ostrel::state {

namespace {

// Normalizing collapses "." and "..", so path(".") is Dir itself; for example "/a/b" joined with
// "." normalizes to "/a/b/", and the loop then trims it to "/a/b".
std::string joinPath(std::string_view dir, std::string_view name) {
  std::filesystem::path p(dir);
  p /= name;
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s.empty() ? "." : s;
}

std::string envValue(const char* key) {
  const char* v = std::getenv(key);
  return v ? std::string(v) : std::string();
}

// mkdir -p with mode for every directory it creates; existing ones are left as they are.
Error mkdirAll(const std::string& dir, mode_t mode) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return base::errorf("mkdir {}: not a directory", dir);
  }
  // Parents are created first, and the slash > 0 check stops "/x" from recursing on an empty
  // string.
  auto slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto err = mkdirAll(dir.substr(0, slash), mode)) return err;
  }
  // EEXIST is accepted because another process sharing the directory may create it between the
  // stat and this mkdir.
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST)
    return base::errorf("mkdir {}: {}", dir, std::strerror(errno));
  return {};
}

// A JSON null leaves s at its defaults, and Load then reports ErrNotSignedIn because Server is
// empty. The first member that fails to read ends decoding.
Error decodeState(const nlohmann::json& j, State& s) {
  if (j.is_null()) return {};
  if (!j.is_object())
    return base::errorf("json: cannot unmarshal {} into value of type State", base::jsonKind(j));
  for (auto err :
       {base::readMember(j, "server", s.Server), base::readMember(j, "email", s.Email),
        base::readMember(j, "handle", s.Handle), base::readMember(j, "token_id", s.TokenID),
        base::readMember(j, "token_in_file", s.TokenInFile)})
    if (err) return err;
  return {};
}

} // namespace

const Error& ErrNotSignedIn() {
  static const Error e = Error::New("not signed in; run: ostrel login");
  return e;
}

std::string Store::path(std::string_view name) const {
  return joinPath(Dir, name);
}

Result<Store> DefaultStore() {
  // OSTREL_HOME is used exactly as given, relative or not.
  if (auto home = envValue("OSTREL_HOME"); !home.empty()) return Store{home};
  std::string config = envValue("XDG_CONFIG_HOME");
  if (!config.empty()) {
    // Only $XDG_CONFIG_HOME is checked for being absolute; $HOME is taken as it is.
    if (config.front() != '/') return Error::New("path in $XDG_CONFIG_HOME is relative");
  } else {
    std::string home = envValue("HOME");
    if (home.empty()) return Error::New("neither $XDG_CONFIG_HOME nor $HOME are defined");
    config = home + "/.config";
  }
  return Store{joinPath(config, "ostrel")};
}

std::string account(std::string_view server) {
  auto u = boost::urls::parse_uri_reference(server);
  if (!u || !u->has_authority() || u->encoded_host().empty()) return std::string(server);
  return std::string(u->encoded_host_and_port());
}

Result<State> Store::Load() const {
  std::string file = path("state.json");
  auto data = readFile(file);
  if (!data) {
    // Only a missing file means not signed in; any other read error is passed through.
    if (base::is(data.error(), ErrFileNotFound())) return ErrNotSignedIn();
    return data.error();
  }
  State s;
  Error err;
  try {
    err = decodeState(nlohmann::json::parse(*data), s);
  } catch (const nlohmann::json::exception& e) {
    err = Error::New(e.what());
  }
  if (err) return base::wrap(err, "read {}", file);
  if (s.Server.empty()) return ErrNotSignedIn();
  return s;
}

Error Store::Save(State state, const std::string& token) const {
  if (auto err = mkdirAll(path("."), 0700)) return err;
  Error secretErr = secretSet(kSecretService, account(state.Server), token);
  // Any secret store failure, including no service answering, sends the token to the file instead.
  state.TokenInFile = static_cast<bool>(secretErr);
  if (state.TokenInFile) {
    if (auto err = writeFileAtomic(path("token"), token, 0600)) return err;
  } else {
    ::unlink(path("token").c_str());
  }
  nlohmann::ordered_json j;
  j["server"] = state.Server;
  j["email"] = state.Email;
  j["handle"] = state.Handle;
  j["token_id"] = state.TokenID;
  j["token_in_file"] = state.TokenInFile;
  // With the replace handler, invalid UTF-8 in a field is replaced instead of making dump throw.
  return writeFileAtomic(path("state.json"),
                         j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace), 0600);
}

Result<std::string> Store::Token(const State& state) const {
  if (state.TokenInFile) {
    auto data = readFile(path("token"));
    // Any read failure, not only a missing file, is reported as ErrNotSignedIn.
    if (!data) return ErrNotSignedIn();
    return *data;
  }
  auto secret = secretGet(kSecretService, account(state.Server));
  if (!secret) return ErrNotSignedIn();
  return *secret;
}

Error Store::Clear(const State& state) const {
  (void)secretDelete(kSecretService, account(state.Server));
  ::unlink(path("token").c_str());
  std::string file = path("state.json");
  if (::unlink(file.c_str()) != 0 && errno != ENOENT)
    return base::errorf("remove {}: {}", file, std::strerror(errno));
  return {};
}

} // namespace ostrel::state
