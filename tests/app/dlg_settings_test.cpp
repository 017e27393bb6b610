/*
 * Tests the two settings dialogs, preferences and select-device, through their common base
 * CVeltrSettingsDlg. Each TEST_P opens one dialog over record_ and package_, changes its widgets,
 * and checks what accept or reject writes back into record_. The type list is sorted by name, and
 * each entry keeps its type number as item data. The list holds only types the package marks
 * present, narrowed further when USB or Ethernet is chosen. A type chosen under a narrower list
 * stays chosen when the port changes back. SerialPortsPageTest covers the preferences dialog's
 * second page, which maps each COM name to a device path in a CVeltrPortMap.
 */
#include "app/dlg_settings.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <functional>
#include <memory>

#include "protocol/device_types.h"

namespace veltr {
namespace {

// These type numbers index PackageVersionTable::present and are the item data of the type box. The
// names the tests compare come from GetShortName.
constexpr DeviceType kMt10 = 5;
constexpr DeviceType kHs1 = 19;
constexpr DeviceType kMt10rFx = 27;
constexpr DeviceType kMt20rFx = 28;
constexpr DeviceType kVr8rFx = 31;
constexpr DeviceType kPl1Tp = 32;

// A package that covers every type but MT10R-FX and VR8R-FX: the USB list then starts with
// MT20R-FX, and a type the record names may be missing from every list.
PackageVersionTable PackageWithGaps() {
  // Every type starts as present, then the two gaps are cleared. With 0 and 1 as the only values,
  // an entry is listed exactly when its flag is 1.
  PackageVersionTable table;
  table.present.fill(1);
  table.present[kMt10rFx] = 0;
  table.present[kVr8rFx] = 0;
  return table;
}
// The list shown for COM ports holds every type the package has: all types less the two gaps.
constexpr int kAllTypesListed = kDeviceTypeCount - 2;
constexpr int kUsbTypesListed = 7;       // 23 to 31 without the two gaps
constexpr int kEthernetTypesListed = 8;  // and PL1-TP

using DialogFactory =
    std::function<std::unique_ptr<CVeltrSettingsDlg>(AppSettings&, const PackageVersionTable&)>;

struct DialogCase {
  const char* name;
  DialogFactory make;
};

class SettingsDialogTest : public testing::TestWithParam<DialogCase> {
 protected:
  // The default record is MT10 on COM1, with autoselect off and the start-up dialog on. The
  // start-up dialog setting drives StartupBox.
  SettingsDialogTest() {
    record_.deviceType = kMt10;
    record_.port = kPortCom1;
    record_.autoselect = 0;
    record_.selectDialog = 1;
  }

  // Each call builds a new dialog. The dialog holds record_ by reference, so whatever it writes on
  // accept shows up in record_.
  std::unique_ptr<CVeltrSettingsDlg> Open() { return GetParam().make(record_, package_); }

  // Selects the port by its item data, not by position. A failed ASSERT here only returns from
  // this helper, but it still marks the test as failed.
  static void ChoosePort(CVeltrSettingsDlg& dialog, PortId port) {
    ASSERT_TRUE(CVeltrComboSelector::SelectByData(dialog.PortBox(), port));
  }
  // Reads the type number stored in the selected entry, not its text or index.
  static int32_t ShownType(const CVeltrSettingsDlg& dialog) {
    return CVeltrComboSelector::SelectedData(dialog.DeviceTypeBox());
  }

