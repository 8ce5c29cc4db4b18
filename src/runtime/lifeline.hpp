// What a closure holds instead of its owner's address when it may run after
// the owner is gone: a closure posted to the main loop, a handler the shell
// keeps. The closure runs its work only while the owner lives, and the
// owner's end waits for a run under way, so no run ever sees a half-gone
// owner.
//
//   class Window {
//     void show_later() {
//       shell.post_to_main([life = life_.ref()] { life.run([](Window& w) { w.show(); }); });
//     }
//     ~Window() { life_.end(); }  // first, before any member goes
//     Lifeline<Window> life_{this};
//   };
//
// Any thread. A run holds the line's own mutex, so the work must be short and
// must not wait for another thread that may be ending the owner; a run
// nested in another run of the same line (same thread) is allowed.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace tessaro {

template <class Owner>
class Lifeline {
  struct State {
    explicit State(Owner* o) : owner(o) {}
    std::recursive_mutex m;
    Owner* owner;  // none once the owner ended
  };

 public:
  explicit Lifeline(Owner* owner) : state_(std::make_shared<State>(owner)) {}
  Lifeline(const Lifeline&) = delete;
  Lifeline& operator=(const Lifeline&) = delete;
  ~Lifeline() { end(); }

  // Waits for a run under way, then refuses every later one. Idempotent.
  void end() {
    std::lock_guard g(state_->m);
    state_->owner = nullptr;
  }

  // A copyable handle for closures.
  class Ref {
   public:
    // Calls `work(owner)` unless the owner ended; true when it ran.
    template <class Work>
    bool run(Work&& work) const {
      std::lock_guard g(state_->m);
      if (state_->owner == nullptr) return false;
      std::forward<Work>(work)(*state_->owner);
      return true;
    }

   private:
    friend class Lifeline;
    explicit Ref(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  [[nodiscard]] Ref ref() const { return Ref(state_); }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tessaro
