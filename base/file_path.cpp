/*
 * Turns what ExaminePath finds at a user's path into a message that names the path, or into an
 * empty text when the kind found is the kind wanted.
 */
#include "base/file_path.h"

namespace veltr {

std::string PathRefusal(const std::string& what, const std::string& path, PathKind wanted) {
  const PathExamined there = ExaminePath(path);
  const std::string named = what + " \"" + path + "\"";
  const char* instead = wanted == PathKind::Folder ? "not a folder" : "not a plain file";
  switch (there.kind) {
    case PathKind::Missing:
      return named + " does not exist";
    case PathKind::Unexamined:
      return named + " cannot be examined: " + there.problem;
    case PathKind::Folder:
      // For example, "package folder" with a folder wanted gives an empty text, but the same
      // folder with a plain file wanted gives "... is a folder, not a plain file".
      return wanted == PathKind::Folder ? std::string() : named + " is a folder, " + instead;
    case PathKind::PlainFile:
      return wanted == PathKind::PlainFile ? std::string() : named + " is a file, " + instead;
    case PathKind::Other:
      return named + " is " + there.what + ", " + instead;
  }
  // Reached only if the kind holds a value outside the enum.
  return {};
}

}  // namespace veltr
