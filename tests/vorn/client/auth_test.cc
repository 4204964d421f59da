/*
 * Unit tests of the client's authentication helpers: GetAuthKey as an MD5 of the token followed by
 * the decimal timestamp, the scopes that decide which messages TokenAuthSetterVerifier signs,
 * BuildClientAuth's method check and its file token source, the members BuildLogin fills, and the
 * order of Logger prefixes.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "support/certs.h"
#include "vorn/client/auth.h"
#include "vorn/client/logger.h"
#include "vorn/client/service.h"

namespace vorn::client {
namespace {

TEST(GetAuthKeyTest, Md5OfTokenAndDecimalTimestamp) {
  // Computed independently of the implementation with the command-line md5 of the same text.
  EXPECT_EQ(GetAuthKey("", 0), "cf28e99e320aa551945fbb5fc2d31b35");     // md5("0")
  EXPECT_EQ(GetAuthKey("", 123), "20afc63422f93c1d3adf1ba1802f9049");   // md5("123")
  EXPECT_EQ(GetAuthKey("abc", -5), "f7d9e667e71a3d2815c5635781933fac"); // md5("abc-5")
  // Keys depend on the timestamp, so neighbouring timestamps must give different keys.
  EXPECT_NE(GetAuthKey("", 1), GetAuthKey("", 2));
  EXPECT_EQ(GetAuthKey("", 7).size(), 32u);
}

// The login gets a key whatever the scopes are; pings and work connections get one only when their
// scope is listed, and each Set call must return a false value.
TEST(TokenSetterTest, ScopesDecideWhichMessagesCarryKeys) {
  struct Case {
    std::vector<std::string> scopes;
    bool ping, workConn;
  };
  for (const auto& c :
       {Case{{}, false, false}, Case{{"HeartBeats"}, true, false},
        Case{{"NewWorkConns"}, false, true}, Case{{"HeartBeats", "NewWorkConns"}, true, true}}) {
    TokenAuthSetterVerifier s(c.scopes, "secret");
    msg::Login login;
    login.Timestamp = 42;
    EXPECT_FALSE(s.SetLogin(login));
    EXPECT_EQ(login.PrivilegeKey, GetAuthKey("secret", 42));
    msg::Ping ping;
    EXPECT_FALSE(s.SetPing(ping));
    EXPECT_EQ(!ping.PrivilegeKey.empty(), c.ping);
    if (c.ping) {
      // The ping's timestamp is filled in by the setter itself, so the expected key is built from
      // the value read back.
      EXPECT_EQ(ping.PrivilegeKey, GetAuthKey("secret", ping.Timestamp));
    }
    msg::NewWorkConn wc;
    EXPECT_FALSE(s.SetNewWorkConn(wc));
    EXPECT_EQ(!wc.PrivilegeKey.empty(), c.workConn);
    // A work connection gets a timestamp only along with its key, so without the scope it stays 0.
    EXPECT_EQ(wc.Timestamp != 0, c.workConn);
  }
}

TEST(BuildClientAuthTest, MethodsAndTokenSource) {
  config::AuthClientConfig cfg;
  cfg.method = "oidc";
  EXPECT_EQ(BuildClientAuth(cfg).error().message(), "unsupported auth method: oidc");

  cfg.method = "token";
  cfg.token = "t1";
  auto a = BuildClientAuth(cfg);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->EncryptionKey(), "t1");

  auto dir = ostrel::testing::makeTempDir();
  std::ofstream(dir + "/tok") << "from-file\n";
  // The file source takes precedence over cfg.token, which is still "t1"; the trailing newline in
  // the file is not part of the key.
  cfg.tokenSource = config::ValueSource{"file", config::FileSource{dir + "/tok"}, std::nullopt};
  a = BuildClientAuth(cfg);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->EncryptionKey(), "from-file");

  cfg.tokenSource->file->path = dir + "/missing";
  auto bad = BuildClientAuth(cfg);
  ASSERT_FALSE(bad.ok());
  // rfind with position 0 is a starts-with test, so only the prefix naming the field is fixed.
  EXPECT_EQ(bad.error().message().rfind("failed to resolve auth.tokenSource: ", 0), 0u);
}

TEST(BuildLoginTest, FillsEveryMember) {
  config::ClientCommonConfig common;
  common.user = "u";
  common.clientID = "cid";
  common.metadatas = {{"token", "acct-token"}};
  common.transport.poolCount = 1;
  TokenAuthSetterVerifier setter({}, "");
  auto first = BuildLogin(common, "", "", setter);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->Version, "0.72.0");
  EXPECT_EQ(first->Os, "linux");
  EXPECT_EQ(first->Arch, "amd64");
  EXPECT_EQ(first->User, "u");
  EXPECT_EQ(first->ClientID, "cid");
  EXPECT_EQ(first->RunID, "");
  EXPECT_EQ(first->Metas.at("token"), "acct-token");
  EXPECT_EQ(first->PoolCount, 1);
  // The timestamp is the current time, so it is only bounded from below.
  EXPECT_GT(first->Timestamp, 1600000000);
  // With an empty token the key is the MD5 of the timestamp's digits alone.
  EXPECT_EQ(first->PrivilegeKey, GetAuthKey("", first->Timestamp));
  // The same setter is reused, and the run ID is passed through unchanged.
  auto again = BuildLogin(common, "abc123", "", setter);
  EXPECT_EQ(again->RunID, "abc123");
}

TEST(LoggerTest, PrefixesInPriorityOrderAndReplacedByName) {
  Logger l;
  l.AddPrefix("proxy", "web", 20);
  l.AddPrefix("runID", "r1");  // default priority 10 sorts first
  l.AddPrefix("zero", "z", 0); // below 1 counts as 10: after runID, stable
  EXPECT_EQ(l.L().Prefixes(), "[r1] [z] [web] ");
  // Adding an existing name replaces its value and keeps its place, so the order stays r2, z, web.
  l.AddPrefix("runID", "r2");
  ASSERT_EQ(l.Prefixes().size(), 3u);
  EXPECT_EQ(l.Prefixes()[0].value, "r2");
  EXPECT_EQ(l.Prefixes()[1].value, "z");
  EXPECT_EQ(l.Prefixes()[2].value, "web");
}

} // namespace
} // namespace vorn::client
