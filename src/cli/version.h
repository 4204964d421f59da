// The program's version, the release manifest on the download host, and the version command:
// it prints the version, checks for a newer release, shows its date and notes, and at a
// terminal offers to update at once.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace ostrel::cli {

// Platform names of this build, used in the User-Agent and the archive name.
inline constexpr std::string_view kOS = "linux";
inline constexpr std::string_view kArch = "amd64";

// What the release check found.
struct Release {
  std::string version;
  std::string date;               // as written in the manifest; may be empty
  std::vector<std::string> notes; // at most kMaxNotes
};

inline constexpr size_t kMaxNotes = 8;
// A manifest line must fit in this many bytes together with its line feed.
inline constexpr size_t kMaxManifestLine = 65536;

// "ostrel/<version> (linux; amd64)".
std::string userAgent();

// The download host: OSTREL_DOWNLOAD_URL when set and not empty, else the built-in host;
// without a trailing "/".
std::string downloadBase();

// The manifest's full URL: downloadBase() + "/ostrel-app/latest.yml".
std::string manifestURL();

// Fetches and parses the manifest. No time limit of its own: ctx bounds it. A status other than
// 200 fails with the status text ("404 Not Found").
base::Result<Release> latestRelease(const base::Context& ctx);

// Parses a manifest; url names it in "no version in %s". A line too long for the reader ends
// the reading with an error.
base::Result<Release> parseLatest(std::string_view text, std::string_view url);

// Appends line as a note after trimming spaces and leading "-" / "*" marks; empty notes and
// notes beyond kMaxNotes are dropped.
void appendNote(std::vector<std::string>& notes, std::string_view line);

// True when version a is newer than b, comparing the first three dot-separated numbers.
bool newer(std::string_view a, std::string_view b);

// " (released 5 Mar 2026)" for an RFC 3339 timestamp (date as written in its own zone);
// "" when date is not one.
std::string releasedSuffix(std::string_view date);

// The version command. Prints every problem itself and never fails; ctx ends the check and a
// download that the user agreed to.
void printVersion(const base::Context& ctx);

// At a terminal, asks whether to update to version and runs the self-update on yes.
void askToUpdate(const base::Context& ctx, std::string_view version);

} // namespace ostrel::cli
