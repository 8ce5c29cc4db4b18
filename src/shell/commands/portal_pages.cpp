/*
 * Turns a page name and an optional identifier into a portal address and has the desktop open it.
 * The choice of address is a pure function that yields either an address or a refusal sentence;
 * the command body supplies the API base and acts on the result. Text from the page reaches the
 * address solely as a checked identifier.
 */
#include "shell/commands/portal_pages.hpp"

#include <fmt/format.h>

#include "core/core.hpp"
#include "core/launch_args.hpp"
#include "core/log.hpp"
#include "portal/api.hpp"

namespace tessaro {

std::variant<PortalAddress, PortalRefusal> portal_page_address(std::string_view base, std::string_view target,
                                                               const std::optional<std::string>& id) {
  // Plain joining, with each path bringing its own leading slash: a base ending in one would give
  // a double slash.
  const auto at = [&](std::string_view path) { return PortalAddress{fmt::format("{}{}", base, path)}; };
  if (target == "help") return at("/tessaro#hilfe");
  if (target == "trips") return at("/portal/tourlotse/reisen");
  if (target == "tessaro") return at("/portal/tourlotse/tessaro");
  if (target == "trip") {
    // The missing identifier is tested first, since the second test dereferences it.
    if (!id || !is_valid_id(*id)) return PortalRefusal{kTripNotOpenable};
    return at(fmt::format("/portal/tourlotse/reisen/{}", *id));
  }
  if (target == "draft") {
    // None means the list of drafts, while an identifier that is present but malformed is refused
    // and does not fall back to the list.
    if (!id) return at("/portal/tourlotse/entwuerfe");
    if (!is_valid_id(*id)) return PortalRefusal{kDraftNotOpenable};
    return at(fmt::format("/portal/tourlotse/entwuerfe#entwurf-{}", *id));
  }
  return PortalRefusal{kPageNotOpenable};
}

CommandOutcome open_url(Core& core, std::string_view target, const std::optional<std::string>& id) {
  // Without a portal client there is no base to build on; the program
  // always has one, so this is the refusal of a target it cannot open.
  if (!core.has_api()) return CommandOutcome::refuse(std::string(kPageNotOpenable));
  auto address = portal_page_address(core.api().base(), target, id);
  if (const auto* refusal = std::get_if<PortalRefusal>(&address)) {
    return CommandOutcome::refuse(std::string(refusal->sentence));
  }
  // The shell returns a value on failure and none on success. Its text goes to the log; the page
  // gets the fixed sentence.
  if (auto failure = core.shell().open_url(std::get<PortalAddress>(address).address)) {
    log_warn(log_target::kCommands, "browser did not open: {}", *failure);
    return CommandOutcome::refuse(std::string(kBrowserDidNotOpen));
  }
  return CommandOutcome::null_reply();
}

void register_portal_page_commands(CommandTable& table) {
  table.add({"open_url",
             RunOn::Task,
             {{"target", ArgKind::Text}, {"id", ArgKind::OptionalText}},
             [](Core& core, const CommandArgs& args) {
               return open_url(core, args.text("target"), args.optional_text("id"));
             }});
}

}  // namespace tessaro
