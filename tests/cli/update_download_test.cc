// The release check and the download against a local HTTPS host with its own CA.
#include <gtest/gtest.h>

#include <cstdlib>

#include "cli/update.h"
#include "cli/version.h"
#include "support/https_server.h"

namespace ostrel::cli {
namespace {

using testing::Reply;

class DownloadHost : public ::testing::Test {
protected:
  void SetUp() override {
    setenv("SSL_CERT_FILE", server_.caFile().c_str(), 1);
    setenv("OSTREL_DOWNLOAD_URL", (server_.base() + "/").c_str(), 1);
  }
  void TearDown() override {
    unsetenv("SSL_CERT_FILE");
    unsetenv("OSTREL_DOWNLOAD_URL");
  }
  testing::HttpsServer server_;
};

TEST_F(DownloadHost, ManifestIsFetchedWithTheProgramsUserAgent) {
  EXPECT_EQ(manifestURL(), server_.base() + "/ostrel-app/latest.yml");
  server_.route("/ostrel-app/latest.yml",
                Reply{"200 OK", "version: 1.2.0\nreleaseDate: 2026-03-05T10:00:00Z\n"});
  auto r = latestRelease(base::Context::Background());
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->version, "1.2.0");
  EXPECT_EQ(r->date, "2026-03-05T10:00:00Z");
  ASSERT_EQ(server_.requests().size(), 1u);
  EXPECT_NE(server_.requests()[0].find("\r\nUser-Agent: ostrel/0.3.0 (linux; amd64)\r\n"),
            std::string::npos)
      << server_.requests()[0];
}

TEST_F(DownloadHost, ManifestFailures) {
  std::string url = server_.base() + "/ostrel-app/latest.yml";
  struct Case {
    const char* name;
    Reply reply;
    std::string want;
  } cases[] = {
      {"missing", Reply{"404 Not Found", "gone"}, "404 Not Found"},
      {"status without phrase", Reply{"503", ""}, "503 Service Unavailable"},
      {"no version", Reply{"200 OK", "releaseDate: 2026-01-01\n"}, "no version in " + url},
  };
  for (const auto& c : cases) {
    server_.route("/ostrel-app/latest.yml", c.reply);
    auto r = latestRelease(base::Context::Background());
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
  }
}

TEST_F(DownloadHost, DownloadReadsUpToTheLimit) {
  std::string url = server_.base() + "/ostrel-cli/x.zip";
  struct Case {
    const char* name;
    Reply reply;
    std::string want_body;
    std::string want_error;
  } cases[] = {
      {"at the limit", Reply{"200 OK", std::string(1000, 'a')}, std::string(1000, 'a'), ""},
      {"over the limit", Reply{"200 OK", std::string(1001, 'a')}, "",
       "download " + url + ": larger than 1000 bytes"},
      {"not found", Reply{"404 Not Found", "no"}, "", "download " + url + ": 404 Not Found"},
      {"forbidden", Reply{"403 Forbidden", ""}, "", "download " + url + ": 403 Forbidden"},
  };
  for (const auto& c : cases) {
    server_.route("/ostrel-cli/x.zip", c.reply);
    auto r = download(base::Context::Background(), url, {}, 1000);
    if (c.want_error.empty()) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
      EXPECT_EQ(*r, c.want_body) << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().message(), c.want_error) << c.name;
    }
  }
}

TEST_F(DownloadHost, BodyEndingEarlyIsAnError) {
  std::string url = server_.base() + "/ostrel-cli/x.zip";
  Reply cut{"200 OK", std::string(5000, 'a')};
  cut.cut_after = 100;
  server_.route("/ostrel-cli/x.zip", cut);
  auto r = download(base::Context::Background(), url);
  EXPECT_FALSE(r.ok());
}

TEST_F(DownloadHost, CancellingEndsAWaitingDownload) {
  std::string url = server_.base() + "/ostrel-cli/x.zip";
  Reply hang;
  hang.hang = true;
  server_.route("/ostrel-cli/x.zip", hang);
  base::Context ctx = base::Context::WithCancel(base::Context::Background());
  std::thread canceller([&] {
    server_.waitForRequest("/ostrel-cli/x.zip", std::chrono::seconds(60));
    ctx.cancel();
  });
  auto r = download(ctx, url);
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), base::ErrCanceled());
}

} // namespace
} // namespace ostrel::cli
