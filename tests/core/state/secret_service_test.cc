// The state store against a real Secret Service: gnome-keyring-daemon, unlocked, on a private
// session bus started by dbus-run-session. The outer test builds that session and runs the
// DISABLED_ cases of this file inside it (they need its environment and are not meant to run
// on their own).
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/state/state.h"

namespace ostrel::state {
namespace {

namespace fs = std::filesystem;

const char* kServer = "https://api.example.com:8443/";
const char* kAccount = "api.example.com:8443";

bool haveProgram(const char* name) {
  std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// Runs a shell command; gives its exit status and its standard output and error.
std::pair<int, std::string> shell(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return {-1, ""};
  std::array<char, 4096> buf{};
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  int status = ::pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Store sessionStore() {
  const char* dir = std::getenv("OSTREL_TEST_STATE_DIR");
  return Store{dir ? dir : ""};
}

TEST(SecretServiceTest, RealKeyringUnderPrivateSessionBus) {
  for (const char* prog : {"dbus-run-session", "gnome-keyring-daemon", "secret-tool"}) {
    if (!haveProgram(prog)) {
      const char* ci = std::getenv("CI");
      if (ci != nullptr && std::string(ci) == "true")
        FAIL() << prog << " is missing; install gnome-keyring, dbus and libsecret-tools";
      GTEST_SKIP() << "\n*** " << prog
                   << " is missing: the real Secret Service test does NOT run ***\n";
    }
  }
  char tmpl[] = "/tmp/ostrel-keyring-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  fs::path root(tmpl);
  for (auto d : {"home", "data", "config", "state"}) fs::create_directories(root / d);
  fs::create_directories(root / "run");
  fs::permissions(root / "run", fs::perms::owner_all, fs::perm_options::replace);

  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string r = root.string();
  std::string inner = "'" + self + "' --gtest_also_run_disabled_tests --gtest_filter=";
  std::string script =
      "set -e\n"
      "export HOME='" +
      r + "/home' XDG_DATA_HOME='" + r + "/data' XDG_CONFIG_HOME='" + r +
      "/config' XDG_RUNTIME_DIR='" + r + "/run' OSTREL_TEST_STATE_DIR='" + r +
      "/state'\n"
      "printf 'keyring-password' | gnome-keyring-daemon --unlock --components=secrets >/dev/null\n"
      // First a sign-in while no secret store answers, then one while it does.
      "DBUS_SESSION_BUS_ADDRESS='unix:path=" +
      r + "/no-bus' " + inner + "'SecretServiceSession.DISABLED_SaveWithoutSecretStore'\n" + inner +
      "'SecretServiceSession.DISABLED_SaveToSecretStore'\n";
  std::ofstream(root / "run.sh") << script;
  auto [status, out] = shell("dbus-run-session -- sh '" + r + "/run.sh'");
  EXPECT_EQ(status, 0) << out;
  // The inner runs must have run their cases, not skipped them.
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
  EXPECT_EQ(out.find("SKIPPED"), std::string::npos) << out;
  fs::remove_all(root);
}

TEST(SecretServiceSession, DISABLED_SaveWithoutSecretStore) {
  Store store = sessionStore();
  ASSERT_FALSE(store.Dir.empty());
  ASSERT_FALSE(store.Save(State{kServer, "ann@example.com", "ann", 3}, "old-token"));
  auto st = store.Load();
  ASSERT_TRUE(st.ok());
  EXPECT_TRUE(st->TokenInFile);
  EXPECT_EQ(slurp(store.path("token")), "old-token");
}

// Paths of the items holding our attributes, found by asking the service directly.
std::vector<std::string> itemPaths() {
  std::vector<std::string> paths;
  GHashTable* attrs = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attrs, (gpointer) "service", (gpointer) "ostrel");
  g_hash_table_insert(attrs, (gpointer) "username", (gpointer)kAccount);
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, nullptr);
  if (service != nullptr) {
    GList* items =
        secret_service_search_sync(service, nullptr, attrs, SECRET_SEARCH_ALL, nullptr, nullptr);
    for (GList* l = items; l != nullptr; l = l->next)
      paths.emplace_back(g_dbus_proxy_get_object_path(G_DBUS_PROXY(l->data)));
    g_list_free_full(items, g_object_unref);
    g_object_unref(service);
  }
  g_hash_table_unref(attrs);
  return paths;
}

TEST(SecretServiceSession, DISABLED_SaveToSecretStore) {
  Store store = sessionStore();
  ASSERT_FALSE(store.Dir.empty());
  const std::string token = "tok en\n";
  State s{kServer, "ann@example.com", "ann", 4};
  ASSERT_FALSE(store.Save(s, token));

  // The earlier file copy of a token is gone and the record says where the token is.
  EXPECT_FALSE(fs::exists(store.path("token")));
  auto st = store.Load();
  ASSERT_TRUE(st.ok());
  EXPECT_FALSE(st->TokenInFile);
  EXPECT_NE(slurp(store.path("state.json")).find("\"token_in_file\": false"), std::string::npos);
  auto tok = store.Token(*st);
  ASSERT_TRUE(tok.ok()) << tok.error().message();
  EXPECT_EQ(*tok, token);

  auto [rc, out] =
      shell(fmt::format("secret-tool search --all service ostrel username {}", kAccount));
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("label = Password for 'api.example.com:8443' on 'ostrel'"), std::string::npos)
      << out;
  EXPECT_NE(out.find("attribute.service = ostrel"), std::string::npos) << out;
  EXPECT_NE(out.find("attribute.username = api.example.com:8443"), std::string::npos) << out;
  auto [lrc, lookup] =
      shell(fmt::format("secret-tool lookup service ostrel username {}", kAccount));
  EXPECT_EQ(lookup, token);

  auto paths = itemPaths();
  ASSERT_EQ(paths.size(), 1u);
  EXPECT_EQ(paths[0].rfind("/org/freedesktop/secrets/collection/login/", 0), 0u) << paths[0];

  // A second sign-in replaces the entry instead of adding one.
  ASSERT_FALSE(store.Save(s, "second"));
  EXPECT_EQ(itemPaths().size(), 1u);
  tok = store.Token(*st);
  ASSERT_TRUE(tok.ok());
  EXPECT_EQ(*tok, "second");

  ASSERT_FALSE(store.Clear(*st));
  EXPECT_TRUE(itemPaths().empty());
  EXPECT_FALSE(fs::exists(store.path("state.json")));
  EXPECT_EQ(store.Token(*st).error(), ErrNotSignedIn());
}

} // namespace
} // namespace ostrel::state
