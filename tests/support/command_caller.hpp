// Test aid: command calls through dispatch_command as the shell makes them,
// with the answers collected. Header only.
//
//   test::CommandCaller calls(core, table);
//   CommandOutcome state = calls.call("get_state");   // waits for the answer
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/core.hpp"
#include "shell/commands/commands.hpp"

namespace tessaro::test {

// Every answer of one call, in order: a sound dispatcher gives exactly one.
class CallAnswers {
 public:
  void add(CommandOutcome outcome) {
    std::lock_guard lock(m_);
    outcomes_.push_back(std::move(outcome));
    cv_.notify_all();
  }
  // Waits (in real time: a bound for a broken dispatcher, not a sleep) for
  // the first answer. The bound is generous because a task command against
  // the dev portal may run a text worker child first.
  [[nodiscard]] std::optional<CommandOutcome> wait(std::chrono::seconds limit = std::chrono::minutes(1)) {
    std::unique_lock lock(m_);
    if (!cv_.wait_for(lock, limit, [this] { return !outcomes_.empty(); })) return std::nullopt;
    return outcomes_.front();
  }
  [[nodiscard]] std::size_t count() const {
    std::lock_guard lock(m_);
    return outcomes_.size();
  }

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::vector<CommandOutcome> outcomes_;
};

class CommandCaller {
 public:
  CommandCaller(Core& core, const CommandTable& table) : core_(core), table_(table) {}

  // Dispatches and returns at once; the answers arrive in the result.
  std::shared_ptr<CallAnswers> start(std::string_view name, std::string_view args_json = "{}") {
    auto answers = std::make_shared<CallAnswers>();
    dispatch_command(core_, table_, name, args_json,
                     Responder([answers](CommandOutcome outcome) { answers->add(std::move(outcome)); }));
    return answers;
  }

  // Dispatches and waits for the answer; an unanswered call fails the test
  // and reads as the refusal "(no answer)".
  CommandOutcome call(std::string_view name, std::string_view args_json = "{}") {
    auto answers = start(name, args_json);
    auto outcome = answers->wait();
    if (!outcome) {
      ADD_FAILURE() << name << " was not answered";
      return CommandOutcome::refuse("(no answer)");
    }
    return *outcome;
  }

 private:
  Core& core_;
  const CommandTable& table_;
};

}  // namespace tessaro::test
