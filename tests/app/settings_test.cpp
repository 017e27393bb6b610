/*
 * Checks the store that keeps the program's settings in an INI file. Each test writes a file in
 * its own temporary folder, raw or through a save call, then loads it through CVeltrSettings and
 * compares the record or port map that gets filled. The parameterised cases start from a record
 * whose fields differ from the first-run defaults, so each case shows whether a value was stored,
 * defaulted or kept. The last two tests check that the toolkit-free reader ReadUserSetting agrees
 * with QSettings on text written by the store and by hand.
 */
#include "app/settings.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QSettings>
#include <QStringList>
#include <QTemporaryDir>
#include <optional>
#include <string>

#include "engine/user_settings.h"

namespace veltr {
namespace {

// A store in a file of the test's own, written as raw text so that a value can be missing, out
// of range or of the wrong type, as another program or an old version may have left it.
class SettingsStoreTest : public testing::Test {
 protected:
  // Every path the fixture hands out lies in dir_, so each test starts with no store and nothing
  // is left once dir_ is destroyed.
  QString StorePath() const { return dir_.filePath(QStringLiteral("Upgrade.conf")); }

  void WriteStore(const std::string& text) {
    QFile file(StorePath());
    // ASSERT_TRUE in a void helper only returns from the helper; the calling test goes on, but the
    // failure is still recorded.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // Truncate and an explicit byte count write exactly the given text, so an empty value or a
    // missing final newline stays as written.
    file.write(text.data(), static_cast<qint64>(text.size()));
  }

