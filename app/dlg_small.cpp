/*
 * Builds the program's small modal dialogs: the cold boot port choice, the two user-text lines,
 * the success notice with its "Exit upgrade mode" box, and the about box. Each constructor lays
 * out its controls with the helpers below, which supply a style-sized icon, a vertical button
 * column wired to accept and reject, and a caption without a help button, then sizes the dialog
 * through FixDialogSize. Where a dialog overrides accept, it copies the controls' state into
 * members before closing, so callers read Port, EditText, UserText or ExitUpgradeMode only after
 * an accepted exec; a rejected dialog leaves those members at their constructor values.
 */
#include "app/dlg_small.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

#include <algorithm>

#include "app/dlg_combo_selector.h"
#include "app/dlg_units.h"
#include "engine/app_settings.h"
#include "engine/jobs.h"
#include "engine/text_codec.h"

namespace veltr {
namespace {

// The line edits' limit as the int that setMaxLength takes; accept also checks kUserTextChars
// against the length of the text after Utf8ToAnsi converts it.
constexpr int kUserTextMaxChars = static_cast<int>(kUserTextChars);

// A dialog's icon, at the size message boxes use on this style.
QLabel* MakeIconLabel(QWidget* parent, QStyle::StandardPixmap which) {
  auto* icon = new QLabel(parent);
  const int size = parent->style()->pixelMetric(QStyle::PM_MessageBoxIconSize, nullptr, parent);
  // Drawn for the screen's density, so the icon stays sharp on a high-density screen.
  icon->setPixmap(parent->style()
                      ->standardIcon(which, nullptr, parent)
                      .pixmap(QSize(size, size), parent->devicePixelRatio()));
  icon->setAlignment(Qt::AlignTop | Qt::AlignHCenter);
  return icon;
}

// Wires the box's accept and reject roles to the dialog's slots, so a dialog's own accept override
// runs when OK is pressed.
QDialogButtonBox* MakeButtonColumn(QDialog* dialog, QDialogButtonBox::StandardButtons which) {
  auto* buttons = new QDialogButtonBox(which, Qt::Vertical, dialog);
  QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
  QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
  return buttons;
}

// Every dialog here takes its caption as UTF-8 and has the context-help button removed from its
// title bar.
void MakeModalPopup(QDialog* dialog, const char* caption) {
  dialog->setWindowTitle(QString::fromUtf8(caption));
  dialog->setWindowFlag(Qt::WindowContextHelpButtonHint, false);
}

}  // namespace

// port_ starts as the searched port and only accept replaces it; the message names either all four
// COM ports or the one port through PortNameOf.
CVeltrColdBootDlg::CVeltrColdBootDlg(PortId port, bool searchedAll, QWidget* parent)
    : QDialog(parent), port_(port) {
  MakeModalPopup(this, "Cold boot");

  message_ = new QLabel(this);
  message_->setObjectName(QStringLiteral("message"));
  message_->setText(searchedAll
                        ? QStringLiteral("Failed to find device at ports COM1 - COM4.")
                        : QStringLiteral("Failed to find device at ") +
                              QString::fromLatin1(PortNameOf(port)) + QStringLiteral(" port."));
  // After a USB or Ethernet search: the cold boot itself needs the serial cable.
  note_ = new QLabel(QString::fromLatin1(kColdBootCableNote), this);
  note_->setObjectName(QStringLiteral("serialNote"));
  note_->setWordWrap(true);
  // Shown only after a search of a single USB or Ethernet port: with searchedAll false and port
  // kPortUsb the note appears, while a COM port or a search of all ports hides it.
  note_->setVisible(!searchedAll && (port == kPortUsb || port == kPortEthernet));
  auto* steps = new QLabel(
      QStringLiteral("To initiate cold boot:\n1. Power down the device;\n2. Select the port to "
                     "use;\n3. Press OK button;\n4. Power the device within 10 sec."),
      this);

  portBox_ = new QComboBox(this);
  portBox_->setObjectName(QStringLiteral("port"));
  for (const PortId id : {kPortCom1, kPortCom2, kPortCom3, kPortCom4}) {
    CVeltrComboSelector::AddEntry(portBox_, PortNameOf(id), id);
  }
  // The box lists only COM1 to COM4, so a USB or Ethernet port finds no entry and COM1, entry 0,
  // is selected instead.
  if (!CVeltrComboSelector::SelectByData(portBox_, port)) {
    portBox_->setCurrentIndex(0);
  }
  auto* group = new QGroupBox(QStringLiteral("Port"), this);
  auto* groupLayout = new QHBoxLayout(group);
  auto* usePort = new QLabel(QStringLiteral("Use port"), group);
  usePort->setBuddy(portBox_);
  groupLayout->addWidget(usePort);
  groupLayout->addWidget(portBox_, 1);

  auto* text = new QVBoxLayout;
  text->addWidget(message_);
  text->addWidget(note_);
  // Half a text line of space separates the failure lines from the numbered steps.
  text->addSpacing(message_->fontMetrics().height() / 2);
  text->addWidget(steps);
  text->addWidget(group);
  text->addStretch(1);
  auto* layout = new QHBoxLayout(this);
  layout->addWidget(MakeIconLabel(this, QStyle::SP_MessageBoxWarning), 0, Qt::AlignTop);
  layout->addLayout(text, 1);
  layout->addWidget(MakeButtonColumn(this, QDialogButtonBox::Ok | QDialogButtonBox::Cancel), 0,
                    Qt::AlignTop);
  // The template size, 188 by 118 in the units FixDialogSize takes; SetReason may later grow the
  // height.
  FixDialogSize(this, 188, 118);
}

QString CVeltrColdBootDlg::Message() const {
  return message_->text();
}

void CVeltrColdBootDlg::SetReason(const QString& message, const QString& note) {
  message_->setText(message);
  // The serial cable's note stays after a USB or Ethernet port.
  note_->setText(note_->isHidden() ? note : note + QLatin1Char('\n') + note_->text());
  note_->show();
  // The longer lines wrap, and the dialog grows by what they need below its template size.
  message_->setWordWrap(true);
  // Fixing the size again and activating the layout lets the wrapped labels report the height they
  // need at the fixed width; std::max only ever grows the height, never below the template's.
  FixDialogSize(this, 188, 118);
  layout()->activate();
  if (layout()->hasHeightForWidth()) {
    setFixedHeight(std::max(height(), layout()->totalHeightForWidth(width())));
  }
}

QString CVeltrColdBootDlg::Note() const {
  // Hidden text is not reported, so the cable note set in the constructor never appears here after
  // a COM search.
  return note_->isHidden() ? QString() : note_->text();
}

void CVeltrColdBootDlg::accept() {
  // The selected entry's data is always one of COM1 to COM4, since those are the only entries the
  // constructor added.
  port_ = static_cast<PortId>(CVeltrComboSelector::SelectedData(portBox_));
  QDialog::accept();
}

// editText_ starts as the device's texts, so EditText returns them unchanged after Cancel;
// userText_ stays empty until an accepted Upload.
CVeltrUserTextDlg::CVeltrUserTextDlg(const std::array<std::string, 2>& current, QWidget* parent)
    : QDialog(parent), editText_(current) {
  MakeModalPopup(this, "User text");

  auto* group = new QGroupBox(QStringLiteral("User text"), this);
  auto* grid = new QGridLayout(group);
  // One row per line: label in column 0, edit in column 1, named userText1 and userText2 so each
  // can be found by name.
  for (int i = 0; i < 2; ++i) {
    auto* edit = new QLineEdit(QString::fromStdString(current[i]), group);
    edit->setObjectName(QStringLiteral("userText%1").arg(i + 1));
    // Typing stops at the limit; OK still checks, since a text can get longer by other ways
    // than typing (a device's own text never is, but the check costs nothing).
    edit->setMaxLength(kUserTextMaxChars);
    auto* label = new QLabel(QStringLiteral("User text %1*").arg(i + 1), group);
    label->setBuddy(edit);
    grid->addWidget(label, i, 0);
    grid->addWidget(edit, i, 1);
    edits_[i] = edit;
  }
  grid->addWidget(new QLabel(QStringLiteral("* 30 characters max"), group), 2, 1);

  auto* buttons = new QDialogButtonBox(Qt::Vertical, this);
  // Upload takes the accept role so it runs accept's checks, and it is the default button so Enter
  // uploads.
  QPushButton* upload = buttons->addButton(QStringLiteral("Upload"), QDialogButtonBox::AcceptRole);
  upload->setDefault(true);
  buttons->addButton(QDialogButtonBox::Cancel);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

  auto* layout = new QHBoxLayout(this);
  layout->addWidget(group, 1);
  layout->addWidget(buttons, 0, Qt::AlignTop);
  FixDialogSize(this, 243, 65);
  edits_[0]->setFocus();
}

void CVeltrUserTextDlg::accept() {
  // typed collects both lines, and nothing is stored unless both pass: a refusal of the second
  // line leaves editText_ and userText_ as they were.
  std::array<std::string, 2> typed;
  for (int i = 0; i < 2; ++i) {
    QLineEdit* edit = edits_[i];
    const std::string utf8 = edit->text().toStdString();
    QString refusal;
    // Two limits apply: the converted byte count against kUserTextChars, and the QString length
    // against the same limit as an int.
    if (Utf8ToAnsi(utf8).size() > kUserTextChars || edit->text().size() > kUserTextMaxChars) {
      refusal = QStringLiteral("Enter no more than %1 characters.").arg(kUserTextMaxChars);
    } else if (const std::string problem = UserTextProblem(i + 1, utf8); !problem.empty()) {
      // The engine words it as part of a sentence; here it stands alone.
      refusal = QString::fromStdString(problem);
      // The engine's text is non-empty here, so its first character can be raised to upper case
      // and a full stop appended.
      refusal[0] = refusal[0].toUpper();
      refusal += QLatin1Char('.');
    }
    if (!refusal.isEmpty()) {
      QMessageBox box(QMessageBox::Warning, QString::fromLatin1(kApplicationName), refusal,
                      QMessageBox::Ok, this);
      box.exec();
      // The refused line gets focus with its text selected for retyping; returning before
      // QDialog::accept keeps the dialog open.
      edit->setFocus();
      edit->selectAll();
      return;
    }
    typed[i] = utf8;
  }
  editText_ = typed;
  // The texts are converted again from the accepted UTF-8, so UserText always matches EditText
  // line by line.
  userText_ = {Utf8ToAnsi(typed[0]), Utf8ToAnsi(typed[1])};
  QDialog::accept();
}

// exitUpgradeMode_ keeps the caller's value unless OK is pressed; closing the dialog any other way
// skips accept and never reads the box.
CVeltrSuccessDlg::CVeltrSuccessDlg(const QString& message, bool exitUpgradeMode, QWidget* parent)
    : QDialog(parent), exitUpgradeMode_(exitUpgradeMode) {
  MakeModalPopup(this, "Succeeded");
  auto* text = new QLabel(message, this);
  text->setObjectName(QStringLiteral("message"));
  text->setWordWrap(true);
  exitBox_ = new QCheckBox(QStringLiteral("Exit upgrade mode"), this);
  exitBox_->setObjectName(QStringLiteral("exitUpgradeMode"));
  exitBox_->setChecked(exitUpgradeMode);

  auto* right = new QVBoxLayout;
  right->addWidget(text);
  right->addStretch(1);
  right->addWidget(exitBox_);
  auto* top = new QHBoxLayout;
  top->addWidget(MakeIconLabel(this, QStyle::SP_MessageBoxInformation), 0, Qt::AlignTop);
  top->addLayout(right, 1);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, Qt::Horizontal, this);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(top, 1);
  layout->addWidget(buttons);
  FixDialogSize(this, 142, 66);
}

