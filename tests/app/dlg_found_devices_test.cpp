/*
 * Tests the found-devices dialog in its two kinds, USB and Ethernet. Each KindCase holds a
 * factory, so every TEST_P runs once for each kind. Open shows the dialog and waits until it is
 * exposed, because the mouse tests need real row geometry. Cell finds a column by its heading,
 * because the Ethernet kind adds an address column and shifts the columns after it. MixedList
 * holds one device per status. Only the answering row, status 0, can be chosen, by Ok or by double
 * click; any other row brings a warning box and the dialog stays open.
 */
#include "app/dlg_found_devices.h"

#include <gtest/gtest.h>

#include <QHeaderView>
#include <QTest>
#include <functional>
#include <memory>

#include "dialog_helpers.h"

namespace veltr {
namespace {

constexpr DeviceType kPxrTp = 24;
constexpr DeviceType kVr2Tp = 30;

// Builds a FoundDevice one field at a time. A type and mode of -1, as in the silent row, are shown
// as "Unknown".
FoundDevice Device(DeviceType type, int32_t mode, int32_t status, const char* serial,
                   const char* address) {
  FoundDevice device;
  device.type = type;
  device.mode = mode;
  device.status = status;
  device.serialNumber = serial;
  device.address = address;
  return device;
}

// One of each status: a device that answered, one that did not, one the network cannot reach,
// and one whose status names nothing.
std::vector<FoundDevice> MixedList() {
  return {Device(kPxrTp, kModeUpgradeCode, 0, "A07-0625", "10.77.0.2"),
          Device(-1, -1, 1, "", "10.77.0.3"), Device(kVr2Tp, 0, 3, "B12-0042", "192.168.178.40"),
          Device(kVr2Tp, 0, 9, "B12-0043", "10.77.0.5")};
}

// The factory builds one dialog kind from a list, and headings gives the columns in order.
// firstResult is what Result() returns once row 0 is chosen: its serial number in the USB kind,
// its address in the Ethernet kind.
struct KindCase {
  const char* name;
  std::function<std::unique_ptr<CVeltrFoundDevicesDlg>(std::vector<FoundDevice>)> make;
  QStringList headings;
  std::string firstResult;  // what choosing the first row gives
};

class FoundDevicesTest : public testing::TestWithParam<KindCase> {
 protected:
  // The list is passed by value and moved into the factory. The exposure wait ensures
  // visualItemRect and mouse events work on a laid-out view.
  std::unique_ptr<CVeltrFoundDevicesDlg> Open(std::vector<FoundDevice> found = MixedList()) {
    auto dialog = GetParam().make(std::move(found));
    dialog->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(dialog.get()));
    return dialog;
  }

  // ADD_FAILURE marks the test as failed but lets it go on, and the empty string it returns makes
  // the caller's comparison fail as well.
  static QString Cell(const CVeltrFoundDevicesDlg& dialog, int row, const char* heading) {
    QTreeWidget* list = dialog.ListCtrl();
    for (int column = 0; column < list->columnCount(); ++column) {
      if (list->headerItem()->text(column) == QString::fromLatin1(heading)) {
        return list->topLevelItem(row)->text(column);
      }
    }
    ADD_FAILURE() << "no column " << heading;
    return {};
  }

  // The double click goes to the viewport, because an item view takes its mouse events there. It
  // lands on the centre of the row's rectangle, so the row must already be laid out.
  static void DoubleClickRow(CVeltrFoundDevicesDlg& dialog, int row) {
    QTreeWidget* list = dialog.ListCtrl();
    const QRect rect = list->visualItemRect(list->topLevelItem(row));
    QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, rect.center());
  }
};

TEST_P(FoundDevicesTest, ColumnsAreThoseOfTheKind) {
  const auto dialog = Open();
  QTreeWidget* list = dialog->ListCtrl();
  QStringList headings;
  for (int column = 0; column < list->columnCount(); ++column) {
    headings << list->headerItem()->text(column);
  }
  EXPECT_EQ(headings, GetParam().headings);
  EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Found devices"));
}

