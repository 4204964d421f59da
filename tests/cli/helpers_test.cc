#include "cli/helpers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "core/api/errors.h"

namespace ostrel::cli {
namespace {

TEST(TrimScheme, RemovesSchemeThenOneTrailingSlash) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"https://api.example.com/", "api.example.com"},
      {"https://api.example.com//", "api.example.com/"},
      {"http://api.example.com:8080/", "api.example.com:8080"},
      {"api.example.com/", "api.example.com"},
      {"api.example.com", "api.example.com"},
      {"HTTPS://api.example.com", "HTTPS://api.example.com"}, // case-sensitive
      {"https://http://x/", "x"}, // both prefixes are tested one after the other
      {"http://https://x", "https://x"},
      {"https://", ""},
      {"/", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trimScheme(c.in), c.want) << c.in;
}

TEST(Hostname, DropsExactlyOneLowerCaseLocalSuffix) {
  struct Case {
    std::optional<std::string> in;
    std::string want;
  } cases[] = {
      {"macbook.local", "macbook"},
      {"macbook.LOCAL", "macbook.LOCAL"},
      {"macbook.Local", "macbook.Local"},
      {".local", ""},
      {"a.local.local", "a.local"},
      {"local", "local"},
      {"box.localdomain", "box.localdomain"},
      {"build-42", "build-42"},
      {std::nullopt, "computer"},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> in;
    if (c.in) in = *c.in;
    EXPECT_EQ(hostnameFrom(in), c.want) << c.in.value_or("<unreadable>");
  }
}

TEST(Hostname, ReadsThisComputersName) {
  EXPECT_FALSE(hostname().empty());
}

class EnvTest : public ::testing::Test {
protected:
  static constexpr const char* kKey = "OSTREL_TEST_ENV_OR";
  void TearDown() override { unsetenv(kKey); }
};

TEST_F(EnvTest, EmptyCountsAsUnset) {
  struct Case {
    const char* value; // nullptr: unset
    std::string want;
  } cases[] = {
      {nullptr, "fallback"},
      {"", "fallback"},
      {"set", "set"},
      {" ", " "},
  };
  for (const auto& c : cases) {
    if (c.value == nullptr)
      unsetenv(kKey);
    else
      setenv(kKey, c.value, 1);
    EXPECT_EQ(envOr(kKey, "fallback"), c.want) << (c.value ? c.value : "<unset>");
  }
}

TEST_F(EnvTest, ServerHostFollowsOstrelServer) {
  struct Case {
    const char* value;
    std::string want;
  } cases[] = {
      {"https://api.example.test/", "api.example.test"},
      {"http://127.0.0.1:8080", "127.0.0.1:8080"},
  };
  for (const auto& c : cases) {
    setenv("OSTREL_SERVER", c.value, 1);
    EXPECT_EQ(serverHost(), c.want);
  }
  setenv("OSTREL_SERVER", "", 1);
  std::string builtin = serverHost();
  unsetenv("OSTREL_SERVER");
  EXPECT_EQ(serverHost(), builtin);
  EXPECT_FALSE(builtin.empty());
  EXPECT_EQ(builtin.find("://"), std::string::npos);
}

TEST(Friendly, ReducesWrappedUnauthorizedToTheSentence) {
  const base::Error& unauthorized = api::ErrUnauthorized();
  base::Error other = base::Error::New("boom");
  struct Case {
    const char* name;
    base::Error in;
    base::Error want; // compared by identity
  } cases[] = {
      {"itself", unauthorized, unauthorized},
      {"wrapped once", base::wrap(unauthorized, "list"), unauthorized},
      {"wrapped twice", base::wrap(base::wrap(unauthorized, "me"), "reserve x"), unauthorized},
      {"other error", other, other},
      {"other wrapped", base::wrap(other, "ctx"), {}},
      {"no error", {}, {}},
  };
  for (auto& c : cases) {
    base::Error got = friendly(c.in);
    if (std::string(c.name) == "other wrapped") {
      EXPECT_EQ(got, c.in) << c.name; // unchanged, wrapping kept
      EXPECT_EQ(got.message(), "ctx: boom");
      continue;
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
  EXPECT_EQ(friendly(base::wrap(unauthorized, "list")).message(),
            "not signed in or token revoked; run: ostrel login");
}

} // namespace
} // namespace ostrel::cli
