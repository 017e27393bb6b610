// What the technician reads off the window while waiting and after a failure: the status bar's
// message, waiting notice, progress and port reasons at the window's default size, the caption
// once no device is connected, the help page and the about box's icon.

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QColor>
#include <QDialog>
#include <QDir>
#include <QLabel>
#include <QMessageBox>
#include <QPalette>
#include <QRegularExpression>
#include <QSettings>
#include <QStatusBar>
#include <QStatusTipEvent>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextLayout>
#include <QToolButton>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "app/dlg_small.h"
#include "app/help_page.h"
#include "app/main_frame.h"
#include "app/toolbar_images.h"
#include "app/veltr_view.h"
#include "gui_helpers.h"
#include "window_rig.h"

namespace veltr_app_test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kWaiting = "Waiting for an answer on COM1 (attempt 2 of 3)";

class StatusBarTest : public WindowRig {
 protected:
  void Prompt(const QString& tip) {
    QStatusTipEvent event(tip);
    QApplication::sendEvent(frame_.get(), &event);
  }
  QString Shown() const { return frame_->Message()->FullText(); }
};

TEST_F(StatusBarTest, WaitingNoticeShowsWithABusyIndicatorUntilTheWaitEnds) {
  EXPECT_EQ(Shown(), QStringLiteral("Ready"));
  EXPECT_FALSE(frame_->WaitingIndicator()->isVisible());

  doc_.SetWaiting(kWaiting);
  Settle();
  EXPECT_EQ(Shown(), QString::fromLatin1(kWaiting));
  EXPECT_TRUE(frame_->WaitingIndicator()->isVisible());
  EXPECT_EQ(frame_->WaitingIndicator()->maximum(), 0) << "a busy indicator, not a count";

  // A command's prompt goes over it while the pointer is on the command, and gives way again.
  Prompt(QStringLiteral("Upload firmware to device"));
  EXPECT_EQ(Shown(), QStringLiteral("Upload firmware to device"));
  Prompt({});
  EXPECT_EQ(Shown(), QString::fromLatin1(kWaiting));

  doc_.SetWaiting("");
  Settle();
  EXPECT_EQ(Shown(), QStringLiteral("Ready"));
  EXPECT_FALSE(frame_->WaitingIndicator()->isVisible());
}

TEST_F(StatusBarTest, ReadyComesBackWhenAJobEndsWhileItsWaitWasShown) {
  StartHeldJob(false);
  doc_.SetWaiting(kWaiting);
  Settle();
  ASSERT_EQ(Shown(), QString::fromLatin1(kWaiting));
  ReleaseJob();
  EXPECT_EQ(Shown(), QStringLiteral("Ready"));
  EXPECT_FALSE(frame_->WaitingIndicator()->isVisible());
}

// While a job runs the message pane tells its step (an upload's line, the cold boot's count-down),
// not "Ready"; a waiting notice and a command's prompt still go over it.
TEST_F(StatusBarTest, AJobsCurrentStepShowsInsteadOfReady) {
  StartHeldJob(true);
  struct Line {
    const char* written;
    const char* shown;
  };
  for (const Line& line :
       {Line{"   Uploading 93 block of 922 ...", "Uploading 93 block of 922 ..."},
        Line{"   Cold boot: 7", "Cold boot: 7"}, Line{"", "Cold boot: 7"}}) {
    veltr::UploadProgress progress;
    doc_.SetProgressLine(1, 4, line.written, progress);
    Settle();
    EXPECT_EQ(Shown().toStdString(), line.shown) << line.written;
  }
  doc_.SetWaiting(kWaiting);
  Settle();
  EXPECT_EQ(Shown(), QString::fromLatin1(kWaiting));
  doc_.SetWaiting("");
  Settle();
  EXPECT_EQ(Shown(), QStringLiteral("Cold boot: 7"));
  ReleaseJob();
  EXPECT_EQ(Shown(), QStringLiteral("Ready")) << "the job's step goes with it";
}

