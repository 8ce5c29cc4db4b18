// Test aid: the DeviceInfo of a made-up office computer.
#pragma once

#include "platform/device_info.hpp"

namespace tessaro::test {

inline DeviceInfo test_device() {
  return DeviceInfo{.name = "Büro-Mac",
                    .platform = "linux",
                    .arch = "x86_64",
                    .os_version = "Debian GNU/Linux 12 (bookworm)",
                    .app_version = "1.1.7"};
}

}  // namespace tessaro::test
