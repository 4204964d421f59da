#include "cli/agent.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace ostrel::cli {
namespace {

using namespace std::chrono_literals;

// Runs the agent loop over pipes: feeds input, closes it, and collects output lines until
// `want` lines arrived (replies come from worker threads, possibly after the loop returned).
class AgentHarness {
 public:
  AgentHarness() {
    EXPECT_EQ(pipe(in_), 0);
    EXPECT_EQ(pipe(out_), 0);
  }
  ~AgentHarness() {
    ::close(out_[0]);
  }
  base::Error run(const std::string& input, const std::string& server = "https://api.test") {
    std::thread writer([&] {
      size_t off = 0;
      while (off < input.size()) {
        ssize_t n = ::write(in_[1], input.data() + off, input.size() - off);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      ::close(in_[1]);
    });
    base::Error err = serveAgent(base::Context::Background(), server, "", in_[0], out_[1]);
    writer.join();
    ::close(in_[0]);
    return err;
  }
  std::vector<std::string> lines(size_t want) {
    std::vector<std::string> out;
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (out.size() < want && std::chrono::steady_clock::now() < deadline) {
      auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
        out.push_back(buf_.substr(0, nl));
        buf_.erase(0, nl + 1);
        continue;
      }
      char tmp[65536];
      ssize_t n = ::read(out_[0], tmp, sizeof tmp);
      if (n <= 0) break;
      buf_.append(tmp, static_cast<size_t>(n));
    }
    return out;
  }

 private:
  int in_[2], out_[2];
  std::string buf_;
};

TEST(Agent, VersionReplyHasIdThenResultWithMembersInOrder) {
  AgentHarness h;
  EXPECT_FALSE(h.run("{\"id\":7,\"method\":\"version\"}\n", "https://x.test/"));
  auto lines = h.lines(1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], R"({"id":7,"result":{"server":"https://x.test/","version":"0.3.0"}})");
}

TEST(Agent, BadRequestsAndUnknownMethods) {
  struct Case {
    std::string line, want;
  } cases[] = {
      {"", R"({"error":"bad request: unexpected end of JSON input"})"},
      {"[1]", R"({"error":"bad request: json: cannot unmarshal array into Go value of type agentRequest"})"},
      {R"({"id":1.5,"method":"version"})",
       R"({"error":"bad request: json: cannot unmarshal number 1.5 into Go struct field agentRequest.id of type int64"})"},
      {R"({"id":"3","method":"version"})",
       R"({"error":"bad request: json: cannot unmarshal string into Go struct field agentRequest.id of type int64"})"},
      {R"({"id":4,"method":"Version"})", R"({"error":"unknown method \"Version\"","id":4})"},
      {R"({"id":5,"method":"a<b>&\u0001"})",
       R"({"error":"unknown method \"a\u003cb\u003e\u0026\\x01\"","id":5})"},
  };
  for (const auto& c : cases) {
    AgentHarness h;
    EXPECT_FALSE(h.run(c.line + "\n"));
    auto lines = h.lines(1);
    ASSERT_EQ(lines.size(), 1u) << c.line;
    EXPECT_EQ(lines[0], c.want) << c.line;
  }
}

TEST(Agent, CaseInsensitiveKeysCarriageReturnsAndLastLineWithoutNewline) {
  AgentHarness h;
  EXPECT_FALSE(h.run("{\"ID\":1,\"Method\":\"version\",\"extra\":true}\r\n{\"id\":2,\"method\":\"version\"}"));
  std::set<int> ids;
  for (const auto& l : h.lines(2)) ids.insert(nlohmann::json::parse(l)["id"].get<int>());
  EXPECT_EQ(ids, (std::set<int>{1, 2}));
}

TEST(Agent, ManyRequestsAreEachAnsweredOnWholeLines) {
  std::string input;
  for (int i = 0; i < 200; i++) input += "{\"id\":" + std::to_string(i) + ",\"method\":\"version\"}\n";
  AgentHarness h;
  EXPECT_FALSE(h.run(input));
  std::set<int> ids;
  for (const auto& l : h.lines(200)) ids.insert(nlohmann::json::parse(l)["id"].get<int>());
  EXPECT_EQ(ids.size(), 200u);
}

TEST(Agent, LineLongerThanTheLimitFailsTheCommand) {
  AgentHarness h;
  std::string huge = "{\"id\":1,\"method\":\"" + std::string(1 << 20, 'x') + "\"}\n";
  base::Error err = h.run("{\"id\":0,\"method\":\"version\"}\n" + huge);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("1048576"), std::string::npos) << err.message();
  EXPECT_EQ(h.lines(1).size(), 1u);
}

TEST(Agent, LineJustUnderTheLimitIsRead) {
  AgentHarness h;
  std::string pad(1048576 - 40, ' ');
  std::string line = "{\"id\":9,\"method\":\"version\"}" + pad;
  line.resize(1048575, ' ');
  EXPECT_FALSE(h.run(line + "\n"));
  auto lines = h.lines(1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(lines[0])["id"], 9);
}

}  // namespace
}  // namespace ostrel::cli
