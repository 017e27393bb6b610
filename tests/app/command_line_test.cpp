// The command line of VeltrUpgrade: the five upload switches and this platform's options.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <string>
#include <vector>

#include "app/command_line.h"
#include "app/veltr_app.h"

namespace veltr_app_test {
namespace {

// One row of the switch table: the arguments after the program name, and the three upload flags
// expected after ApplyUploadFlags. The name is used both to print the row and to name its
// generated test.
struct SwitchCase {
  const char* name;
  std::vector<std::string> args;
  int32_t uploadLogic;
  int32_t uploadProcessor;
  int32_t uploadBios;
};

// gtest finds PrintTo by argument-dependent lookup when it prints a parameter. Printing only the
// name keeps failure messages short.
void PrintTo(const SwitchCase& c, std::ostream* os) {
  *os << c.name;
}

class SwitchTest : public ::testing::TestWithParam<SwitchCase> {};

TEST_P(SwitchTest, SetsTheUploadFlags) {
  const auto& c = GetParam();
  // ParseCommandLine takes the whole argument list with the program name first, as every call in
  // this file passes it.
  std::vector<std::string> args = {"VeltrUpgrade"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  const veltr::AppCommandLine line = veltr::ParseCommandLine(args);
  veltr::AppSettings settings;
  // The "None" row fixes what the flags are with no switch given: logic and processor on, BIOS
  // off.
  veltr::ApplyUploadFlags(line, settings);
  EXPECT_EQ(settings.uploadLogic, c.uploadLogic);
  EXPECT_EQ(settings.uploadProcessor, c.uploadProcessor);
  EXPECT_EQ(settings.uploadBios, c.uploadBios);
  // Every row must parse without error, including the toolkit's "-style fusion", which sits around
  // a switch in the last row.
  EXPECT_TRUE(line.error.empty());
}

// A switch is taken after a single dash or a slash, in any letter case, while "--bios" and a bare
// "bios" change nothing. -fpgaonly clears the processor flag and -uconly clears the logic flag, so
// together they leave both at 0. Each generated test is named after its row, so each name must be
// a valid test name.
INSTANTIATE_TEST_SUITE_P(
    Switches, SwitchTest,
    ::testing::Values(SwitchCase{"None", {}, 1, 1, 0},
                      SwitchCase{"NoUcWithDash", {"-nouc"}, 1, 0, 0},
                      SwitchCase{"FpgaOnlyWithSlash", {"/fpgaonly"}, 1, 0, 0},
                      SwitchCase{"NoFpga", {"-nofpga"}, 0, 1, 0},
                      SwitchCase{"UcOnlyMixedCase", {"/UcOnly"}, 0, 1, 0},
                      SwitchCase{"BiosSlashCapitals", {"/BIOS"}, 1, 1, 1},
                      SwitchCase{"BiosWithTwoDashesDoesNothing", {"--bios"}, 1, 1, 0},
                      SwitchCase{"BiosWithoutPrefixDoesNothing", {"bios"}, 1, 1, 0},
                      SwitchCase{"FpgaOnlyAndUcOnlyClearBoth", {"-fpgaonly", "-uconly"}, 0, 0, 0},
                      SwitchCase{
                          "ToolkitOptionsAroundThem", {"-style", "fusion", "-nouc"}, 1, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The folder comes either as the next argument or after "=". A bare --package at the end sets
// error, and -bios still takes effect next to --package.
TEST(CommandLineTest, PackageFolderHelpAndVersion) {
  auto line = veltr::ParseCommandLine({"VeltrUpgrade", "--package", "/srv/fw", "-bios"});
  EXPECT_EQ(line.packageFolder, "/srv/fw");
  EXPECT_EQ(line.uploadBios, 1);
  EXPECT_EQ(veltr::ParseCommandLine({"VeltrUpgrade", "--package=/srv/x"}).packageFolder, "/srv/x");
  EXPECT_FALSE(veltr::ParseCommandLine({"VeltrUpgrade", "--package"}).error.empty());
  EXPECT_TRUE(veltr::ParseCommandLine({"VeltrUpgrade", "--help"}).help);
  EXPECT_TRUE(veltr::ParseCommandLine({"VeltrUpgrade", "--version"}).version);
}

// What the toolkit left of the line that is none of the program's options: each is named, so
// that a mistyped option is not ignored without a word.
TEST(CommandLineTest, UnknownOptionsAndArgumentsAreNamed) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> unknown;
  };
  // The first row uses every known option form, including an empty "--history=", and must yield
  // nothing. A misspelled option makes its value count as a stray argument. "/nouc" is known and
  // "/nofpgaa" is not, so a slash word must match a switch exactly.
  const Case cases[] = {
      {{"--package", "/srv/fw", "--history", "h.sqlite3", "--no-history", "-nouc", "/BIOS",
        "--package=/x", "--history=", "--help", "--version"},
       {}},
      {{"--pakage", "/srv/fw"}, {"unknown option \"--pakage\"", "unexpected argument \"/srv/fw\""}},
      {{"--bios"}, {"unknown option \"--bios\""}},
      {{"bios"}, {"unexpected argument \"bios\""}},
      {{"/nouc", "/nofpgaa"}, {"unknown option \"/nofpgaa\""}},
      {{"-nouc", "--package"}, {}},  // a missing value is ParseCommandLine's to tell
  };
  // On failure, PrintToString shows which argument list produced the unexpected list.
  for (const Case& c : cases) {
    std::vector<std::string> args = {"VeltrUpgrade"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(veltr::UnknownArguments(args), c.unknown) << testing::PrintToString(c.args);
  }
  // The options named where an unknown one is told are those --help lists.
  const std::string usage = veltr::UsageText();
  // Each option must appear both in OptionsList, which an unknown-option message names, and in the
  // --help text, so the two cannot drift apart.
  for (const char* option : {"--package DIR", "--history FILE", "--no-history", "-nouc",
                             "-fpgaonly", "-nofpga", "-uconly", "-bios", "--help", "--version"}) {
    EXPECT_NE(veltr::OptionsList().find(option), std::string::npos) << option;
    EXPECT_NE(usage.find(option), std::string::npos) << option;
  }
}

// keepsFolder says whether packageFolder is still set after TakeStartUpProblems.
struct ProblemCase {
  const char* name;
  std::vector<std::string> args;  // "HERE" stands for a folder that exists
  const char* problem;            // empty: none
  bool keepsFolder;
};

void PrintTo(const ProblemCase& c, std::ostream* os) {
  *os << c.name;
}

class StartUpProblemTest : public ::testing::TestWithParam<ProblemCase> {};

// A problem is reported and its option dropped; the rest of the line stands.
TEST_P(StartUpProblemTest, IsNamedAndItsOptionDropped) {
  const auto& c = GetParam();
  // A folder made for this test and removed when the test ends; its path replaces every "HERE"
  // argument.
  QTemporaryDir here;
  std::vector<std::string> args = {"VeltrUpgrade", "-nouc"};
  for (const std::string& arg : c.args) {
    args.push_back(arg == "HERE" ? here.path().toStdString() : arg);
  }
  veltr::AppCommandLine line = veltr::ParseCommandLine(args);
  const std::vector<std::string> problems = veltr::TakeStartUpProblems(line);
  // An empty expected problem means none at all. Otherwise there must be exactly one, and it must
  // contain the expected text.
  if (*c.problem == 0) {
    EXPECT_TRUE(problems.empty());
  } else {
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_NE(problems[0].find(c.problem), std::string::npos) << problems[0];
  }
  EXPECT_TRUE(line.error.empty());
  EXPECT_EQ(line.packageFolder.empty(), !c.keepsFolder);
  EXPECT_EQ(line.uploadProcessor, 0) << "the switches stay";
}

// A path that is a device is reported with the kind of file it is. A 256-character name is
// reported with the reason the system gives for being unable to examine it.
INSTANTIATE_TEST_SUITE_P(
    CommandLine, StartUpProblemTest,
    ::testing::Values(
        ProblemCase{"FolderThatExists", {"--package", "HERE"}, "", true},
        ProblemCase{"MissingFolder",
                    {"--package", "/nonexistent/veltr/fw"},
                    "package folder \"/nonexistent/veltr/fw\" does not exist",
                    false},
        ProblemCase{"PackageWithoutFolder", {"--package"}, "--package needs the folder", false},
        ProblemCase{"NoPackage", {}, "", false},
        // What stands there, or why the system will not say, instead of "does not exist".
        ProblemCase{"FolderThatIsADevice",
                    {"--package", "/dev/null"},
                    "package folder \"/dev/null\" is a character device, not a folder",
                    false},
        ProblemCase{"FolderWithANameTooLong",
                    {"--package", "/tmp/" + std::string(256, 'n')},
                    "cannot be examined: file name too long",
                    false}),
    [](const auto& info) { return std::string(info.param.name); });

// ChoosePackageFolder takes the given folder, the start folder and the remembered one. The given
// folder wins. Otherwise the remembered folder wins if it exists, except when the start folder
// holds the package's ini file.
TEST(CommandLineTest, PackageFolderIsTheGivenThenAPackageHereThenTheRememberedOne) {
  QTemporaryDir root;
  const QString start = root.filePath(QStringLiteral("start"));
  const QString remembered = root.filePath(QStringLiteral("remembered"));
  QDir().mkpath(start);
  QDir().mkpath(remembered);
  using veltr::CVeltrApp;
  EXPECT_EQ(CVeltrApp::ChoosePackageFolder(remembered, start, {}), remembered);
  // A launcher starts the program in the home folder, where no package is.
  EXPECT_EQ(CVeltrApp::ChoosePackageFolder({}, start, remembered), remembered);
  // A remembered folder that no longer exists is passed over for the start folder.
  EXPECT_EQ(CVeltrApp::ChoosePackageFolder({}, start, root.filePath(QStringLiteral("gone"))),
            start);
  EXPECT_EQ(CVeltrApp::ChoosePackageFolder({}, start, {}), start);
  // An empty file is enough: the ini file's presence, not its content, makes the start folder a
  // package folder.
  QFile ini(QDir(start).filePath(QStringLiteral("VeltrUpgrade.ini")));
  ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
  ini.close();
  EXPECT_EQ(CVeltrApp::ChoosePackageFolder({}, start, remembered), start)
      << "started inside a package folder: that one";
}

TEST(CommandLineTest, HistoryFileIsTheGivenThenTheRememberedThenTheDefault) {
  using veltr::CVeltrApp;
  using veltr::ParseCommandLine;
  // historyFile is optional. It is absent without the option, an empty string after "--history=",
  // and a bare --history is an error.
  const auto given = ParseCommandLine({"VeltrUpgrade", "--history", "/srv/h.sqlite3"});
  EXPECT_EQ(given.historyFile, "/srv/h.sqlite3");
  EXPECT_FALSE(given.noHistory);
  EXPECT_EQ(ParseCommandLine({"VeltrUpgrade", "--history=/srv/x"}).historyFile, "/srv/x");
  EXPECT_EQ(ParseCommandLine({"VeltrUpgrade", "--history="}).historyFile, "");
  EXPECT_FALSE(ParseCommandLine({"VeltrUpgrade"}).historyFile.has_value());
  EXPECT_FALSE(ParseCommandLine({"VeltrUpgrade", "--history"}).error.empty());
  EXPECT_TRUE(ParseCommandLine({"VeltrUpgrade", "--no-history"}).noHistory);

  const QString fallback = QStringLiteral("/home/u/.local/state/veltrano/history.sqlite3");
  // ChooseHistoryFile prefers the given file, then the remembered one, then the default. A given
  // empty string skips the remembered file and goes to the default.
  EXPECT_EQ(CVeltrApp::ChooseHistoryFile(std::string("/srv/h"), QStringLiteral("/old"), fallback),
            QStringLiteral("/srv/h"));
  EXPECT_EQ(CVeltrApp::ChooseHistoryFile(std::nullopt, QStringLiteral("/old"), fallback),
            QStringLiteral("/old"));
  EXPECT_EQ(CVeltrApp::ChooseHistoryFile(std::string(), QStringLiteral("/old"), fallback), fallback)
      << "--history= goes back to the default place";
  EXPECT_EQ(CVeltrApp::ChooseHistoryFile(std::nullopt, {}, fallback), fallback);
  // A relative file name is made absolute against the current folder when it is chosen.
  EXPECT_EQ(CVeltrApp::ChooseHistoryFile(std::string("rel.sqlite3"), {}, fallback),
            QDir::current().absoluteFilePath(QStringLiteral("rel.sqlite3")));
}

}  // namespace
}  // namespace veltr_app_test
