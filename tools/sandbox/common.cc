/*
 * Keeps the sandbox's in-memory service records and issues their random credentials (sign-in
 * codes, session ids, account tokens, temporary tickets), all drawn from OpenSSL's RAND_bytes. One
 * counter, next_id_, numbers accounts, tokens and name reservations alike, so a Name's seq
 * reflects reservation order. Sign-in runs from newCode through checkCode to accountFor and
 * newSession. Later requests map a session or token text back to an account id and then through
 * account(id). Returned pointers address std::map entries, which stay valid until that entry is
 * erased.
 */
#include "common.h"

#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace ostrel::sandbox {

namespace {

// Whole seconds since the Unix epoch; stored as a Name's created_at by claim.
std::int64_t now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

} // namespace

Sandbox::Sandbox(Config cfg) : cfg_(std::move(cfg)) {}

// Each random byte becomes two hex digits, high nibble first, so the result has 2n characters:
// byte 0xa7 gives "a7", and randomHex(16) gives 32 characters.
std::string Sandbox::randomHex(size_t n) {
  std::vector<unsigned char> b(n);
  RAND_bytes(b.data(), static_cast<int>(n));
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (auto c : b) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Four random bytes are joined big-endian, reduced mod 1000000 and zero-padded to six digits:
// 0x00000539 = 1337 becomes "001337". A new code replaces any pending one and resets its failure
// count.
std::string Sandbox::newCode(const std::string& email) {
  unsigned char b[4];
  RAND_bytes(b, sizeof b);
  std::uint32_t v =
      (std::uint32_t(b[0]) << 24 | std::uint32_t(b[1]) << 16 | std::uint32_t(b[2]) << 8 | b[3]) %
      1000000;
  char code[8];
  std::snprintf(code, sizeof code, "%06u", v);
  codes_[email] = PendingCode{code, 0};
  // last_codes_ keeps the code even after checkCode erases the pending entry, so lastCode still
  // returns it.
  last_codes_[email] = code;
  return code;
}

std::string Sandbox::lastCode(const std::string& email) const {
  auto it = last_codes_.find(email);
  return it == last_codes_.end() ? "" : it->second;
}

bool Sandbox::checkCode(const std::string& email, const std::string& code) {
  auto it = codes_.find(email);
  if (it == codes_.end()) return false;
  if (it->second.code == code) {
    codes_.erase(it);
    return true;
  }
  // The fifth wrong guess erases the pending code; from then on even the right code fails until
  // newCode issues another.
  if (++it->second.failures >= 5) codes_.erase(it);
  return false;
}

Account& Sandbox::accountFor(const std::string& email) {
  for (auto& [id, a] : accounts_)
    if (a.email == email) return a;
  Account a;
  a.id = next_id_++;
  a.email = email;
  a.name = email.substr(0, email.find('@'));
  return accounts_[a.id] = a;
}

Account* Sandbox::account(std::int64_t id) {
  auto it = accounts_.find(id);
  return it == accounts_.end() ? nullptr : &it->second;
}

Account* Sandbox::accountByHandle(const std::string& handle) {
  // An empty handle never matches, so accounts that have not yet chosen a handle cannot be found
  // by "".
  for (auto& [id, a] : accounts_)
    if (!handle.empty() && a.handle == handle) return &a;
  return nullptr;
}

std::string Sandbox::newSession(std::int64_t account) {
  // "sess_" plus 32 hex characters. bySession also returns nullptr when the session's account no
  // longer exists.
  std::string s = "sess_" + randomHex(16);
  sessions_[s] = account;
  return s;
}

Account* Sandbox::bySession(const std::string& session) {
  auto it = sessions_.find(session);
  return it == sessions_.end() ? nullptr : account(it->second);
}

void Sandbox::endSession(const std::string& session) {
  sessions_.erase(session);
}

std::pair<std::string, AccountToken*> Sandbox::newToken(std::int64_t account,
                                                        const std::string& label) {
  // The token text is "ost_" plus 40 hex characters. Only its last four characters survive in the
  // hint, so the full text exists only in the returned pair and as a key of token_ids_.
  std::string text = "ost_" + randomHex(20);
  AccountToken t;
  t.id = next_id_++;
  t.account = account;
  t.label = label;
  t.hint = "ost_…" + text.substr(text.size() - 4);
  token_ids_[text] = t.id;
  auto& stored = tokens_[t.id] = t;
  return {text, &stored};
}

Account* Sandbox::byToken(const std::string& token) {
  auto it = token_ids_.find(token);
  if (it == token_ids_.end()) return nullptr;
  // at() relies on newToken adding each token_ids_ entry together with its tokens_ record. Revoked
  // tokens stay in both maps but resolve to nullptr.
  auto& t = tokens_.at(it->second);
  if (t.revoked) return nullptr;
  return account(t.account);
}

AccountToken* Sandbox::token(std::int64_t id) {
  auto it = tokens_.find(id);
  return it == tokens_.end() ? nullptr : &it->second;
}

std::vector<const Name*> Sandbox::namesOf(std::int64_t account) const {
  std::vector<const Name*> out;
  for (const auto& [n, rec] : names_)
    if (rec.account == account) out.push_back(&rec);
  // Sorted by seq, i.e. reservation order, instead of the map's alphabetical order.
  std::sort(out.begin(), out.end(), [](const Name* a, const Name* b) { return a->seq < b->seq; });
  return out;
}

Name* Sandbox::name(const std::string& name) {
  auto it = names_.find(name);
  return it == names_.end() ? nullptr : &it->second;
}

Name& Sandbox::claim(const std::string& name, std::int64_t account) {
  // Overwrites any record already under this name and gives it a new seq.
  return names_[name] = Name{name, account, now(), next_id_++};
}

void Sandbox::release(const std::string& name) {
  names_.erase(name);
}

TempTicketRecord& Sandbox::newTemp() {
  static const char* words[] = {"brisk", "calm",  "amber", "quiet",
                                "lucky", "swift", "misty", "bold"};
  unsigned char b[1];
  RAND_bytes(b, 1);
  // The name is one of eight words, a dash and six hex characters; the ticket is "tkt_" plus 32
  // hex characters and keys the map.
  TempTicketRecord t{std::string(words[b[0] % 8]) + "-" + randomHex(3), "tkt_" + randomHex(16)};
  return tickets_[t.ticket] = t;
}

const TempTicketRecord* Sandbox::byTicket(const std::string& ticket) const {
  auto it = tickets_.find(ticket);
  return it == tickets_.end() ? nullptr : &it->second;
}

} // namespace ostrel::sandbox
