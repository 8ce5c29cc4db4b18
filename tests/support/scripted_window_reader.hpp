// Test aid: a booking-program window reader that reports what the test
// sets and records what it was asked, and a dock window host that records
// the windows it built and hid. Header only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/dock/dock_window.hpp"
#include "shell/dock/window_auftrag.hpp"

namespace tessaro::test {

class ScriptedWindowReader final : public BookingWindowReader {
 public:
  struct Placement {
    std::uint64_t window = 0;
    bool open = false;
    std::int32_t width = 0;
    std::int32_t height = 0;
  };

  // The order the window shows from now on (none: no order window).
  void show(std::optional<ShownVorgang> shown) {
    std::lock_guard lock(m_);
    shown_ = std::move(shown);
  }
  // How opening a document answers: the wait for its file, or none (it
  // cannot be opened). Every description not named here opens with a 5 s
  // wait. `on_open` runs after the answer is chosen, outside the lock (the
  // test writes the booking program's file there).
  void answer_open(const std::string& description, std::optional<Millis> wait) {
    std::lock_guard lock(m_);
    open_answers_[description] = wait;
  }
  std::function<void(const std::string& description)> on_open;

  [[nodiscard]] int reads() const {
    std::lock_guard lock(m_);
    return reads_;
  }
  [[nodiscard]] std::vector<std::string> opened() const {
    std::lock_guard lock(m_);
    return opened_;
  }
  [[nodiscard]] std::vector<std::uint64_t> follow_ups() const {
    std::lock_guard lock(m_);
    return follow_ups_;
  }
  [[nodiscard]] std::vector<Placement> placements() const {
    std::lock_guard lock(m_);
    return placements_;
  }

  [[nodiscard]] bool available() const override { return true; }
  [[nodiscard]] std::optional<ShownVorgang> shown_order() override {
    std::lock_guard lock(m_);
    ++reads_;
    return shown_;
  }
  [[nodiscard]] std::optional<Millis> open_document(WindowReads&, const std::string& auftrag,
                                                    const std::string& description) override {
    std::optional<Millis> wait = Millis{5'000};
    {
      std::lock_guard lock(m_);
      opened_.push_back(auftrag + " " + description);
      const auto it = open_answers_.find(description);
      if (it != open_answers_.end()) wait = it->second;
    }
    if (wait && on_open) on_open(description);
    return wait;
  }
  void documents_opened(std::uint64_t window) override {
    std::lock_guard lock(m_);
    follow_ups_.push_back(window);
  }
  void place_dock_window(DockWindow&, const WindowGeometry& geometry, bool open, std::int32_t width,
                         std::int32_t height) override {
    std::lock_guard lock(m_);
    placements_.push_back(Placement{geometry.window, open, width, height});
  }

 private:
  mutable std::mutex m_;
  std::optional<ShownVorgang> shown_;
  std::map<std::string, std::optional<Millis>> open_answers_;
  int reads_ = 0;
  std::vector<std::string> opened_;
  std::vector<std::uint64_t> follow_ups_;
  std::vector<Placement> placements_;
};

// Main-thread fake of the desktop's window building.
class RecordingDockWindowHost final : public DockWindowHost {
 public:
  class Window final : public DockWindow {
   public:
    [[nodiscard]] std::optional<double> scale_factor() const override { return scale; }
    [[nodiscard]] std::uintptr_t native_handle() const override { return 0; }
    std::optional<double> scale = 1.0;
  };

  [[nodiscard]] Result<DockWindow*> find_or_build(const DockWindowSpec& spec) override {
    if (built_) return &window;
    if (fail_with) return Error{ErrorKind::Io, {}, *fail_with};
    built_ = true;
    specs.push_back(spec);
    return &window;
  }
  void hide(std::string_view label) override { hidden.emplace_back(label); }

  [[nodiscard]] bool built() const { return built_; }

  Window window;
  std::optional<std::string> fail_with;  // building fails with this text
  std::vector<DockWindowSpec> specs;     // one per window built
  std::vector<std::string> hidden;

 private:
  bool built_ = false;
};

}  // namespace tessaro::test
