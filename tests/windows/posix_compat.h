#pragma once

// The POSIX calls the shared test sources use that MinGW's C run-time does not have, for the
// Windows build of the tests only.

#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <stdlib.h>

// No FIFOs on Windows: the tests that need one are left out of the Windows runs.
#ifndef O_NONBLOCK
#define O_NONBLOCK 0
#endif
inline int mkfifo(const char*, int) {
  errno = ENOSYS;
  return -1;
}

#ifdef __cplusplus
#include <filesystem>
#include <random>
#include <string>
#include <system_error>

// Makes a new folder from a name ending in "XXXXXX" and writes its name there; null on failure.
inline char* mkdtemp(char* pattern) {
  std::string name(pattern);
  if (name.size() < 6 || name.compare(name.size() - 6, 6, "XXXXXX") != 0) {
    return nullptr;
  }
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device seed;
  std::mt19937 random(seed());
  for (int tries = 0; tries < 100; ++tries) {
    for (size_t i = name.size() - 6; i < name.size(); ++i) {
      name[i] = kLetters[random() % (sizeof kLetters - 1)];
    }
    std::error_code ec;
    if (std::filesystem::create_directory(name, ec)) {
      name.copy(pattern, name.size());
      return pattern;
    }
  }
  return nullptr;
}

inline int setenv(const char* name, const char* value, int overwrite) {
  if (!overwrite && std::getenv(name) != nullptr) {
    return 0;
  }
  return _putenv_s(name, value);
}

inline int unsetenv(const char* name) {
  return _putenv_s(name, "");
}
#endif
