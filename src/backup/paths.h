// Backup roots and restore destinations: expansion of configured paths
// (tilde, %VARIABLE%, $VARIABLE), the users' home folders, the default
// roots, name patterns, restore destinations and byte counts for people.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace merivane::backup {

// "%d B", "%.1f KB", "%.1f MB", "%.1f GB" (binary multiples).
std::string HumanBytes(int64_t n);

// One configured path with the home folder, %VARIABLE% and $VARIABLE
// references put in and cleaned lexically.
std::string ExpandPath(std::string_view path);
// A path that starts with a tilde or names %USERPROFILE% expands once per
// folder of the home list; any other gives the one ExpandPath.
std::vector<std::string> ExpandPaths(std::string_view path);
// Documents, Desktop and Pictures of every home folder, and those of its
// OneDrive folders that exist.
std::vector<std::string> DefaultPaths();

// The home folders whose files are backed up: the current user's, or, for a
// service account (or when it is unknown), every user's profile folder.
// Replaceable (tests); computed once on first use by default.
using HomeListFunc = std::function<std::vector<std::string>()>;
std::vector<std::string> homeList();
void setHomeList(HomeListFunc f);  // null: back to the default

// The current user's home folder, or empty.
std::string currentHome();
// Whether a home folder is a service account's.
bool serviceAccountHome(std::string_view home);
// The users' profile folders below usersDir (names starting with "." and the
// shared and template profiles left out), sorted.
std::vector<std::string> profilesIn(const std::string& usersDir);

// Shell-style name matching (*, ?, [classes], backslash escapes), where *
// does not cross "/". nullopt for a malformed pattern.
std::optional<bool> matchPattern(std::string_view pattern, std::string_view name);

// Lexical cleaning of a slash-separated path.
std::string cleanPath(std::string_view p);
std::string joinPath(std::string_view a, std::string_view b);
std::string baseName(std::string_view p);

// Where a manifest path lands inside target: backslashes become slashes,
// colons go, empty and "." elements are dropped; ".." is refused.
base::Result<std::string> RestorePath(std::string_view target, std::string_view path);
// Where a manifest path lands when restored in place: it must be an
// absolute path of this operating system without "..".
base::Result<std::string> OriginalPath(std::string_view path);
// OriginalPath under the rules of either operating system.
base::Result<std::string> originalPathFor(std::string_view path, bool windows);

// Where a restore puts one manifest path: the folder it starts from (the
// target folder; without one, the root of the path's volume) and the names
// below it, the last one the file's. The errors are those of RestorePath and
// OriginalPath.
struct RestoreDest {
  std::string root;
  bool rootIsTarget = false;
  std::vector<std::string> elems;
};
base::Result<RestoreDest> restoreDest(std::string_view target, std::string_view path);
// restoreDest under the rules of either operating system.
base::Result<RestoreDest> restoreDestFor(std::string_view target, std::string_view path, bool windows);

// Whether a manifest path is one of the roots or lies below one, element by
// element (so /data2/x is not below /data); Windows paths (with a volume)
// compare without regard to separators' kind and letter case.
bool withinRoots(std::string_view path, const std::vector<std::string>& roots);

// The volume of a Windows path: "C:" of "c:\x" as written, "\\server\share"
// of a network path, else empty.
std::string volumeName(std::string_view path);

}  // namespace merivane::backup