  QTemporaryDir dir_;
};

// What a previous record held before loading: none of it equals a default, so a test sees both
// "took the default" and "kept the previous value".
AppSettings PreviousRecord() {
  AppSettings record;
  // 7 is neither the first-run default 0 nor any device type a case stores, so an expected 7 can
  // only mean the stored value was rejected and this one kept.
  record.deviceType = 7;
  record.port = kPortCom3;
  record.autoselect = 0;
  record.selectDialog = 0;
  return record;
}

struct LoadCase {
  const char* name;
  // The four stored values as the store keeps them; none = missing.
  std::optional<const char*> deviceType, port, autoselect, selectDialog;
  // The expected fields after loading, and the expected result of LoadSettings, which in these
  // cases is true only when all four values are present and read as numbers the rules accept.
  int32_t wantDeviceType, wantPort, wantAutoselect, wantSelectDialog;
  bool wantComplete;
};

class LoadSettingsTest : public SettingsStoreTest, public testing::WithParamInterface<LoadCase> {};

TEST_P(LoadSettingsTest, AppliesTheRuleOfEachValue) {
  const LoadCase& c = GetParam();
  std::string text = "[General]\n";
  // A nullopt value leaves its line out, which is how a case makes a key missing; an empty string
  // still writes "Name=" with nothing after it.
  const auto add = [&text](const char* name, const std::optional<const char*>& value) {
    if (value) {
      text += std::string(name) + "=" + *value + "\n";
    }
  };
  add("DeviceType", c.deviceType);
  add("Port", c.port);
  add("Autoselect", c.autoselect);
  add("SelectDialog", c.selectDialog);
  WriteStore(text);

  // Loading into the previous record rather than a fresh one is what tells a kept value apart from
  // one that was defaulted.
  AppSettings record = PreviousRecord();
  CVeltrSettings store(StorePath());
  EXPECT_EQ(store.LoadSettings(record), c.wantComplete);
  EXPECT_EQ(record.deviceType, c.wantDeviceType);
  EXPECT_EQ(record.port, c.wantPort);
  EXPECT_EQ(record.autoselect, c.wantAutoselect);
  EXPECT_EQ(record.selectDialog, c.wantSelectDialog);
}

// Traced: "40" keeps the previous 7 but "KL1A" gives 0, so an out-of-range number is ignored while
// unreadable text takes the default. 4294967328 is 2^32 + 32, which does not fit in 32 bits, so it
// becomes 0 and is not treated as 32.
INSTANTIATE_TEST_SUITE_P(
    StoredValues, LoadSettingsTest,
    testing::Values(
        LoadCase{"AllMissingGiveTheFirstRunDefaults", {}, {}, {}, {}, 0, 0, 1, 1, false},
        LoadCase{"AllValidAreStored", "32", "33", "0", "0", 32, 33, 0, 0, true},
        LoadCase{"DeviceTypeAboveTheTableIsIgnored", "40", "2", "0", "0", 7, 2, 0, 0, false},
        // -1 read as unsigned is far above 32, so it too keeps the previous type.
        LoadCase{"NegativeDeviceTypeReadAsUnsignedIsIgnored", "-1", "2", "0", "0", 7, 2, 0, 0,
                 false},
        LoadCase{"DeviceTypeAsTextTakesTheDefault", "KL1A", "2", "0", "0", 0, 2, 0, 0, false},
        LoadCase{"PortNamingNoPortIsIgnored", "3", "5", "0", "0", 3, 2, 0, 0, false},
        LoadCase{"SerialObjectPortIsIgnored", "3", "34", "0", "0", 3, 2, 0, 0, false},
        LoadCase{"UsbPortIsStored", "3", "32", "0", "0", 3, 32, 0, 0, true},
        LoadCase{"PortBeyondThirtyTwoBitsTakesTheDefault", "3", "4294967328", "0", "0", 3, 0, 0, 0,
                 false},
        LoadCase{"UnsignedWordOfMinusOneIsNoPort", "3", "4294967295", "0", "0", 3, 2, 0, 0, false},
        LoadCase{"NonzeroAutoselectReadsAsOn", "3", "1", "7", "0", 3, 1, 1, 0, true},
        LoadCase{"AutoselectAsTextReadsAsOn", "3", "1", "yes", "0", 3, 1, 1, 0, false},
        LoadCase{"EmptySelectDialogReadsAsOn", "3", "1", "0", "", 3, 1, 0, 1, false},
        LoadCase{"FractionIsNotANumber", "3.5", "1", "0", "0", 0, 1, 0, 0, false},
        LoadCase{"OnlySelectDialogMissing", "3", "1", "0", {}, 3, 1, 0, 1, false}),
    [](const testing::TestParamInfo<LoadCase>& info) { return info.param.name; });

TEST_F(SettingsStoreTest, SavedValuesLoadBackAsTheyWere) {
  AppSettings saved;
  saved.deviceType = 29;
  saved.port = kPortEthernet;
  saved.autoselect = 0;
  saved.selectDialog = 0;
  ASSERT_TRUE(CVeltrSettings(StorePath()).SaveSettings(saved));

  AppSettings loaded = PreviousRecord();
  // A second store object reads the file anew, so the values come back from what SaveSettings
  // wrote, not from memory.
  EXPECT_TRUE(CVeltrSettings(StorePath()).LoadSettings(loaded));
  EXPECT_EQ(loaded.deviceType, 29);
  EXPECT_EQ(loaded.port, kPortEthernet);
  EXPECT_EQ(loaded.autoselect, 0);
  EXPECT_EQ(loaded.selectDialog, 0);
}

TEST_F(SettingsStoreTest, ValuesAreKeptUnderTheirOwnNamesAsPlainNumbers) {
  AppSettings saved;
  saved.deviceType = 12;
  saved.port = kPortUsb;
  // Only deviceType and port are set; the checks below expect the other two fields, as AppSettings
  // starts them, to be written as 1.
  ASSERT_TRUE(CVeltrSettings(StorePath()).SaveSettings(saved));
  QFile file(StorePath());
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  // Reading the raw file rather than going through QSettings checks the text form itself: a plain
  // number under each key's own name.
  const QString text = QString::fromUtf8(file.readAll());
  EXPECT_TRUE(text.contains(QStringLiteral("DeviceType=12"))) << text.toStdString();
  EXPECT_TRUE(text.contains(QStringLiteral("Port=32"))) << text.toStdString();
  EXPECT_TRUE(text.contains(QStringLiteral("Autoselect=1"))) << text.toStdString();
  EXPECT_TRUE(text.contains(QStringLiteral("SelectDialog=1"))) << text.toStdString();
}

TEST_F(SettingsStoreTest, StoreThatCannotBeWrittenSaysSo) {
  // A plain file where the store's folder would have to be.
  WriteStore("not a folder");
  // StorePath() now names a regular file, so no store can be created beneath it, and both save
  // calls must return false.
  CVeltrSettings store(StorePath() + QStringLiteral("/Upgrade.conf"));
  EXPECT_FALSE(store.SaveSettings(AppSettings{}));
  EXPECT_FALSE(store.SavePortMap(CVeltrPortMap{}));
}

TEST_F(SettingsStoreTest, PortMapAndPackageFolderLoadBack) {
  CVeltrPortMap map;
  ASSERT_TRUE(map.Set(1, "/dev/serial/by-id/usb-FTDI_FT232R_A1-if00-port0"));
  {
    // The inner scope destroys the writing store before a new one reads, so the reader sees only
    // what reached the file.
    CVeltrSettings store(StorePath());
    ASSERT_TRUE(store.SavePortMap(map));
    ASSERT_TRUE(store.SavePackageFolder(QStringLiteral("/srv/firmware/2.11")));
  }
  CVeltrPortMap loaded;
  CVeltrSettings store(StorePath());
  store.LoadPortMap(loaded);
  // Slot 0 was never set, so it still holds its default path.
  EXPECT_EQ(loaded.PathAt(0), "/dev/ttyS0");
  EXPECT_EQ(loaded.PathAt(1), "/dev/serial/by-id/usb-FTDI_FT232R_A1-if00-port0");
  EXPECT_EQ(store.LoadPackageFolder(), QStringLiteral("/srv/firmware/2.11"));
}

TEST_F(SettingsStoreTest, MissingOrEmptyPortPathsKeepTheDefaults) {
  // COM2 is present but empty, so, like the missing COM1 and COM4, it keeps its default; only
  // COM3's path replaces slot 2.
  WriteStore("[SerialPorts]\nCOM2=\nCOM3=/dev/ttyUSB0\n");
  CVeltrPortMap map;
  CVeltrSettings store(StorePath());
  store.LoadPortMap(map);
  EXPECT_EQ(map.PathAt(0), "/dev/ttyS0");
  EXPECT_EQ(map.PathAt(1), "/dev/ttyS1");
  EXPECT_EQ(map.PathAt(2), "/dev/ttyUSB0");
  EXPECT_EQ(map.PathAt(3), "/dev/ttyS3");
  EXPECT_TRUE(store.LoadPackageFolder().isEmpty());
}

// veltr reads the desktop program's settings without the toolkit (engine/user_settings.h): every
// text the store writes reads back the same, and lines written by hand read as the store reads
// them.
TEST_F(SettingsStoreTest, TheCoreReaderReadsWhatTheStoreWrites) {
  // The values cover spaces at both ends, semicolons, quotes, backslashes, control characters,
  // non-ASCII text, a leading @ and an empty string. The split literals stop \x01 and \x7f from
  // taking in the hex-like characters that follow them.
  const QString values[] = {
      QStringLiteral("service=veltrano"),
      QStringLiteral("host=stock dbname=veltrano sslmode=verify-full sslrootcert=/etc/ca.crt"),
      QStringLiteral("host=db1,db2 port=5432,5433"),
      QStringLiteral(" lead and trail "),
      QStringLiteral("a;b"),
      QStringLiteral("say \"hi\" \\ back"),
      QString::fromUtf8("tab\there\nnl\x01"
                        "1x\x7f"
                        "F"),
      QString::fromUtf8("B\xc3\xbchne \xe2\x99\xaa"),
      QStringLiteral("@weird"),
      QStringLiteral(""),
  };
  {
    QSettings store(StorePath(), QSettings::IniFormat);
    int i = 0;
    for (const QString& value : values) {
      // Keys k0, k1 and onward are numbered in array order, so the reading loop below can pair
      // each key with its value by index.
      store.setValue(QStringLiteral("history/k%1").arg(i++), value);
    }
    store.setValue(QStringLiteral("key with space/server"), QStringLiteral("v"));
    // A list is not stored as plain text, so the reader must give nullopt for it.
    store.setValue(QStringLiteral("history/list"),
                   QStringList{QStringLiteral("a"), QStringLiteral("b")});
    // sync writes the file before the scope ends, so the reads below see every value.
    store.sync();
  }
  int i = 0;
  for (const QString& value : values) {
    EXPECT_EQ(ReadUserSetting(StorePath().toStdString(), "history", "k" + std::to_string(i++)),
              value.toStdString());
  }
  EXPECT_EQ(ReadUserSetting(StorePath().toStdString(), "key with space", "server"), "v");
  EXPECT_EQ(ReadUserSetting(StorePath().toStdString(), "history", "list"), std::nullopt);
}

TEST_F(SettingsStoreTest, LinesWrittenByHandReadAsTheStoreReadsThem) {
  // Hand-written forms: spaces around "=", escape sequences, a line continuation, a quoted value
  // over two lines with a trailing comment, a commented-out line, values starting with "@", and a
  // quoted part followed by more text.
  WriteStore(
      "[history]\nk0 = stock  \nk1=\\x41\\101\\q\nk2=abc\\\ndef\nk3=\"multi\nline\" ; note\n"
      "; k4=commented\nk4=@@at\nk5=@String(s)\nk6=\"a\", b\n");
  QSettings store(StorePath(), QSettings::IniFormat);
  for (int i = 0; i < 7; ++i) {
    const std::string key = "k" + std::to_string(i);
    const QVariant value = store.value(QString::fromStdString("history/" + key));
    // Only values that QSettings reads as a string are expected back from the reader; anything
    // else, a missing key included, must give nullopt.
    const bool text = value.isValid() && value.typeId() == QMetaType::QString;
    EXPECT_EQ(ReadUserSetting(StorePath().toStdString(), "history", key),
              text ? std::optional<std::string>(value.toString().toStdString()) : std::nullopt)
        << key;
  }
}

}  // namespace
}  // namespace veltr
