/*
 * Tests the self-update steps that follow a download. binaryFromZip picks the program out of an
 * archive. parseSignedStatement and verifyRelease check a signed release statement against a
 * release key and the archive's SHA-256 digest. owningPackage finds which dpkg package lists a
 * path. replaceExecutable swaps new bytes in for the installed program through ".new" and ".old"
 * side files next to it. Fixtures are built per test with the support helpers: makeZip for
 * archives, ReleaseKey for signing, TempDir for files. Each table row names itself in failure
 * messages.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "cli/release_statement.h"
#include "cli/update.h"
#include "support/release_key.h"
#include "support/temp_dir.h"
#include "support/zip.h"

namespace ostrel::cli {
namespace {

using testing::readFile;
using testing::TempDir;
using testing::ZipEntry;

// The cases fix the matching rule. The last path component must be exactly "ostrel" or
// "ostrel.exe", compared case-sensitively, and the entry must not be a directory. The first such
// entry in archive order wins, so "a/ostrel" beats a later top-level "ostrel". A bare
// "ostrel-linux-amd64" does not count.
TEST(BinaryFromZip, FindsTheFirstEntryNamedOstrel) {
  struct Case {
    const char* name;
    std::vector<ZipEntry> entries;
    std::string want; // "" expects "no ostrel binary in the download"
  } cases[] = {
      {"top level", {{"README", "r"}, {"ostrel", "binary"}}, "binary"},
      {"in a folder", {{"bin/", ""}, {"bin/ostrel", "in folder"}}, "in folder"},
      {"windows name", {{"ostrel.exe", "exe"}}, "exe"},
      {"first match wins", {{"a/ostrel", "first"}, {"ostrel", "second"}}, "first"},
      {"stored", {{"ostrel", std::string(100000, 'z'), true}}, std::string(100000, 'z')},
      {"directory named ostrel is skipped", {{"ostrel/", ""}, {"x/ostrel", "file"}}, "file"},
      {"platform-named file only", {{"ostrel-linux-amd64", "no"}}, ""},
      {"similar names only", {{"ostrel.sh", "no"}, {"Ostrel", "no"}, {"ostrel/", ""}}, ""},
      {"empty archive", {}, ""},
  };
  for (const auto& c : cases) {
    // An empty entry list still makes an archive, and finding nothing in it is reported as the
    // same missing-binary error, not as a zip error.
    auto got = binaryFromZip(testing::makeZip(c.entries));
    if (c.want.empty()) {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().message(), "no ostrel binary in the download") << c.name;
    } else {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.name;
    }
  }
}

// Only structural damage yields a "zip: " message. Empty input is read as an archive with no
// entries and so gives the missing-binary error.
TEST(BinaryFromZip, RejectsDamagedArchives) {
  std::string payload(4096, 'A');
  std::string zip = testing::makeZip({{"ostrel", payload, true}});
  std::string bad_crc = zip;
  // The payload is found verbatim in the archive bytes, so changing the byte at offset 100 inside
  // it leaves every header intact, and only the CRC check can catch it.
  bad_crc[bad_crc.find(payload) + 100] = 'B';
  struct Case {
    const char* name;
    std::string bytes;
    std::string want; // the start of the message
  } cases[] = {
      {"not a zip", "hello, this is not an archive", "zip: "},
      {"empty", "", "no ostrel binary in the download"},
      {"truncated", zip.substr(0, zip.size() / 2), "zip: "},
      {"cut before the directory end", zip.substr(0, zip.size() - 10), "zip: "},
      {"wrong checksum", bad_crc, "zip: ostrel: CRC error"},
  };
  for (const auto& c : cases) {
    auto got = binaryFromZip(c.bytes);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_TRUE(got.error().message().starts_with(c.want))
        << c.name << ": " << got.error().message();
  }
}

// The statement file as scripts/sign-release writes it, and everything that is not exactly that.
TEST(ReleaseStatement, ParsesOnlyTheSignedForm) {
  testing::ReleaseKey key;
  const std::string zip = "archive bytes";
  const std::string good = key.signRelease(zip, "1.2.0");
  // statement is everything up to "signature: " and sig_line is the rest. The "another header" row
  // swaps the 14 characters of "ostrel release" for "ostrel releases". The "carriage returns" row
  // drops the first 15 characters, header plus line feed, and puts "\r\n" in their place.
  const std::string statement = good.substr(0, good.find("signature: "));
  const std::string sig_line = good.substr(statement.size());
  const std::string hex = testing::ReleaseKey::sha256Hex(zip);
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  } cases[] = {
      {"as signed", good, true},
      {"without the last newline", good.substr(0, good.size() - 1), true},
      {"signature only", sig_line, false},
      {"statement only", statement, false},
      {"empty", "", false},
      {"another header", "ostrel releases" + statement.substr(14) + sig_line, false},
      {"a line more", statement + "note: x\n" + sig_line, false},
      {"lines swapped",
       "ostrel release\narchive: ostrel-linux-amd64.zip\nversion: 1.2.0\nsha256: " + hex + "\n" +
           sig_line,
       false},
      {"upper-case digest",
       "ostrel release\nversion: 1.2.0\narchive: ostrel-linux-amd64.zip\nsha256: " +
           testing::ReleaseKey::sha256Hex("x").substr(0, 60) + "ABCD\n" + sig_line,
       false},
      {"short digest",
       "ostrel release\nversion: 1.2.0\narchive: ostrel-linux-amd64.zip\nsha256: abc\n" + sig_line,
       false},
      {"control character in the version",
       "ostrel release\nversion: 1.2.0\x1b[2J\narchive: a\nsha256: " + hex + "\n" + sig_line,
       false},
      {"carriage returns", "ostrel release\r\n" + statement.substr(15) + sig_line, false},
      {"signature not Base64", statement + "signature: " + std::string(88, '!') + "\n", false},
      {"signature too short", statement + "signature: QUJD\n", false},
      {"text after the signature", good + "more\n", false},
  };
  // Every rejection carries one message whatever the cause. On success the parsed fields must hold
  // the lower-case hex digest, and signed_text must be the statement lines alone, without the
  // signature line.
  for (const auto& c : cases) {
    auto got = parseSignedStatement(c.text);
    EXPECT_EQ(got.ok(), c.ok) << c.name;
    if (!got.ok()) {
      EXPECT_EQ(got.error().message(), "not a signed release statement") << c.name;
      continue;
    }
    EXPECT_EQ(got->statement, (ReleaseStatement{"1.2.0", "ostrel-linux-amd64.zip", hex})) << c.name;
    EXPECT_EQ(got->signed_text, statement) << c.name;
  }
}

// verifyRelease takes the statement file, the archive bytes, the key as hex and a name that is
// used only in messages. "bad signature for" marks a file that fails the check. "cannot verify"
// marks a build whose own key is missing or malformed.
TEST(ReleaseStatement, VerifiesTheKeyAndTheArchivesDigest) {
  testing::ReleaseKey key, other;
  const std::string archive = "archive bytes";
  const std::string name = "https://dl.example.test/ostrel-cli/ostrel-linux-amd64.zip";
  struct Case {
    const char* name;
    std::string sig_file;
    std::string key;
    std::string want; // "" for success, else the message
  } cases[] = {
      {"signed by the release key", key.signRelease(archive, "1.2.0"), key.publicHex(), ""},
      {"other key", other.signRelease(archive, "1.2.0"), key.publicHex(),
       "bad signature for " + name + ": not signed with the release key"},
      {"other archive", key.signRelease("other bytes", "1.2.0"), key.publicHex(),
       "bad signature for " + name + ": the archive is not the one that was signed"},
      {"a signature of the archive's bytes alone", key.signBase64(archive), key.publicHex(),
       "bad signature for " + name + ": not a signed release statement"},
      {"statement changed after signing",
       [&] {
         // Replaces the first "1.2.0", which is 5 characters, with "9.9.9". The text still parses
         // as a statement, so only the signature check can reject it.
         std::string s = key.signRelease(archive, "1.2.0");
         return s.replace(s.find("1.2.0"), 5, "9.9.9");
       }(),
       key.publicHex(), "bad signature for " + name + ": not signed with the release key"},
      {"no key in the build", key.signRelease(archive, "1.2.0"), "",
       "cannot verify " + name + ": this build has no release key (set OSTREL_RELEASE_PUBKEY)"},
      {"malformed key", key.signRelease(archive, "1.2.0"), "abcd",
       "cannot verify " + name + ": the release key is not 32 bytes of hex"},
  };
  for (const auto& c : cases) {
    auto got = verifyRelease(c.sig_file, archive, c.key, name);
    if (c.want.empty()) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
      EXPECT_EQ(got->version, "1.2.0") << c.name;
      EXPECT_EQ(got->archive, "ostrel-linux-amd64.zip") << c.name;
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().message(), c.want) << c.name;
    }
  }
}

// Which package, if any, installed a program, from a dpkg database of the test's own.
TEST(OwningPackage, ReadsTheFileListsOfTheDpkgDatabase) {
  // The database is a directory of info/<package>.list files. "tool:amd64.list" answers "tool", so
  // the architecture suffix is dropped. md5sums files are not read, so "/usr/local/bin/ostrel" has
  // no owner. "/usr/bin/old-tool" matches "/bin/old-tool" through the merged-/usr rule. A missing
  // database directory gives "".
  TempDir db;
  db.write("info/ostrel.list",
           "/.\n/usr\n/usr/bin\n/usr/bin/ostrel\n/usr/share/man/man1/ostrel.1.gz\n");
  db.write("info/tool:amd64.list", "/usr/bin/tool\n");
  db.write("info/old.list", "/bin/old-tool\n");
  db.write("info/ostrel.md5sums", "0123 /usr/local/bin/ostrel\n");
  struct Case {
    std::string path, want;
  } cases[] = {
      {"/usr/bin/ostrel", "ostrel"}, {"/bin/ostrel", "ostrel"}, // merged /usr: the same file
      {"/usr/bin/tool", "tool"},     {"/usr/bin/old-tool", "old"},
      {"/usr/local/bin/ostrel", ""}, {"/home/ann/bin/ostrel", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(owningPackage(c.path, db.path()), c.want) << c.path;
  EXPECT_EQ(owningPackage("/usr/bin/ostrel", db.file("nowhere")), "");
}

// A directory with an "executable" to replace.
class Replace : public ::testing::Test {
protected:
  // Each test starts from bin/ostrel holding "old" with mode 0755. A test knows the swap happened
  // when the file reads "new".
  void SetUp() override { exe_ = dir_.write("bin/ostrel", "old", 0755); }
  bool exists(const std::string& p) const { return access(p.c_str(), F_OK) == 0; }
  TempDir dir_;
  std::string exe_;
};

// Uses lstat, so a symbolic link reports its own mode and not its target's. The mask keeps the
// permission bits together with setuid, setgid and sticky.
unsigned modeOf(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// The new program takes the old one's name and its mode, whatever the umask.
TEST_F(Replace, SwapsTheFileKeepingItsModeAndCleansUp) {
  // The mode is changed before each run. The new file must copy exactly that mode rather than take
  // one from the umask or from the previous iteration.
  for (unsigned mode : {0755u, 0750u, 0700u}) {
    ASSERT_EQ(chmod(exe_.c_str(), mode), 0);
    ASSERT_FALSE(replaceExecutable(exe_, "new")) << std::oct << mode;
    EXPECT_EQ(readFile(exe_), "new");
    EXPECT_EQ(modeOf(exe_), mode);
    EXPECT_FALSE(exists(exe_ + ".new"));
    EXPECT_FALSE(exists(exe_ + ".old"));
  }
}

// The stale ".new" is longer and has mode 0600. Getting exactly "new" with mode 0755 shows the
// side file is recreated, not written over in place.
TEST_F(Replace, StaleSideFilesFromAnEarlierRunDoNotGetInTheWay) {
  dir_.write("bin/ostrel.old", "stale old", 0644);
  dir_.write("bin/ostrel.new", "stale new with more bytes", 0600);
  ASSERT_FALSE(replaceExecutable(exe_, "new"));
  EXPECT_EQ(readFile(exe_), "new");
  EXPECT_EQ(modeOf(exe_), 0755u);
  EXPECT_FALSE(exists(exe_ + ".old"));
  EXPECT_FALSE(exists(exe_ + ".new"));
}

// A ".new" planted as a symbolic link is removed, never written through: the file it points at
// keeps its content and its mode.
TEST_F(Replace, PlantedNewLinkIsRemovedNotFollowed) {
  std::string victim = dir_.write("victim", "precious", 0644);
  ASSERT_EQ(symlink(victim.c_str(), (exe_ + ".new").c_str()), 0);
  ASSERT_FALSE(replaceExecutable(exe_, "new"));
  EXPECT_EQ(readFile(exe_), "new");
  EXPECT_EQ(readFile(victim), "precious");
  EXPECT_EQ(modeOf(victim), 0644u);
  EXPECT_FALSE(exists(exe_ + ".new"));
}

// A failure after ".new" was written (here: ".old" can't be made) leaves the executable as it
// was and removes ".new".
TEST_F(Replace, FailureAfterWritingRemovesTheNewFile) {
  // A non-empty directory at ".old" cannot be replaced, so the step after ".new" is written fails.
  // The error must be an OsError and the old program must be left untouched.
  dir_.write("bin/ostrel.old/keep", "x"); // a directory that can't be replaced by a link
  base::Error err = replaceExecutable(exe_, "new");
  ASSERT_TRUE(err);
  ASSERT_NE(err.as<OsError>(), nullptr);
  EXPECT_EQ(readFile(exe_), "old");
  EXPECT_EQ(modeOf(exe_), 0755u);
  EXPECT_FALSE(exists(exe_ + ".new"));
}

TEST_F(Replace, UnwritableNewFileLeavesEverythingAlone) {
  // Here the very first write fails. No ".old" may appear, so nothing past that step may run.
  dir_.write("bin/ostrel.new/keep", "x"); // ".new" is a directory: the write fails
  base::Error err = replaceExecutable(exe_, "new");
  ASSERT_TRUE(err);
  ASSERT_NE(err.as<OsError>(), nullptr);
  EXPECT_EQ(readFile(exe_), "old");
  EXPECT_FALSE(exists(exe_ + ".old"));
}

// A missing target must fail before ".new" is created next to it.
TEST_F(Replace, MissingExecutableFailsBeforeAnythingIsWritten) {
  std::string gone = dir_.file("bin/missing");
  base::Error err = replaceExecutable(gone, "new");
  ASSERT_TRUE(err);
  EXPECT_FALSE(exists(gone + ".new"));
  EXPECT_FALSE(exists(gone));
}

// Runs in a child: as root, permissions are only enforced after dropping to an ordinary user.
int replaceInReadOnlyDirectory(const std::string& dir, const std::string& exe) {
  // Each step that can fail returns its own code, 2 to 6, so the exit status names the step. 0
  // means every check held.
  if (chmod(dir.c_str(), 0555) != 0) return 2;
  // Root ignores directory permissions, so the process gives up its ids. The group is set before
  // the user, because once root is given up the group can no longer be changed.
  if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) return 3;
  base::Error err = replaceExecutable(exe, "new");
  if (!err) return 4;
  auto* os = err.as<OsError>();
  // The failure must be an OsError with EACCES exactly, not some other error from a later step.
  if (os == nullptr || os->code != EACCES) return 5;
  if (readFile(exe) != "old") return 6;
  return 0;
}

TEST_F(Replace, ReadOnlyDirectoryFailsWithPermissionDenied) {
  chmod(dir_.path().c_str(), 0755); // the dropped user must reach the directory
  std::string bin = dir_.file("bin");
  // The chmod and the change of user happen only in the child. The parent can still read
  // bin/ostrel afterwards, because the directory stays at 0555, which allows reading and
  // traversal.
  EXPECT_EXIT(std::_Exit(replaceInReadOnlyDirectory(bin, exe_)), ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(readFile(exe_), "old");
  EXPECT_FALSE(exists(exe_ + ".new"));
}

} // namespace
} // namespace ostrel::cli
