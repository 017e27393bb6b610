/*
 * Tests the app's small dialogs: the cold-boot dialog's message, cable note and COM port choice,
 * the two-line user text dialog's length limit and code-page conversion, and the success dialog's
 * check box. The cold-boot checks are table-driven through gtest value parameters, and each case's
 * name field becomes the test's name suffix. The user text tests show the dialog and wait until it
 * is exposed before typing into it. accept() is the step that converts and checks the texts, so
 * UserText is read only after it.
 */
#include "app/dlg_small.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QTest>

#include "dialog_helpers.h"

namespace veltr {
namespace {

// One cold-boot case: the port that was searched and whether every COM port was, with the message
// line and the port box selection expected for them.
struct ColdBootCase {
  const char* name;
  PortId searched;
  bool searchedAll;
  const char* message;
  const char* selected;
};

class ColdBootTest : public testing::TestWithParam<ColdBootCase> {};

// The message names the COM1 - COM4 range when searchedAll is set, and otherwise the single
// searched port. The port box preselects the searched port only when it is a COM port, and COM1
// otherwise.
TEST_P(ColdBootTest, MessageLineAndPortFollowTheSearch) {
  const ColdBootCase& c = GetParam();
  CVeltrColdBootDlg dialog(c.searched, c.searchedAll);
  EXPECT_EQ(dialog.Message(), QString::fromLatin1(c.message));
  EXPECT_EQ(dialog.PortBox()->currentText(), QString::fromLatin1(c.selected));
  EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Cold boot"));
}

// Ethernet with searchedAll still expects the COM range, so searchedAll decides the message before
// the port does. A PortId cast from a value outside the named ports expects the Undefined wording.
INSTANTIATE_TEST_SUITE_P(
    Searches, ColdBootTest,
    testing::Values(ColdBootCase{"AllPorts", kPortCom2, true,
                                 "Failed to find device at ports COM1 - COM4.", "COM2"},
                    ColdBootCase{"OneComPort", kPortCom3, false,
                                 "Failed to find device at COM3 port.", "COM3"},
                    ColdBootCase{"UsbStartsOnCom1", kPortUsb, false,
                                 "Failed to find device at USB port.", "COM1"},
                    ColdBootCase{"EthernetStartsOnCom1", kPortEthernet, false,
                                 "Failed to find device at Ethernet port.", "COM1"},
                    ColdBootCase{"EthernetSearchedAllStartsOnCom1", kPortEthernet, true,
                                 "Failed to find device at ports COM1 - COM4.", "COM1"},
                    ColdBootCase{"PortThatNamesNothing", static_cast<PortId>(7), false,
                                 "Failed to find device at Undefined port.", "COM1"}),
    [](const testing::TestParamInfo<ColdBootCase>& info) { return info.param.name; });

// Only the USB and Ethernet searches expect the note. Every other case expects an empty QString,
// not a blank line.
struct CableNoteCase {
  const char* name;
  PortId searched;
  bool searchedAll;
  bool note;  // the line that says a cold boot needs the serial cable
};

class CableNoteTest : public testing::TestWithParam<CableNoteCase> {};

TEST_P(CableNoteTest, OnlyANetworkSearchAddsTheSerialCableLine) {
  const CableNoteCase& c = GetParam();
  CVeltrColdBootDlg dialog(c.searched, c.searchedAll);
  EXPECT_EQ(dialog.Note(), c.note ? QStringLiteral("A cold boot needs the serial cable: connect "
                                                   "the device to a COM port.")
                                  : QString());
}

INSTANTIATE_TEST_SUITE_P(Searches, CableNoteTest,
                         testing::Values(CableNoteCase{"Usb", kPortUsb, false, true},
                                         CableNoteCase{"Ethernet", kPortEthernet, false, true},
                                         CableNoteCase{"OneComPort", kPortCom2, false, false},
                                         CableNoteCase{"AllComPorts", kPortCom1, true, false}),
                         [](const testing::TestParamInfo<CableNoteCase>& info) {
                           return info.param.name;
                         });

// The box holds exactly the four COM ports, each item carrying its PortId as data, so
// findData(kPortCom4) selects index 3. Port() reads the choice after accept().
TEST(ColdBootDialogTest, OffersOnlyTheComPortsAndGivesBackTheOneChosen) {
  CVeltrColdBootDlg dialog(kPortCom1, true);
  ASSERT_EQ(dialog.PortBox()->count(), 4);
  EXPECT_EQ(dialog.PortBox()->itemText(3), QStringLiteral("COM4"));
  dialog.PortBox()->setCurrentIndex(dialog.PortBox()->findData(kPortCom4));
  dialog.accept();
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
  EXPECT_EQ(dialog.Port(), kPortCom4);
}

class UserTextDialogTest : public testing::Test {
 protected:
  // Shows the dialog and waits until it is exposed, so focus and key clicks reach a mapped window;
  // ownership goes to the test.
  std::unique_ptr<CVeltrUserTextDlg> Open(const std::string& first, const std::string& second) {
    auto dialog = std::make_unique<CVeltrUserTextDlg>(std::array<std::string, 2>{first, second});
    dialog->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(dialog.get()));
    return dialog;
  }
};

TEST_F(UserTextDialogTest, OpensWithTheDevicesTexts) {
  // The device texts are passed as UTF-8, and the edits show them decoded as UTF-8.
  const auto dialog = Open("Stage left", "Rack 2 \xC2\xB7 FOH");
  EXPECT_EQ(dialog->Edit(0)->text(), QStringLiteral("Stage left"));
  EXPECT_EQ(dialog->Edit(1)->text(), QString::fromUtf8("Rack 2 \xC2\xB7 FOH"));
}

// The 31st key is dropped by the edit's limit, so the text stays at 30 characters. accept() then
// raises no message box, which the answerer's count of zero shows.
TEST_F(UserTextDialogTest, TypingStopsAtThirtyCharacters) {
  const auto dialog = Open("", "");
  dialog->Edit(0)->setFocus();
  QTest::keyClicks(dialog->Edit(0), QStringLiteral("0123456789abcdefghijABCDEFGHIJX"));
  EXPECT_EQ(dialog->Edit(0)->text(), QStringLiteral("0123456789abcdefghijABCDEFGHIJ"));
  test::MessageBoxAnswerer answerer;
  dialog->accept();
  EXPECT_EQ(answerer.Seen(), 0);
  EXPECT_EQ(dialog->result(), QDialog::Accepted);
  EXPECT_EQ(dialog->UserText()[0], "0123456789abcdefghijABCDEFGHIJ");
}

// Clearing both lines is not an error: accept succeeds and both device texts become empty strings.
TEST_F(UserTextDialogTest, EmptyLinesAreAcceptedAsEmptyTexts) {
  const auto dialog = Open("old one", "old two");
  dialog->Edit(0)->clear();
  dialog->Edit(1)->clear();
  dialog->accept();
  EXPECT_EQ(dialog->result(), QDialog::Accepted);
  EXPECT_EQ(dialog->UserText()[0], "");
  EXPECT_EQ(dialog->UserText()[1], "");
}

// UserText holds the text converted to the device's single-byte code page, while EditText keeps
// the same text as UTF-8. Each multi-byte UTF-8 character here becomes one byte.
TEST_F(UserTextDialogTest, TextsGoOutInTheDevicesCodePage) {
  const auto dialog = Open("", "");
  dialog->Edit(0)->setText(
      QString::fromUtf8("Gr\xC3\xB6\xC3\x9F"
                        "e \xE2\x82\xAC"));
  dialog->accept();
  EXPECT_EQ(dialog->UserText()[0],
            "Gr\xF6\xDF"
            "e \x80");
  EXPECT_EQ(dialog->EditText()[0],
            "Gr\xC3\xB6\xC3\x9F"
            "e \xE2\x82\xAC");
}

TEST_F(UserTextDialogTest, TextTheDeviceCannotKeepIsRefusedAndTheDialogStaysOpen) {
  const auto dialog = Open("", "");
  // y with diaeresis is byte FF in the code page: the device would read it as the text's end.
  dialog->Edit(1)->setText(QString::fromUtf8("Caf\xC3\xA9 \xC3\xBF"));
  test::MessageBoxAnswerer answerer;
  // The refused text makes accept show exactly one box, which names the offending line as "User
  // text 2". The dialog stays open and that line's device text stays empty.
  dialog->accept();
  EXPECT_EQ(answerer.Seen(), 1);
  EXPECT_TRUE(answerer.Text().startsWith(QStringLiteral("User text 2")))
      << answerer.Text().toStdString();
  EXPECT_TRUE(dialog->isVisible());
  EXPECT_TRUE(dialog->UserText()[1].empty());
}

// Each pass starts from the given state and clicks once, so ExitUpgradeMode must report the
// opposite of ticked. SCOPED_TRACE tells which pass failed.
TEST(SuccessDialogTest, GivesBackTheBoxAsLeft) {
  for (const bool ticked : {true, false}) {
    SCOPED_TRACE(ticked);
    CVeltrSuccessDlg dialog(QStringLiteral("Firmware upgrade succeeded."), ticked);
    EXPECT_EQ(dialog.ExitUpgradeModeBox()->isChecked(), ticked);
    dialog.ExitUpgradeModeBox()->click();
    dialog.accept();
    EXPECT_EQ(dialog.ExitUpgradeMode(), !ticked);
  }
}

}  // namespace
}  // namespace veltr
