#pragma once

#include <cstdio>
#include <filesystem>
#include <string>

namespace veltr {

// Paths as the programs take them: UTF-8 texts, as the user typed them on either system. The
// system's own calls get them in its own form here: on Windows a narrow name would be read in the
// system's code page, so its calls take the wide form. Nothing here throws.

enum class PathKind {
  Missing,     // nothing under the name (or a folder on its way is none)
  Folder,      // a folder (after following links)
  PlainFile,   // a plain file
  Other,       // a device, FIFO, socket...: what says which
  Unexamined,  // the system would not say (problem says why)
};

struct PathExamined {
  PathKind kind = PathKind::Missing;
  std::string what;     // Other: "a character device", "a FIFO", "a device"...
  std::string problem;  // Unexamined: the system's words, "permission denied"
};

// What stands at path, following links.
PathExamined ExaminePath(const std::string& path);

// Why a path a user gave for what (e.g. "package folder") will not do where a folder or a plain
// file is wanted, naming it: "package description \"/dev/zero\" is a character device, not a
// plain file", "package folder \"/srv/fw\" cannot be examined: permission denied". Empty when
// it will.
std::string PathRefusal(const std::string& what, const std::string& path, PathKind wanted);

// The path of the standard library for a UTF-8 text, and back.
std::filesystem::path FileSystemPath(const std::string& utf8);
std::string PathText(const std::filesystem::path& path);

// std::fopen of a UTF-8 path.
std::FILE* OpenFile(const std::string& path, const char* mode);

}  // namespace veltr
