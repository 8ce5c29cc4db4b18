// The dock's own window: what the dock needs of the window system to build
// it, and its creation on the main thread.
//
// The dock window (label "dock", page "dock.html") stands in the booking
// program's button row; the booking program's window reader puts it there
// (BookingWindowReader::place_dock_window). The program builds it once,
// hidden and without taking the focus, and never closes or destroys it.
//
// DockWindowHost is implemented by the desktop module (GTK) and by a
// recording fake in tests; a program without a window system has none, and
// the dock then builds nothing. create_dock_window (dock.hpp) drives it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/shell.hpp"
#include "runtime/result.hpp"

namespace tessaro {

// The dock window's properties when it is built, before the reader places it.
struct DockWindowSpec {
  std::string_view label = kDockWindow;
  std::string_view page = "dock.html";
  std::string_view title = "Pelora";
  int inner_width = 160;  // logical pixels
  int inner_height = 30;
  bool resizable = false;
  bool decorations = false;
  bool visible = false;  // built hidden: the reader shows it where it belongs
  // Neither the window nor its web view takes the focus when built: the
  // office is typing in the booking program.
  bool focused = false;
  // Window and web view background, opaque white (red, green, blue, alpha).
  std::array<std::uint8_t, 4> background = {255, 255, 255, 255};
};

// A built dock window, as the reader's placement receives it. Main thread.
class DockWindow {
 public:
  virtual ~DockWindow() = default;
  // Device pixels per logical pixel; none when the window system cannot say.
  [[nodiscard]] virtual std::optional<double> scale_factor() const = 0;
  // The window system's handle of the top-level window, for the reader's
  // placement (an X11/Win32 window id, or 0 where there is none).
  [[nodiscard]] virtual std::uintptr_t native_handle() const = 0;
};

// What the dock asks of the window system. Every method: main thread only.
class DockWindowHost {
 public:
  virtual ~DockWindowHost() = default;
  // The window `spec.label`; built from `spec` when there is none. The
  // window stays the host's and lives as long as the host. An error carries
  // the window system's text in `detail`.
  [[nodiscard]] virtual Result<DockWindow*> find_or_build(const DockWindowSpec& spec) = 0;
  // Hides the window `label` when it exists; nothing otherwise.
  virtual void hide(std::string_view label) = 0;
};

// Device pixels for `logical` pixels at `scale`: rounded half away from
// zero, clamped to the 32-bit signed range, NaN giving 0.
[[nodiscard]] std::int32_t device_pixels(double logical, double scale);

}  // namespace tessaro
