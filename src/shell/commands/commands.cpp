/*
 * Turns a page's call into one answer. dispatch_command finds the row, parses the JSON text and
 * has read_arg fill a CommandArgs in the row's order; row, arguments and Responder then reach
 * run_body, either at once or inside a pool task. Each refusal on the way returns early through
 * that same Responder, before a body has run. The Responder empties itself when it answers or is
 * moved from, and the remaining paths rely on that.
 */
#include "shell/commands/commands.hpp"

#include <cassert>
#include <exception>
#include <memory>
#include <nlohmann/json.hpp>
#include <utility>

#include <fmt/format.h>

#include "core/core.hpp"
#include "core/log.hpp"

namespace tessaro {

namespace {

constexpr std::string_view kShuttingDown = "Pelora Tessaro wird gerade beendet.";

// The phrase completes "expected ..." in read_arg's refusals, which is why both text kinds share
// one wording.
const char* kind_name(ArgKind kind) {
  switch (kind) {
    case ArgKind::Text:
    case ArgKind::OptionalText: return "a string";
    case ArgKind::Flag: return "a boolean";
    case ArgKind::Number: return "a number";
    case ArgKind::Texts: return "an array of strings";
  }
  return "a value";
}

const char* json_type_name(const nlohmann::json& value) { return value.type_name(); }

// Reads one argument; none when it was read, else the refusal.
std::optional<std::string> read_arg(const std::string& command, const ArgSpec& spec, const nlohmann::json& object,
                                    CommandArgs& out) {
  const auto found = object.find(spec.key);
  const bool missing = found == object.end();
  // The empty optional is stored rather than skipped, because optional_text() looks the key up
  // through at() and expects an entry for each key of the row.
  if (spec.kind == ArgKind::OptionalText) {
    if (missing || found->is_null()) {
      out.set(spec.key, std::optional<std::string>{});
      return std::nullopt;
    }
  } else if (missing) {
    // Only an absent key ends here. A null for a required key goes on to the switch and is refused
    // there as "invalid type: null".
    return fmt::format("command {} missing required key {}", command, spec.key);
  }
  const nlohmann::json& value = *found;
  // For example, {"code":7} sent to a Text argument of "pair" gives: invalid args `code` for
  // command `pair`: invalid type: number, expected a string.
  const auto wrong = [&] {
    return fmt::format("invalid args `{}` for command `{}`: invalid type: {}, expected {}", spec.key, command,
                       json_type_name(value), kind_name(spec.kind));
  };
  switch (spec.kind) {
    case ArgKind::Text:
      if (!value.is_string()) return wrong();
      out.set(spec.key, value.get<std::string>());
      return std::nullopt;
    case ArgKind::OptionalText:
      if (!value.is_string()) return wrong();
      // Wrapped explicitly so that the variant holds its optional alternative. A bare string would
      // select the plain string alternative, and std::get in optional_text() would throw.
      out.set(spec.key, std::optional<std::string>(value.get<std::string>()));
      return std::nullopt;
    case ArgKind::Flag:
      if (!value.is_boolean()) return wrong();
      out.set(spec.key, value.get<bool>());
      return std::nullopt;
    case ArgKind::Number:
      // Integers and fractions both pass, so 3 and 3.5 each reach the body as a double; integers
      // beyond 2^53 may be rounded.
      if (!value.is_number()) return wrong();
      out.set(spec.key, value.get<double>());
      return std::nullopt;
    case ArgKind::Texts: {
      if (!value.is_array()) return wrong();
      std::vector<std::string> texts;
      texts.reserve(value.size());
      for (const auto& item : value) {
        // One wrong item refuses the whole call: ["a", 1] stores nothing, while an empty array
        // skips the loop and is stored as an empty list.
        if (!item.is_string()) {
          return fmt::format("invalid args `{}` for command `{}`: invalid type: {} in the list, expected a string",
                             spec.key, command, json_type_name(item));
        }
        texts.push_back(item.get<std::string>());
      }
      out.set(spec.key, std::move(texts));
      return std::nullopt;
    }
  }
  return wrong();
}

// A body that throws is a fault of this program, not the end of it: the
// page hears that its action failed (and may try again), the log names the
// command, and nothing escapes into the loop or the pool.
void run_body(Core& core, const CommandSpec& spec, const CommandArgs& args, Responder& responder) {
  // Stays empty when the body throws, which is how the answer below tells a failure from an
  // outcome, including a refusal the body returned itself.
  std::optional<CommandOutcome> outcome;
  try {
    outcome = spec.body(core, args);
  } catch (const std::exception& e) {
    log_error(log_target::kCommands, "command {} failed: {}", spec.name, e.what());
  } catch (...) {
    log_error(log_target::kCommands, "command {} failed: an unknown fault", spec.name);
  }
  responder.answer(outcome ? std::move(*outcome) : CommandOutcome::refuse(std::string(kCommandFailed)));
}

}  // namespace

CommandOutcome CommandOutcome::from_refusal(const std::optional<std::string>& refusal, std::string json_on_success) {
  if (refusal) return refuse(*refusal);
  return reply(std::move(json_on_success));
}

void CommandArgs::set(std::string key, Value value) { values_.insert_or_assign(std::move(key), std::move(value)); }

const CommandArgs::Value& CommandArgs::at(std::string_view key) const {
  const auto found = values_.find(key);
  assert(found != values_.end() && "a body asked for a key its row does not read");
  return found->second;
}

const std::string& CommandArgs::text(std::string_view key) const { return std::get<std::string>(at(key)); }
const std::optional<std::string>& CommandArgs::optional_text(std::string_view key) const {
  return std::get<std::optional<std::string>>(at(key));
}
bool CommandArgs::flag(std::string_view key) const { return std::get<bool>(at(key)); }
double CommandArgs::number(std::string_view key) const { return std::get<double>(at(key)); }
const std::vector<std::string>& CommandArgs::texts(std::string_view key) const {
  return std::get<std::vector<std::string>>(at(key));
}

Responder::~Responder() {
  // A callback still present means nobody has answered. Answered and moved-from Responders hold
  // none and are destroyed silently.
  if (callback_) answer(CommandOutcome::refuse(std::string(kShuttingDown)));
}

Responder& Responder::operator=(Responder&& other) noexcept {
  // Without this test, self-assignment would refuse the Responder's own open call. For any other
  // source, the call held so far is answered before its callback is overwritten and lost.
  if (this != &other) {
    if (callback_) answer(CommandOutcome::refuse(std::string(kShuttingDown)));
    callback_ = std::exchange(other.callback_, nullptr);
  }
  return *this;
}

void Responder::answer(CommandOutcome outcome) {
  // The member is emptied before the callback runs, so a second answer, even one made from inside
  // the callback, finds nothing to call.
  auto callback = std::exchange(callback_, nullptr);
  if (!callback) return;
  // The destructor answers through here too, and an exception leaving a destructor would end the
  // program.
  try {
    callback(std::move(outcome));
  } catch (const std::exception&) {
    // A page that went away cannot be answered; nothing else to do.
  }
}

void CommandTable::add(CommandSpec spec) {
  // The name is copied because it serves twice: as the map's key and inside the row, where the
  // refusals and the log read it.
  auto name = spec.name;
  rows_.insert_or_assign(std::move(name), std::move(spec));
}

// The pointer refers into the map: it holds while the table lives, but a later add() of the same
// name changes the row behind it.
const CommandSpec* CommandTable::find(std::string_view name) const {
  const auto found = rows_.find(name);
  return found == rows_.end() ? nullptr : &found->second;
}

// The names come out sorted, since the map is ordered by key, not in the order of registration.
std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> out;
  out.reserve(rows_.size());
  for (const auto& [name, spec] : rows_) out.push_back(name);
  return out;
}

