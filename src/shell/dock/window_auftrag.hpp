// The reader of the booking program's order window ("Vorgang"), as the dock
// uses it: which order the window shows with its documents, opening one of
// them, the follow-up after documents were opened, and placing the dock
// window in the window's button row.
//
// Only the booking program's Windows side can be read. On Linux the reader
// reports no window at once (linux_window_reader): no order is ever shown,
// no document can be opened, and placing does nothing; the dock watch does
// not run at all (available() is false).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/clock.hpp"

namespace tessaro {

class DockWindow;
struct WindowReads;

// One document of the order's document list, its texts as the list shows
// them. The description ("Beschreibung") is what documents are chosen and
// matched by.
struct VorgangDocument {
  std::string kind;
  std::string number;
  std::string description;
  std::string created;
  bool chosen = false;  // preselected in the booking program

  bool operator==(const VorgangDocument&) const = default;
};

// The booking program's window as the reader saw it. Opaque to everyone but
// the reader; `window` also goes to the follow-up after documents opened.
struct WindowGeometry {
  std::uint64_t window = 0;
  std::array<std::uint8_t, 16> first{};
  std::array<std::uint8_t, 16> second{};
  std::optional<std::array<std::uint8_t, 16>> third;

  bool operator==(const WindowGeometry&) const = default;
};

// The order the booking program shows.
struct ShownVorgang {
  std::string auftrag;                     // the order number as the window shows it
  std::vector<VorgangDocument> documents;  // in the window's list order
  WindowGeometry geometry;

  bool operator==(const ShownVorgang&) const = default;
};

class BookingWindowReader {
 public:
  virtual ~BookingWindowReader() = default;

  // Whether this platform can read the booking program's window at all.
  // False: every call below answers at once as for no window.
  [[nodiscard]] virtual bool available() const = 0;

  // The dock watch's thread, no lock held: the order the window shows now.
  [[nodiscard]] virtual std::optional<ShownVorgang> shown_order() = 0;

  // The hand-over's task, no lock held: asks the booking program to open the
  // document `description` of the order `auftrag`, registering the read of
  // its file in `reads` for the intake. How long to wait for
  // the file to appear, or none when the document cannot be opened.
  [[nodiscard]] virtual std::optional<Millis> open_document(WindowReads& reads, const std::string& auftrag,
                                                            const std::string& description) = 0;

  // The hand-over's task, no lock held: after one or more documents were
  // opened, with the geometry's window value.
  virtual void documents_opened(std::uint64_t window) = 0;

  // Main thread: puts the dock window into the booking program's button row
  // (closed: the button's place; open: the list, `width` x `height` device
  // pixels) and shows it.
  virtual void place_dock_window(DockWindow& window, const WindowGeometry& geometry, bool open, std::int32_t width,
                                 std::int32_t height) = 0;
};

// The reader of this platform: no booking-program window, at once.
[[nodiscard]] std::shared_ptr<BookingWindowReader> linux_window_reader();

}  // namespace tessaro
