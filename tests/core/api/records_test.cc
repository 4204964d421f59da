#include "core/api/records.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace ostrel::api {
namespace {

using nlohmann::json;

// The account overview goes to agent front ends as the service sent it: each list keeps its
// form, [] as [] and a missing or null list as null, and the elements come through unchanged.
TEST(MeRecord, ListsKeepTheFormTheServiceSent) {
  struct Case {
    const char* name;
    std::string body;
    std::string subdomains, tunnels; // the members as written again
  } cases[] = {
      {"empty lists (a new account)", R"({"subdomains":[],"tunnels":[]})", "[]", "[]"},
      {"missing lists", R"({"base_domain":"x"})", "null", "null"},
      {"null lists", R"({"subdomains":null,"tunnels":null})", "null", "null"},
      {"one of each", R"({"subdomains":[],"tunnels":null})", "[]", "null"},
      {"keys in other letter case", R"({"Subdomains":[],"TUNNELS":[]})", "[]", "[]"},
      {"elements", R"({"subdomains":[{"name":"a","created_at":5}],"tunnels":[{"run_id":"r"}]})",
       R"([{"name":"a","created_at":5}])",
       R"([{"run_id":"r","proxy_name":"","subdomain":"","hostname":"","started_at":0}])"},
  };
  for (const auto& c : cases) {
    Me me;
    ASSERT_FALSE(fromJSON(json::parse(c.body), me)) << c.name;
    auto out = toJSON(me);
    EXPECT_EQ(out["subdomains"].dump(), c.subdomains) << c.name;
    EXPECT_EQ(out["tunnels"].dump(), c.tunnels) << c.name;
    // Written and read again, the record is the same.
    Me again;
    ASSERT_FALSE(fromJSON(json::parse(out.dump()), again)) << c.name;
    EXPECT_EQ(again, me) << c.name;
    EXPECT_EQ(toJSON(again).dump(), out.dump()) << c.name;
  }
}

TEST(MeRecord, AListFilledByTheProgramIsWrittenAsAList) {
  Me me;
  EXPECT_EQ(toJSON(me)["subdomains"], nullptr);
  me.Subdomains.push_back({"a", 1});
  EXPECT_EQ(toJSON(me)["subdomains"].dump(), R"([{"name":"a","created_at":1}])");
}

TEST(MeRecord, ListOfTheWrongTypeIsAnError) {
  Me me;
  auto err = fromJSON(json::parse(R"({"subdomains":{}})"), me);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "json: cannot unmarshal object into field subdomains of type array");
}

} // namespace
} // namespace ostrel::api