void dispatch_command(Core& core, const CommandTable& table, std::string_view name, std::string_view args_json,
                      Responder responder) {
  const CommandSpec* spec = table.find(name);
  if (spec == nullptr) {
    responder.answer(CommandOutcome::refuse(fmt::format("Command {} not found", name)));
    return;
  }
  // Measured before parsing, so an oversized text costs no parse. Exactly 1048576 bytes still
  // pass; one more is refused.
  if (args_json.size() > kMaxCommandArgsBytes) {
    responder.answer(CommandOutcome::refuse(
        fmt::format("invalid args for command `{}`: the arguments are larger than 1 MiB", spec->name)));
    return;
  }
  nlohmann::json object = nlohmann::json::object();
  if (!args_json.empty()) {
    // With exceptions switched off, a syntax error comes back as a discarded value, which the next
    // test turns into a refusal.
    object = nlohmann::json::parse(args_json, nullptr, /*allow_exceptions=*/false);
    if (object.is_discarded()) {
      responder.answer(
          CommandOutcome::refuse(fmt::format("invalid args for command `{}`: not a JSON text", spec->name)));
      return;
    }
    // The JSON text "null" counts as no arguments, just like an empty text.
    if (object.is_null()) object = nlohmann::json::object();
    if (!object.is_object()) {
      responder.answer(CommandOutcome::refuse(
          fmt::format("invalid args for command `{}`: expected an object, found {}", spec->name, object.type_name())));
      return;
    }
  }
  CommandArgs args;
  // The first argument that fails decides the refusal, so the row's order matters when several are
  // wrong. Keys the row does not name are ignored.
  for (const ArgSpec& arg : spec->args) {
    if (auto refusal = read_arg(spec->name, arg, object, args)) {
      responder.answer(CommandOutcome::refuse(std::move(*refusal)));
      return;
    }
  }
  if (spec->run == RunOn::Inline) {
    run_body(core, *spec, args, responder);
    return;
  }
  // The task owns its copy of the row's body and arguments: the table may be
  // gone (shutdown) before the task runs. A task the pool refuses or drops
  // destroys the Responder, which answers with the shutdown refusal.
  auto owned = std::make_shared<std::pair<CommandSpec, CommandArgs>>(*spec, std::move(args));
  // Responder is move-only, so sharing it keeps the lambda copyable. When the last copy of the
  // lambda goes, the Responder goes too, which triggers its refusal if it is still unanswered.
  auto shared_responder = std::make_shared<Responder>(std::move(responder));
  // The task keeps a plain pointer, so the Core must outlive the tasks it runs.
  Core* core_ptr = &core;
  (void)core.tasks().spawn(
      [core_ptr, owned, shared_responder] { run_body(*core_ptr, owned->first, owned->second, *shared_responder); });
}

}  // namespace tessaro
