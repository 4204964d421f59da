/*
 * Tests the text helpers behind the update check, with no network involved. parseLatest reads
 * version, releaseDate and releaseNotes from a latest.yml manifest. appendNote trims list marks
 * and keeps at most eight notes. newer compares two versions. releasedSuffix turns a release date
 * into " (released D Mon YYYY)". kURL appears only inside the "no version" error.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/version.h"

namespace ostrel::cli {
namespace {

const std::string kURL = "https://dl.example.test/ostrel-app/latest.yml";
const std::string kNoVersion = "no version in https://dl.example.test/ostrel-app/latest.yml";

// The cases fix the rules. Keys count only at column 0 and values may be quoted. A later key
// overrides an earlier one, and CR is dropped. A notes block keeps lines indented with spaces and
// ends at a blank line, an unindented line or a key line. A tab does not count as indent. Inline
// notes split on a literal "\n".
TEST(ParseLatest, ReadsVersionDateAndNotes) {
  using Notes = std::vector<std::string>;
  struct Case {
    const char* name;
    std::string text;
    std::string version, date;
    Notes notes;
  } cases[] = {
      {"quoted version", "version: '1.2.0'\n", "1.2.0", "", {}},
      {"double quotes and spaces",
       "version:   \"1.2.0\"  \nreleaseDate: '2026-03-05T10:00:00Z'",
       "1.2.0",
       "2026-03-05T10:00:00Z",
       {}},
      {"later version wins", "version: 1.0.0\nversion: 1.1.0\n", "1.1.0", "", {}},
      {"crlf lines", "version: 2.0.0\r\nreleaseDate: 2026-01-01\r\n", "2.0.0", "2026-01-01", {}},
      {"other keys ignored", "files:\n  - url: x.zip\nversion: 1.0.0\npath: x\n", "1.0.0", "", {}},
      {"block of notes",
       "version: 1.2.0\nreleaseNotes: |\n  - Faster start\n  * Fix login\n\n  - not a note\n",
       "1.2.0", "", Notes{"Faster start", "Fix login"}},
      {"folded block", "releaseNotes: >-\n   one\n   two\nversion: 1\n", "1", "",
       Notes{"one", "two"}},
      {"line without leading space ends the block",
       "releaseNotes: |\n  - a\nb\n  - c\nversion: 1.0.0\n", "1.0.0", "", Notes{"a"}},
      {"key line ends the block", "releaseNotes: |\n  - a\nversion: 1.0.0\n  - c\n", "1.0.0", "",
       Notes{"a"}},
      {"inline notes with \\n", "version: 1.0.0\nreleaseNotes: 'First\\nSecond'\n", "1.0.0", "",
       Notes{"First", "Second"}},
      {"inline notes marks trimmed", "version: 1\nreleaseNotes: \"- a\\n\\n* b \\n -\"\n", "1", "",
       Notes{"a", "b"}},
      {"ten notes keep eight",
       "version: 1\nreleaseNotes: |\n  1\n  2\n  3\n  4\n  5\n  6\n  7\n  8\n  9\n  10\n", "1", "",
       Notes{"1", "2", "3", "4", "5", "6", "7", "8"}},
      {"tab-indented line is no note", "releaseNotes: |\n\t- a\nversion: 1\n", "1", "", {}},
      {"value keeps inner colons",
       "version: 1\nreleaseDate: 2026-03-05T10:00:00+01:00\n",
       "1",
       "2026-03-05T10:00:00+01:00",
       {}},
  };
  for (const auto& c : cases) {
    auto r = parseLatest(c.text, kURL);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
    EXPECT_EQ(r->version, c.version) << c.name;
    EXPECT_EQ(r->date, c.date) << c.name;
    EXPECT_EQ(r->notes, c.notes) << c.name;
  }
}

// Each text fails on its own account: a space before the colon, an indented key, an upper-case V,
// an empty quoted value, a missing key, and a missing colon.
TEST(ParseLatest, FailsWithoutAVersion) {
  for (std::string text : {"", "version : 1.2.0\n", " version: 1.2.0\n", "Version: 1.2.0\n",
                           "version: ''\n", "releaseDate: 2026-01-01\n", "version 1.2.0\n"}) {
    auto r = parseLatest(text, kURL);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().message(), kNoVersion) << text;
  }
}

TEST(ParseLatest, LineLimitIsEnforced) {
  // A line of kMaxManifestLine - 1 characters plus its line feed exactly fills the buffer and
  // passes. One character more fails, whether a line feed follows it or the text ends there.
  std::string fits(kMaxManifestLine - 1, 'x'); // with its line feed, exactly the buffer
  auto ok = parseLatest("version: 1.0.0\n" + fits + "\nreleaseDate: d\n", kURL);
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(ok->date, "d");

  std::string too_long(kMaxManifestLine, 'x');
  for (std::string text :
       {"version: 1.0.0\n" + too_long + "\nreleaseDate: d\n", "version: 1.0.0\n" + too_long}) {
    auto r = parseLatest(text, kURL);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message().find("line longer than"), std::string::npos)
        << r.error().message();
  }
}

// Outer spaces are trimmed, then the whole leading run of '-' and '*' is removed, then spaces
// again. For example "*-* mixed marks" becomes "mixed marks", while an inner " - " stays. A line
// that leaves nothing adds no note.
TEST(AppendNote, TrimsMarksAndStopsAtEight) {
  struct Case {
    std::string line;
    std::vector<std::string> want;
  } cases[] = {
      {"  - Faster start  ", {"Faster start"}},
      {"*-* mixed marks", {"mixed marks"}},
      {"- a - b", {"a - b"}},
      {"   ", {}},
      {"-", {}},
      {" - * ", {"*"}}, // marks go before the inner spaces are trimmed
  };
  for (const auto& c : cases) {
    std::vector<std::string> notes;
    appendNote(notes, c.line);
    EXPECT_EQ(notes, c.want) << c.line;
  }
  std::vector<std::string> full(8, "n");
  appendNote(full, "ninth");
  EXPECT_EQ(full.size(), 8u);
}

// Leading 'v' characters are skipped, however many there are. Parts are compared as numbers, so
// 1.10.0 is newer than 1.9.9. A missing part equals 0, so "0.3" is not newer than "0.3.0". A
// fourth part or a suffix never makes a version newer, and unparsable input is never newer.
TEST(Newer, ComparesTheFirstThreeNumbers) {
  struct Case {
    std::string a, b;
    bool want;
  } cases[] = {
      {"1.10.0", "1.9.9", true},   {"v0.4", "0.3.0", true},        {"1", "0.9", true},
      {"0.3.1", "0.3.0", true},    {"vv1.0.0", "0.9.9", true},     {"0.3.0", "0.3.0", false},
      {"0.3.0.9", "0.3.0", false}, {"0.3.0-beta", "0.3.0", false}, {"0.3.0", "0.3.1", false},
      {"x.y.z", "0.0.0", false},   {"", "0.0.0", false},           {"0.3", "0.3.0", false},
      {"1.9.9", "1.10.0", false},  {"2.0.0", "v1.99.99", true},
  };
  for (const auto& c : cases) EXPECT_EQ(newer(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

// Only a full date-time with 'T', seconds and a zone is accepted; a fraction must have digits. The
// day is the one written, before any conversion to UTC. Impossible dates such as 29 Feb 2025, or
// hour 24, give "".
TEST(ReleasedSuffix, DateAsWrittenInItsOwnZone) {
  struct Case {
    std::string date, want;
  } cases[] = {
      {"2026-03-05T10:00:00Z", " (released 5 Mar 2026)"},
      {"2026-12-31T23:59:59.123456789Z", " (released 31 Dec 2026)"},
      {"2026-01-01T00:30:00+02:00", " (released 1 Jan 2026)"}, // 31 Dec in UTC
      {"2026-01-31T23:30:00-05:00", " (released 31 Jan 2026)"},
      {"2024-02-29T12:00:00Z", " (released 29 Feb 2024)"},
      {"2025-02-29T12:00:00Z", ""},
      {"2026-03-05", ""},
      {"2026-03-05 10:00:00Z", ""},
      {"2026-13-05T10:00:00Z", ""},
      {"2026-03-05T10:00:00", ""},
      {"2026-03-05T10:00:00.Z", ""},
      {"2026-03-05T24:00:00Z", ""},
      {"5 Mar 2026", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(releasedSuffix(c.date), c.want) << c.date;
}

} // namespace
} // namespace ostrel::cli
