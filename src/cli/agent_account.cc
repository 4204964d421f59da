// The account methods of agent mode: the local sign-in, the two- or three-step sign-in by
// e-mail code, sign-out and the name operations.
#include <algorithm>
#include <cctype>

#include "base/strings.h"
#include "cli/agent_methods.h"
#include "cli/agent_params.h"
#include "cli/helpers.h"
#include "cli/login.h"
#include "core/api/client.h"
#include "core/state/state.h"

namespace ostrel::cli {

using base::Error;
using base::Result;
using Json = Agent::Json;

namespace {

std::string trimLower(std::string_view s) {
  std::string out(base::trimSpace(s));
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

Json okResult() {
  Json r;
  r["ok"] = true;
  return r;
}

Json signedIn(const std::string& email, const std::string& handle) {
  Json r;
  r["email"] = email;
  r["handle"] = handle;
  r["signed_in"] = true;
  return r;
}

}  // namespace

Result<Json> Agent::session(const std::string&) {
  auto store = state::DefaultStore();
  if (!store) return store.error();
  Json out;
  auto st = store->Load();
  if (st.ok() && store->Token(*st).ok()) {
    out["email"] = st->Email;
    out["handle"] = st->Handle;
    out["server"] = st->Server;
    out["signed_in"] = true;
    return out;
  }
  out["server"] = server_;
  out["signed_in"] = false;
  return out;
}

Result<Json> Agent::loginCode(const std::string& params) {
  EmailParams p;
  if (Error e = decodeParams(params, p)) return e;
  if (Error e = api::New(server_, "").RequestCode(ctx_, p.Email)) return e;
  return okResult();
}

Result<Json> Agent::loginVerify(const std::string& params) {
  VerifyParams p;
  if (Error e = decodeParams(params, p)) return e;
  auto v = api::New(server_, "").VerifyCode(ctx_, p.Email, p.Code);
  if (!v) return v.error();
  if (!v->User.Handle.empty()) return finishLogin(v->Session, v->User);
  {
    std::lock_guard lk(mu_);
    pending_ = {p.Email, v->Session};
  }
  Json r;
  r["name"] = v->User.Name;
  r["needs_profile"] = true;
  return r;
}

Result<Json> Agent::loginProfile(const std::string& params) {
  ProfileParams p;
  if (Error e = decodeParams(params, p)) return e;
  std::string session_text;
  {
    std::lock_guard lk(mu_);
    session_text = pending_.session;
  }
  if (session_text.empty()) return Error::New("sign in again; the code step expired");
  auto user = api::New(server_, session_text).CompleteProfile(ctx_, p.Handle, p.Name);
  if (!user) return user.error();
  return finishLogin(session_text, *user);
}

Result<Json> Agent::finishLogin(const std::string& session_text, const api::User& user) {
  api::Client client = api::New(server_, session_text);
  // The short sign-in session ends whatever happens, even when the agent is being interrupted.
  struct EndSession {
    const api::Client& c;
    ~EndSession() { (void)c.Logout(base::Context::WithoutCancel(base::Context::Background())); }
  } end_session{client};

  auto token = client.CreateToken(ctx_, "app " + hostname());
  if (!token) return token.error();
  auto store = state::DefaultStore();
  if (!store) return store.error();
  revokePrevious(ctx_, *store);
  state::State st;
  st.Server = server_;  // kept exactly as given; the client trims it when it is used
  st.Email = user.Email;
  st.Handle = user.Handle;
  st.TokenID = token->Info.ID;
  if (Error e = store->Save(st, token->Token)) return e;
  {
    std::lock_guard lk(mu_);
    pending_ = {};
  }
  return signedIn(user.Email, user.Handle);
}

Result<Json> Agent::logout(const std::string&) {
  stopAll();
  auto store = state::DefaultStore();
  if (!store) return store.error();
  revokePrevious(ctx_, *store);
  return okResult();
}

Result<Json> Agent::me(const std::string&) {
  auto s = cli::session();
  if (!s) return s.error();
  auto me = s->client.Me(ctx_);
  if (!me) return me.error();
  // As the service sent it: [] stays [], a list it left out or sent as null stays null.
  return api::toJSON(*me);
}

Result<Json> Agent::claim(const std::string& params) {
  NameParams p;
  if (Error e = decodeParams(params, p)) return e;
  auto s = cli::session();
  if (!s) return s.error();
  auto sub = s->client.Claim(ctx_, trimLower(p.Name));
  if (!sub) return sub.error();
  return api::toJSON(*sub);
}

Result<Json> Agent::check(const std::string& params) {
  NameParams p;
  if (Error e = decodeParams(params, p)) return e;
  auto s = cli::session();
  if (!s) return s.error();
  auto a = s->client.CheckName(ctx_, p.Name);
  if (!a) return a.error();
  return api::toJSON(*a);
}

Result<Json> Agent::release(const std::string& params) {
  NameParams p;
  if (Error e = decodeParams(params, p)) return e;
  auto s = cli::session();
  if (!s) return s.error();
  if (Error e = s->client.Release(ctx_, trimLower(p.Name))) return e;
  return okResult();
}

}  // namespace ostrel::cli
