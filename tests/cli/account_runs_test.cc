#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "cli/runs.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace ostrel::cli {
namespace {

namespace fs = std::filesystem;

unsigned modeOf(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

TEST(RunsTest, WritePIDCreatesOwnerOnlyRecordAndRemovesIt) {
  testing::TempDir tmp;
  std::string dir = tmp.file("state/nested"); // neither level exists yet
  auto remove = writePID(dir, "myapp");
  ASSERT_TRUE(remove.ok()) << remove.error().message();
  std::string rec = dir + "/run/myapp.pid";
  EXPECT_EQ(testing::readFile(rec), std::to_string(::getpid()));
  EXPECT_EQ(modeOf(dir + "/run"), 0700u);
  EXPECT_EQ(modeOf(rec), 0600u);
  EXPECT_EQ(runningHere(dir).count("myapp"), 0u) << "the test binary is not an ostrel program";

  // A second writer replaces the record; removal deletes exactly that file.
  std::ofstream(dir + "/run/other.pid") << "1";
  auto again = writePID(dir, "myapp");
  ASSERT_TRUE(again.ok());
  (*again)();
  EXPECT_FALSE(fs::exists(rec));
  EXPECT_TRUE(fs::exists(dir + "/run/other.pid"));
  (*remove)(); // already gone: no harm
}

TEST(RunsTest, NameWithSlashWritesNothing) {
  testing::TempDir tmp;
  auto remove = writePID(tmp.path(), "../escape");
  ASSERT_TRUE(remove.ok());
  (*remove)();
  EXPECT_FALSE(fs::exists(tmp.file("run")));
  EXPECT_FALSE(fs::exists(tmp.file("escape.pid")));
}

TEST(RunsTest, WritePIDFailsWhenDirectoryCannotBeMade) {
  testing::TempDir tmp;
  tmp.write("file", "x");
  EXPECT_FALSE(writePID(tmp.file("file"), "a").ok());
}

TEST(RunsTest, RunningHereKeepsOnlyLiveOstrelProcesses) {
  testing::TempDir tmp;
  // A live process whose executable is named ostrel (a copy of sleep), and one that is not.
  fs::create_directories(tmp.file("bin"));
  fs::copy_file("/bin/sleep", tmp.file("bin/ostrel"));
  testing::ProcessOptions o;
  o.program = tmp.file("bin/ostrel");
  o.args = {"600"};
  testing::Process tunnel(o);
  o.program = "/bin/sleep";
  testing::Process stranger(o);
  pid_t dead;
  {
    testing::ProcessOptions t;
    t.program = "/bin/true";
    testing::Process gone(t);
    dead = gone.pid();
    gone.wait();
  }
  std::string run = tmp.file("run");
  fs::create_directories(run);
  struct Record {
    std::string name, content;
    bool live;
  } records[] = {
      {"web", std::to_string(tunnel.pid()), true},
      {"nl", std::to_string(tunnel.pid()) + "\n", true},
      {"reused", std::to_string(stranger.pid()), false},
      {"gone", std::to_string(dead), false},
      {"junk", "12ab", false},
      {"empty", "", false},
      {"zero", "0", false},
      {"group", "-1", false},
  };
  for (const auto& r : records) std::ofstream(run + "/" + r.name + ".pid") << r.content;
  std::ofstream(run + "/README") << "left alone";

  auto live = runningHere(tmp.path());
  for (const auto& r : records) {
    EXPECT_EQ(live.count(r.name), r.live ? 1u : 0u) << r.name;
    EXPECT_EQ(fs::exists(run + "/" + r.name + ".pid"), r.live) << r.name;
  }
  EXPECT_EQ(live["web"], tunnel.pid());
  EXPECT_TRUE(fs::exists(run + "/README"));
  EXPECT_FALSE(stranger.exited());
}

// Only small regular files are records. A symbolic link (even to a good record), a FIFO, a
// directory or an oversized file is damaged: never followed, never waited on, never read whole,
// and removed like a stale record when it can be.
TEST(RunsTest, RecordsThatAreNotSmallRegularFilesAreDamaged) {
  testing::TempDir tmp;
  fs::create_directories(tmp.file("bin"));
  fs::copy_file("/bin/sleep", tmp.file("bin/ostrel"));
  testing::ProcessOptions o;
  o.program = tmp.file("bin/ostrel");
  o.args = {"600"};
  testing::Process tunnel(o);
  const std::string pid = std::to_string(tunnel.pid());
  std::string run = tmp.file("run");
  fs::create_directories(run);
  tmp.write("elsewhere/good.pid", pid);

  std::ofstream(run + "/web.pid") << pid;
  fs::create_symlink("/dev/zero", run + "/zero.pid");
  fs::create_symlink(tmp.file("elsewhere/good.pid"), run + "/linked.pid");
  fs::create_symlink(run + "/nowhere", run + "/dangling.pid");
  ASSERT_EQ(::mkfifo((run + "/fifo.pid").c_str(), 0600), 0);
  std::ofstream(run + "/big.pid") << std::string(5000, ' ') << pid;
  fs::create_directories(run + "/dir.pid");

  auto live = runningHere(tmp.path());
  EXPECT_EQ(live, (std::map<std::string, pid_t>{{"web", tunnel.pid()}}));
  for (const char* name : {"zero", "linked", "dangling", "fifo", "big"})
    EXPECT_FALSE(fs::exists(fs::symlink_status(run + "/" + name + ".pid"))) << name;
  EXPECT_TRUE(fs::exists(run + "/web.pid"));
  EXPECT_EQ(testing::readFile(tmp.file("elsewhere/good.pid")), pid) << "a link's target is kept";
  EXPECT_TRUE(fs::is_directory(run + "/dir.pid")) << "a directory can't be removed; no harm";
}

TEST(RunsTest, MissingDirectoryMeansNothingRuns) {
  testing::TempDir tmp;
  EXPECT_TRUE(runningHere(tmp.file("nowhere")).empty());
}

TEST(RunsTest, ProcessAliveAndStop) {
  EXPECT_TRUE(processAlive(::getpid()));
  testing::ProcessOptions o;
  o.program = "/bin/sleep";
  o.args = {"600"};
  testing::Process p(o);
  EXPECT_TRUE(processAlive(p.pid()));
  EXPECT_FALSE(stopProcess(p.pid()));
  ASSERT_TRUE(p.wait());
  EXPECT_EQ(p.termSignal(), SIGTERM);
  EXPECT_FALSE(processAlive(p.pid()));
  EXPECT_TRUE(stopProcess(p.pid()));
}

} // namespace
} // namespace ostrel::cli