TEST_P(FoundDevicesTest, RowsShowWhatEachDeviceSaid) {
  const auto dialog = Open();
  ASSERT_EQ(dialog->ListCtrl()->topLevelItemCount(), 4);
  // Column 0 numbers the rows from 1, so the fourth row reads "4".
  EXPECT_EQ(dialog->ListCtrl()->topLevelItem(3)->text(0), QStringLiteral("4"));
  EXPECT_EQ(Cell(*dialog, 0, "Type"), QStringLiteral("PXR(-TP)"));
  EXPECT_EQ(Cell(*dialog, 0, "Serial number"), QStringLiteral("A07-0625"));
  EXPECT_EQ(Cell(*dialog, 0, "Mode"), QStringLiteral("Upgrade"));
  EXPECT_EQ(Cell(*dialog, 0, "Status"), QStringLiteral("Ok"));
  // A silent device has nothing to show.
  EXPECT_EQ(Cell(*dialog, 1, "Type"), QStringLiteral("Unknown"));
  EXPECT_EQ(Cell(*dialog, 1, "Serial number"), QStringLiteral("Unknown"));
  EXPECT_EQ(Cell(*dialog, 1, "Mode"), QStringLiteral("Unknown"));
  EXPECT_EQ(Cell(*dialog, 1, "Status"), QStringLiteral("Not responding"));
  // An unreachable one answered the broadcast, so what it said is shown.
  EXPECT_EQ(Cell(*dialog, 2, "Type"), QStringLiteral("VR2-TP"));
  EXPECT_EQ(Cell(*dialog, 2, "Serial number"), QStringLiteral("B12-0042"));
  EXPECT_EQ(Cell(*dialog, 2, "Mode"), QStringLiteral("Veltrano"));
  EXPECT_EQ(Cell(*dialog, 2, "Status"), QStringLiteral("Not reachable"));
  EXPECT_EQ(Cell(*dialog, 3, "Type"), QStringLiteral("Unknown"));
  EXPECT_EQ(Cell(*dialog, 3, "Status"), QStringLiteral("Undefined"));
}

// A serial number letter the device sent as a control byte shows as its escape, the cell whole.
TEST_P(FoundDevicesTest, ControlCharactersInASerialNumberShowAsEscapes) {
  // A control byte shows as a backslash, an x and two lowercase hex digits, and the rest of the
  // cell is kept.
  std::vector<FoundDevice> found = {Device(kPxrTp, 0, 0, "\n07-0001", "10.77.0.2"),
                                    Device(kPxrTp, 0, 0, "\x1b[31m", "10.77.0.3")};
  found.push_back(Device(kPxrTp, 0, 0, "", "10.77.0.4"));
  // The NUL byte is added by assignment from a std::string with an explicit length, because a
  // const char* would end at the NUL.
  found.back().serialNumber = std::string("\0", 1) + "07-0002";
  const auto dialog = Open(found);
  EXPECT_EQ(Cell(*dialog, 0, "Serial number"), QStringLiteral("\\x0a07-0001"));
  EXPECT_EQ(Cell(*dialog, 1, "Serial number"), QStringLiteral("\\x1b[31m"));
  EXPECT_EQ(Cell(*dialog, 2, "Serial number"), QStringLiteral("\\x0007-0002"));
}

TEST_P(FoundDevicesTest, FirstRowIsMarkedOnOpening) {
  const auto dialog = Open();
  QTreeWidget* list = dialog->ListCtrl();
  EXPECT_EQ(list->currentItem(), list->topLevelItem(0));
  EXPECT_TRUE(list->topLevelItem(0)->isSelected());
}

TEST_P(FoundDevicesTest, OkChoosesADeviceThatAnswered) {
  const auto dialog = Open();
  dialog->accept();
  EXPECT_EQ(dialog->result(), QDialog::Accepted);
  EXPECT_EQ(dialog->Result(), GetParam().firstResult);
  ASSERT_TRUE(dialog->Chosen().has_value());
  EXPECT_EQ(dialog->Chosen()->serialNumber, "A07-0625");
}

// Each row gets a fresh dialog. The answerer takes the warning box so that the test does not
// block, and it must see exactly one box per refused Ok. Nothing is chosen and Result stays empty.
TEST_P(FoundDevicesTest, OkOnAnyOtherRowIsRefusedAndTheDialogStaysOpen) {
  for (int row = 1; row < 4; ++row) {
    SCOPED_TRACE(row);
    const auto dialog = Open();
    dialog->ListCtrl()->setCurrentItem(dialog->ListCtrl()->topLevelItem(row));
    test::MessageBoxAnswerer answerer;
    dialog->accept();
    EXPECT_EQ(answerer.Seen(), 1);
    EXPECT_EQ(answerer.Text(), QStringLiteral("Device is not available"));
    EXPECT_EQ(answerer.Caption(), QStringLiteral("Upgrade"));
    EXPECT_EQ(answerer.Icon(), QMessageBox::Warning);
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_TRUE(dialog->Result().empty());
    EXPECT_FALSE(dialog->Chosen().has_value());
  }
}

