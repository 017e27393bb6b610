/*
 * Splits the wide command line and converts each argument to UTF-8, falling back to argv if
 * splitting fails.
 */
#include <windows.h>
// After windows.h.
#include <shellapi.h>

#include "cli/arguments.h"

namespace veltr::cli {
namespace {

std::string Utf8Of(const wchar_t* wide) {
  const int size = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
  // Size 1 is only the terminating zero and 0 means conversion failed; both yield an empty text.
  if (size <= 1) {
    return {};
  }
  std::string text(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide, -1, text.data(), size, nullptr, nullptr);
  text.pop_back();  // the terminating zero
  return text;
}

}  // namespace

std::vector<std::string> CommandLineArguments(int argc, char** argv) {
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) {
    return std::vector<std::string>(argv, argv + argc);
  }
  std::vector<std::string> args;
  args.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    args.push_back(Utf8Of(wide[i]));
  }
  // Freed after copying, since each argument points into this one allocation.
  LocalFree(wide);
  return args;
}

}  // namespace veltr::cli
