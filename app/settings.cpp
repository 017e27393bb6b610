/*
 * Keeps the program's preferences in a QSettings store, which is either the per-user one named by
 * organisation and application or a given INI file. Each Load method reads its keys, checks their
 * types and ranges and falls back value by value. LoadSettings also collects a readable note in
 * unusable_ for each value that is present but unusable, and resets that list on every call. Each
 * Save method refuses a store that is not writable, writes its keys and ends in Flush, so its
 * result follows the store's status after a sync. Port paths live in the SerialPorts group, so
 * their reads and writes sit between beginGroup and endGroup.
 */
#include "app/settings.h"

#include <QVariant>
#include <cstdint>
#include <limits>
#include <optional>

#include "base/port.h"
#include "protocol/device_types.h"

namespace veltr {
namespace {

constexpr const char* kDeviceTypeValue = "DeviceType";
constexpr const char* kPortValue = "Port";
constexpr const char* kAutoselectValue = "Autoselect";
constexpr const char* kSelectDialogValue = "SelectDialog";
constexpr const char* kSerialPortsGroup = "SerialPorts";
constexpr const char* kPackageFolderValue = "PackageFolder";
constexpr const char* kHistoryFileValue = "HistoryFile";

// The four values were double words: a value counts only when it is a whole number that fits in
// 32 bits, written signed or unsigned (-1 and 4294967295 are the same word). The store keeps
// numbers as text, so a text that reads as such a number is one; anything else is of the wrong
// type.
std::optional<uint32_t> ReadDoubleWord(const QSettings& store, const char* name) {
  const QVariant value = store.value(QString::fromLatin1(name));
  qlonglong number = 0;
  bool ok = false;
  // Only integer and string types can hold a word. A bool, a list or a missing key (an invalid
  // QVariant) yields nothing.
  switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
      number = value.toLongLong(&ok);
      break;
    // A ULongLong above the 32-bit maximum is refused here, because casting it to qlonglong could
    // wrap it into the accepted range.
    case QMetaType::ULongLong: {
      const qulonglong unsignedNumber = value.toULongLong(&ok);
      ok = ok && unsignedNumber <= std::numeric_limits<uint32_t>::max();
      number = static_cast<qlonglong>(unsignedNumber);
      break;
    }
    case QMetaType::QString:
      // Reads base 10 only, after trimming: " 42 " reads as 42, while "0x2A" fails.
      number = value.toString().trimmed().toLongLong(&ok, 10);
      break;
    default:
      return std::nullopt;
  }
  // The range spans both readings of a word. -2147483648 is kept and becomes 2147483648 by the
  // cast below, while -2147483649 and 4294967296 are refused.
  if (!ok || number < std::numeric_limits<int32_t>::min() ||
      number > std::numeric_limits<uint32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<uint32_t>(number);
}

}  // namespace

CVeltrSettings::CVeltrSettings()
    : store_(std::make_unique<QSettings>(QString::fromLatin1(kSettingsOrganisation),
                                         QString::fromLatin1(kSettingsApplication))) {}

CVeltrSettings::CVeltrSettings(const QString& iniFile)
    : store_(std::make_unique<QSettings>(iniFile, QSettings::IniFormat)) {}

CVeltrSettings::~CVeltrSettings() = default;

bool CVeltrSettings::LoadSettings(AppSettings& settings) {
  // A store with an access or format error is not read at all, so settings and the previous
  // unusable_ list stay as they were.
  if (store_->status() != QSettings::NoError) {
    return false;
  }
  bool complete = true;
  unusable_.clear();
  // A value that is there but could not be used is told with what is used in its place.
  const auto unusable = [this](const char* name, const char* why, const QString& used) {
    // A missing key still makes the load incomplete but leaves no note, so only values that are
    // present and unusable get listed.
    if (store_->contains(QString::fromLatin1(name))) {
      unusable_ << QStringLiteral("%1=%2 %3: %4 is used instead.")
                       .arg(QLatin1String(name),
                            store_->value(QString::fromLatin1(name)).toString(), QLatin1String(why),
                            used);
    }
  };
  const auto onOff = [](int32_t value) {
    return value != 0 ? QStringLiteral("on") : QStringLiteral("off");
  };

  if (const auto type = ReadDoubleWord(*store_, kDeviceTypeValue)) {
    // Read as unsigned: a negative word is a large type number, and the record keeps its type.
    if (*type < static_cast<uint32_t>(kDeviceTypeCount)) {
      settings.deviceType = static_cast<int32_t>(*type);
    } else {
      complete = false;
      unusable(kDeviceTypeValue, "names no device type",
               QString::fromLatin1(GetShortName(settings.deviceType)));
    }
  } else {
    settings.deviceType = 0;
    complete = false;
    unusable(kDeviceTypeValue, "names no device type",
             QString::fromLatin1(GetShortName(settings.deviceType)));
  }

  if (const auto port = ReadDoubleWord(*store_, kPortValue)) {
    // The word is cast back to signed before the test, so a stored 4294967295 is tested as port
    // -1.
    if (IsSelectablePort(static_cast<int32_t>(*port))) {
      settings.port = static_cast<int32_t>(*port);
    } else {
      complete = false;
      unusable(kPortValue, "names no port",
               QString::fromLatin1(PortNameOf(static_cast<PortId>(settings.port))));
    }
  } else {
    settings.port = kPortCom1;
    complete = false;
    unusable(kPortValue, "names no port",
             QString::fromLatin1(PortNameOf(static_cast<PortId>(settings.port))));
  }

  if (const auto autoselect = ReadDoubleWord(*store_, kAutoselectValue)) {
    // Any nonzero word counts as on and is stored as 1: a stored 7 loads as 1.
    settings.autoselect = *autoselect != 0 ? 1 : 0;
  } else {
    settings.autoselect = 1;
    complete = false;
    unusable(kAutoselectValue, "is not a number", onOff(settings.autoselect));
  }

  if (const auto selectDialog = ReadDoubleWord(*store_, kSelectDialogValue)) {
    settings.selectDialog = *selectDialog != 0 ? 1 : 0;
  } else {
    settings.selectDialog = 1;
    complete = false;
    unusable(kSelectDialogValue, "is not a number", onOff(settings.selectDialog));
  }

  // The status is checked again after the reads, which may have met a format or access error.
  return complete && store_->status() == QSettings::NoError;
}

bool CVeltrSettings::SaveSettings(const AppSettings& settings) {
  if (!store_->isWritable()) {
    return false;
  }
  store_->setValue(QString::fromLatin1(kDeviceTypeValue), settings.deviceType);
  store_->setValue(QString::fromLatin1(kPortValue), settings.port);
  store_->setValue(QString::fromLatin1(kAutoselectValue), settings.autoselect);
  store_->setValue(QString::fromLatin1(kSelectDialogValue), settings.selectDialog);
  return Flush();
}

void CVeltrSettings::LoadPortMap(CVeltrPortMap& map) {
  store_->beginGroup(QString::fromLatin1(kSerialPortsGroup));
  // Each index from 0 to kSerialPorts - 1 is looked up. Only a non-empty string, after trimming,
  // replaces the map's path for that index.
  for (int i = 0; i < CVeltrPortMap::kSerialPorts; ++i) {
    const QVariant value = store_->value(QString::fromStdString(CVeltrPortMap::ComName(i)));
    if (value.typeId() == QMetaType::QString) {
      const QString path = value.toString().trimmed();
      if (!path.isEmpty()) {
        map.Set(i, path.toStdString());
      }
    }
  }
  store_->endGroup();
}

bool CVeltrSettings::SavePortMap(const CVeltrPortMap& map) {
  if (!store_->isWritable()) {
    return false;
  }
  store_->beginGroup(QString::fromLatin1(kSerialPortsGroup));
  // Every port is written, empty paths included. An empty value loads back as no change, so the
  // map keeps its default for that port.
  for (int i = 0; i < CVeltrPortMap::kSerialPorts; ++i) {
    store_->setValue(QString::fromStdString(CVeltrPortMap::ComName(i)),
                     QString::fromStdString(map.PathAt(i)));
  }
  store_->endGroup();
  return Flush();
}

QString CVeltrSettings::LoadPackageFolder() {
  const QVariant value = store_->value(QString::fromLatin1(kPackageFolderValue));
  return value.typeId() == QMetaType::QString ? value.toString() : QString();
}

bool CVeltrSettings::SavePackageFolder(const QString& folder) {
  if (!store_->isWritable()) {
    return false;
  }
  store_->setValue(QString::fromLatin1(kPackageFolderValue), folder);
  return Flush();
}

QString CVeltrSettings::LoadHistoryFile() {
  const QVariant value = store_->value(QString::fromLatin1(kHistoryFileValue));
  return value.typeId() == QMetaType::QString ? value.toString() : QString();
}

bool CVeltrSettings::SaveHistoryFile(const QString& file) {
  if (!store_->isWritable()) {
    return false;
  }
  // An empty name removes the key, so a later LoadHistoryFile returns empty again.
  if (file.isEmpty()) {
    store_->remove(QString::fromLatin1(kHistoryFileValue));
  } else {
    store_->setValue(QString::fromLatin1(kHistoryFileValue), file);
  }
  return Flush();
}

bool CVeltrSettings::Flush() {
  store_->sync();
  return store_->status() == QSettings::NoError;
}

}  // namespace veltr
