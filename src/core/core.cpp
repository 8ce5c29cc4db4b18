#include "core/core.hpp"

#include <fstream>
#include <sstream>
#include <system_error>

#include "build_config.hpp"
#include "core/log.hpp"
#include "platform/token_store.hpp"
#include "runtime/text.hpp"

namespace tessaro {

Core::Core(Shell& shell, Clock& clock, std::filesystem::path dir)
    : shell_(shell),
      clock_(clock),
      data_dir_(std::move(dir)),
      version_(build::VERSION),
      blocking_(clock),
      tasks_(clock) {}

Core::~Core() {
  // Waiters for a permit fail at once, so the task pool's join does not
  // wait for work that can no longer be done.
  intake_permits_.close();
  upload_permit_.close();
}

void Core::set_sources(std::vector<std::unique_ptr<Source>> sources) {
  sources_ = std::move(sources);
  source_scan_.lock()->results.assign(sources_.size(), SourceDetection{});
}

void take_token_read(Core& core, TokenRead stored, bool at_start) {
  if (!stored.log_line.empty()) log_info(log_target::kPairing, "{}", stored.log_line);
  if (stored.locked) {
    // Not unpaired: the token is there, only locked away. Nothing is reset.
    core.token_at_rest().set(TokenAtRest::Locked);
    return;
  }
  auto token = std::move(stored.token);
  bool has_agency = false;
  bool settings_lost = false;
  {
    auto store = core.store().lock();
    has_agency = store->settings.agency.has_value();
    settings_lost = store->settings_lost;
  }
  if (token && !has_agency) {
    if (settings_lost) {
      // The pairing may well be alive: a damaged settings.json only lost
      // the agency, and the first status answer brings it back. Only a
      // token the portal refuses is dropped.
      log_warn(log_target::kPairing, "settings.json was lost, the device token is kept until the portal answers");
    } else {
      if (at_start) delete_device_token(core.data_dir());
      token.reset();
    }
  }
  {
    auto held = core.token().lock();
    if (!held->has_value()) *held = std::move(token);
  }
  core.token_at_rest().set(TokenAtRest::Read);
}

TokenAtRest TokenState::get() const {
  const std::lock_guard lock(m_);
  return state_;
}

void TokenState::set(TokenAtRest state) {
  const std::lock_guard lock(m_);
  state_ = state;
  cv_.notify_all();
}

void TokenState::wait_for_answer(Clock& clock) {
  std::unique_lock lock(m_);
  (void)clock.wait_for(lock, cv_, Millis::max(), [this] { return state_ != TokenAtRest::Reading; });
}

std::shared_ptr<Core> create_core(Shell& shell, Clock& clock, const std::filesystem::path& data_dir,
                                  std::vector<std::unique_ptr<Source>> sources, TokenReading reading) {
  auto core = std::make_shared<Core>(shell, clock, data_dir);
  *core->store().lock() = load_store_files(data_dir);
  core->set_sources(std::move(sources));
  if (reading == TokenReading::Later) {
    core->token_at_rest().set(TokenAtRest::Reading);
  } else {
    // The keyring, else the file; either way trimmed, and none when empty
    // or unreadable (such a file stays).
    take_token_read(*core, TokenStore(data_dir, system_keyring(), clock).read(), /*at_start=*/true);
  }
  return core;
}

bool is_paired_or_locked(Core& core) {
  const bool has_token = core.token().lock()->has_value();
  if (!has_token && core.token_at_rest().get() != TokenAtRest::Locked) return false;
  return core.store().lock()->settings.agency.has_value();
}

bool is_paired(Core& core) {
  const bool has_token = core.token().lock()->has_value();
  if (!has_token) return false;
  return core.store().lock()->settings.agency.has_value();
}

bool is_setup_finished(Core& core) {
  if (!is_paired(core)) return false;
  return core.store().lock()->settings.onboarded.value_or(true);
}

std::optional<std::string> device_token(Core& core) { return *core.token().lock(); }

void set_device_token(Core& core, std::optional<std::string> token) { *core.token().lock() = std::move(token); }

void delete_device_token(const std::filesystem::path& data_dir) { TokenStore(data_dir).remove(); }

std::int64_t now_millis(const Core& core) { return core.clock().wall_millis(); }

}  // namespace tessaro
