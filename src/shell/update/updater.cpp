#include "shell/update/updater.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstring>
#include <memory>
#include <variant>

#include "build_config.hpp"
#include "core/core.hpp"
#include "core/log.hpp"
#include "core/snapshot.hpp"
#include "portal/api.hpp"
#include "portal/api_base.hpp"
#include "portal/heartbeat.hpp"
#include "runtime/child_process.hpp"
#include "runtime/fd_io.hpp"
#include "runtime/unique_fd.hpp"
#include "shell/update/update_install.hpp"
#include "shell/update/update_manifest.hpp"
#include "shell/update/update_signature.hpp"

namespace tessaro {
namespace {

Error failure(std::string detail) { return Error{ErrorKind::Io, {}, std::move(detail)}; }

struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// The scheme of `url` in lower case, or the parser's complaint.
Result<std::string> url_scheme(const std::string& url) {
  std::unique_ptr<CURLU, UrlFree> parsed(curl_url());
  if (!parsed) return failure("bad update URL: out of memory");
  if (const CURLUcode code = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0); code != CURLUE_OK) {
    return Error{ErrorKind::Invalid, {}, fmt::format("bad update URL: {}", curl_url_strerror(code))};
  }
  char* scheme = nullptr;
  if (const CURLUcode code = curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0); code != CURLUE_OK) {
    return Error{ErrorKind::Invalid, {}, fmt::format("bad update URL: {}", curl_url_strerror(code))};
  }
  std::string text(scheme);
  curl_free(scheme);
  return text;
}

// HTTPS, or plain HTTP where the start-up allowed it.
Result<void> transport_allowed(const std::string& url, const UpdaterConfig& config) {
  auto scheme = url_scheme(url);
  if (!scheme) return scheme.take_error();
  if (*scheme == "https" || (*scheme == "http" && config.allow_plain_http)) return Ok{};
  return Error{ErrorKind::Invalid,
               {},
               fmt::format("refused {}: the updater fetches over HTTPS only (plain HTTP only from an API base on "
                           "this computer)",
                           url)};
}

HttpOutcome fetch(Core& core, const UpdaterSlot& slot, const HttpRequest& request) {
  if (slot.config.fetch) return slot.config.fetch(request);
  if (!core.has_api()) return TransportError{CURLE_FAILED_INIT, "no HTTP client"};
  return core.api().http()->perform(request);
}

// The 2xx body of a GET, or the failure's text (`what` names the request).
// Without a time-out of its own the request takes the updater's.
Result<std::string> get_body(Core& core, const UpdaterSlot& slot, HttpRequest request, std::string_view what) {
  if (!request.timeout && !request.low_speed) request.timeout = kUpdaterTimeout;
  HttpOutcome outcome = fetch(core, slot, request);
  if (auto* lost = std::get_if<TransportError>(&outcome)) {
    return failure(fmt::format("{}: {}", what, describe_transport_error(*lost)));
  }
  if (auto* cut = std::get_if<BodyLost>(&outcome)) {
    return failure(fmt::format("{}: the answer broke off: {}", what, describe_transport_error(cut->error)));
  }
  auto& answer = std::get<HttpAnswer>(outcome);
  if (answer.status < 200 || answer.status > 299) {
    return failure(fmt::format("{}: the server answered HTTP {}", what, answer.status));
  }
  return std::move(answer.body);
}

// The archive of `offer`, read whole (within the cap) and verified.
Result<std::string> download_archive(Core& core, const UpdaterSlot& slot, const OfferedUpdate& offer) {
  if (auto allowed = transport_allowed(offer.url, slot.config); !allowed) return allowed.take_error();
  HttpRequest request;
  request.url = offer.url;
  request.headers.push_back({"Accept", "application/octet-stream"});
  request.max_body_bytes = slot.config.max_archive_bytes;
  // Bounded by its size and by a line that stalls, not by a total time: a
  // large archive on a slow line takes minutes.
  request.timeout = Millis{0};
  request.low_speed = LowSpeedLimit{kDownloadLowSpeedBytes, kDownloadLowSpeedTime};
  auto body = get_body(core, slot, std::move(request), "update download");
  if (!body) return body.take_error();
  auto key = parse_minisign_public_key(slot.config.public_key);
  if (!key) return failure("updater key: " + key.error().detail);
  if (auto verified = verify_minisign(*body, offer.signature, *key); !verified) return verified.take_error();
  return body;
}

// A plain write that creates or truncates: the file is only ever read by
// an installation, which checks the signature again. A write that fails
// (a full disk) removes what it wrote, so the disk is not kept full for
// every document after it.
Result<void> write_update_file(const std::filesystem::path& path, std::string_view bytes, const UpdateWrite& write) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) return failure(fmt::format("could not write {}: {}", path.string(), std::strerror(errno)));
  const int e = write ? write(fd.get(), bytes) : write_all(fd.get(), bytes);
  if (e != 0) {
    fd.reset();
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    return failure(fmt::format("could not write {}: {}", path.string(), std::strerror(e)));
  }
  return Ok{};
}

