/*
 * Dialogs that edit the device type, port, autoselect and startup values of AppSettings, and in
 * Preferences also the serial device behind each serial port name. CVeltrSettingsDlg owns the
 * shared widgets and their rules. A subclass places them through PortSelectionGroup,
 * DeviceTypeGroup and StartupCheck, then calls LoadFromRecord, which fills both lists from the
 * record. The type list follows the chosen port: ApplyPortRule refills it with every type, the USB
 * range or the Ethernet range, each cut down to the types the package covers. chosenType_ carries
 * the user's type across a list that lacks it. Settings and the port map are written only in
 * accept.
 */
#include "app/dlg_settings.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFileInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPalette>
#include <QPushButton>
#include <QStyle>
#include <QTabWidget>
#include <QVBoxLayout>

#include <algorithm>

#include "app/dlg_units.h"
#include "protocol/device_types.h"

namespace veltr {
namespace {

// The USB list offers types 23 to 31 and the Ethernet list 23 to 32, so the Ethernet list is the
// USB one plus type 32.
constexpr DeviceType kFirstUsbType = 23;
constexpr DeviceType kLastUsbType = 31;
constexpr DeviceType kLastEthernetType = 32;

// OK and Cancel in a column at the right, as all of these dialogs have them.
QDialogButtonBox* MakeButtonColumn(QDialog* dialog) {
  auto* buttons =
      new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, Qt::Vertical, dialog);
  // A pointer to QDialog::accept still reaches a subclass's accept through the virtual call, so OK
  // writes the record.
  QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
  QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
  return buttons;
}

// A label and its combo box on one line.
QHBoxLayout* LabelledRow(QLabel* label, QComboBox* box) {
  auto* row = new QHBoxLayout;
  label->setBuddy(box);
  row->addWidget(label);
  row->addWidget(box, 1);
  return row;
}

}  // namespace

CVeltrSettingsDlg::CVeltrSettingsDlg(AppSettings& settings, const PackageVersionTable& package,
                                     const char* startupText, QWidget* parent)
    : QDialog(parent), package_(package) {
  // The settings are kept by pointer and written only in accept; the checked states set here hold
  // only until LoadFromRecord reads the record.
  SetSettings(&settings);
  setWindowFlag(Qt::WindowContextHelpButtonHint, false);
  deviceType_ = new QComboBox(this);
  deviceType_->setObjectName(QStringLiteral("deviceType"));
  port_ = new QComboBox(this);
  port_->setObjectName(QStringLiteral("port"));
  autoselect_ = new QCheckBox(tr("Autoselect"), this);
  autoselect_->setObjectName(QStringLiteral("autoselect"));
  autoselect_->setChecked(true);
  startup_ = new QCheckBox(QString::fromUtf8(startupText), this);
  startup_->setObjectName(QStringLiteral("startup"));
  startup_->setChecked(true);
  deviceTypeLabel_ = new QLabel(tr("Device type"), this);
  portLabel_ = new QLabel(tr("Use port"), this);
  // The two combo boxes sit in different groups; one label width lines them up.
  const int labelWidth =
      std::max(deviceTypeLabel_->sizeHint().width(), portLabel_->sizeHint().width());
  deviceTypeLabel_->setMinimumWidth(labelWidth);
  portLabel_->setMinimumWidth(labelWidth);

  emptyListReason_ = new QLabel(this);
  emptyListReason_->setObjectName(QStringLiteral("deviceTypeNote"));
  emptyListReason_->setWordWrap(true);
  emptyListReason_->hide();

  // Every port change runs the port rule, which may refill the type list.
  connect(port_, &QComboBox::currentIndexChanged, this, &CVeltrSettingsDlg::ApplyPortRule);
  connect(deviceType_, &QComboBox::currentIndexChanged, this, [this] {
    // Negative values, as when the list is cleared for refilling, are passed over, so chosenType_
    // keeps the last real choice.
    if (const int32_t type = SelectedData(deviceType_); type >= 0) {
      chosenType_ = type;
    }
  });
  connect(autoselect_, &QCheckBox::clicked, this, &CVeltrSettingsDlg::OnAutoselectClicked);
}

QWidget* CVeltrSettingsDlg::PortSelectionGroup() const {
  // The group is made without a parent, and adding it to a layout gives it one. A widget sits in
  // one place only, so a second call would take the shared widgets out of the first group.
  auto* group = new QGroupBox(tr("Port selection"));
  auto* layout = new QVBoxLayout(group);
  layout->addLayout(LabelledRow(portLabel_, port_));
  layout->addWidget(autoselect_);
  return group;
}

QGroupBox* CVeltrSettingsDlg::DeviceTypeGroup(const char* title) const {
  auto* group = new QGroupBox(QString::fromUtf8(title));
  auto* layout = new QVBoxLayout(group);
  layout->addLayout(LabelledRow(deviceTypeLabel_, deviceType_));
  layout->addWidget(emptyListReason_);
  return group;
}

