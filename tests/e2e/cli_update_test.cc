// The version and update commands against a local HTTPS download host, with release archives
// and signatures made by the test, installing over a copy of the built program.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "base/build_config.h"
#include "support/https_server.h"
#include "support/process.h"
#include "support/release_key.h"
#include "support/temp_dir.h"
#include "support/zip.h"

namespace ostrel {
namespace {

using testing::ProcessOptions;
using testing::readFile;
using testing::Reply;
using testing::RunResult;

namespace fs = std::filesystem;

// What the released "binary" of the tests does when run: enough to tell it from the old one.
const char kNewBinary[] = "#!/bin/sh\necho 'ostrel 9.9.9 (test release)'\n";

class Update : public ::testing::Test {
protected:
  void SetUp() override {
    // Checking only the first character is enough to tell an empty pinned key from a set one.
    if (build::kReleasePublicKey[0] != '\0')
      GTEST_SKIP() << "this build pins its own release key; the tests sign with a key of their "
                      "own";
    chmod(home_.path().c_str(), 0755); // reachable for the unprivileged-user case
    // The built program is copied into a private bin directory, so the update replaces the copy
    // and never the build output.
    exe_ = home_.file("bin/ostrel");
    fs::create_directories(home_.file("bin"));
    fs::copy_file(testing::ostrelPath(), exe_);
    // The copy's bytes are kept so that later checks can show a failed update left the file
    // unchanged.
    old_binary_ = readFile(exe_);
    // The release date is quoted here and unquoted in UpToDate, and both forms give the same date
    // when shown.
    manifest("version: 9.9.9\nreleaseDate: '2026-03-05T10:00:00Z'\n"
             "releaseNotes: |\n  - Faster start\n  - Fix login\n");
    release({{"ostrel", kNewBinary}});
  }

  // Routing a path again replaces its earlier reply. Tests rely on this to override what SetUp
  // serves.
  void manifest(std::string text) {
    server_.route("/ostrel-app/latest.yml", Reply{"200 OK", std::move(text)});
  }
  // Serves an archive of the given entries, signed with the test's release key as 9.9.9.
  void release(const std::vector<testing::ZipEntry>& entries) {
    std::string zip = testing::makeZip(entries);
    // The signature covers the archive bytes together with a version and, as
    // FailuresLeaveTheOldExecutableRunnable shows, a platform archive name. A signature over the
    // bytes alone is rejected.
    serveArchive(zip, key_.signRelease(zip, "9.9.9"));
  }
  void serveArchive(const std::string& zip, const std::string& signature) {
    server_.route(archivePath(), Reply{"200 OK", zip});
    // The signature is fetched from the archive URL with ".sig" appended.
    server_.route(archivePath() + ".sig", Reply{"200 OK", signature});
  }
  static std::string archivePath() { return "/ostrel-cli/ostrel-linux-amd64.zip"; }
  std::string archiveURL() const { return server_.base() + archivePath(); }

  ProcessOptions options(std::vector<std::string> args) const {
    ProcessOptions o;
    // Running the copy in bin means "update" replaces the file this fixture inspects.
    o.program = exe_;
    o.args = std::move(args);
    // The state directory is a subdirectory, so it stays apart from bin and the other files the
    // tests write into home_.
    o.env["OSTREL_HOME"] = home_.file("state");
    // The CA file lets the program trust the local HTTPS server's certificate.
    o.env["SSL_CERT_FILE"] = server_.caFile();
    o.env["OSTREL_DOWNLOAD_URL"] = server_.base();
    o.env["OSTREL_RELEASE_PUBKEY"] = key_.publicHex();
    o.env["TERM"] = "xterm";
    // Colour is switched off so output can be compared as plain text.
    o.env["NO_COLOR"] = "1";
    o.stdin_file = home_.write("input.txt", "y\n"); // a file, not a terminal: never asked
    return o;
  }
  RunResult run(std::vector<std::string> args) const {
    return testing::run(options(std::move(args)));
  }

