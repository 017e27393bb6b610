#pragma once

#include <string>

namespace veltr::history {

// The device history may sit in a folder other users can write (a shared 1777 folder). A file
// another user could write, or put in its place, could make the history say what they like: the
// history, the files SQLite keeps beside it and the journal are trusted only when they belong to
// this user (or root) and no one else may write them. Their folder must not let another user
// replace them either: it belongs to this user or root and only they may write it, or it is
// sticky (only a file's owner may remove or rename it there).

// Why the file at path may not be trusted, in words that begin with what (e.g. "the journal of
// the device history") and name the file; empty when it may be, or when it is not there and its
// folder would keep a file made there safe.
std::string UntrustedReason(const std::string& path, const std::string& what);

// Makes a file of the history this user's alone (0600): it holds serial numbers, addresses and
// user texts. Nothing when it is not there or not this user's.
void KeepPrivate(const std::string& path);

// Makes the folders of path that are missing, each this user's alone (0700). False with the
// reason when one cannot be made.
bool MakePrivateFolders(const std::string& folder, std::string& error);

// Makes an empty file at path for this user alone (0600), when none is there; SQLite gives the
// files it keeps beside it the same permissions. False with the reason when it cannot be made.
bool MakePrivateFile(const std::string& path, std::string& error);

}  // namespace veltr::history
