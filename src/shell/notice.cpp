/*
 * Turns the shell's yes-or-no answer into a Result, so a caller can log a refusal through
 * error().detail.
 */
#include "shell/notice.hpp"

#include "build_config.hpp"
#include "core/core.hpp"

namespace tessaro {

Result<void> show_notification(Core& core, const std::string& body) {
  if (!core.shell().show_notification(build::PRODUCT_NAME, body)) {
    return Error::io("the notification service refused the notification");
  }
  return Ok{};
}

}  // namespace tessaro
