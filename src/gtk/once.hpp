// A callback that runs exactly once, also when nothing calls it: the
// answers of dialogs and of closures posted to a loop that may end first.
#pragma once

#include <functional>
#include <utility>

namespace tessaro::gtk {

// A callback that runs exactly once: when it was never called by the time
// it goes (its dialog could not be shown, its closure never ran), it is
// called with `fallback`.
template <class Arg>
class Once {
 public:
  Once(std::function<void(Arg)> done, Arg fallback) : done_(std::move(done)), fallback_(std::move(fallback)) {}
  Once(const Once&) = delete;
  Once& operator=(const Once&) = delete;
  ~Once() {
    if (done_) done_(std::move(fallback_));
  }
  void operator()(Arg value) {
    auto done = std::exchange(done_, nullptr);
    if (done) done(std::move(value));
  }

 private:
  std::function<void(Arg)> done_;
  Arg fallback_;
};

}  // namespace tessaro::gtk