QWidget* CVeltrSettingsDlg::StartupCheck() const {
  return startup_;
}

void CVeltrSettingsDlg::LoadFromRecord() {
  const AppSettings& record = *settings_;
  // The list is first filled for every port, so that the port rule below finds the type the
  // record names and carries it over into a USB or Ethernet list.
  listKind_ = DeviceListKind::All;
  FillDeviceTypes(0, kDeviceTypeCount - 1);
  SelectByData(deviceType_, record.deviceType);
  chosenType_ = record.deviceType;

  {
    // The port rule runs once, below, with the list complete.
    const QSignalBlocker quiet(port_);
    for (const PortId id : kSelectablePorts) {
      AddEntry(port_, PortNameOf(id), id);
    }
    // A record port outside kSelectablePorts leaves no port selected, and the port rule then keeps
    // the full type list.
    if (!SelectByData(port_, record.port)) {
      port_->setCurrentIndex(-1);
    }
  }
  ApplyPortRule();

  autoselect_->setChecked(record.autoselect != 0);
  // The port can be picked by hand only while autoselect is off; OnAutoselectClicked keeps this in
  // step afterwards.
  port_->setEnabled(record.autoselect == 0);
  startup_->setChecked(record.selectDialog != 0);
  // The note on a type the package lacks goes once a type is chosen.
  connect(deviceType_, &QComboBox::currentIndexChanged, this,
          &CVeltrSettingsDlg::ShowEmptyListReason, Qt::UniqueConnection);
}

void CVeltrSettingsDlg::FillDeviceTypes(int32_t first, int32_t last) {
  deviceType_->clear();
  // Types the package does not cover are left out. Each name goes after every name that compares
  // equal or lower without regard to case: with "alpha" and "Delta" listed, "beta" lands between
  // them.
  for (DeviceType type = first; type <= last; ++type) {
    if (!package_.Covers(type)) {
      continue;
    }
    // The list is sorted by name, as the old sorted combo box did it: without regard to case.
    const QString name = QString::fromUtf8(GetShortName(type));
    int at = 0;
    while (at < deviceType_->count() &&
           QString::compare(deviceType_->itemText(at), name, Qt::CaseInsensitive) <= 0) {
      ++at;
    }
    deviceType_->insertItem(at, name, type);
  }
  // The refilled list ends with nothing selected; the caller chooses what to select.
  deviceType_->setCurrentIndex(-1);
}

void CVeltrSettingsDlg::ApplyPortRule() {
  const int32_t port = SelectedData(port_);
  // An empty list (a port the package has no type for) selects nothing: the type chosen before
  // it comes back on a port that offers it.
  const int32_t selected = SelectedData(deviceType_);
  // remembered is the current type while one is selected. It is no type (-1) when the list has
  // entries but none is selected, and chosenType_ only when the list is empty. For example, a
  // package with no USB type empties the USB list; switching to Ethernet then brings back
  // chosenType_, say 30, if the package covers it.
  const int32_t remembered = selected >= 0 || deviceType_->count() > 0 ? selected : chosenType_;
  if (port != kPortUsb && port != kPortEthernet) {
    // Only a change of list kind refills; moving between other ports leaves the list and its
    // selection alone.
    if (listKind_ != DeviceListKind::All) {
      FillDeviceTypes(0, kDeviceTypeCount - 1);
      SelectByData(deviceType_, remembered);
      listKind_ = DeviceListKind::All;
    }
    ShowEmptyListReason();
    return;
  }
  const DeviceListKind kind = port == kPortUsb ? DeviceListKind::Usb : DeviceListKind::Ethernet;
  if (listKind_ == kind) {
    return;
  }
  FillDeviceTypes(kFirstUsbType, kind == DeviceListKind::Usb ? kLastUsbType : kLastEthernetType);
  // In the USB and Ethernet lists, a remembered type that is missing falls back to the first
  // entry; the full list instead stays without a selection.
  if (!SelectByData(deviceType_, remembered) && deviceType_->count() > 0) {
    deviceType_->setCurrentIndex(0);
  }
  listKind_ = kind;
  ShowEmptyListReason();
}

QString CVeltrSettingsDlg::EmptyListReason() const {
  return emptyListReason_->isHidden() ? QString() : emptyListReason_->text();
}

