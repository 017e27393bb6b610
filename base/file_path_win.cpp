/*
 * Implements the path functions with the wide Windows calls, turning each UTF-8 text into UTF-16
 * through std::filesystem::path's UTF-8 form. ExaminePath asks the file attributes first. It then
 * opens a handle (ByHandle) to tell devices from files, and falls back to the system's message
 * from SystemText when neither settles the kind.
 */
#include <windows.h>

#include <cwctype>
#include <string>

#include "base/file_path.h"

// The wide calls of the system, each name made from its UTF-8 text.
namespace veltr {
namespace {

std::string Utf8Of(const wchar_t* wide, int length) {
  // The first call, with no buffer, only measures the UTF-8 size; the second fills the string of
  // that size.
  const int size = WideCharToMultiByte(CP_UTF8, 0, wide, length, nullptr, 0, nullptr, nullptr);
  std::string text(size > 0 ? static_cast<size_t>(size) : 0, '\0');
  if (size > 0) {
    WideCharToMultiByte(CP_UTF8, 0, wide, length, text.data(), size, nullptr, nullptr);
  }
  return text;
}

// The system's words for an error, as the other system's would read: "access is denied".
std::string SystemText(DWORD error) {
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text and writes its address into
  // buffer, hence the cast of &buffer and the LocalFree after it.
  wchar_t* buffer = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text = length > 0 && buffer != nullptr ? std::wstring(buffer, length) : L"";
  LocalFree(buffer);
  // Trailing spaces, line ends and full stops are cut, so "Access is denied." plus its line end
  // becomes "access is denied" once the first letter is lowered.
  while (!text.empty() && (std::iswspace(text.back()) || text.back() == L'.')) {
    text.pop_back();
  }
  if (text.empty()) {
    // With no message text the error number itself is shown.
    return "system error " + std::to_string(error);
  }
  text[0] = static_cast<wchar_t>(std::towlower(text[0]));
  return Utf8Of(text.data(), static_cast<int>(text.size()));
}

// What an open handle of the name is: a device ("NUL", "COM1") answers as a file to the
// attributes, and only its handle tells.
PathExamined ByHandle(const std::wstring& wide, bool attributesSaidFile) {
  // Access 0 asks for no read or write rights, and backup semantics lets a folder open too.
  HANDLE handle =
      CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  // If no handle opens, the attributes' answer stands.
  if (handle == INVALID_HANDLE_VALUE) {
    return attributesSaidFile ? PathExamined{PathKind::PlainFile, {}, {}}
                              : PathExamined{PathKind::Missing, {}, {}};
  }
  const DWORD type = GetFileType(handle);
  CloseHandle(handle);
  switch (type) {
    case FILE_TYPE_DISK:
      return {PathKind::PlainFile, {}, {}};
    case FILE_TYPE_CHAR:
      return {PathKind::Other, "a device", {}};
    case FILE_TYPE_PIPE:
      return {PathKind::Other, "a pipe", {}};
    default:
      return {PathKind::Other, "neither a file nor a folder", {}};
  }
}

}  // namespace

PathExamined ExaminePath(const std::string& path) {
  if (path.empty()) {
    return {PathKind::Missing, {}, {}};
  }
  const std::wstring wide = FileSystemPath(path).wstring();
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &data)) {
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      return {PathKind::Folder, {}, {}};
    }
    // Not a folder, but a device may still claim to be a file, so the handle decides.
    return ByHandle(wide, true);
  }
  const DWORD error = GetLastError();
  if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
    return ByHandle(wide, false);
  }
  // For any other attribute error, a device that answers to a handle wins over the error.
  const PathExamined device = ByHandle(wide, false);
  if (device.kind == PathKind::Other) {
    return device;
  }
  return {PathKind::Unexamined, {}, SystemText(error)};
}

std::filesystem::path FileSystemPath(const std::string& utf8) {
  // Built from u8string, so the bytes are read as UTF-8 rather than in the code page.
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string PathText(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

std::FILE* OpenFile(const std::string& path, const char* mode) {
  // Widened one char at a time, which keeps ASCII mode letters such as "rb" intact.
  const std::wstring wideMode(mode, mode + std::char_traits<char>::length(mode));
  return _wfopen(FileSystemPath(path).wstring().c_str(), wideMode.c_str());
}

}  // namespace veltr
