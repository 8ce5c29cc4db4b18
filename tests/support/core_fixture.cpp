/*
 * Builds a Core over the sandbox folder on the first call of core() and hands the same one back
 * afterwards, so the files it should start from are written first.
 */
#include "support/core_fixture.hpp"

#include <fstream>

namespace tessaro::test {

CoreFixture::CoreFixture() = default;
CoreFixture::~CoreFixture() = default;

void CoreFixture::write_settings(const std::string& json) const { (void)sandbox.file("settings.json", json); }

void CoreFixture::write_token(const std::string& token) const { (void)sandbox.file("device-token", token); }

Core& CoreFixture::core() {
  if (!core_) {
    core_ = create_core(shell, clock, sandbox.path());
    core_->set_events(events);
  }
  return *core_;
}

void CoreFixture::pair(const std::string& token) {
  // This builds the core if none exists yet.
  Core& c = core();
  set_device_token(c, token);
  auto store = c.store().lock();
  store->settings.agency = Agency{"Reisebüro Sonnenschein", std::nullopt, std::nullopt, std::nullopt};
}

}  // namespace tessaro::test