// After the swap the answering device is row 1 and the silent one is row 0. Accepting it by double
// click therefore proves that the clicked row is chosen, not the first or the marked one.
TEST_P(FoundDevicesTest, DoubleClickOnARowThatAnsweredChoosesIt) {
  auto found = MixedList();
  std::swap(found[0], found[1]);
  const auto dialog = Open(found);
  DoubleClickRow(*dialog, 1);
  EXPECT_FALSE(dialog->isVisible());
  EXPECT_EQ(dialog->result(), QDialog::Accepted);
  EXPECT_EQ(dialog->Result(), GetParam().firstResult);
}

TEST_P(FoundDevicesTest, DoubleClickOnASilentRowIsRefused) {
  const auto dialog = Open();
  test::MessageBoxAnswerer answerer;
  DoubleClickRow(*dialog, 1);
  EXPECT_EQ(answerer.Seen(), 1);
  EXPECT_TRUE(dialog->isVisible());
}

// The point is 3 pixels above the bottom of the viewport, below the four rows, so the double click
// hits no item and the dialog stays open.
TEST_P(FoundDevicesTest, DoubleClickBelowTheRowsChoosesNothing) {
  const auto dialog = Open();
  QWidget* viewport = dialog->ListCtrl()->viewport();
  QTest::mouseDClick(viewport, Qt::LeftButton, {}, QPoint(5, viewport->height() - 3));
  EXPECT_TRUE(dialog->isVisible());
}

// With an empty list no row is marked, so Ok closes the dialog as accepted. Unlike a refused row,
// it closes with no Result and no Chosen device.
TEST_P(FoundDevicesTest, OkWithoutAMarkedRowClosesWithoutAResult) {
  const auto dialog = Open({});
  dialog->accept();
  EXPECT_EQ(dialog->result(), QDialog::Accepted);
  EXPECT_TRUE(dialog->Result().empty());
  EXPECT_FALSE(dialog->Chosen().has_value());
}

TEST_P(FoundDevicesTest, CancelChoosesNothing) {
  const auto dialog = Open();
  dialog->reject();
  EXPECT_EQ(dialog->result(), QDialog::Rejected);
  EXPECT_FALSE(dialog->Chosen().has_value());
}

INSTANTIATE_TEST_SUITE_P(
    BothPorts, FoundDevicesTest,
    testing::Values(KindCase{"Usb",
                             [](std::vector<FoundDevice> found) {
                               return std::unique_ptr<CVeltrFoundDevicesDlg>(
                                   new CVeltrSeveralDevicesDlg(std::move(found)));
                             },
                             {"", "Type", "Serial number", "Mode", "Status"},
                             "A07-0625"},
                    KindCase{"Ethernet",
                             [](std::vector<FoundDevice> found) {
                               return std::unique_ptr<CVeltrFoundDevicesDlg>(
                                   new CVeltrSeveralDevicesEthernetDlg(std::move(found)));
                             },
                             {"", "Type", "Serial number", "IP address", "Mode", "Status"},
                             "10.77.0.2"}),
    [](const testing::TestParamInfo<KindCase>& info) { return info.param.name; });

// In the Ethernet kind column 3 is "IP address". Even the silent row and the unreachable row show
// the address they came from.
TEST(FoundDevicesEthernetTest, EveryRowShowsItsAddress) {
  CVeltrSeveralDevicesEthernetDlg dialog(MixedList());
  QTreeWidget* list = dialog.ListCtrl();
  EXPECT_EQ(list->topLevelItem(1)->text(3), QStringLiteral("10.77.0.3"));
  EXPECT_EQ(list->topLevelItem(2)->text(3), QStringLiteral("192.168.178.40"));
}

// Each column must be at least as wide as its sample text in the list's own font: the widest
// dotted address for column 3 and the longest status text for column 5.
TEST(FoundDevicesEthernetTest, ColumnsAreWideEnoughForTheirSampleTexts) {
  CVeltrSeveralDevicesEthernetDlg dialog(MixedList());
  QTreeWidget* list = dialog.ListCtrl();
  const QFontMetrics metrics(list->font());
  EXPECT_GE(list->columnWidth(3), metrics.horizontalAdvance(QStringLiteral("888.888.888.888")));
  EXPECT_GE(list->columnWidth(5), metrics.horizontalAdvance(QStringLiteral("Not responding")));
}

}  // namespace
}  // namespace veltr
