// The tray publisher: hands the newest tray model to the main thread, with
// at most one refresh on its way however often the state changes. The tray
// itself (where there is one) applies what it takes; without a tray the
// model is only taken and dropped.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

#include "core/app_state.hpp"
#include "runtime/guarded.hpp"

namespace tessaro {

class Shell;

class TrayPublisher {
 public:
  // Main thread: applies a model to the tray menu.
  using Apply = std::function<void(const TrayModel& model)>;

  explicit TrayPublisher(Shell& shell, Apply apply = {});
  TrayPublisher(const TrayPublisher&) = delete;
  TrayPublisher& operator=(const TrayPublisher&) = delete;

  // Any thread (CoreEvents::refresh_tray): keeps `model` as the newest and
  // posts a refresh unless one is on its way already.
  void publish(TrayModel model);

  // Main thread, in the posted refresh: clears the pending flag, then takes
  // the newest model (none when another refresh took it).
  [[nodiscard]] std::optional<TrayModel> take();

  struct State;

 private:
  Shell& shell_;
  // Shared with the posted refreshes, which may run after this goes.
  std::shared_ptr<State> state_;
};

}  // namespace tessaro
