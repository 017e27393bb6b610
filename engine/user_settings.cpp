#include "engine/user_settings.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

#ifndef _WIN32
#include <pwd.h>
#include <unistd.h>
#endif

// The file is read as the desktop program's settings store writes and reads it: one logical line
// per key, where a quoted part may span lines, a backslash takes the next character (a line break
// too) literally, and a ';' outside quotes starts a comment; section and key names escape other
// characters as %XX or %UXXXX and write '/' as '\'.
namespace veltr {
namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

int OctalValue(char c) {
  return c >= '0' && c <= '7' ? c - '0' : -1;
}

void AppendUtf8(std::string& out, unsigned code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | ((code >> 12) & 0x0F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// One logical line: its text (without a comment) and where its first '=' outside quotes is.
struct IniLine {
  std::string text;
  size_t equals = std::string::npos;
};

// Reads the next logical line from pos on; false at the end of the text.
bool NextLine(const std::string& data, size_t& pos, IniLine& line) {
  for (;;) {
    while (pos < data.size() && IsSpace(data[pos])) {
      ++pos;
    }
    if (pos >= data.size()) {
      return false;
    }
    if (data[pos] != ';') {
      break;
    }
    while (pos < data.size() && data[pos] != '\n' && data[pos] != '\r') {
      ++pos;  // a comment line
    }
  }
  const size_t start = pos;
  bool quoted = false;
  line.equals = std::string::npos;
  while (pos < data.size()) {
    const char c = data[pos];
    if (((c == '\n' || c == '\r') || c == ';') && !quoted) {
      break;
    }
    ++pos;
    if (c == '=' && !quoted && line.equals == std::string::npos) {
      line.equals = pos - 1 - start;
    } else if (c == '"') {
      quoted = !quoted;
    } else if (c == '\\' && pos < data.size()) {
      const char next = data[pos++];
      if (pos < data.size() &&
          ((next == '\n' && data[pos] == '\r') || (next == '\r' && data[pos] == '\n'))) {
        ++pos;
      }
    }
  }
  line.text = data.substr(start, pos - start);
  if (pos < data.size() && data[pos] == ';') {
    while (pos < data.size() && data[pos] != '\n' && data[pos] != '\r') {
      ++pos;  // the rest of the line is a comment
    }
  }
  return true;
}

// A section or key name: %XX and %UXXXX are characters, '\' is '/'.
std::string UnescapedKey(const std::string& key) {
  std::string result;
  for (size_t i = 0; i < key.size();) {
    if (key[i] == '\\') {
      result += '/';
      ++i;
      continue;
    }
    if (key[i] != '%' || i + 1 == key.size()) {
      result += key[i++];
      continue;
    }
    const size_t first = i + (key[i + 1] == 'U' ? 2 : 1);
    const size_t digits = key[i + 1] == 'U' ? 4 : 2;
    unsigned code = 0;
    bool ok = first + digits <= key.size();
    for (size_t d = 0; ok && d < digits; ++d) {
      const int value = HexValue(key[first + d]);
      ok = value >= 0;
      code = code * 16 + static_cast<unsigned>(value < 0 ? 0 : value);
    }
    if (!ok) {
      result += '%';
      ++i;
      continue;
    }
    AppendUtf8(result, code);
    i = first + digits;
  }
  return result;
}

std::string Trimmed(const std::string& text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && IsSpace(text[begin])) {
    ++begin;
  }
  while (end > begin && IsSpace(text[end - 1])) {
    --end;
  }
  return text.substr(begin, end - begin);
}

void ChopTrailingSpaces(std::string& text, size_t limit) {
  while (text.size() > limit && (text.back() == ' ' || text.back() == '\t')) {
    text.pop_back();
  }
}

// A number escape: \x and hexadecimal digits, or \ and octal digits, as many as follow.
size_t NumberEscape(const std::string& raw, size_t i, int base, std::string& out) {
  unsigned code = 0;
  for (;;) {
    const int digit = i < raw.size() ? (base == 16 ? HexValue(raw[i]) : OctalValue(raw[i])) : -1;
    if (digit < 0) {
      break;
    }
    code = (code * static_cast<unsigned>(base) + static_cast<unsigned>(digit)) & 0xFFFF;
    ++i;
  }
  AppendUtf8(out, code);
  return i;
}

// A backslash escape from i (after the backslash); the position after it.
size_t Escape(const std::string& raw, size_t i, std::string& out) {
  static const char kCodes[][2] = {{'a', '\a'}, {'b', '\b'},  {'f', '\f'}, {'n', '\n'},
                                   {'r', '\r'}, {'t', '\t'},  {'v', '\v'}, {'"', '"'},
                                   {'?', '?'},  {'\'', '\''}, {'\\', '\\'}};
  const char c = raw[i++];
  for (const auto& code : kCodes) {
    if (c == code[0]) {
      out += code[1];
      return i;
    }
  }
  if (c == 'x') {
    return i < raw.size() && HexValue(raw[i]) >= 0 ? NumberEscape(raw, i, 16, out) : i;
  }
  if (OctalValue(c) >= 0) {
    return NumberEscape(raw, i - 1, 8, out);
  }
  if ((c == '\n' || c == '\r') && i < raw.size() && (raw[i] == '\n' || raw[i] == '\r') &&
      raw[i] != c) {
    ++i;  // a line continued
  }
  return i;  // any other escaped character is dropped
}

// The value after '=': its texts (more than one for a list a, b).
std::vector<std::string> UnescapedValues(const std::string& raw) {
  std::vector<std::string> values(1);
  bool quoted = false;
  bool valueQuoted = false;
  size_t i = 0;
  const auto skipSpaces = [&] {
    while (i < raw.size() && (raw[i] == ' ' || raw[i] == '\t')) {
      ++i;
    }
  };
  skipSpaces();
  size_t chopLimit = 0;
  while (i < raw.size()) {
    const char c = raw[i];
    if (c == '\\') {
      ++i;
      if (i >= raw.size()) {
        break;
      }
      i = Escape(raw, i, values.back());
      chopLimit = values.back().size();
    } else if (c == '"') {
      ++i;
      valueQuoted = true;
      quoted = !quoted;
      if (!quoted) {
        skipSpaces();
        chopLimit = values.back().size();
      }
    } else if (c == ',' && !quoted) {
      if (!valueQuoted) {
        ChopTrailingSpaces(values.back(), chopLimit);
      }
      values.emplace_back();
      valueQuoted = false;
      ++i;
      skipSpaces();
      chopLimit = 0;
    } else {
      values.back() += c;
      ++i;
    }
  }
  if (!valueQuoted) {
    ChopTrailingSpaces(values.back(), chopLimit);
  }
  return values;
}

bool StartsWith(const std::string& text, const std::string& start) {
  return text.compare(0, start.size(), start) == 0;
}

// The type marks of a text value: none when it holds another type.
std::optional<std::string> TextOfValue(const std::string& value) {
  if (value.empty() || value[0] != '@') {
    return value;
  }
  if (value.back() == ')') {
    if (StartsWith(value, "@String(")) {
      return value.substr(8, value.size() - 9);
    }
    if (StartsWith(value, "@ByteArray(")) {
      return value.substr(11, value.size() - 12);
    }
    for (const char* other : {"@Variant(", "@DateTime(", "@Rect(", "@Size(", "@Point("}) {
      if (StartsWith(value, other)) {
        return std::nullopt;
      }
    }
    if (value == "@Invalid()") {
      return std::nullopt;
    }
  }
  return StartsWith(value, "@@") ? value.substr(1) : value;
}

// "[history]" gives "history/"; [General] the top level, [%General] a group named General.
std::string SectionPrefix(const std::string& text) {
  const size_t close = text.find(']');
  const std::string name =
      Trimmed(text.substr(1, close == std::string::npos ? std::string::npos : close - 1));
  std::string lower;
  for (char c : name) {
    lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  if (lower == "general") {
    return {};
  }
  return (lower == "%general" ? name.substr(1) : UnescapedKey(name)) + "/";
}

}  // namespace

std::string UserSettingsPath(const char* xdgConfigHome, const char* home) {
  std::string base;
  if (xdgConfigHome != nullptr && *xdgConfigHome != '\0') {
    base = xdgConfigHome;
  } else if (home != nullptr && *home != '\0') {
    base = std::string(home) + "/.config";
  } else {
    return {};
  }
  return base + "/VELTRANO/Upgrade.conf";
}

std::string UserSettingsPath() {
  const char* home = std::getenv("HOME");
#ifndef _WIN32
  if (home == nullptr || *home == '\0') {
    if (const passwd* entry = getpwuid(geteuid()); entry != nullptr) {
      home = entry->pw_dir;
    }
  }
#endif
  return UserSettingsPath(std::getenv("XDG_CONFIG_HOME"), home);
}

std::optional<std::string> UserSettingFromText(const std::string& text, const std::string& group,
                                               const std::string& key) {
  const std::string wanted = group.empty() ? key : group + "/" + key;
  std::optional<std::string> found;
  std::string prefix;
  size_t pos = 0;
  IniLine line;
  while (NextLine(text, pos, line)) {
    if (line.text[0] == '[') {
      prefix = SectionPrefix(line.text);
      continue;
    }
    if (line.equals == std::string::npos ||
        prefix + UnescapedKey(Trimmed(line.text.substr(0, line.equals))) != wanted) {
      continue;
    }
    const auto values = UnescapedValues(line.text.substr(line.equals + 1));
    found = values.size() == 1 ? TextOfValue(values.front()) : std::nullopt;
  }
  return found;
}

std::optional<std::string> ReadUserSetting(const std::string& file, const std::string& group,
                                           const std::string& key) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  return UserSettingFromText(text, group, key);
}

}  // namespace veltr
