// DeviceInfo as the portal reads it: {"name", "platform", "arch",
// "osVersion", "appVersion"}, all text. The pairing body and the diagnostics
// report carry it.
#pragma once

#include <vector>

#include "core/json_reader.hpp"
#include "platform/device_info.hpp"

namespace tessaro {

template <>
struct JsonRecord<DeviceInfo> {
  static constexpr std::string_view name = "struct DeviceInfo";
  static const std::vector<JsonField<DeviceInfo>>& fields();
};

}  // namespace tessaro