// Clears `update_download_running` however the run ends.
class RunningFlag {
 public:
  explicit RunningFlag(std::atomic<bool>& flag) : flag_(flag) {}
  ~RunningFlag() { flag_.store(false); }
  RunningFlag(const RunningFlag&) = delete;
  RunningFlag& operator=(const RunningFlag&) = delete;

 private:
  std::atomic<bool>& flag_;
};

}  // namespace

UpdaterConfig built_in_updater_config(const Core& core) {
  UpdaterConfig config;
  config.public_key = build::UPDATER_PUBLIC_KEY;
  config.allow_plain_http = core.has_api() && is_loopback_base(core.api().base());
  if (auto exe = current_executable()) config.installed_folder = installed_folder_of(*exe);
  return config;
}

Guarded<std::optional<StagedUpdate>>::Lock lock_staged_update(UpdaterSlot& slot) { return slot.staged.lock(); }

void set_update_status(Core& core, UpdateState state, std::optional<std::string> version) {
  {
    auto status = core.update_status().lock();
    status->state = state;
    status->version = std::move(version);
  }
  emit_state(core);
}

Result<std::optional<OfferedUpdate>> check_for_update(Core& core, const UpdaterSlot& slot) {
  const std::string url = (core.has_api() ? core.api().base() : std::string()) + std::string(kUpdateManifestPath);
  if (auto allowed = transport_allowed(url, slot.config); !allowed) return allowed.take_error();
  HttpRequest request;
  request.url = url;
  request.headers.push_back({"Accept", "application/json"});
  auto body = get_body(core, slot, std::move(request), "update manifest");
  if (!body) return body.take_error();
  auto manifest = parse_update_manifest(*body);
  if (!manifest) return manifest.take_error();
  if (!is_newer_semantic_version(manifest->version, core.version())) return std::optional<OfferedUpdate>{};
  const auto entry = manifest->platforms.find(std::string(kUpdatePlatform));
  if (entry == manifest->platforms.end()) {
    return Error::parse(
        fmt::format("update manifest: version {} has no entry for {}", manifest->version, kUpdatePlatform));
  }
  return std::optional<OfferedUpdate>(
      OfferedUpdate{manifest->version, entry->second.url, entry->second.signature, manifest->notes});
}

// 1. Another run downloading, or the flag already set: done at once.
// 2. The version staged now (the status's version), if any.
// 3. Check; nothing newer: done.
// 4. Staged and the offer not newer than it: done, the staged one stays.
// 5. A scheduled run skips the version that failed to install before.
// 6.-8. Download, verify, write "update.bin", stage, status ready.
// Any failure in 3 or 7: the status falls back to what is really staged.
Result<void> download_and_stage_update(Core& core, UpdaterSlot& slot, bool user_asked) {
  const UpdateStatus status = *core.update_status().lock();
  if (status.state == UpdateState::Downloading) return Ok{};
  if (slot.download_running.exchange(true)) return Ok{};
  const RunningFlag running(slot.download_running);
  const std::optional<std::string> staged_version = status.version;

  const auto fail = [&core, &slot](Error error) -> Result<void> {
    std::optional<std::string> staged;
    {
      auto held = slot.staged.lock();
      if (*held) staged = (*held)->version;
    }
    if (staged) {
      set_update_status(core, UpdateState::Ready, std::move(staged));
    } else {
      set_update_status(core, UpdateState::Idle, std::nullopt);
    }
    return error;
  };

  auto checked = check_for_update(core, slot);
  if (!checked) return fail(checked.take_error());
  if (!*checked) return Ok{};
  const OfferedUpdate offer = std::move(**checked);

  if (staged_version && !is_newer_version(offer.version, *staged_version)) return Ok{};
  if (!user_asked) {
    const std::optional<std::string> failed = core.store().lock()->settings.failed_update;
    if (failed == offer.version) {
      log_info(log_target::kUpdater, "update {} failed to install before, waiting for a newer one", offer.version);
      return Ok{};
    }
  }

  log_info(log_target::kUpdater, "update {} available, downloading", offer.version);
  set_update_status(core, UpdateState::Downloading, offer.version);
  auto archive = download_archive(core, slot, offer);
  if (!archive) return fail(archive.take_error());
  if (auto written = write_update_file(core.data_dir() / kUpdateFileName, *archive, slot.config.write); !written) {
    return fail(written.take_error());
  }
  {
    auto held = slot.staged.lock();
    *held = StagedUpdate{offer.version, offer.signature};
  }
  set_update_status(core, UpdateState::Ready, offer.version);
  log_info(log_target::kUpdater, "update {} ready, installing at the next quiet moment", offer.version);
  return Ok{};
}

}  // namespace tessaro
