// Test aid: one page call through dispatch_command, waited for until it is
// answered (a task command answers on a pool thread).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <string_view>

#include "shell/commands.hpp"

namespace tessaro::test {

// The outcome of `name` with `args_json`. A call that is not answered within
// a minute (a guard against a hang, not a measure of time) fails the test
// and answers a refusal "<no answer>".
inline CommandOutcome call_command(Core& core, const CommandTable& table, std::string_view name,
                                   std::string_view args_json = "{}") {
  auto answered = std::make_shared<std::promise<CommandOutcome>>();
  std::future<CommandOutcome> outcome = answered->get_future();
  dispatch_command(core, table, name, args_json,
                   Responder([answered](CommandOutcome o) { answered->set_value(std::move(o)); }));
  if (outcome.wait_for(std::chrono::minutes(1)) != std::future_status::ready) {
    ADD_FAILURE() << name << " was not answered";
    return CommandOutcome::refuse("<no answer>");
  }
  return outcome.get();
}

}  // namespace tessaro::test
