/*
 * Ties the five text members of DeviceInfo to their JSON keys, each marked required, in a table
 * built once on first use.
 */
#include "portal/device_json.hpp"

namespace tessaro {

const std::vector<JsonField<DeviceInfo>>& JsonRecord<DeviceInfo>::fields() {
  static const std::vector<JsonField<DeviceInfo>> f = {
      field("name", &DeviceInfo::name, kRequired),
      field("platform", &DeviceInfo::platform, kRequired),
      field("arch", &DeviceInfo::arch, kRequired),
      field("osVersion", &DeviceInfo::os_version, kRequired),
      field("appVersion", &DeviceInfo::app_version, kRequired),
  };
  return f;
}

}  // namespace tessaro
