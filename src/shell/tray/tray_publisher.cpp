#include "shell/tray/tray_publisher.hpp"

#include <utility>

#include "platform/shell.hpp"

namespace tessaro {

struct TrayPublisher::State {
  Apply apply;
  Guarded<std::optional<TrayModel>> model;
  std::atomic<bool> refresh_pending{false};

  std::optional<TrayModel> take() {
    refresh_pending.store(false);
    auto held = model.lock();
    std::optional<TrayModel> out = std::move(*held);
    held->reset();
    return out;
  }
};

TrayPublisher::TrayPublisher(Shell& shell, Apply apply) : shell_(shell), state_(std::make_shared<State>()) {
  state_->apply = std::move(apply);
}

void TrayPublisher::publish(TrayModel model) {
  *state_->model.lock() = std::move(model);
  if (state_->refresh_pending.exchange(true)) return;
  shell_.post_to_main([state = state_] {
    // The flag is cleared before the model is taken: a publish after this
    // point posts a refresh of its own.
    std::optional<TrayModel> newest = state->take();
    if (newest && state->apply) state->apply(*newest);
  });
}

std::optional<TrayModel> TrayPublisher::take() { return state_->take(); }

}  // namespace tessaro
