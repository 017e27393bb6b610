#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "history/file_trust.h"

namespace veltr::history {
namespace {

constexpr mode_t kOwnerOnlyFile = 0600;
constexpr mode_t kOwnerOnlyFolder = 0700;

std::string ErrnoText(int error) {
  return std::strerror(error);
}

// "nobody (65534)", or the number alone for a user the system does not name.
std::string UserName(uid_t uid) {
  std::vector<char> buffer(16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    return std::string(found->pw_name) + " (" + std::to_string(uid) + ")";
  }
  return std::to_string(uid);
}

// Root may write every file anyway: trusting its files adds no one.
bool TrustedOwner(uid_t uid) {
  return uid == geteuid() || uid == 0;
}

// The user's own group, named after the user, with no one else in it: the usual set-up behind a
// umask of 002, whose group write lets no other user in.
bool PrivateGroup(gid_t gid) {
  std::vector<char> userBuffer(16384);
  std::vector<char> groupBuffer(65536);
  struct passwd user {};
  struct passwd* me = nullptr;
  struct group entry {};
  struct group* group = nullptr;
  if (getpwuid_r(geteuid(), &user, userBuffer.data(), userBuffer.size(), &me) != 0 ||
      me == nullptr || me->pw_gid != gid ||
      getgrgid_r(gid, &entry, groupBuffer.data(), groupBuffer.size(), &group) != 0 ||
      group == nullptr || std::strcmp(group->gr_name, me->pw_name) != 0) {
    return false;
  }
  for (char** member = group->gr_mem; *member != nullptr; ++member) {
    if (std::strcmp(*member, me->pw_name) != 0) {
      return false;
    }
  }
  return true;
}

bool WritableByOthers(const struct stat& info) {
  return (info.st_mode & S_IWOTH) != 0 ||
         ((info.st_mode & S_IWGRP) != 0 && !PrivateGroup(info.st_gid));
}

std::string ModeText(mode_t mode) {
  char text[16];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    return ".";
  }
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Whether another user could put a file of their own under a name in folder. A folder that is
// not there yet is made for this user alone.
std::string FolderProblem(const std::string& folder, const std::string& subject) {
  struct stat info {};
  if (stat(folder.c_str(), &info) != 0) {
    return errno == ENOENT
               ? std::string()
               : subject + ": its folder " + folder + " cannot be examined: " + ErrnoText(errno);
  }
  if (!TrustedOwner(info.st_uid)) {
    return subject + " is in the folder " + folder + " of user " + UserName(info.st_uid);
  }
  if (WritableByOthers(info) && (info.st_mode & S_ISVTX) == 0) {
    return subject + " is in the folder " + folder + ", which other users may write (mode " +
           ModeText(info.st_mode) + ")";
  }
  return {};
}

std::string FileProblem(const std::string& file, const std::string& subject) {
  struct stat info {};
  if (stat(file.c_str(), &info) != 0) {
    return subject + " cannot be examined: " + ErrnoText(errno);
  }
  if (!TrustedOwner(info.st_uid)) {
    return subject + " belongs to user " + UserName(info.st_uid);
  }
  if (WritableByOthers(info)) {
    return subject + " may be written by other users (mode " + ModeText(info.st_mode) + ")";
  }
  return FolderProblem(FolderOf(file), subject);
}

}  // namespace

std::string UntrustedReason(const std::string& path, const std::string& what) {
  const std::string subject = what + " " + path;
  struct stat link {};
  if (lstat(path.c_str(), &link) != 0) {
    if (errno != ENOENT) {
      return subject + " cannot be examined: " + ErrnoText(errno);
    }
    return FolderProblem(FolderOf(path), subject);
  }
  if (!S_ISLNK(link.st_mode)) {
    return FileProblem(path, subject);
  }
  // A link: itself, where it stands, and the file it leads to where that stands.
  if (!TrustedOwner(link.st_uid)) {
    return subject + " is a symbolic link of user " + UserName(link.st_uid);
  }
  if (std::string problem = FolderProblem(FolderOf(path), subject); !problem.empty()) {
    return problem;
  }
  const std::unique_ptr<char, decltype(&std::free)> target(realpath(path.c_str(), nullptr),
                                                           &std::free);
  if (target == nullptr) {
    return subject + " is a symbolic link that cannot be followed: " + ErrnoText(errno);
  }
  return FileProblem(target.get(), subject);
}

void KeepPrivate(const std::string& path) {
  struct stat info {};
  if (lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == geteuid() &&
      (info.st_mode & 077) != 0) {
    (void)chmod(path.c_str(), kOwnerOnlyFile);
  }
}

bool MakePrivateFolders(const std::string& folder, std::string& error) {
  struct stat info {};
  if (folder.empty() || stat(folder.c_str(), &info) == 0) {
    return true;  // an existing folder (or a file in its place, which the open then names)
  }
  const std::string parent = FolderOf(folder);
  if (parent != folder && !MakePrivateFolders(parent, error)) {
    return false;
  }
  if (mkdir(folder.c_str(), kOwnerOnlyFolder) != 0 && errno != EEXIST) {
    error = folder + ": " + ErrnoText(errno);
    return false;
  }
  return true;
}

bool MakePrivateFile(const std::string& path, std::string& error) {
  const int fd =
      open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kOwnerOnlyFile);
  if (fd < 0) {
    if (errno == EEXIST) {
      return true;  // made by another program meanwhile: its trust is looked at again
    }
    error = ErrnoText(errno);
    return false;
  }
  close(fd);
  return true;
}

}  // namespace veltr::history