  PackageVersionTable package_ = PackageWithGaps();
  AppSettings record_;
};

TEST_P(SettingsDialogTest, OpensWithTheRecordsChoicesSelectedByNumber) {
  record_.deviceType = kHs1;
  record_.port = kPortCom3;
  record_.selectDialog = 0;
  const auto dialog = Open();
  EXPECT_EQ(dialog->DeviceTypeBox()->currentText(), QStringLiteral("HS1"));
  EXPECT_EQ(ShownType(*dialog), kHs1);
  EXPECT_EQ(dialog->PortBox()->currentText(), QStringLiteral("COM3"));
  EXPECT_EQ(dialog->ListKind(), DeviceListKind::All);
  EXPECT_FALSE(dialog->StartupBox()->isChecked());
  // Sorted by name, each entry carrying its own number: position and number differ.
  QComboBox* types = dialog->DeviceTypeBox();
  // Each entry's text must be the short name of its own number, and neighbouring texts must be in
  // case-insensitive order.
  ASSERT_EQ(types->count(), kAllTypesListed);
  for (int i = 0; i < types->count(); ++i) {
    const int32_t type = types->itemData(i).toInt();
    EXPECT_EQ(types->itemText(i), QString::fromUtf8(GetShortName(type)));
    if (i > 0) {
      EXPECT_LE(QString::compare(types->itemText(i - 1), types->itemText(i), Qt::CaseInsensitive),
                0);
    }
  }
  // Sorting by name moves HS1 away from index 19, so code that reads the current index as a type
  // number would store the wrong type.
  EXPECT_NE(types->currentIndex(), kHs1);
}

TEST_P(SettingsDialogTest, PortsAreListedInTheirOwnOrder) {
  const auto dialog = Open();
  QStringList names;
  for (int i = 0; i < dialog->PortBox()->count(); ++i) {
    names << dialog->PortBox()->itemText(i);
  }
  // The order of the ports is fixed. The data of the USB and Ethernet entries is checked because
  // their PortId values need not match their positions 4 and 5.
  EXPECT_EQ(names.join(QLatin1Char(',')), QStringLiteral("COM1,COM2,COM3,COM4,USB,Ethernet"));
  EXPECT_EQ(dialog->PortBox()->itemData(4).toInt(), kPortUsb);
  EXPECT_EQ(dialog->PortBox()->itemData(5).toInt(), kPortEthernet);
}

TEST_P(SettingsDialogTest, OkStoresTheNumbersOfTheChosenEntries) {
  const auto dialog = Open();
  dialog->DeviceTypeBox()->setCurrentIndex(dialog->DeviceTypeBox()->findText("HS1"));
  ChoosePort(*dialog, kPortCom4);
  dialog->StartupBox()->setChecked(false);
  dialog->accept();
  EXPECT_EQ(record_.deviceType, kHs1);
  EXPECT_EQ(record_.port, kPortCom4);
  // Clearing StartupBox stores 0 in selectDialog, and autoselect stays 0 because it was not
  // touched.
  EXPECT_EQ(record_.selectDialog, 0);
  EXPECT_EQ(record_.autoselect, 0);
}

// No entry is selected for a type the package lacks, and Ok keeps the record's type rather than
// writing -1 or another type.
TEST_P(SettingsDialogTest, TypeTheCurrentPackageLacksIsLeftAloneByOk) {
  record_.deviceType = kMt10rFx;
  const auto dialog = Open();
  EXPECT_EQ(dialog->DeviceTypeBox()->currentIndex(), -1);
  dialog->accept();
  EXPECT_EQ(record_.deviceType, kMt10rFx);
}

// MT10 is not in the USB list, so USB selects its first entry, MT20R-FX. Ethernet lists that type
// too and keeps it. Back on COM2 the box still shows MT20R-FX, not the record's MT10, and Ok
// stores it with COM2.
TEST_P(SettingsDialogTest, UsbNarrowsTheTypesAndComBringsBackTheTypeChosenUnderUsb) {
  const auto dialog = Open();
  ASSERT_EQ(ShownType(*dialog), kMt10);

  ChoosePort(*dialog, kPortUsb);
  EXPECT_EQ(dialog->ListKind(), DeviceListKind::Usb);
  EXPECT_EQ(dialog->DeviceTypeBox()->count(), kUsbTypesListed);
  EXPECT_EQ(dialog->DeviceTypeBox()->currentIndex(), 0);
  EXPECT_EQ(ShownType(*dialog), kMt20rFx);

  ChoosePort(*dialog, kPortEthernet);
  EXPECT_EQ(dialog->ListKind(), DeviceListKind::Ethernet);
  EXPECT_EQ(dialog->DeviceTypeBox()->count(), kEthernetTypesListed);
  EXPECT_EQ(ShownType(*dialog), kMt20rFx);

  ChoosePort(*dialog, kPortCom2);
  EXPECT_EQ(dialog->ListKind(), DeviceListKind::All);
  EXPECT_EQ(dialog->DeviceTypeBox()->count(), kAllTypesListed);
  EXPECT_EQ(ShownType(*dialog), kMt20rFx);

  dialog->accept();
  EXPECT_EQ(record_.deviceType, kMt20rFx);
  EXPECT_EQ(record_.port, kPortCom2);
}

// PL1-TP is listed for Ethernet but not for USB, so changing to USB drops it and selects the first
// USB entry.
TEST_P(SettingsDialogTest, EthernetOnlyTypeGivesWayToTheFirstUsbType) {
  record_.deviceType = kPl1Tp;
  record_.port = kPortEthernet;
  const auto dialog = Open();
  EXPECT_EQ(dialog->ListKind(), DeviceListKind::Ethernet);
  EXPECT_EQ(ShownType(*dialog), kPl1Tp);
  ChoosePort(*dialog, kPortUsb);
  EXPECT_EQ(dialog->DeviceTypeBox()->findData(kPl1Tp), -1);
  EXPECT_EQ(ShownType(*dialog), kMt20rFx);
}

// Each click toggles autoselect and the port box follows it: checked disables the box, unchecked
// enables it. After three clicks from checked it ends unchecked, and Ok stores 0.
TEST_P(SettingsDialogTest, AutoselectLocksThePortChoice) {
  record_.autoselect = 1;
  const auto dialog = Open();
  EXPECT_TRUE(dialog->AutoselectBox()->isChecked());
  EXPECT_FALSE(dialog->PortBox()->isEnabled());

  dialog->AutoselectBox()->click();
  EXPECT_TRUE(dialog->PortBox()->isEnabled());
  dialog->AutoselectBox()->click();
  EXPECT_FALSE(dialog->PortBox()->isEnabled());
  dialog->AutoselectBox()->click();

  dialog->accept();
  EXPECT_EQ(record_.autoselect, 0);
}

// Reject writes nothing back, even after the port, autoselect and start-up widgets have all been
// changed.
TEST_P(SettingsDialogTest, CancelLeavesTheRecordAsItWas) {
  const AppSettings before = record_;
  const auto dialog = Open();
  ChoosePort(*dialog, kPortUsb);
  dialog->AutoselectBox()->setChecked(true);
  dialog->StartupBox()->setChecked(false);
  dialog->reject();
  EXPECT_EQ(record_.deviceType, before.deviceType);
  EXPECT_EQ(record_.port, before.port);
  EXPECT_EQ(record_.autoselect, before.autoselect);
  EXPECT_EQ(record_.selectDialog, before.selectDialog);
}

// The type chosen before is one the package has no firmware for: the list selects nothing and
// says why, until a type is chosen.
TEST_P(SettingsDialogTest, TypeThePackageLacksLeavesTheListBlankAndSaysWhy) {
  // Only PL1-TP is set as present. The record's type 0 has no entry, so the list opens with
  // nothing selected.
  PackageVersionTable onlyPl1;
  onlyPl1.present[kPl1Tp] = 1;
  package_ = onlyPl1;
  record_.deviceType = 0;  // KL1A
  record_.port = kPortCom1;
  const auto dialog = Open();
  dialog->show();
  EXPECT_EQ(dialog->DeviceTypeBox()->currentIndex(), -1);
  EXPECT_EQ(dialog->EmptyListReason(),
            QStringLiteral("The package has no firmware for KL1A, the device type chosen before: "
                           "choose one from the list."));
  // Choosing index 0, the only entry, clears the reason, and Ok then stores PL1-TP.
  dialog->DeviceTypeBox()->setCurrentIndex(0);
  EXPECT_EQ(dialog->EmptyListReason(), QString());
  dialog->accept();
  EXPECT_EQ(record_.deviceType, kPl1Tp);
}

// The package has only MT10, which is in neither the USB nor the Ethernet list. Each of those
// ports empties the list and gives its own reason. Every COM port brings MT10 back, even after two
// empty ports in a row, and Ok stores MT10 with COM3.
TEST_P(SettingsDialogTest, PortWithoutAnyTypeSaysWhyAndTheTypeComesBackAfterIt) {
  PackageVersionTable onlyMt10;
  onlyMt10.present[kMt10] = 1;
  package_ = onlyMt10;
  record_.port = kPortCom2;
  const auto dialog = Open();
  dialog->show();
  ASSERT_EQ(ShownType(*dialog), kMt10);
  EXPECT_EQ(dialog->EmptyListReason(), QString());

  struct Step {
    PortId port;
    const char* reason;  // empty: the list has entries
  };
  for (const Step& step :
       {Step{kPortUsb, "The package has no device type that connects over USB."},
        Step{kPortCom2, ""},
        Step{kPortEthernet, "The package has no device type that connects over Ethernet."},
        Step{kPortUsb, "The package has no device type that connects over USB."},
        Step{kPortCom3, ""}}) {
    ChoosePort(*dialog, step.port);
    EXPECT_EQ(dialog->EmptyListReason(), QString::fromUtf8(step.reason)) << step.port;
    if (*step.reason != 0) {
      EXPECT_EQ(dialog->DeviceTypeBox()->count(), 0) << step.port;
    } else {
      EXPECT_EQ(ShownType(*dialog), kMt10) << "the choice comes back on port " << step.port;
    }
  }
  dialog->accept();
  EXPECT_EQ(record_.deviceType, kMt10);
  EXPECT_EQ(record_.port, kPortCom3);
}

// The preferences dialog needs a port map. A function-local static gives every Preferences case
// one map that outlives each dialog and that no test checks.
CVeltrPortMap& UnusedPortMap() {
  static CVeltrPortMap map;
  return map;
}

INSTANTIATE_TEST_SUITE_P(
    BothDialogs, SettingsDialogTest,
    testing::Values(DialogCase{"Preferences",
                               [](AppSettings& settings, const PackageVersionTable& package) {
                                 return std::unique_ptr<CVeltrSettingsDlg>(
                                     new CVeltrPreferencesDlg(settings, package, UnusedPortMap(),
                                                              std::vector<SerialDeviceInfo>{}));
                               }},
                    DialogCase{"SelectDevice",
                               [](AppSettings& settings, const PackageVersionTable& package) {
                                 return std::unique_ptr<CVeltrSettingsDlg>(
                                     new CVeltrSelectDlg(settings, package));
                               }}),
    [](const testing::TestParamInfo<DialogCase>& info) { return info.param.name; });

// The "Serial ports" page, against two devices: a USB adapter with a stable name, and a modem
// port without one that the user may not open.
class SerialPortsPageTest : public testing::Test {
 protected:
  // The stable name offered for the adapter in place of its plain path.
  static constexpr const char* kAdapterById = "/dev/serial/by-id/usb-FTDI_FT232R_A1-if00-port0";