void CVeltrSuccessDlg::accept() {
  exitUpgradeMode_ = exitBox_->isChecked();
  QDialog::accept();
}

CAboutDlg::CAboutDlg(QWidget* parent) : QDialog(parent) {
  MakeModalPopup(this, "About Veltrano Upgrade");
  auto* group = new QGroupBox(QStringLiteral("About"), this);
  auto* icon = new QLabel(group);
  icon->setObjectName(QStringLiteral("appIcon"));
  // The application's window icon is used when one is set, and the standard information icon
  // otherwise.
  const QIcon appIcon = QApplication::windowIcon();
  const int size = style()->pixelMetric(QStyle::PM_MessageBoxIconSize, nullptr, this);
  icon->setPixmap(
      (appIcon.isNull() ? style()->standardIcon(QStyle::SP_MessageBoxInformation) : appIcon)
          .pixmap(QSize(size, size), devicePixelRatio()));
  auto* lines = new QVBoxLayout;
  // VELTR_VERSION must expand to a string literal, since it is joined to the text at compile time.
  lines->addWidget(new QLabel(QStringLiteral("Veltrano Upgrade Version " VELTR_VERSION), group));
  lines->addWidget(new QLabel(QStringLiteral("Build 13-08-07-B"), group));
  lines->addWidget(
      new QLabel(QStringLiteral("Copyright \u00A9 Veltrano. All rights reserved."), group));
  auto* groupLayout = new QHBoxLayout(group);
  groupLayout->addWidget(icon, 0, Qt::AlignTop);
  groupLayout->addLayout(lines, 1);

  auto* layout = new QHBoxLayout(this);
  layout->addWidget(group, 1);
  layout->addWidget(MakeButtonColumn(this, QDialogButtonBox::Ok), 0, Qt::AlignTop);
  FixDialogSize(this, 226, 53);
}

}  // namespace veltr
