/*
 * Sends the notification through the core's shell, with the product name as its title, and turns
 * an immediate refusal into an I/O error.
 */
#include "shell/commands/notice.hpp"

#include <utility>

#include "build_config.hpp"
#include "core/core.hpp"

namespace tessaro {

Result<void> show_notification(Core& core, const std::string& body) {
  if (auto refused = core.shell().show_notification(build::PRODUCT_NAME, body)) return Error::io(std::move(*refused));
  return Ok{};
}

}  // namespace tessaro
