// What a job and the loaders it uses work with; the updater owns every part of it.
#pragma once

#include <filesystem>

#include "detection.h"
#include "device_record.h"
#include "device_tables.h"
#include "link.h"
#include "page_image.h"
#include "status_lines.h"
#include "updater_view.h"

namespace su {

struct JobContext {
  IUpdaterView& view;
  StatusLines& lines;
  Link& link;
  Detection& detection;
  DeviceRecord& device;
  const DeviceTable& types;
  PageImage& image;
  // Firmware files and "Build.txt" are read from here.
  const std::filesystem::path& folder;
};

}  // namespace su