// Relative luminance contrast as the web's accessibility rules measure it.
double Contrast(const QColor& a, const QColor& b) {
  const auto luminance = [](const QColor& c) {
    const auto channel = [](double v) {
      return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
  };
  const double la = luminance(a);
  const double lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The lock lights that are off and an upload's count stay readable: the text keeps a contrast of
// at least 4.5 to 1 with what lies under it, over the bar's filled part as over its empty part.
TEST_F(StatusBarTest, LockLightsAndTheUploadCountAreReadable) {
  frame_->show();
  const auto labels = frame_->statusBar()->findChildren<QLabel*>();
  int lights = 0;
  for (const QLabel* label : labels) {
    if (label->text() != QLatin1String("CAP") && label->text() != QLatin1String("NUM") &&
        label->text() != QLatin1String("SCRL")) {
      continue;
    }
    ++lights;
    const QPalette& palette = label->palette();
    EXPECT_GE(Contrast(palette.color(QPalette::Disabled, QPalette::WindowText),
                       palette.color(QPalette::Disabled, QPalette::Window)),
              4.5)
        << label->text().toStdString() << " when off";
  }
  EXPECT_EQ(lights, 3);
  const QPalette& bar = frame_->Progress()->palette();
  EXPECT_EQ(bar.color(QPalette::Active, QPalette::HighlightedText),
            bar.color(QPalette::Active, QPalette::Text))
      << "one colour over the filled and the empty part";
  EXPECT_GE(Contrast(bar.color(QPalette::Active, QPalette::Text),
                     bar.color(QPalette::Active, QPalette::Highlight)),
            4.5);
  EXPECT_GE(Contrast(bar.color(QPalette::Active, QPalette::Text),
                     bar.color(QPalette::Active, QPalette::Base)),
            4.5);
}

// A package folder is shown whole while the bar has room for it, shortened with "…" only when it
// has not.
TEST_F(StatusBarTest, ThePackageFolderIsShortenedOnlyWhenThereIsNoRoom) {
  const QString folder = QStringLiteral("/home/tech/firmware/veltrano/packages/kl1a-2.11-final");
  frame_->SetPackageFolder(folder);
  frame_->show();
  const auto* shown =
      frame_->statusBar()->findChild<veltr::CElidedLabel*>(QStringLiteral("PackageFolder"));
  ASSERT_NE(shown, nullptr);
  frame_->resize(1600, frame_->height());
  ASSERT_TRUE(WaitUntil([&] { return frame_->width() == 1600; }, 2s));
  QApplication::processEvents();
  EXPECT_EQ(frame_->PackageFolderText(), QStringLiteral("Package: ") + folder);
  frame_->resize(frame_->DefaultSize());
  ASSERT_TRUE(WaitUntil([&] { return frame_->width() < 1600; }, 2s));
  const QString deep = folder + QStringLiteral("/archive").repeated(30);
  frame_->SetPackageFolder(deep);
  QApplication::processEvents();
  EXPECT_TRUE(frame_->PackageFolderText().contains(QChar(0x2026)))
      << frame_->PackageFolderText().toStdString();
  EXPECT_TRUE(frame_->PackageFolderToolTip().contains(deep));
  // A longer message takes its room back from the folder.
  Prompt(QStringLiteral("Connect to device and enter upgrade mode"));
  QApplication::processEvents();
  EXPECT_FALSE(frame_->Message()->IsElided()) << frame_->Message()->text().toStdString();
  EXPECT_FALSE(shown->geometry().intersects(frame_->Message()->geometry()));
}

TEST_F(StatusBarTest, CaptionNamesTheDeviceOnlyWhileOneIsConnected) {
  for (const bool connected : {true, false}) {
    doc_.SetTitle("KL1A (Stage Box device)");
    Settle();
    StartHeldJob(connected);
    ReleaseJob();
    EXPECT_EQ(frame_->windowTitle(),
              connected ? QStringLiteral("Veltrano Upgrade - KL1A (Stage Box device)")
                        : QStringLiteral("Veltrano Upgrade"))
        << "connected " << connected;
  }
}

TEST_F(StatusBarTest, FailedSearchLeavesNoDeviceInTheCaption) {
  // A title from a device that was connected before; no port opens now.
  doc_.SetTitle("KL1A (Stage Box device)");
  Settle();
  QString captionAtTheOffer;
  ModalAnswerer answers;
  answers.Then([&](QWidget* dialog) {
    captionAtTheOffer = frame_->windowTitle();
    qobject_cast<QDialog*>(dialog)->reject();
  });
  frame_->Action(veltr::kCmdEnterUpgradeMode)->trigger();
  ASSERT_TRUE(WaitUntil([&] { return answers.AllAnswered() && !engine_.IsBusy(); }, 30s));
  EXPECT_EQ(captionAtTheOffer, QStringLiteral("Veltrano Upgrade"));
  EXPECT_EQ(frame_->windowTitle(), QStringLiteral("Veltrano Upgrade"));
}

TEST_F(StatusBarTest, PortReasonsAreOneClickAway) {
  const QStringList reasons = {
      QStringLiteral("COM2: /dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A12345-if00-port0 does "
                     "not exist"),
      QStringLiteral("COM3: permission denied on /dev/ttyS2 (is the user in the dialout group?)")};
  frame_->SetPortReasons(reasons);
  QToolButton* button = frame_->PortReasonButton();
  ASSERT_TRUE(button->isVisible());
  EXPECT_EQ(button->toolTip(), reasons.join(QStringLiteral("; ")));
  ModalAnswerer answers;
  std::string details;
  answers.Then([&](QWidget* widget) {
    auto* box = qobject_cast<QMessageBox*>(widget);
    ASSERT_NE(box, nullptr);
    details = box->informativeText().remove(QChar(0x2060)).toStdString();
    box->accept();
  });
  button->click();
  EXPECT_TRUE(answers.AllAnswered());
  EXPECT_EQ(details, reasons.join(QLatin1Char('\n')).toStdString());

  frame_->SetPortReasons({});
  EXPECT_FALSE(button->isVisible());
}

// What was said of a package folder's images goes once another folder is chosen.
TEST_F(StatusBarTest, AnotherPackageFolderTakesTheLastOnesMessageAway) {
  frame_->SetPackageFolder(QStringLiteral("/home/tech/fw-old"));
  ui_.ShowDetail("pk1a1211.sop: the file ended early in /home/tech/fw-old");
  QApplication::processEvents();
  ASSERT_FALSE(frame_->statusBar()->currentMessage().isEmpty());
  frame_->SetPackageFolder(QStringLiteral("/home/tech/fw-new"));
  QApplication::processEvents();
  EXPECT_TRUE(frame_->statusBar()->currentMessage().isEmpty())
      << frame_->statusBar()->currentMessage().toStdString();
  EXPECT_EQ(Shown(), QStringLiteral("Ready"));

  // Nor does a reason told before a job stay once the job has started.
  ui_.ShowDetail("pk1a1211.sop: the file ended early in /home/tech/fw-new");
  ModalAnswerer answers;
  answers.ThenBox(QMessageBox::Ok);  // the search's end: no port would open
  frame_->Action(veltr::kCmdEnterUpgradeMode)->trigger();
  EXPECT_TRUE(frame_->statusBar()->currentMessage().isEmpty())
      << frame_->statusBar()->currentMessage().toStdString();
  ASSERT_TRUE(WaitUntil([&] { return answers.AllAnswered() && !engine_.IsBusy(); }, 30s));
}

// A port's reason takes the room the status bar has: whole while it fits beside the other panes,
// elided in the middle (the whole text in its tool tip) only when the bar is too narrow.
TEST_F(StatusBarTest, APortsReasonIsShownWholeWhileTheBarHasRoom) {
  const QString reason = QStringLiteral(
      "COM2: /dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A12345-if00-port0 does not exist");
  frame_->SetPackageFolder(QStringLiteral("/home/tech/fw"));
  frame_->show();
  frame_->resize(1600, frame_->height());
  ASSERT_TRUE(WaitUntil([&] { return frame_->width() == 1600; }, 2s));
  frame_->SetPortReasons({reason});
  QApplication::processEvents();
  QToolButton* button = frame_->PortReasonButton();
  EXPECT_EQ(button->text(), reason);
  EXPECT_EQ(button->toolTip(), reason);
  const auto* folder =
      frame_->statusBar()->findChild<veltr::CElidedLabel*>(QStringLiteral("PackageFolder"));
  ASSERT_NE(folder, nullptr);
  EXPECT_EQ(frame_->PackageFolderText(), QStringLiteral("Package: /home/tech/fw"));
  EXPECT_FALSE(button->geometry().intersects(folder->geometry()));

  frame_->resize(frame_->DefaultSize());
  ASSERT_TRUE(WaitUntil([&] { return frame_->width() < 1600; }, 2s));
  QApplication::processEvents();
  EXPECT_TRUE(button->text() == reason || button->text().contains(QChar(0x2026)))
      << button->text().toStdString();
  EXPECT_EQ(button->toolTip(), reason);
  EXPECT_FALSE(button->geometry().intersects(folder->geometry()));
  EXPECT_FALSE(button->geometry().intersects(frame_->Message()->geometry()));
}

// The window as it opens: every text of the status bar is either whole or elided with the whole
// text in its tool tip, and no pane covers another.
TEST_F(StatusBarTest, EveryStatusTextIsReadableAtTheDefaultSize) {
  frame_->resize(frame_->DefaultSize());
  ASSERT_TRUE(WaitUntil([&] { return frame_->size() == frame_->DefaultSize(); }, 2s));
  const QString shots = QStringLiteral(VELTR_APP_TEST_OUTPUT_DIR "/statusbar");
  QDir().mkpath(shots);

  const auto check = [&](const std::string& name, const QString& expected, bool mustFit) {
    QApplication::processEvents();
    const veltr::CElidedLabel* message = frame_->Message();
    EXPECT_EQ(message->FullText(), expected) << name;
    if (message->IsElided()) {
      EXPECT_FALSE(mustFit) << name << ": \"" << message->text().toStdString() << "\"";
      EXPECT_EQ(message->toolTip(), expected) << name;
    } else {
      EXPECT_LE(message->fontMetrics().horizontalAdvance(expected), message->contentsRect().width())
          << name;
    }
    // No pane paints over another, and all lie inside the bar.
    const QRect bar = frame_->statusBar()->rect();
    std::vector<QWidget*> panes = {frame_->Message(), frame_->WaitingIndicator(),
                                   frame_->PortReasonButton(), frame_->Progress()};
    for (size_t i = 0; i < panes.size(); ++i) {
      if (!panes[i]->isVisible()) {
        continue;
      }
      EXPECT_TRUE(bar.contains(panes[i]->geometry())) << name << " " << i;
      for (size_t j = i + 1; j < panes.size(); ++j) {
        if (panes[j]->isVisible()) {
          EXPECT_FALSE(panes[i]->geometry().intersects(panes[j]->geometry()))
              << name << " " << i << "/" << j;
        }
      }
    }
    EXPECT_TRUE(
        frame_->grab().save(shots + QStringLiteral("/%1.png").arg(QString::fromStdString(name))));
  };

  check("Ready", QStringLiteral("Ready"), true);
  // Every command's prompt, the tool bar's and the menus'.
  for (QAction* action : frame_->actions()) {
    if (action->statusTip().isEmpty()) {
      continue;
    }
    const bool onToolBar = frame_->ToolBar()->actions().contains(action);
    QStatusTipEvent event(action->statusTip());
    QApplication::sendEvent(frame_.get(), &event);
    check("Prompt" + std::to_string(action->data().toInt()), action->statusTip(), onToolBar);
  }
  QStatusTipEvent leave{QString()};
  QApplication::sendEvent(frame_.get(), &leave);

  doc_.SetWaiting(kWaiting);
  Settle();
  check("Waiting", QString::fromLatin1(kWaiting), true);
  doc_.SetWaiting("");
  Settle();

  frame_->SetPortReasons(
      {QStringLiteral("COM2: /dev/serial/by-id/"
                      "usb-FTDI_FT232R_USB_UART_A12345-if00-port0 does not "
                      "exist")});
  check("PortReason", QStringLiteral("Ready"), true);
  EXPECT_FALSE(frame_->PortReasonButton()->toolTip().isEmpty());
  frame_->SetPortReasons({});

  const QString folder = QStringLiteral("/home/tech/firmware/veltrano/packages/kl1a-2.11-final");
  frame_->SetPackageFolder(folder);
  EXPECT_TRUE(frame_->PackageFolderText() == QStringLiteral("Package: ") + folder ||
              frame_->PackageFolderToolTip().contains(folder))
      << frame_->PackageFolderText().toStdString();

  // During an upload, with a request to quit pending: the notice and the bar side by side.
  veltr::UploadProgress progress;
  progress.step = veltr::UploadStep::Processor;
  progress.block = 512;
  progress.blocks = 1009;
  doc_.SetProgressLine(1, 4, "   Uploading 512 block of 1009 ...", progress);
  Settle();
  StartHeldJob(true);
  frame_->RequestQuit();
  check("UploadAndQuitNotice", QStringLiteral("Please, wait for upload completion."), true);
  EXPECT_TRUE(frame_->Progress()->isVisible());
  ReleaseJob();
}

TEST_F(StatusBarTest, WindowKeepsItsSizeAndPlaceFromOneRunToTheNext) {
  const QSize opened = frame_->size();
  EXPECT_GE(opened.width(), frame_->View()->sizeHint().width()) << "the whole panel";
  frame_->setGeometry(QRect(QPoint(40, 30), opened + QSize(37, 23)));
  ASSERT_TRUE(WaitUntil([&] { return frame_->size() == opened + QSize(37, 23); }, 2s));
  frame_->SaveBarState();
  veltr::CMainFrame again(engine_, jobs_, doc_);
  again.RestoreBarState();
  EXPECT_EQ(again.size(), opened + QSize(37, 23));
  QSettings().remove(QStringLiteral("BarState"));
}

TEST(AboutBoxTest, ShowsTheProgramsIcon) {
  QApplication::setWindowIcon(veltr::MakeAppIcon());
  veltr::CAboutDlg about;
  const auto* icon = about.findChild<QLabel*>(QStringLiteral("appIcon"));
  ASSERT_NE(icon, nullptr);
  const QImage shown = icon->pixmap().toImage();
  ASSERT_FALSE(shown.isNull());
  const QImage program =
      veltr::MakeAppIcon().pixmap(shown.size() / shown.devicePixelRatio()).toImage();
  EXPECT_EQ(shown.convertToFormat(QImage::Format_ARGB32),
            program.convertToFormat(QImage::Format_ARGB32));
  QApplication::setWindowIcon(QIcon());
}

// A command copied from the help page runs as typed: no invisible character comes with it. Its
// usage line names every option --help names.
TEST_F(StatusBarTest, CommandsCopiedFromHelpWorkAndItsUsageLineIsWhole) {
  frame_->Action(veltr::kCmdHelpTopics)->trigger();
  veltr::CVeltrHelpDlg* help = frame_->HelpPage();
  ASSERT_NE(help, nullptr);
  QTextBrowser* browser = help->Browser();
  QTextCursor usage = browser->document()->find(QStringLiteral("VeltrUpgrade ["));
  ASSERT_FALSE(usage.isNull());
  usage.movePosition(QTextCursor::StartOfBlock);
  usage.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
  browser->setTextCursor(usage);
  QApplication::clipboard()->clear();
  browser->copy();
  const QString copied = QApplication::clipboard()->text();
  EXPECT_TRUE(copied.startsWith(QStringLiteral("VeltrUpgrade [--package DIR]")))
      << copied.toStdString();
  EXPECT_FALSE(copied.contains(QChar(0x2060))) << "an invisible word joiner in the copy";
  browser->selectAll();
  browser->copy();
  EXPECT_FALSE(QApplication::clipboard()->text().contains(QChar(0x2060)));
  EXPECT_TRUE(QApplication::clipboard()->text().contains(QStringLiteral("--package DIR")));

  // Every option of --help's usage lines, in the help page's usage line.
  const QString usageText = QString::fromStdString(veltr::UsageText());
  const QString usageLines = usageText.left(usageText.indexOf(QStringLiteral("\n\n")));
  static const QRegularExpression option(QStringLiteral("(^|[\\s\\[|])(-{1,2}[a-z-]+)"));
  int options = 0;
  for (auto it = option.globalMatch(usageLines); it.hasNext();) {
    const QString name = it.next().captured(2);
    ++options;
    EXPECT_TRUE(copied.contains(name)) << name.toStdString() << " in " << copied.toStdString();
  }
  EXPECT_GE(options, 8);
}

TEST_F(StatusBarTest, HelpTopicsOpenTheUserSectionsAndKeepOptionsWhole) {
  frame_->Action(veltr::kCmdHelpTopics)->trigger();
  veltr::CVeltrHelpDlg* help = frame_->HelpPage();
  ASSERT_NE(help, nullptr);
  EXPECT_TRUE(help->isVisible());
  EXPECT_FALSE(help->isModal()) << "read beside the window";
  const QString text = help->Browser()->toPlainText().remove(QChar(0x2060));
  // Written for the window's user: every menu item and key, what to do when no device answers,
  // the cold boot, the fleet and history windows.
  for (QAction* action : frame_->actions()) {
    if (action->data().isValid() && !action->text().isEmpty()) {
      const QString item = action->text().remove(QLatin1Char('&'));
      EXPECT_TRUE(text.contains(item)) << item.toStdString();
      if (!action->shortcut().isEmpty()) {
        EXPECT_TRUE(text.contains(action->shortcut().toString())) << item.toStdString();
      }
    }
  }
  for (const char* part :
       {"When no device is found", "Cold boot", "Power the device", "Upgrading all devices",
        "Device history", "The package folder", "--package DIR", "--help"}) {
    EXPECT_TRUE(text.contains(QString::fromLatin1(part), Qt::CaseInsensitive)) << part;
  }
  // Nothing of the command line program's own page.
  for (const char* part : {"Benchmark", "stderr", "SIGINT", "exit status", "veltr info"}) {
    EXPECT_FALSE(text.contains(QString::fromLatin1(part), Qt::CaseInsensitive)) << part;
  }

  // At any width the page is laid out at, no line ends inside an option's name.
  QTextDocument* document = help->Browser()->document();
  int seen = 0;
  for (int width = 180; width <= 900; width += 37) {
    document->setTextWidth(width);
    for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
      const QString text = block.text();
      const QTextLayout* layout = block.layout();
      for (qsizetype at = 0; at < text.size(); ++at) {
        // "--help" as it stands in the block, with whatever keeps it whole between its letters.
        qsizetype end = at;
        qsizetype matched = 0;
        const QString word = QStringLiteral("--help");
        while (end < text.size() && matched < word.size()) {
          if (text[end] == word[matched]) {
            ++matched;
          } else if (text[end] != QChar(0x2060) || matched == 0) {
            break;
          }
          ++end;
        }
        if (matched != word.size()) {
          continue;
        }
        ++seen;
        for (int i = 0; i < layout->lineCount(); ++i) {
          const QTextLine line = layout->lineAt(i);
          const int lineEnd = line.textStart() + line.textLength();
          EXPECT_FALSE(lineEnd > at && lineEnd < end)
              << "width " << width << ": " << text.mid(at, end - at + 10).toStdString();
        }
      }
    }
  }
  EXPECT_GT(seen, 0);
}

}  // namespace
}  // namespace veltr_app_test