void CVeltrSettingsDlg::ShowEmptyListReason() {
  QString reason;
  // An empty list gets a note naming the list kind. A list with nothing selected names the earlier
  // type only when the package does not cover it. Otherwise the note is cleared and hidden. The
  // range check keeps an out-of-range chosenType_ away from Covers and GetShortName.
  if (deviceType_->count() == 0) {
    switch (listKind_) {
      case DeviceListKind::Usb:
        reason = tr("The package has no device type that connects over USB.");
        break;
      case DeviceListKind::Ethernet:
        reason = tr("The package has no device type that connects over Ethernet.");
        break;
      case DeviceListKind::All:
        reason = tr("The package description names no device type.");
        break;
    }
  } else if (deviceType_->currentIndex() < 0 && chosenType_ >= 0 &&
             chosenType_ < kDeviceTypeCount && !package_.Covers(chosenType_)) {
    // The type chosen before is one the package has no firmware for.
    reason = tr("The package has no firmware for %1, the device type chosen before: choose one "
                "from the list.")
                 .arg(QString::fromUtf8(GetShortName(chosenType_)));
  }
  emptyListReason_->setText(reason);
  emptyListReason_->setVisible(!reason.isEmpty());
  if (isVisible()) {
    // The dialog's size is fixed: it grows by the line when the line appears.
    layout()->activate();
    // expandedTo keeps the larger value of each dimension, so the dialog grows for the note but
    // does not shrink when the note goes.
    setFixedSize(size().expandedTo(sizeHint()));
  }
}

void CVeltrSettingsDlg::OnAutoselectClicked() {
  port_->setEnabled(!autoselect_->isChecked());
}

void CVeltrSettingsDlg::accept() {
  AppSettings& record = *settings_;
  const int32_t type = SelectedData(deviceType_);
  // As unsigned: no selection (-1) changes nothing.
  if (static_cast<uint32_t>(type) < static_cast<uint32_t>(kDeviceTypeCount)) {
    record.deviceType = type;
  }
  const int32_t port = SelectedData(port_);
  // A port outside the selectable set, such as no selection, leaves record.port unchanged;
  // autoselect and the startup check are always written.
  if (IsSelectablePort(port)) {
    record.port = port;
  }
  record.autoselect = autoselect_->isChecked() ? 1 : 0;
  record.selectDialog = startup_->isChecked() ? 1 : 0;
  QDialog::accept();
}

CVeltrSelectDlg::CVeltrSelectDlg(AppSettings& settings, const PackageVersionTable& package,
                                 QWidget* parent)
    : CVeltrSettingsDlg(settings, package, "Show this dialog at startup", parent) {
  setWindowTitle(tr("Select device"));
  auto* left = new QVBoxLayout;
  left->addWidget(DeviceTypeGroup("Device"));
  left->addWidget(PortSelectionGroup());
  left->addWidget(StartupCheck());
  left->addStretch(1);
  auto* layout = new QHBoxLayout(this);
  layout->addLayout(left, 1);
  layout->addWidget(MakeButtonColumn(this), 0, Qt::AlignTop);
  // LoadFromRecord runs once the widgets are in layouts and before FixDialogSize. The dialog is
  // still hidden then, so ShowEmptyListReason does not resize it itself.
  LoadFromRecord();
  FixDialogSize(this, 178, 102);
}

// This form lists the serial devices when the dialog is built; the other form takes the list as
// given.
CVeltrPreferencesDlg::CVeltrPreferencesDlg(AppSettings& settings,
                                           const PackageVersionTable& package,
                                           CVeltrPortMap& portMap, QWidget* parent)
    : CVeltrPreferencesDlg(settings, package, portMap, ListSerialDevices(), parent) {}

CVeltrPreferencesDlg::CVeltrPreferencesDlg(AppSettings& settings,
                                           const PackageVersionTable& package,
                                           CVeltrPortMap& portMap,
                                           std::vector<SerialDeviceInfo> devices, QWidget* parent)
    : CVeltrSettingsDlg(settings, package, "Show select dialog at startup", parent),
      portMap_(portMap),
      devices_(std::move(devices)) {
  setWindowTitle(tr("Preferences"));

  auto* first = new QWidget;
  auto* firstLayout = new QVBoxLayout(first);
  firstLayout->addWidget(PortSelectionGroup());
  QGroupBox* general = DeviceTypeGroup("General");
  // The groups from DeviceTypeGroup have a vertical layout, so the startup check goes under the
  // type row and its note.
  general->layout()->addWidget(StartupCheck());
  firstLayout->addWidget(general);
  firstLayout->addStretch(1);

  pages_ = new QTabWidget(this);
  pages_->addTab(first, tr("Device"));
  pages_->addTab(MakeSerialPortsPage(), tr("Serial ports"));

  auto* layout = new QHBoxLayout(this);
  layout->addWidget(pages_, 1);
  layout->addWidget(MakeButtonColumn(this), 0, Qt::AlignTop);
  LoadFromRecord();
  FixDialogSize(this, 178, 97);
}

