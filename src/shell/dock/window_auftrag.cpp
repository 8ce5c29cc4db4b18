/*
 * Implements BookingWindowReader with constant answers and no state, so its methods can be called
 * in any order and from any thread.
 */
#include "shell/dock/window_auftrag.hpp"

namespace tessaro {

namespace {

class LinuxWindowReader final : public BookingWindowReader {
 public:
  [[nodiscard]] bool available() const override { return false; }
  [[nodiscard]] std::optional<ShownVorgang> shown_order() override { return std::nullopt; }
  // `reads` stays untouched: the caller gets nullopt and no file is registered for the intake.
  [[nodiscard]] std::optional<Millis> open_document(WindowReads&, const std::string&, const std::string&) override {
    return std::nullopt;
  }
  void documents_opened(std::uint64_t) override {}
  void place_dock_window(DockWindow&, const WindowGeometry&, bool, std::int32_t, std::int32_t) override {}
};

}  // namespace

std::shared_ptr<BookingWindowReader> linux_window_reader() { return std::make_shared<LinuxWindowReader>(); }

}  // namespace tessaro
