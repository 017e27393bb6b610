#pragma once

#include <optional>
#include <string>

namespace veltr {

// The settings the desktop program keeps for its user (organisation "VELTRANO", application
// "Upgrade"), read here without the GUI toolkit so that veltr reads the same values: an INI file
// at $XDG_CONFIG_HOME/VELTRANO/Upgrade.conf, or ~/.config/VELTRANO/Upgrade.conf when the variable
// is unset or empty. Empty when neither it nor a home folder is known.
std::string UserSettingsPath(const char* xdgConfigHome, const char* home);
// The same from this process's environment (the password database's home when HOME is unset).
std::string UserSettingsPath();

// One value of the file as the desktop program's settings store reads it: key "server" of group
// "history" is the line server=... in the section [history] (or history\server=... in
// [General]); the last of two such lines counts. The value is unquoted and unescaped ("...",
// \n, \x41, \101, a line continued by a backslash), and its type marks are read: @@ starts a
// text with @, @String(...) and @ByteArray(...) hold a text. None when the file or the key is
// missing, or the value is not one text (a list a, b; another type such as @Variant(...)).
std::optional<std::string> ReadUserSetting(const std::string& file, const std::string& group,
                                           const std::string& key);

// The same from the text of such a file.
std::optional<std::string> UserSettingFromText(const std::string& text, const std::string& group,
                                               const std::string& key);

}  // namespace veltr