// Each serial port name gets an editable combo box listing every found serial device, shown by its
// stable name when it has one, with the kernel path as tooltip. Below it is a line showing the
// driver of whatever is typed or chosen. The text starts as the port map's path, even when that
// path is not in the list.
QWidget* CVeltrPreferencesDlg::MakeSerialPortsPage() {
  auto* page = new QWidget;
  auto* layout = new QVBoxLayout(page);
  auto* note = new QLabel(tr("Serial device behind each port name:"), page);
  layout->addWidget(note);
  auto* grid = new QGridLayout;
  grid->setColumnStretch(1, 1);
  for (int i = 0; i < CVeltrPortMap::kSerialPorts; ++i) {
    auto* path = new QComboBox(page);
    path->setObjectName(QStringLiteral("serialPath%1").arg(i + 1));
    path->setEditable(true);
    path->setInsertPolicy(QComboBox::NoInsert);
    path->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    // Wide enough for a whole stable name of a common adapter.
    path->setMinimumContentsLength(44);
    for (const SerialDeviceInfo& device : devices_) {
      // The stable name survives replugging into another socket; the kernel's name does not.
      const std::string& shown = device.byIdPath.empty() ? device.path : device.byIdPath;
      path->addItem(QString::fromStdString(shown));
      path->setItemData(path->count() - 1, QString::fromStdString(device.path), Qt::ToolTipRole);
    }
    path->setCurrentText(QString::fromStdString(portMap_.PathAt(i)));
    auto* label = new QLabel(QString::fromStdString(CVeltrPortMap::ComName(i)), page);
    label->setBuddy(path);
    auto* driver = new QLabel(page);
    driver->setObjectName(QStringLiteral("serialDriver%1").arg(i + 1));
    paths_[i] = path;
    drivers_[i] = driver;
    // The driver goes under its path: a stable name leaves no room beside it.
    driver->setIndent(path->style()->pixelMetric(QStyle::PM_ComboBoxFrameWidth) + 2);
    QPalette muted = driver->palette();
    muted.setColor(QPalette::WindowText, muted.color(QPalette::PlaceholderText));
    driver->setPalette(muted);
    grid->addWidget(label, 2 * i, 0);
    grid->addWidget(path, 2 * i, 1);
    grid->addWidget(driver, 2 * i + 1, 1);
    // The connection is made after the text is set, so ShowDriverOf is called once by hand for the
    // starting text.
    connect(path, &QComboBox::currentTextChanged, this, [this, i] { ShowDriverOf(i); });
    ShowDriverOf(i);
  }
  layout->addLayout(grid);
  layout->addStretch(1);
  return page;
}

void CVeltrPreferencesDlg::ShowDriverOf(int index) {
  // The text matches a device by kernel path, by stable name, or when a symlink's canonical target
  // equals the kernel path; the first match in devices_ wins.
  const QString text = paths_[index]->currentText().trimmed();
  QLabel* label = drivers_[index];
  // A link (a stable name under /dev/serial, a simulator's link to a pseudo-terminal) is judged by
  // the device it leads to as well.
  const QFileInfo info(text);
  const QString target = info.isSymLink() ? info.canonicalFilePath() : QString();
  for (const SerialDeviceInfo& device : devices_) {
    const QString path = QString::fromStdString(device.path);
    if (text == path || (!device.byIdPath.empty() && text.toStdString() == device.byIdPath) ||
        (!target.isEmpty() && target == path)) {
      QString shown =
          device.driver.empty() ? tr("unknown driver") : QString::fromStdString(device.driver);
      shown += QStringLiteral(", ") + QFileInfo(path).fileName();
      if (!device.available) {
        shown += tr(" (cannot be opened)");
      }
      label->setText(shown);
      label->setToolTip(device.available ? path : QString::fromStdString(device.problem));
      return;
    }
  }
  // Pseudo-terminals are no serial hardware and never listed, yet a simulator works behind one.
  const QString device = target.isEmpty() ? text : target;
  if (device.startsWith(QStringLiteral("/dev/pts/")) && QFileInfo::exists(device)) {
    // mid(5) drops "/dev/", so "/dev/pts/3" is shown as "pts/3".
    label->setText(tr("pseudo-terminal, %1").arg(device.mid(5)));
    label->setToolTip(device);
    return;
  }
  // Empty text shows nothing; any other unmatched text shows "not present".
  label->setText(text.isEmpty() ? QString() : tr("not present"));
  label->setToolTip(QString());
}

void CVeltrPreferencesDlg::accept() {
  // An empty field leaves that port's mapping as it was; the base accept then writes the settings
  // and closes the dialog.
  for (int i = 0; i < CVeltrPortMap::kSerialPorts; ++i) {
    const QString path = paths_[i]->currentText().trimmed();
    if (!path.isEmpty()) {
      portMap_.Set(i, path.toStdString());
    }
  }
  CVeltrSettingsDlg::accept();
}

}  // namespace veltr
