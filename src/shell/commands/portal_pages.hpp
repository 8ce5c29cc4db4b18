// The portal pages the office opens from the program: open_url builds the
// address from the API base and a fixed path per target, checks the
// identifier, and hands the address to the desktop's browser. A page
// cannot make the program open any other address.
//
//   target     identifier   address below the API base
//   "help"     ignored      /tessaro#hilfe
//   "trips"    ignored      /portal/tourlotse/reisen
//   "trip"     required     /portal/tourlotse/reisen/{id}
//   "draft"    none         /portal/tourlotse/entwuerfe
//   "draft"    given        /portal/tourlotse/entwuerfe#entwurf-{id}
//   "tessaro"  ignored      /portal/tourlotse/tessaro
//
// Identifiers pass is_valid_id (1 to 64 ASCII letters, digits, "-" or "_"),
// so they go into the address unescaped.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "shell/commands/commands.hpp"

namespace tessaro {

class Core;

inline constexpr std::string_view kTripNotOpenable = "Diese Reise kann nicht geöffnet werden.";
inline constexpr std::string_view kDraftNotOpenable = "Dieser Entwurf kann nicht geöffnet werden.";
inline constexpr std::string_view kPageNotOpenable = "Diese Seite kann nicht geöffnet werden.";
inline constexpr std::string_view kBrowserDidNotOpen = "Der Browser konnte nicht geöffnet werden.";

// The address of `target` below `base` (no trailing slash), or the refusal
// sentence. Target names are compared exactly, letter case included.
struct PortalAddress {
  std::string address;
};
struct PortalRefusal {
  std::string_view sentence;
};
[[nodiscard]] std::variant<PortalAddress, PortalRefusal> portal_page_address(std::string_view base,
                                                                             std::string_view target,
                                                                             const std::optional<std::string>& id);

// The command body: the address under the core's API base, opened with
// Shell::open_url; a failure logs WARN "browser did not open: {}" and
// refuses. Refusals of the target or identifier are not logged. Waits only
// for the desktop to take the address: a task of the pool.
[[nodiscard]] CommandOutcome open_url(Core& core, std::string_view target, const std::optional<std::string>& id);

void register_portal_page_commands(CommandTable& table);

}  // namespace tessaro
