#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "cli/update.h"
#include "support/release_key.h"
#include "support/temp_dir.h"
#include "support/zip.h"

namespace ostrel::cli {
namespace {

using testing::readFile;
using testing::TempDir;
using testing::ZipEntry;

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

TEST(BinaryFromZip, RejectsDamagedArchives) {
  std::string payload(4096, 'A');
  std::string zip = testing::makeZip({{"ostrel", payload, true}});
  std::string bad_crc = zip;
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

TEST(VerifySignature, AcceptsOnlyTheReleaseKeysSignature) {
  testing::ReleaseKey key, other;
  const std::string archive = "archive bytes";
  const std::string name = "https://dl.example.test/ostrel-cli/ostrel-linux-amd64.zip";
  struct Case {
    const char* name;
    std::string signature;
    std::string key;
    std::string want; // "" for success, else the start of the message
  } cases[] = {
      {"raw", key.sign(archive), key.publicHex(), ""},
      {"base64 with newline", key.signBase64(archive) + "\n", key.publicHex(), ""},
      {"other key", other.sign(archive), key.publicHex(), "bad signature for " + name},
      {"other archive", key.sign("other bytes"), key.publicHex(), "bad signature for " + name},
      {"garbage", "not a signature", key.publicHex(), "bad signature for " + name},
      {"empty", "", key.publicHex(), "bad signature for " + name},
      {"no key in the build", key.sign(archive), "", "cannot verify " + name},
      {"malformed key", key.sign(archive), "abcd", "cannot verify " + name},
  };
  for (const auto& c : cases) {
    base::Error err = verifySignature(archive, c.signature, c.key, name);
    if (c.want.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err.message();
    } else {
      ASSERT_TRUE(err) << c.name;
      EXPECT_TRUE(err.message().starts_with(c.want)) << c.name << ": " << err.message();
    }
  }
}

// A directory with an "executable" to replace.
class Replace : public ::testing::Test {
protected:
  void SetUp() override { exe_ = dir_.write("bin/ostrel", "old", 0755); }
  bool exists(const std::string& p) const { return access(p.c_str(), F_OK) == 0; }
  TempDir dir_;
  std::string exe_;
};

TEST_F(Replace, SwapsTheFileAndCleansUp) {
  ASSERT_FALSE(replaceExecutable(exe_, "new"));
  EXPECT_EQ(readFile(exe_), "new");
  struct stat st;
  ASSERT_EQ(stat(exe_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0111, 0111u);
  EXPECT_FALSE(exists(exe_ + ".new"));
  EXPECT_FALSE(exists(exe_ + ".old"));
}

TEST_F(Replace, StaleSideFilesFromAnEarlierRunDoNotGetInTheWay) {
  dir_.write("bin/ostrel.old", "stale old", 0644);
  dir_.write("bin/ostrel.new", "stale new with more bytes", 0600);
  ASSERT_FALSE(replaceExecutable(exe_, "new"));
  EXPECT_EQ(readFile(exe_), "new");
  struct stat st;
  ASSERT_EQ(stat(exe_.c_str(), &st), 0);
  EXPECT_EQ(
      st.st_mode & 0777, 0755u & ~[] {
        mode_t m = umask(0);
        umask(m);
        return m;
      }());
  EXPECT_FALSE(exists(exe_ + ".old"));
  EXPECT_FALSE(exists(exe_ + ".new"));
}

TEST_F(Replace, UnwritableNewFileLeavesEverythingAlone) {
  dir_.write("bin/ostrel.new/keep", "x"); // ".new" is a directory: the write fails
  base::Error err = replaceExecutable(exe_, "new");
  ASSERT_TRUE(err);
  ASSERT_NE(err.as<OsError>(), nullptr);
  EXPECT_EQ(readFile(exe_), "old");
  EXPECT_FALSE(exists(exe_ + ".old"));
}

TEST_F(Replace, MissingExecutableFailsTheFirstRenameAndRemovesTheNewFile) {
  std::string gone = dir_.file("bin/missing");
  base::Error err = replaceExecutable(gone, "new");
  ASSERT_TRUE(err);
  EXPECT_FALSE(exists(gone + ".new"));
  EXPECT_FALSE(exists(gone));
}

// Runs in a child: as root, permissions are only enforced after dropping to an ordinary user.
int replaceInReadOnlyDirectory(const std::string& dir, const std::string& exe) {
  if (chmod(dir.c_str(), 0555) != 0) return 2;
  if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) return 3;
  base::Error err = replaceExecutable(exe, "new");
  if (!err) return 4;
  auto* os = err.as<OsError>();
  if (os == nullptr || os->code != EACCES) return 5;
  if (readFile(exe) != "old") return 6;
  return 0;
}

TEST_F(Replace, ReadOnlyDirectoryFailsWithPermissionDenied) {
  chmod(dir_.path().c_str(), 0755); // the dropped user must reach the directory
  std::string bin = dir_.file("bin");
  EXPECT_EXIT(std::_Exit(replaceInReadOnlyDirectory(bin, exe_)), ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(readFile(exe_), "old");
  EXPECT_FALSE(exists(exe_ + ".new"));
}

} // namespace
} // namespace ostrel::cli
