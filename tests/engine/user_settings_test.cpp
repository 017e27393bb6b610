// The desktop program's settings file read without the GUI toolkit: what its settings store
// writes (and a person may write by hand) reads as that store reads it. tests/app holds the same
// values written and read by the store itself.

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

#include "engine/user_settings.h"

namespace veltr {
namespace {

// One row of the table. `name` labels the case in test names and failure output, `text` is the
// whole settings file, and `group` and `key` are what is looked up. `value` is what must come
// back; nullopt means there is no readable text value.
struct SettingCase {
  const char* name;
  std::string text;
  const char* group;
  const char* key;
  std::optional<std::string> value;
};

// Google Test prints a failing parameter with this function. Printing only the name keeps output
// readable when `text` holds escapes, control bytes or UTF-8.
void PrintTo(const SettingCase& c, std::ostream* os) {
  *os << c.name;
}

class UserSettingTest : public ::testing::TestWithParam<SettingCase> {};

TEST_P(UserSettingTest, ReadsWhatTheSettingsStoreReads) {
  const auto& c = GetParam();
  // The whole optional is compared, so a case fails both when a value is expected but missing and
  // when one comes back where nullopt is expected.
  EXPECT_EQ(UserSettingFromText(c.text, c.group, c.key), c.value);
}

// The last argument names each instance after its `name` field, so names must be unique
// identifiers. As the rows show, an empty group reads from the [general] header. A key `a\b` under
// [General] is key `b` of group `a`. `%` escapes names, so `[%General]` is a group called General.
// Only the last matching line counts. A value that reads as a list, an `@Variant` or an `@Invalid`
// gives nullopt. `@String`, `@ByteArray` and a doubled `@` give plain text.
INSTANTIATE_TEST_SUITE_P(
    Settings, UserSettingTest,
    ::testing::Values(
        SettingCase{"Plain", "[General]\nPort=0\n\n[history]\nserver=stock\n", "history", "server",
                    "stock"},
        SettingCase{"QuotedBecauseOfEquals", "[history]\nserver=\"service=veltrano\"\n", "history",
                    "server", "service=veltrano"},
        SettingCase{"ConnectionString",
                    "[history]\nserver=\"host=stock dbname=veltrano sslmode=verify-full\"\n",
                    "history", "server", "host=stock dbname=veltrano sslmode=verify-full"},
        SettingCase{"SpacesAroundAreNotTheValue", "[history]\n  server =  stock  \n", "history",
                    "server", "stock"},
        SettingCase{"QuotedSpacesAre", "[history]\nserver=\" a b \"\n", "history", "server",
                    " a b "},
        SettingCase{"Escapes", "[history]\nserver=say \\\"hi\\\" \\\\ back\\ttab\n", "history",
                    "server", "say \"hi\" \\ back\ttab"},
        SettingCase{"HexTakesEveryHexDigit", "[history]\nk=\\x1\\x31x\\x41\n", "history", "k",
                    std::string("\x01") + "1xA"},
        SettingCase{"Octal", "[history]\nk=\\101\\60\n", "history", "k", "A0"},
        SettingCase{"UnknownEscapeIsDropped", "[history]\nk=a\\qb\n", "history", "k", "ab"},
        SettingCase{"ContinuedLine", "[history]\nk=abc\\\ndef\n", "history", "k", "abcdef"},
        SettingCase{"QuotedLineBreak", "[history]\nk=\"multi\nline\"\n", "history", "k",
                    "multi\nline"},
        SettingCase{"Comments", "[history]\n; server=x\nserver=y ; not the value\n", "history",
                    "server", "y"},
        SettingCase{"SemicolonQuoted", "[history]\nk=\"a;b\"\n", "history", "k", "a;b"},
        SettingCase{"HashIsNoComment", "[history]\n#server=x\n", "history", "server", std::nullopt},
        SettingCase{"TheLastLineCounts",
                    "[history]\nserver=one\n[other]\nx=1\n[history]\nserver=two\n", "history",
                    "server", "two"},
        SettingCase{"InGeneralWithABackslash", "[General]\nhistory\\server=gx\n", "history",
                    "server", "gx"},
        SettingCase{"GroupNamedGeneral", "[%General]\nx=1\n", "General", "x", "1"},
        SettingCase{"TopLevel", "[general]\nPort=32\n", "", "Port", "32"},
        SettingCase{"EscapedNames", "[hist%20ory]\nkey%20with%U00FCmlaut=v\n", "hist ory",
                    "key with\xC3\xBCmlaut", "v"},
        SettingCase{"CaseMatters", "[History]\nServer=x\n", "history", "server", std::nullopt},
        SettingCase{"AListIsNoText", "[history]\nserver=a, b\n", "history", "server", std::nullopt},
        SettingCase{"DoubledAt", "[history]\nk=@@weird\n", "history", "k", "@weird"},
        SettingCase{"StringMark", "[history]\nk=@String(abc)\n", "history", "k", "abc"},
        SettingCase{"ByteArrayMark", "[history]\nk=@ByteArray(abc)\n", "history", "k", "abc"},
        SettingCase{"OtherTypes", "[history]\nk=@Variant(\\0\\0\\0\\x7f)\n", "history", "k",
                    std::nullopt},
        SettingCase{"Invalid", "[history]\nk=@Invalid()\n", "history", "k", std::nullopt},
        SettingCase{"Empty", "[history]\nserver=\n", "history", "server", ""},
        SettingCase{"Missing", "[history]\nother=1\n", "history", "server", std::nullopt},
        SettingCase{"Utf8", "[history]\nk=B\xC3\xBChne \xE2\x99\xAA\n", "history", "k",
                    "B\xC3\xBChne \xE2\x99\xAA"},
        SettingCase{"CrLf", "[history]\r\nserver=stock\r\n", "history", "server", "stock"}),
    [](const auto& info) { return std::string(info.param.name); });

// Traced through the asserts: a non-empty first argument gets `/VELTRANO/Upgrade.conf` appended.
// An empty or null one falls back to the second argument plus `/.config/VELTRANO/Upgrade.conf`.
// With both null the result is empty.
TEST(UserSettingsPathTest, FollowsXdgConfigHomeElseHome) {
  EXPECT_EQ(UserSettingsPath("/x/cfg", "/home/tech"), "/x/cfg/VELTRANO/Upgrade.conf");
  EXPECT_EQ(UserSettingsPath("", "/home/tech"), "/home/tech/.config/VELTRANO/Upgrade.conf");
  EXPECT_EQ(UserSettingsPath(nullptr, "/home/tech"), "/home/tech/.config/VELTRANO/Upgrade.conf");
  EXPECT_EQ(UserSettingsPath(nullptr, nullptr), "");
}

}  // namespace
}  // namespace veltr
