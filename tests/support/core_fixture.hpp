// Test aid: a Core over a sandbox data folder with a headless shell and a
// fake clock; `pair()` makes it paired without the portal.
#pragma once

#include <memory>
#include <string>

#include "core/core.hpp"
#include "headless/headless_shell.hpp"
#include "runtime/clock.hpp"
#include "support/recording_events.hpp"
#include "support/sandbox.hpp"

namespace tessaro::test {

class CoreFixture {
 public:
  CoreFixture();
  ~CoreFixture();

  // Writes settings/token files before the core is built (call before core()).
  void write_settings(const std::string& json) const;
  void write_token(const std::string& token) const;

  // Builds the core on first use, its events going to `events`.
  Core& core();
  // Holds a token and an agency named "Reisebüro Sonnenschein".
  void pair(const std::string& token = "tok-1");

  Sandbox sandbox;
  HeadlessShell shell;
  FakeClock clock;
  RecordingCoreEvents events;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace tessaro::test
