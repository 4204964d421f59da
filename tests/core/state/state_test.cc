/*
 * Tests the sign-in state store. DefaultStore derives its directory from OSTREL_HOME,
 * XDG_CONFIG_HOME and HOME, a server address maps to an account key, and Load, Save, Token and
 * Clear handle state.json and the token. StoreTest points DBUS_SESSION_BUS_ADDRESS at a socket
 * that does not exist, so the secret store never answers and tokens go to an owner-only file.
 * EnvGuard saves each variable's first value and restores it on destruction. The last test caps
 * the file size so writes fail part-way, and checks that the earlier record survives.
 */
#include "core/state/state.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "core/state/atomic_file.h"

namespace ostrel::state {
namespace {

namespace fs = std::filesystem;

// Sets or unsets environment variables for one test and restores them afterwards.
class EnvGuard {
public:
  // Only the first set of a key saves its old value, so setting the same key twice still restores
  // the value from before the guard. A nullopt value unsets the variable.
  void set(const char* key, std::optional<std::string> value) {
    if (!saved_.count(key)) {
      const char* old = std::getenv(key);
      saved_[key] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value)
      ::setenv(key, value->c_str(), 1);
    else
      ::unsetenv(key);
  }
  // Each touched variable gets back its saved value, or is removed if it was absent before the
  // guard.
  ~EnvGuard() {
    for (auto& [k, v] : saved_) {
      if (v)
        ::setenv(k.c_str(), v->c_str(), 1);
      else
        ::unsetenv(k.c_str());
    }
  }

private:
  // Keyed by variable name. nullopt records that the variable was absent.
  std::map<std::string, std::optional<std::string>> saved_;
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void spit(const fs::path& p, std::string_view data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
}

// Only the nine permission bits are kept, so the result compares directly with 0700 or 0600. A
// failed stat is reported as a test failure and yields 0 from the zeroed struct.
unsigned modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// A state directory in a fresh temporary directory, with no secret service reachable so the
// token always takes the file path.
class StoreTest : public ::testing::Test {
protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ostrel-state-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // A socket path inside the fresh temporary directory that nothing listens on, so every secret
    // store lookup fails.
    env_.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (root_ / "no-bus").string());
    // Three levels below the temporary root that do not exist yet, so Save has to create the whole
    // chain.
    store_.Dir = (root_ / "a" / "b" / "ostrel").string();
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path root_;
  EnvGuard env_;
  Store store_;
};

// Each row gives OSTREL_HOME, XDG_CONFIG_HOME, HOME, the expected directory and the expected
// error. A non-empty OSTREL_HOME wins even when relative, and an empty one counts as unset. A
// trailing slash on XDG still gives "/xdg/ostrel", an empty XDG falls through to HOME +
// "/.config/ostrel", and a relative XDG is an error rather than a fallback. An empty HOME counts
// as undefined.
TEST(DefaultStoreTest, DirectoryFromEnvironment) {
  struct Case {
    std::optional<std::string> ostrelHome, xdg, home;
    std::string dir, err;
  } cases[] = {
      {"rel/dir", "/x", "/h", "rel/dir", ""},
      {"", "/xdg", "/h", "/xdg/ostrel", ""},
      {std::nullopt, "/xdg/", "/h", "/xdg/ostrel", ""},
      {std::nullopt, "", "/home/u", "/home/u/.config/ostrel", ""},
      {std::nullopt, std::nullopt, "/home/u", "/home/u/.config/ostrel", ""},
      {std::nullopt, "relative/cfg", "/home/u", "", "path in $XDG_CONFIG_HOME is relative"},
      {std::nullopt, std::nullopt, std::nullopt, "",
       "neither $XDG_CONFIG_HOME nor $HOME are defined"},
      {std::nullopt, "", "", "", "neither $XDG_CONFIG_HOME nor $HOME are defined"},
  };
  for (const auto& c : cases) {
    // A fresh guard per case restores all three variables at the end of the iteration, so no case
    // leaks into the next.
    EnvGuard env;
    env.set("OSTREL_HOME", c.ostrelHome);
    env.set("XDG_CONFIG_HOME", c.xdg);
    env.set("HOME", c.home);
    auto store = DefaultStore();
    if (c.err.empty()) {
      ASSERT_TRUE(store.ok()) << store.error().message();
      EXPECT_EQ(store->Dir, c.dir);
    } else {
      ASSERT_FALSE(store.ok());
      EXPECT_EQ(store.error().message(), c.err);
    }
  }
}

// DefaultStore only computes the path; it must not create the ostrel directory under
// XDG_CONFIG_HOME.
TEST(DefaultStoreTest, CreatesNothing) {
  char tmpl[] = "/tmp/ostrel-state-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  EnvGuard env;
  env.set("OSTREL_HOME", std::nullopt);
  env.set("XDG_CONFIG_HOME", std::string(tmpl));
  ASSERT_TRUE(DefaultStore().ok());
  EXPECT_FALSE(fs::exists(fs::path(tmpl) / "ostrel"));
  fs::remove_all(tmpl);
}

TEST(AccountTest, HostOfServerAddress) {
  struct Case {
    std::string server, want;
  } cases[] = {
      {"https://api.example.com", "api.example.com"},
      {"https://api.example.com/", "api.example.com"},
      {"http://127.0.0.1:8443/", "127.0.0.1:8443"},
      {"https://[::1]:9000", "[::1]:9000"},
      {"api.example.com", "api.example.com"},
      {"localhost:8080", "localhost:8080"},
      {"http://bad host", "http://bad host"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(account(c.server), c.want) << c.server;
}

TEST_F(StoreTest, PathJoinsDirectory) {
  // The join uses a single slash whether or not Dir already ends with one.
  EXPECT_EQ(Store{"rel"}.path("state.json"), "rel/state.json");
  EXPECT_EQ(Store{"/x/y/"}.path("token"), "/x/y/token");
}

TEST_F(StoreTest, LoadWithoutFileIsNotSignedIn) {
  auto st = store_.Load();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), ErrNotSignedIn());
  EXPECT_EQ(st.error().message(), "not signed in; run: ostrel login");
}

// Field names match without regard to case ("Server", "TOKEN_ID"), and unknown keys are ignored.
// An absent or empty server means not signed in rather than an error. Malformed JSON, wrong value
// types or a non-object top level give an error whose message starts with "read <path>: ".
TEST_F(StoreTest, LoadOfRecordContents) {
  struct Case {
    std::string json;
    std::optional<State> want; // nullopt: not signed in
    std::string errPrefix;     // non-empty: a read error
  } cases[] = {
      {"{}", std::nullopt, ""},
      {"null", std::nullopt, ""},
      {R"({"server":"","email":"a@b"})", std::nullopt, ""},
      {R"({"server":"https://s","email":"a@b","handle":"ann","token_id":42,"token_in_file":true,"extra":[1]})",
       State{"https://s", "a@b", "ann", 42, true}, ""},
      {R"({"Server":"https://s","TOKEN_ID":7})", State{"https://s", "", "", 7, false}, ""},
      {"not json", std::nullopt, "read "},
      {R"({"server":"https://s")", std::nullopt, "read "},
      {R"({"server":5})", std::nullopt, "read "},
      {R"({"server":"https://s","token_id":"7"})", std::nullopt, "read "},
      {"[1,2]", std::nullopt, "read "},
  };
  // The directory is made here so the loop can write state.json into it.
  fs::create_directories(store_.Dir);
  for (const auto& c : cases) {
    spit(store_.path("state.json"), c.json);
    auto st = store_.Load();
    if (c.want) {
      ASSERT_TRUE(st.ok()) << c.json << ": " << st.error().message();
      EXPECT_EQ(*st, *c.want) << c.json;
    } else if (c.errPrefix.empty()) {
      ASSERT_FALSE(st.ok()) << c.json;
      EXPECT_EQ(st.error(), ErrNotSignedIn()) << c.json;
    } else {
      ASSERT_FALSE(st.ok()) << c.json;
      EXPECT_NE(st.error(), ErrNotSignedIn());
      // rfind with start position 0 checks the message for a prefix.
      EXPECT_EQ(st.error().message().rfind("read " + store_.path("state.json") + ": ", 0), 0u)
          << st.error().message();
    }
  }
}

// The token is kept byte for byte, leading space and trailing newline included. The record is
// pretty-printed with a two-space indent, a fixed key order and no trailing newline. The directory
// is 0700 and both files are 0600.
TEST_F(StoreTest, SaveWithoutSecretServiceUsesOwnerOnlyTokenFile) {
  const std::string token = " tok-123\n"; // kept byte for byte
  State in{"https://api.example.com", "ann@example.com", "ann", 99, false};
  ASSERT_FALSE(store_.Save(in, token));

  EXPECT_EQ(modeOf(store_.Dir), 0700u);
  EXPECT_EQ(modeOf(store_.path("token")), 0600u);
  EXPECT_EQ(modeOf(store_.path("state.json")), 0600u);
  EXPECT_EQ(slurp(store_.path("token")), token);
  EXPECT_EQ(slurp(store_.path("state.json")), "{\n"
                                              "  \"server\": \"https://api.example.com\",\n"
                                              "  \"email\": \"ann@example.com\",\n"
                                              "  \"handle\": \"ann\",\n"
                                              "  \"token_id\": 99,\n"
                                              "  \"token_in_file\": true\n"
                                              "}");

  auto st = store_.Load();
  ASSERT_TRUE(st.ok());
  // Save recorded TokenInFile as true because the secret store was unreachable, so the expected
  // state is adjusted before comparing.
  in.TokenInFile = true;
  EXPECT_EQ(*st, in);
  auto tok = store_.Token(*st);
  ASSERT_TRUE(tok.ok());
  EXPECT_EQ(*tok, token);

  // Nothing but the two files: no temporary file is left behind.
  int n = 0;
  // Exactly two entries (state.json and token) shows that no temporary file from the writes
  // remains.
  for (auto& e : fs::directory_iterator(store_.Dir)) {
    (void)e;
    ++n;
  }
  EXPECT_EQ(n, 2);
}

// Token follows the flag in the State it is given, not the files on disk. With TokenInFile true
// and no file it reports not signed in. With the flag false the existing token file is ignored and
// only the unreachable secret store is asked.
TEST_F(StoreTest, TokenFollowsTheStoredFlag) {
  fs::create_directories(store_.Dir);
  State inFile{"https://s", "e", "h", 1, true};
  auto tok = store_.Token(inFile); // no token file
  ASSERT_FALSE(tok.ok());
  EXPECT_EQ(tok.error(), ErrNotSignedIn());

  spit(store_.path("token"), "file-token");
  State inStore = inFile;
  inStore.TokenInFile = false; // the secret store is asked, and it does not answer
  tok = store_.Token(inStore);
  ASSERT_FALSE(tok.ok());
  EXPECT_EQ(tok.error(), ErrNotSignedIn());
}

TEST_F(StoreTest, ClearRemovesRecordAndToken) {
  State s{"https://s", "e", "h", 1, false};
  ASSERT_FALSE(store_.Save(s, "t"));
  // Save and Clear return an Error that is falsy on success.
  ASSERT_FALSE(store_.Clear(s));
  EXPECT_FALSE(fs::exists(store_.path("state.json")));
  EXPECT_FALSE(fs::exists(store_.path("token")));
  EXPECT_EQ(store_.Load().error(), ErrNotSignedIn());

  // Nothing left to clear, or only the record: still success.
  EXPECT_FALSE(store_.Clear(s));
  spit(store_.path("state.json"), R"({"server":"https://s"})");
  EXPECT_FALSE(store_.Clear(s));
  EXPECT_FALSE(fs::exists(store_.path("state.json")));
}

TEST_F(StoreTest, SaveFailsWhenDirectoryCannotBeCreated) {
  fs::create_directories(root_);
  // A regular file sits where a parent directory has to go, so creating Dir fails and Save returns
  // a truthy Error.
  spit(root_ / "file", "x");
  Store s{(root_ / "file" / "sub").string()};
  EXPECT_TRUE(s.Save(State{"https://s"}, "t"));
}

// A write that stops part-way (a full disk, simulated by a file size limit) must leave the
// earlier record and token whole.
TEST_F(StoreTest, FailedSaveLeavesEarlierRecordIntact) {
  State old{"https://old.example.com", "old@example.com", "old", 5, false};
  ASSERT_FALSE(store_.Save(old, "old-token"));
  const std::string oldJson = slurp(store_.path("state.json"));

  // SIGXFSZ is ignored so that going past RLIMIT_FSIZE makes the write fail with an error instead
  // of killing the process. The previous handler is kept so it can be restored.
  struct sigaction ign {
  }, prev{};
  ign.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ign, &prev), 0);
  struct rlimit lim {
  }, saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  lim = saved;
  // With a soft limit of 64 bytes, the 200-byte token fails, and so does the record with a
  // 200-character email, while "small" fits.
  lim.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lim), 0);

  // First the token is too large, then (with a small token) the record is.
  Error tokenErr =
      store_.Save(State{"https://new.example.com", "n", "n", 6}, std::string(200, 't'));
  Error recordErr =
      store_.Save(State{"https://new.example.com", std::string(200, 'e'), "n", 6}, "small");

  // The limit and the handler are restored before the checks, so slurp and Load below run
  // uncapped.
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
  ::sigaction(SIGXFSZ, &prev, nullptr);

  EXPECT_TRUE(tokenErr);
  EXPECT_TRUE(recordErr);
  EXPECT_EQ(slurp(store_.path("state.json")).substr(0, 40), oldJson.substr(0, 40));
  // The second Save replaced the token before the record failed; whatever is there is whole.
  auto tok = slurp(store_.path("token"));
  EXPECT_TRUE(tok == "old-token" || tok == "small") << tok;
  auto st = store_.Load();
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(st->Server, "https://old.example.com");
  // Temporary files carry ".tmp-" in their name, and none may survive the failed saves.
  for (auto& e : fs::directory_iterator(store_.Dir))
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
}

} // namespace
} // namespace ostrel::state
