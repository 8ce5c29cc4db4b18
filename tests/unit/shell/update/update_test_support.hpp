// Test aid for the updater's tests: a paired core with an updater whose
// requests go to a stand-in manifest and archive, and a key pair of the
// test's own.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/core.hpp"
#include "portal/api.hpp"
#include "shell/update/updater.hpp"
#include "support/core_fixture.hpp"
#include "support/device_fixture.hpp"
#include "support/update_fixture.hpp"

namespace tessaro::test {

inline constexpr const char* kTestApiBase = "http://127.0.0.1:9";
inline constexpr const char* kManifestUrl = "http://127.0.0.1:9/tessaro/latest.json";

// Answers the updater's requests from a table of URLs; records each request.
class FakeUpdateServer {
 public:
  void answer(const std::string& url, HttpOutcome outcome) {
    std::lock_guard g(m_);
    answers_[url] = std::move(outcome);
  }
  // The manifest offering `version` at `url` with `signature`.
  void offer(const std::string& version, const std::string& url, const std::string& signature) {
    answer(kManifestUrl, HttpAnswer{200, R"({"version":")" + version + R"(","platforms":{"linux-x86_64":{"url":")" +
                                             url + R"(","signature":")" + signature + R"("}}})"});
  }
  [[nodiscard]] std::vector<HttpRequest> requests() const {
    std::lock_guard g(m_);
    return requests_;
  }
  // Blocks (really) until `n` requests have come: lets a test know that a
  // thread it drives has reached its check.
  void wait_for_requests(std::size_t n) const {
    std::unique_lock g(m_);
    arrived_.wait(g, [&] { return requests_.size() >= n; });
  }
  [[nodiscard]] UpdateFetch fetch() {
    return [this](const HttpRequest& request) -> HttpOutcome {
      std::lock_guard g(m_);
      requests_.push_back(request);
      arrived_.notify_all();
      const auto it = answers_.find(request.url);
      if (it == answers_.end()) return HttpAnswer{404, "{}"};
      return it->second;
    };
  }

 private:
  mutable std::mutex m_;
  mutable std::condition_variable arrived_;
  std::map<std::string, HttpOutcome> answers_;
  std::vector<HttpRequest> requests_;
};

// A core over a sandbox with the test's updater: plain HTTP allowed for the
// loopback base, the key of `keys`, an installed folder of 1.1.7 below the
// sandbox ("lib/pelora-tessaro").
class UpdaterFixture : public CoreFixture {
 public:
  explicit UpdaterFixture(const MinisignKeys& keys, bool allow_plain_http = true) {
    Core& c = core();
    c.set_version("1.1.7");
    auto client = ApiClient::create(kTestApiBase, test_device());
    c.set_api(std::move(client).value());
    installed = std::filesystem::canonical(sandbox.path()) / "lib/pelora-tessaro";
    std::filesystem::create_directories(installed / "bin");
    (void)sandbox.file("lib/pelora-tessaro/VERSION", "1.1.7\n");
    (void)sandbox.file("lib/pelora-tessaro/bin/pelora-tessaro", "old");
    UpdaterConfig config;
    config.public_key = keys.public_key();
    config.allow_plain_http = allow_plain_http;
    config.installed_folder = installed;
    config.fetch = server.fetch();
    slot_ = std::make_shared<UpdaterSlot>(std::move(config));
  }

  // A fresh updater state whose configuration `change` has changed (the
  // seams a test needs); the staged update of the old one is not kept.
  void adjust(const std::function<void(UpdaterConfig&)>& change) {
    UpdaterConfig config = slot_->config;
    change(config);
    slot_ = std::make_shared<UpdaterSlot>(std::move(config));
  }
  // The updater's state, as the composition root would hand it out.
  [[nodiscard]] UpdaterSlot& updater() { return *slot_; }
  [[nodiscard]] std::shared_ptr<UpdaterSlot> updater_handle() { return slot_; }
  [[nodiscard]] UpdateStatus status() { return *core().update_status().lock(); }
  [[nodiscard]] std::optional<std::string> staged() {
    auto held = updater().staged.lock();
    return *held ? std::optional<std::string>((*held)->version) : std::nullopt;
  }
  void stage(const std::string& version, const std::string& signature = "") {
    *updater().staged.lock() = StagedUpdate{version, signature};
    *core().update_status().lock() = UpdateStatus{UpdateState::Ready, version};
  }

  FakeUpdateServer server;
  std::filesystem::path installed;

 private:
  std::shared_ptr<UpdaterSlot> slot_;
};

}  // namespace tessaro::test