  // The executable is still the old program and still runs.
  void expectOldBinaryIntact(const std::string& context) const {
    // The file must be byte-identical to the copy, and it must still run and print the help
    // screen.
    EXPECT_EQ(readFile(exe_), old_binary_) << context;
    ProcessOptions o = options({"help"});
    RunResult r = testing::run(o);
    EXPECT_EQ(r.exit_code, 0) << context;
    EXPECT_NE(r.out.find("Ostrel v0.3.0"), std::string::npos) << context;
  }
  void expectNewBinaryRuns() const {
    ProcessOptions o;
    o.program = exe_;
    RunResult r = testing::run(o);
    // The release archive holds a shell script, so running the installed file shows whether it is
    // the new one.
    EXPECT_EQ(r.out, "ostrel 9.9.9 (test release)\n");
    // Leftover ".new" or ".old" files beside the executable mean the replacement did not finish
    // tidily.
    EXPECT_FALSE(fs::exists(exe_ + ".new"));
    EXPECT_FALSE(fs::exists(exe_ + ".old"));
  }

  testing::HttpsServer server_;
  testing::TempDir home_;
  testing::ReleaseKey key_;
  std::string exe_;
  std::string old_binary_;
};

TEST_F(Update, UpToDate) {
  // 0.3.0 equals the running version, so there is nothing to update.
  manifest("version: 0.3.0\nreleaseDate: 2026-03-05T10:00:00Z\n");
  RunResult v = run({"version"});
  EXPECT_EQ(v.exit_code, 0);
  EXPECT_EQ(v.out, "ostrel 0.3.0\nup to date (released 5 Mar 2026)\n");
  auto requests = server_.requests();
  ASSERT_FALSE(requests.empty());
  // The manifest is the first request. Its User-Agent carries the program's version and its
  // platform.
  EXPECT_TRUE(requests[0].starts_with("GET /ostrel-app/latest.yml HTTP/1.1\r\n")) << requests[0];
  EXPECT_NE(requests[0].find("\r\nUser-Agent: ostrel/0.3.0 (linux; amd64)\r\n"), std::string::npos);

  for (std::string word : {"update", "upgrade"}) {
    RunResult u = run({word});
    EXPECT_EQ(u.exit_code, 0) << word;
    EXPECT_EQ(u.out, "✓ ostrel 0.3.0 is the latest version.\n") << word;
    EXPECT_EQ(u.err, "") << word;
  }
  expectOldBinaryIntact("up to date");
  // A zero wait only asks whether the archive was already requested.
  EXPECT_FALSE(server_.waitForRequest(archivePath(), std::chrono::milliseconds(0)));
}

TEST_F(Update, VersionShowsWhatIsNewAndAsksNothingWithoutATerminal) {
  RunResult r = run({"version"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "ostrel 0.3.0\n"
                   "Update available: v9.9.9 (released 5 Mar 2026)\n"
                   "What's new:\n"
                   "  • Faster start\n"
                   "  • Fix login\n");
  EXPECT_EQ(r.err, "");
  // Standard input is a file, so no question is asked and nothing is downloaded.
  expectOldBinaryIntact("stdin from a file");
  EXPECT_FALSE(server_.waitForRequest(archivePath(), std::chrono::milliseconds(0)));
}

TEST_F(Update, VersionReportsAFailedCheckAndStillSucceeds) {
  struct Case {
    const char* name;
    std::string download_url; // "" keeps the test host
    Reply manifest;
    std::string want; // the second line, or its start
  } cases[] = {
      {"manifest missing", "", Reply{"404 Not Found", "no"},
       "could not check for updates: 404 Not Found\n"},
      {"no version line", "", Reply{"200 OK", "releaseNotes: x\n"},
       "could not check for updates: no version in " + server_.base() + "/ostrel-app/latest.yml\n"},
      {"nothing listening", "https://127.0.0.1:1", Reply{}, "could not check for updates: "},
  };
  for (const auto& c : cases) {
    server_.route("/ostrel-app/latest.yml", c.manifest);
    ProcessOptions o = options({"version"});
    if (!c.download_url.empty()) o.env["OSTREL_DOWNLOAD_URL"] = c.download_url;
    RunResult r = testing::run(o);
    EXPECT_EQ(r.exit_code, 0) << c.name;
    EXPECT_TRUE(r.out.starts_with("ostrel 0.3.0\n" + c.want)) << c.name << ": " << r.out;

    // The same options are reused with "update". The failed check is reported only on the version
    // command's second line, which exits 0, while "update" fails with status 1.
    o.args = {"update"};
    RunResult u = testing::run(o);
    EXPECT_EQ(u.exit_code, 1) << c.name;
    EXPECT_EQ(u.out, "") << c.name;
    EXPECT_TRUE(u.err.starts_with("error: check for updates: ")) << c.name << ": " << u.err;
  }
  expectOldBinaryIntact("failed checks");
}

TEST_F(Update, UpdateReplacesTheExecutable) {
  RunResult r = run({"update"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Downloading ostrel v9.9.9...\n✓ Updated to ostrel v9.9.9\n");
  EXPECT_EQ(r.err, ""); // no progress when standard error is not a terminal
  expectNewBinaryRuns();
  struct stat st;
  ASSERT_EQ(stat(exe_.c_str(), &st), 0);
  // The installed file must stay executable for owner, group and others.
  EXPECT_EQ(st.st_mode & 0755, 0755u);
}

TEST_F(Update, ReleaseSignedWithTheScriptIsAccepted) {
  std::string key = home_.file("release.pem");
  std::string script = std::string(build::kSourceDir) + "/scripts/sign-release";
  ProcessOptions gen;
  gen.program = script;
  gen.args = {"--new-key", key};
  RunResult g = testing::run(gen);
  ASSERT_EQ(g.exit_code, 0) << g.err;
  // The key generator prints the public key on its first line. 64 hex characters encode 32 bytes.
  std::string public_hex = g.out.substr(0, g.out.find('\n'));
  ASSERT_EQ(public_hex.size(), 64u) << g.out;

  // The binary sits under bin/ in this archive, so it is found inside a directory as well as at
  // the top level.
  std::string zip = testing::makeZip({{"bin/ostrel", kNewBinary}});
  std::string archive = home_.write("ostrel-linux-amd64.zip", zip);
  ProcessOptions sign;
  sign.program = script;
  sign.args = {key, archive, "9.9.9"};
  RunResult s = testing::run(sign);
  // The signing script writes its signature to the archive path with ".sig" appended.
  ASSERT_EQ(s.exit_code, 0) << s.err;
  serveArchive(zip, readFile(archive + ".sig"));

  ProcessOptions o = options({"update"});
  o.env["OSTREL_RELEASE_PUBKEY"] = public_hex;
  RunResult r = testing::run(o);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  expectNewBinaryRuns();
}

TEST_F(Update, FailuresLeaveTheOldExecutableRunnable) {
  testing::ReleaseKey stranger;
  std::string good = testing::makeZip({{"ostrel", kNewBinary}});
  std::string payload(4096, 'A');
  // The payload appears verbatim in the archive. Changing one byte of it keeps the zip layout
  // intact but breaks the entry's CRC. Because the signature is made over the damaged bytes, only
  // the zip reader can catch the damage.
  std::string damaged = testing::makeZip({{"ostrel", payload, true}});
  damaged[damaged.find(payload) + 10] = 'B';
  // An entry named after the platform archive is not taken as the binary.
  std::string only_platform_name = testing::makeZip({{"ostrel-linux-amd64", kNewBinary}});
  const std::string url = archiveURL();
  struct Case {
    const char* name;
    Reply archive;
    Reply signature;
    std::string want; // the error line, or its start
  } cases[] = {
      {"archive missing", Reply{"404 Not Found", ""},
       Reply{"200 OK", key_.signRelease(good, "9.9.9")},
       "error: download " + url + ": 404 Not Found\n"},
      {"no signature", Reply{"200 OK", good}, Reply{"404 Not Found", ""},
       "error: no signature for " + url + ": download " + url + ".sig: 404 Not Found\n"},
      {"signed by someone else", Reply{"200 OK", good},
       Reply{"200 OK", stranger.signRelease(good, "9.9.9")},
       "error: bad signature for " + url + ": not signed with the release key\n"},
      {"signature of another archive", Reply{"200 OK", good},
       Reply{"200 OK", key_.signRelease(only_platform_name, "9.9.9")},
       "error: bad signature for " + url + ": the archive is not the one that was signed\n"},
      {"signature of the archive's bytes alone", Reply{"200 OK", good},
       Reply{"200 OK", key_.signBase64(good)},
       "error: bad signature for " + url + ": not a signed release statement\n"},
      // An older release served under a newer version number: never installed.
      {"older release as 9.9.9", Reply{"200 OK", good},
       Reply{"200 OK", key_.signRelease(good, "0.0.1")},
       "error: ostrel v0.0.1 is older than this version (v0.3.0); not installing it\n"},
      {"signed for another version", Reply{"200 OK", good},
       Reply{"200 OK", key_.signRelease(good, "9.9.10")},
       "error: bad signature for " + url + ": signed for v9.9.10, not v9.9.9\n"},
      {"signed for another platform", Reply{"200 OK", good},
       Reply{"200 OK", key_.signRelease(good, "9.9.9", "ostrel-windows-amd64.zip")},
       "error: bad signature for " + url +
           ": signed for ostrel-windows-amd64.zip, not ostrel-linux-amd64.zip\n"},
      {"body ends early", Reply{"200 OK", good, {}, good.size() / 2},
       Reply{"200 OK", key_.signRelease(good, "9.9.9")}, "error: "},
      {"damaged archive", Reply{"200 OK", damaged},
       Reply{"200 OK", key_.signRelease(damaged, "9.9.9")}, "error: zip: "},
      {"truncated archive", Reply{"200 OK", good.substr(0, good.size() / 2)},
       Reply{"200 OK", key_.signRelease(good.substr(0, good.size() / 2), "9.9.9")}, "error: zip: "},
      {"no ostrel inside", Reply{"200 OK", only_platform_name},
       Reply{"200 OK", key_.signRelease(only_platform_name, "9.9.9")},
       "error: no ostrel binary in the download\n"},
  };
  // Cases share one executable, which is fine only because each case must leave it untouched.
  for (const auto& c : cases) {
    server_.route(archivePath(), c.archive);
    server_.route(archivePath() + ".sig", c.signature);
    RunResult r = run({"update"});
    EXPECT_EQ(r.exit_code, 1) << c.name;
    // Every failure happens after the download announcement and before any success line.
    EXPECT_EQ(r.out, "Downloading ostrel v9.9.9...\n") << c.name;
    EXPECT_TRUE(r.err.starts_with(c.want)) << c.name << ": " << r.err;
    // The only newline must be the last character, so each error is exactly one line.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << c.name << ": one line: " << r.err;
    EXPECT_FALSE(fs::exists(exe_ + ".new")) << c.name;
    EXPECT_FALSE(fs::exists(exe_ + ".old")) << c.name;
    expectOldBinaryIntact(c.name);
  }
}

TEST_F(Update, NoReleaseKeyMeansNoUpdate) {
  ProcessOptions o = options({"update"});
  // SetUp skips builds with a pinned key, so removing this variable leaves the program with no key
  // at all.
  o.env.erase("OSTREL_RELEASE_PUBKEY");
  RunResult r = testing::run(o);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "error: cannot verify " + archiveURL() +
                       ": this build has no release key (set OSTREL_RELEASE_PUBKEY)\n");
  expectOldBinaryIntact("no key");
}

TEST_F(Update, ReadOnlyDirectorySuggestsSudo) {
  ProcessOptions o = options({"update"});
  if (geteuid() == 0) {
    o.uid = o.gid = 65534; // root may write anywhere; an ordinary user may not write here
  } else {
    // Taking away write permission on bin is how a non-root user is denied the replacement.
    chmod(home_.file("bin").c_str(), 0555);
  }
  RunResult r = testing::run(o);
  // Permission is restored before the checks, so the fixture and the intact-binary check can still
  // use the directory.
  chmod(home_.file("bin").c_str(), 0755);
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_EQ(r.err, "error: no permission to replace " + exe_ + "; run: sudo ostrel update\n");
  expectOldBinaryIntact("read-only directory");
  EXPECT_FALSE(fs::exists(exe_ + ".new"));
}

// A program that the package manager installed is left to it: nothing is downloaded and the
// file stays as it is.
TEST_F(Update, PackagedProgramIsLeftToThePackageManager) {
  // The fake dpkg list names the executable's path. DPKG_ADMINDIR points the program at it, and
  // the package name is taken from the list file's name.
  home_.write("dpkg/info/ostrel.list", "/.\n/usr/bin\n" + exe_ + "\n");
  ProcessOptions o = options({"update"});
  o.env["DPKG_ADMINDIR"] = home_.file("dpkg");
  RunResult r = testing::run(o);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "error: " + exe_ +
                " belongs to the package ostrel; update it with the package manager: sudo apt "
                "install --only-upgrade ostrel\n");
  expectOldBinaryIntact("packaged");
  EXPECT_FALSE(server_.waitForRequest(archivePath(), std::chrono::milliseconds(0)));

  // The release check of the version command is as before.
  o.args = {"version"};
  RunResult v = testing::run(o);
  EXPECT_EQ(v.exit_code, 0);
  // Package ownership blocks only the update. The version command still reports the newer release.
  EXPECT_TRUE(v.out.starts_with("ostrel 0.3.0\nUpdate available: v9.9.9")) << v.out;
}

// Text from the download host is shown, not obeyed: control characters in the release notes
// (and in the version) are written as escapes.
TEST_F(Update, ReleaseNotesCannotDriveTheTerminal) {
  // The manifest hides an ESC screen-clear in the version, plus an OSC title sequence ending in
  // BEL and a carriage return in the notes. The quoted "\n" splits the notes into two bullets.
  // ESC, BEL and CR must come out as \x1b, \a and \r.
  manifest("version: 9.9.9\x1b[2J\nreleaseNotes: \"Faster\x1b]0;owned\x07 start\\nFix\rlogin\"\n");
  RunResult r = run({"version"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "ostrel 0.3.0\n"
                   "Update available: v9.9.9\\x1b[2J\n"
                   "What's new:\n"
                   "  • Faster\\x1b]0;owned\\a start\n"
                   "  • Fix\\rlogin\n");
}

TEST_F(Update, StaleOldFileIsRemoved) {
  // A successful update removes the stale ".old" file, which expectNewBinaryRuns checks.
  home_.write("bin/ostrel.old", "left over from an earlier update");
  RunResult r = run({"update"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  expectNewBinaryRuns();
}

TEST_F(Update, SymbolicLinkKeepsPointingAtTheReplacedTarget) {
  std::string link = home_.file("link-to-ostrel");
  fs::create_symlink(exe_, link);
  ProcessOptions o = options({"update"});
  o.program = link;
  // Running through the link must replace the file it points at, not the link itself.
  RunResult r = testing::run(o);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::read_symlink(link), exe_);
  expectNewBinaryRuns();
}

TEST_F(Update, ProgressIsShownAtATerminalAndCleared) {
  // Incompressible padding makes an archive of a few MiB.
  std::string noise(3 << 20, '\0');
  std::mt19937 rng(7);
  for (auto& ch : noise) ch = static_cast<char>(rng());
  release({{"ostrel", kNewBinary}, {"padding.bin", noise, true}});
  ProcessOptions o = options({"update"});
  // Only standard error is a terminal here, so standard output is still captured plainly and
  // compared exactly.
  o.tty_stderr = true;
  RunResult r = testing::run(o);
  EXPECT_EQ(r.exit_code, 0) << r.tty;
  EXPECT_EQ(r.out, "Downloading ostrel v9.9.9...\n✓ Updated to ostrel v9.9.9\n");
  EXPECT_NE(r.tty.find(" of 3.0 MiB"), std::string::npos) << r.tty;
  // The line is overwritten with spaces and the cursor returned to its start.
  size_t last = r.tty.rfind('\r');
  ASSERT_NE(last, std::string::npos);
  size_t clear = r.tty.rfind('\r', last - 1);
  ASSERT_NE(clear, std::string::npos);
  EXPECT_EQ(r.tty.substr(clear + 1, last - clear - 1).find_first_not_of(' '), std::string::npos)
      << r.tty;
  // The final "\r" must be the last byte. The text between it and the previous "\r" must be only
  // spaces, so the progress line is blanked and the cursor left at the start.
  EXPECT_EQ(last, r.tty.size() - 1);
  expectNewBinaryRuns();
}

// The version command's question, on a pseudo-terminal.
class Question : public Update {
protected:
  ProcessOptions atTerminal() const {
    ProcessOptions o = options({"version"});
    // Clearing the input file makes the answer come from the terminal. Keeping input open makes
    // the program wait instead of seeing end of input at once.
    o.stdin_file.clear();
    o.allOnTty();
    o.keep_input_open = true;
    return o;
  }
};

TEST_F(Question, Answers) {
  struct Case {
    const char* name;
    std::string typed; // then the input ends
    bool updates;
    std::string after_question;
  } cases[] = {
      {"no", "n\n", false, "Later: run ostrel update\n"},
      {"anything else", "later\n", false, "Later: run ostrel update\n"},
      {"end of input", "", false, "\n"},
      {"yes", "yes\n", true, "Downloading ostrel v9.9.9...\n✓ Updated to ostrel v9.9.9\n"},
      {"enter", "\n", true, "Downloading ostrel v9.9.9...\n✓ Updated to ostrel v9.9.9\n"},
      {"Y with spaces", "  Y \n", true,
       "Downloading ostrel v9.9.9...\n✓ Updated to ostrel v9.9.9\n"},
  };
  for (const auto& c : cases) {
    fs::remove(exe_);
    // copy_file fails when the target exists, so the executable is removed before SetUp copies it
    // again and routes the manifest and the release afresh.
    SetUp(); // a fresh copy of the old program
    testing::Process p(atTerminal());
    ASSERT_TRUE(p.waitForTty("Update to v9.9.9 now? [Y/n] ")) << c.name << ": " << p.tty();
    p.write(c.typed);
    p.closeInput();
    ASSERT_TRUE(p.wait()) << c.name;
    EXPECT_EQ(p.exitCode(), 0) << c.name;
    std::string tty = p.tty();
    // 6 is the length of "[Y/n] ", so only what follows the question is compared.
    std::string after = tty.substr(tty.find("[Y/n] ") + 6);
    // Progress, when shown, is cleared again; drop it from the comparison.
    std::string shown;
    for (size_t i = 0; i < after.size(); ++i) {
      if (after[i] != '\r') {
        shown.push_back(after[i]);
        continue;
      }
      // At a "\r", if the next CR or LF is another "\r", the scan jumps to just before it, and the
      // loop's increment lands on that "\r". In "\r12%\r   \r✓ Updated...\n" the first two
      // segments are dropped and "✓ Updated...\n" is kept, while the "\r" characters themselves
      // are never copied.
      size_t next = after.find_first_of("\r\n", i + 1);
      if (next != std::string::npos && after[next] == '\r') i = next - 1;
    }
    EXPECT_EQ(shown, c.after_question) << c.name << ": " << tty;
    if (c.updates) {
      expectNewBinaryRuns();
    } else {
      expectOldBinaryIntact(c.name);
    }
  }
}

TEST_F(Question, InterruptsWhileAskingDoNotEndTheProgram) {
  testing::Process p(atTerminal());
  ASSERT_TRUE(p.waitForTty("[Y/n] ")) << p.tty();
  p.signal(SIGINT);
  p.signal(SIGINT);
  p.signal(SIGTERM);
  // The signals are sent while the question is waiting, and the process must still be running
  // afterwards.
  EXPECT_FALSE(p.exited());
  p.write("n\n");
  ASSERT_TRUE(p.wait());
  // A termination signal of 0 means the process ended by exiting, not by a signal.
  EXPECT_EQ(p.termSignal(), 0);
  EXPECT_EQ(p.exitCode(), 0);
  EXPECT_NE(p.tty().find("Later: run ostrel update\n"), std::string::npos) << p.tty();
}

TEST_F(Update, InterruptedDownloadEndsInOrder) {
  Reply hang;
  // The hanging reply never answers, which holds the download open.
  hang.hang = true;
  server_.route(archivePath(), hang);
  testing::Process p(options({"update"}));
  // Waiting until the archive request arrives makes sure the interrupts land during the download.
  ASSERT_TRUE(server_.waitForRequest(archivePath(), std::chrono::seconds(60)));
  p.signal(SIGINT);
  p.signal(SIGINT);
  ASSERT_TRUE(p.wait());
  EXPECT_EQ(p.termSignal(), 0);
  EXPECT_EQ(p.exitCode(), 1);
  // Even after two interrupts, the program reports the cancellation on one line, exits with status
  // 1 and leaves the old file in place.
  EXPECT_EQ(p.err(), "error: context canceled\n");
  expectOldBinaryIntact("interrupted");
}

} // namespace
} // namespace ostrel