  // Device 0 is available and has a stable name. Device 1 has no stable name, and its problem text
  // is what the page shows as the reason it cannot be used.
  std::unique_ptr<CVeltrPreferencesDlg> Open() {
    std::vector<SerialDeviceInfo> devices(2);
    devices[0].path = "/dev/ttyUSB0";
    devices[0].byIdPath = kAdapterById;
    devices[0].driver = "ftdi_sio";
    devices[0].available = true;
    devices[1].path = "/dev/ttyACM0";
    devices[1].driver = "cdc_acm";
    devices[1].problem = "permission denied on /dev/ttyACM0 (is the user in the dialout group?)";
    return std::make_unique<CVeltrPreferencesDlg>(record_, package_, map_, devices);
  }

  AppSettings record_;
  PackageVersionTable package_ = PackageWithGaps();
  CVeltrPortMap map_;
};

TEST_F(SerialPortsPageTest, IsTheSecondPage) {
  const auto dialog = Open();
  ASSERT_EQ(dialog->Pages()->count(), 2);
  EXPECT_EQ(dialog->Pages()->tabText(1), QStringLiteral("Serial ports"));
  EXPECT_EQ(dialog->Pages()->currentIndex(), 0);
}

TEST_F(SerialPortsPageTest, OffersTheDevicesPresentByTheirStableNames) {
  const auto dialog = Open();
  QComboBox* com1 = dialog->SerialPathBox(0);
  ASSERT_EQ(com1->count(), 2);
  EXPECT_EQ(com1->itemText(0), QString::fromLatin1(kAdapterById));
  EXPECT_EQ(com1->itemText(1), QStringLiteral("/dev/ttyACM0"));
  // The map's own path stays shown, though no such device is present.
  EXPECT_EQ(com1->currentText(), QStringLiteral("/dev/ttyS0"));
  EXPECT_EQ(dialog->SerialDriverLabel(0)->text(), QStringLiteral("not present"));
}

// Choosing an entry shows that device's driver and plain name. For the device with a problem, the
// label says it cannot be opened and its tooltip carries the problem text.
TEST_F(SerialPortsPageTest, ShowsTheDriverAndWhyADeviceCannotBeUsed) {
  const auto dialog = Open();
  dialog->SerialPathBox(1)->setCurrentIndex(0);
  EXPECT_TRUE(dialog->SerialDriverLabel(1)->text().contains(QStringLiteral("ftdi_sio")));
  EXPECT_TRUE(dialog->SerialDriverLabel(1)->text().contains(QStringLiteral("ttyUSB0")));

  dialog->SerialPathBox(2)->setCurrentIndex(1);
  EXPECT_TRUE(dialog->SerialDriverLabel(2)->text().contains(QStringLiteral("cdc_acm")));
  EXPECT_TRUE(dialog->SerialDriverLabel(2)->text().contains(QStringLiteral("cannot be opened")));
  EXPECT_TRUE(dialog->SerialDriverLabel(2)->toolTip().contains(QStringLiteral("dialout")));
}

// A working path that is a link: a stable name of a listed device, or a simulator's link to a
// pseudo-terminal. Neither is "not present".
TEST_F(SerialPortsPageTest, LinksAreJudgedByTheDeviceTheyLeadTo) {
  // posix_openpt, grantpt and unlockpt make a pseudo-terminal whose slave path, from ptsname, is
  // what the link leads to.
  QTemporaryDir folder;
  ASSERT_TRUE(folder.isValid());
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const QString pty = QString::fromLatin1(ptsname(master));
  const QString toPty = folder.filePath(QStringLiteral("veltr-sim-tty"));
  ASSERT_TRUE(QFile::link(pty, toPty));

  std::vector<SerialDeviceInfo> devices(1);
  // The adapter's listed path is an ordinary file made in the folder, and byId is a link to that
  // file.
  QFile adapter(folder.filePath(QStringLiteral("ttyUSB9")));
  ASSERT_TRUE(adapter.open(QIODevice::WriteOnly));
  devices[0].path = adapter.fileName().toStdString();
  devices[0].driver = "ftdi_sio";
  devices[0].available = true;
  const QString byId = folder.filePath(QStringLiteral("usb-FTDI_FT232R_B2-if00-port0"));
  ASSERT_TRUE(QFile::link(adapter.fileName(), byId));
  CVeltrPreferencesDlg dialog(record_, package_, map_, devices);

  dialog.SerialPathBox(0)->setCurrentText(byId);
  // A link to a listed device shows that device's driver and file name, not "not present".
  EXPECT_EQ(dialog.SerialDriverLabel(0)->text(), QStringLiteral("ftdi_sio, ttyUSB9"));
  dialog.SerialPathBox(1)->setCurrentText(toPty);
  // ptsname returns a path under /dev/, and mid(5) drops those five characters, so /dev/pts/N is
  // shown as "pts/N".
  EXPECT_EQ(dialog.SerialDriverLabel(1)->text(), QStringLiteral("pseudo-terminal, ") + pty.mid(5));
  // A path that leads to nothing in the folder is "not present".
  dialog.SerialPathBox(2)->setCurrentText(folder.filePath(QStringLiteral("dangling")));
  EXPECT_EQ(dialog.SerialDriverLabel(2)->text(), QStringLiteral("not present"));
  close(master);
}

// Box 1's index 0 stores the adapter's stable name, and text typed into box 3 is stored as it is.
// Boxes 0 and 2 are untouched and keep their /dev/ttyS paths.
TEST_F(SerialPortsPageTest, OkMapsEachComNameToThePathChosenOrTyped) {
  const auto dialog = Open();
  dialog->SerialPathBox(1)->setCurrentIndex(0);
  dialog->SerialPathBox(3)->setCurrentText(QStringLiteral("/dev/pts/7"));
  dialog->accept();
  EXPECT_EQ(map_.PathAt(0), "/dev/ttyS0");
  EXPECT_EQ(map_.PathAt(1), kAdapterById);
  EXPECT_EQ(map_.PathAt(2), "/dev/ttyS2");
  EXPECT_EQ(map_.PathAt(3), "/dev/pts/7");
}

// Reject leaves the map's path for COM1 as it was, though box 0 was changed.
TEST_F(SerialPortsPageTest, CancelKeepsTheMap) {
  const auto dialog = Open();
  dialog->SerialPathBox(0)->setCurrentIndex(0);
  dialog->reject();
  EXPECT_EQ(map_.PathAt(0), "/dev/ttyS0");
}

}  // namespace
}  // namespace veltr
