#include "pipeline/intake/intake.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <system_error>
#include <type_traits>
#include <utility>

#include "core/lists.hpp"
#include "core/log.hpp"
#include "core/records_json.hpp"
#include "core/settings_json.hpp"
#include "core/snapshot.hpp"
#include "core/watched_folders.hpp"
#include "pipeline/booking_program/booking_program_names.hpp"
#include "pipeline/intake/file_work.hpp"
#include "pipeline/upload/queue.hpp"
#include "runtime/fd_io.hpp"
#include "runtime/permit.hpp"
#include "runtime/result.hpp"
#include "runtime/sha256.hpp"
#include "runtime/text.hpp"
#include "runtime/time_text.hpp"
#include "runtime/unique_fd.hpp"
#include "runtime/uuid.hpp"

namespace tessaro {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kAlreadyHandled = "already handled";
constexpr std::string_view kBackgroundTaskFailed = "background task failed";

std::string system_text(int err) { return std::generic_category().message(err); }

// ---- RAII for what a run holds ----

// A key this run is taking in. Released under the Store lock when the run
// ends; by then an accepted key is in the seen set and a refused one among
// the recently refused, so no second intake slips through in between.
class KeyClaim {
 public:
  // Under one hold of the Store lock: none when the key is seen already or
  // another intake holds it.
  [[nodiscard]] static std::optional<KeyClaim> take(SharedStore& store, const std::string& key) {
    auto locked = store.lock();
    if (locked->seen_set.contains(key)) return std::nullopt;
    if (!locked->intake_claims.insert(key).second) return std::nullopt;
    return KeyClaim(store, key);
  }

  KeyClaim(KeyClaim&& other) noexcept : store_(std::exchange(other.store_, nullptr)), key_(std::move(other.key_)) {}
  KeyClaim& operator=(KeyClaim&&) = delete;
  KeyClaim(const KeyClaim&) = delete;
  KeyClaim& operator=(const KeyClaim&) = delete;
  // Takes the Store lock: never let a claim go while holding it.
  ~KeyClaim() {
    if (store_ != nullptr) store_->lock()->intake_claims.erase(key_);
  }

 private:
  KeyClaim(SharedStore& store, std::string key) : store_(&store), key_(std::move(key)) {}

  SharedStore* store_;
  std::string key_;
};

// ---- file work; the run's thread, no lock held ----

// The listed path (as text) of the first switched-on folder that is the
// file's direct parent, compared as listed and, failing that, as resolved.
// The folders' resolved forms are those of the latest watch rebuild; only a
// folder that was not resolved then is resolved here, and the parent only
// when no folder matches as listed.
std::optional<std::string> watching_folder(const fs::path& parent, const std::vector<EnabledFolder>& folders,
                                           const std::vector<ResolvedFolder>& resolved_at_rebuild) {
  for (const auto& folder : folders) {
    if (same_path(folder.path, parent)) return utf8_lossy(folder.path.native());
  }
  std::error_code ec;
  const fs::path resolved_parent = fs::canonical(parent, ec);
  if (ec) return std::nullopt;
  for (const auto& folder : folders) {
    const auto known = std::find_if(resolved_at_rebuild.begin(), resolved_at_rebuild.end(),
                                    [&](const ResolvedFolder& r) { return r.listed == folder.path; });
    std::optional<fs::path> resolved;
    if (known != resolved_at_rebuild.end() && known->resolved) {
      resolved = known->resolved;
    } else {
      std::error_code fec;
      fs::path now = fs::canonical(folder.path, fec);
      if (!fec) resolved = std::move(now);
    }
    if (resolved && same_path(*resolved, resolved_parent)) return utf8_lossy(folder.path.native());
  }
  return std::nullopt;
}

struct FileRead {
  std::string bytes;
  std::int64_t file_time = 0;
};

std::string size_text(std::uint64_t size) { return fmt::format("size {} outside limits", size); }

template <class T>
using FileResult = Result<T, FileOpenFailure>;

FileOpenFailure failure_of(int err) { return FileOpenFailure{system_text(err), err}; }

// Opens the candidate: below the system's temporary folder without
// following a link anywhere on the way, in a folder others may write into
// without following a link in the file's place (`shared`, either way).
FileResult<FolderOpen> open_candidate(const fs::path& path, const std::optional<TempRoute>& route,
                                      const TempFolderRules& rules) {
  // O_NONBLOCK: a FIFO dropped into a watched folder must not hang the
  // open; its size of 0 refuses it below.
  constexpr int kFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  if (!route) return open_in_watched_folder(path, rules, kFlags);
  FileResult<UniqueFd> below = open_below_temp_folder(*route, rules, kFlags);
  if (!below) return below.take_error();
  return FolderOpen{std::move(below).value(), true};
}

// Metadata, the owner rule, the size check and the read, all on one
// descriptor, so the file that is checked is the file that is read. The
// failure's text is the run's drop text.
FileResult<FileRead> read_candidate(const fs::path& path, std::uint64_t limit, const TempFolderRules& rules,
                                    const std::function<void(const fs::path&)>& before_read) {
  const std::optional<TempRoute> route = route_below_temp_folder(path, rules.temp_folder);
  FileResult<FolderOpen> opened = open_candidate(path, route, rules);
  if (!opened) return opened.take_error();
  const FolderOpen candidate = std::move(opened).value();
  const UniqueFd& fd = candidate.fd;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return failure_of(errno);
  // Others may write into the system's temporary folder, and into a
  // watched folder that is not the user's alone: a file of someone else
  // there is not this office's document.
  if (candidate.shared && rules.owner_of(st) != rules.current_uid) return FileOpenFailure{"owned by another user", 0};

  FileRead read;
  read.file_time = system_time_millis(st.st_mtim);
  const auto size = static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0));
  if (size < kMinPdfBytes || size > limit) return FileOpenFailure{size_text(size), 0};

  if (before_read) before_read(path);
  // One byte beyond the limit is enough to know that the file grew past it
  // since the check; it is never read whole.
  const std::uint64_t most = limit + 1;
  read.bytes.reserve(static_cast<std::size_t>(std::min(size, most)));
  if (const int err = read_up_to(fd.get(), most, read.bytes); err != 0) return failure_of(err);
  if (read.bytes.size() < kMinPdfBytes || read.bytes.size() > limit) {
    struct stat now_st {};
    const std::uint64_t now_size =
        ::fstat(fd.get(), &now_st) == 0 ? static_cast<std::uint64_t>(now_st.st_size) : read.bytes.size();
    return FileOpenFailure{size_text(std::max<std::uint64_t>(now_size, read.bytes.size())), 0};
  }
  return read;
}

// "work/{key}.pdf", created or replaced; mode 0600, it is a customer's document.
FileResult<Ok> write_working_copy(const fs::path& work_dir, const fs::path& copy, const std::string& bytes) {
  std::error_code ec;
  fs::create_directories(work_dir, ec);
  if (ec) return failure_of(ec.value());
  UniqueFd fd(::open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd.valid()) return failure_of(errno);
  if (const int err = write_all(fd.get(), bytes); err != 0) return failure_of(err);
  // On its way to the disk while the text is read: the sync before the
  // queue names it (durable_copy) then has little left to wait for.
  start_writeback(fd.get());
  if (!fd.close_now()) return failure_of(errno);
  return Ok{};
}

// ---- the steps ----

IntakeOutcome dropped(std::string text, std::string key = {}) {
  return IntakeOutcome{IntakeEnd::Dropped, std::move(text), std::nullopt, std::move(key)};
}

IntakeOutcome dropped(const FileOpenFailure& failure, std::string key = {}) {
  IntakeOutcome out = dropped(failure.text, std::move(key));
  out.transient = is_transient_file_error(failure.err);
  return out;
}

bool has_pdf_header(std::string_view bytes) {
  return bytes.substr(0, kPdfHeaderWindow).find("%PDF-") != std::string_view::npos;
}

// The order number a window read found for exactly this file, when one was
// under way. Counted in the statistics only when there was an entry.
std::optional<std::string> collect_window_auftrag(Core& core, const fs::path& path) {
  auto pending = take_window_read(core.window_reads(), path);
  if (!pending) return std::nullopt;

  std::optional<std::string> auftrag;
  auto answer = pending->recv_for(kWindowReadWait);
  if (answer && answer->auftrag) {
    log_info(log_target::kWindowAuftrag, "window Auftrag read");
    auftrag = std::move(answer->auftrag);
  } else {
    const WindowReadFailure failure = answer ? answer->failure : WindowReadFailure::NoAnswer;
    log_info(log_target::kWindowAuftrag, "window Auftrag not read ({})", window_read_failure_name(failure));
  }

  bool restart_was_asked = false;
  {
    auto store = core.store().lock();
    Stats& stats = store->settings.stats;
    ++stats.window_looked;
    restart_was_asked = store->settings.bridge_restart;
    if (auftrag) {
      ++stats.window_read;
      store->settings.bridge_restart = false;
    }
    save_settings(*store);
  }
  if (restart_was_asked) emit_state(core);
  return auftrag;
}

std::optional<std::string> active_check(Core& core) {
  if (!is_paired(core)) return "not active";
  auto store = core.store().lock();
  if (store->settings.paused || !store->settings.auto_import) return "not active";
  return std::nullopt;
}

IntakeOutcome refuse(Core& core, const std::string& key, const fs::path& working_copy, const Refusal& refusal,
                     const std::optional<std::string>& folder, const std::string& file_name, DocumentOrigin origin,
                     AfterDisk::Steps& then) {
  (void)file_work([working_copy] {
    std::error_code ignored;
    fs::remove(working_copy, ignored);
    return true;
  });
  {
    auto refused = core.recently_refused().lock();
    refused->push_back(key);
    while (refused->size() > kRecentlyRefusedCap) refused->pop_front();
  }
  {
    auto store = core.store().lock();
    ++store->settings.stats.unrecognized;
    save_settings(*store);
  }
  log_info(log_target::kIntake, "PDF {} is not a booking document of this agency ({})", short_sha(key),
           skipped_reason_log_name(refusal.reason));

  std::optional<std::string> place = folder ? folder_label_for(core, *folder) : std::nullopt;
  const SkippedItem item =
      new_skipped_record(refusal.reason, refusal.kind, std::move(place), file_name, origin, core.clock());
  put_skipped(*core.store().lock(), item);
  then.emplace_back([shell = &core.shell(), item] { emit_skipped_event(*shell, item); });
  return IntakeOutcome{IntakeEnd::Refused, {}, refusal, key};
}

IntakeOutcome accept(Core& core, const std::string& key, const fs::path& working_copy, const DocumentFacts& facts,
                     AfterDisk::Steps& then) {
  const std::string outbox_name = key + ".pdf";
  const fs::path outbox_path = core.data_dir() / "outbox" / outbox_name;
  auto moved = file_work([working_copy, outbox_path]() -> FileResult<Ok> {
    if (::rename(working_copy.c_str(), outbox_path.c_str()) != 0) return failure_of(errno);
    // The copy's bytes on the disk now, its name in the outbox with the
    // batch that writes the queue item naming it, before queue.json: after
    // a power cut the queue never names an empty or missing copy.
    if (const int err = durable_copy(outbox_path); err != 0) {
      std::error_code ignored;
      fs::remove(outbox_path, ignored);
      return failure_of(err);
    }
    return Ok{};
  });
  if (!moved) return dropped(std::string(kBackgroundTaskFailed), key);
  if (!*moved) {
    const FileOpenFailure& failure = moved->error();
    // Recognised, yet it will not be sent: worth a line in the written log,
    // unless the file gets another try. The working copy stays in "work"
    // until the next start.
    if (!is_transient_file_error(failure.err)) {
      log_warn(log_target::kIntake, "PDF {} recognised but not moved into the outbox: {}", short_sha(key),
               failure.text);
    }
    return dropped(failure, key);
  }
  sync_folder_first(*core.store().lock(), outbox_path.parent_path());
  log_info(log_target::kIntake, "PDF {} recognised ({})", short_sha(key), document_origin_name(facts.origin));
  // Declined when the content was marked seen since the claim (the transfer
  // of a trip does so without a claim); the copy is gone again then, and
  // nothing of it is counted.
  if (!enqueue_upload(core, key, facts, outbox_name, &then)) return dropped(std::string(kAlreadyHandled), key);
  {
    auto store = core.store().lock();
    ++store->settings.stats.recognized;
    count_folder_recognized(store->settings, facts.folder);
    save_settings(*store);
  }
  return IntakeOutcome{IntakeEnd::Accepted, {}, std::nullopt, key};
}

// Everything between the permit and the end; the caller holds the job
// count and writes the debug line. The permit is given back as soon as the
// text is read.
IntakeOutcome run_intake(Core& core, const fs::path& path, DocumentOrigin origin, const IntakeOptions& options,
                         PermitGuard& permit, AfterDisk::Steps& then) {
  std::optional<std::string> window_auftrag;
  if (origin == DocumentOrigin::MyjackTemp) window_auftrag = collect_window_auftrag(core, path);

  if (auto inactive = active_check(core)) return dropped(std::move(*inactive));

  const fs::path parent = path.parent_path();
  if (parent.empty()) return dropped("folder not watched");
  std::vector<EnabledFolder> enabled = enabled_watch_folders(core);
  std::vector<ResolvedFolder> resolved = *core.resolved_folders().lock();
  auto matched = file_work([&parent, &enabled, &resolved] { return watching_folder(parent, enabled, resolved); });
  if (!matched) return dropped(std::string(kBackgroundTaskFailed));
  if (!*matched) return dropped("folder not watched");
  const std::optional<std::string> folder = std::move(*matched);

  const std::uint64_t limit = core.store().lock()->settings.max_file_bytes;

  auto read = file_work(
      [&path, limit, &options] { return read_candidate(path, limit, options.temp_folder, options.before_read); });
  if (!read) return dropped(std::string(kBackgroundTaskFailed));
  if (!*read) return dropped(read->error());
  FileRead file = std::move(read->value());

  if (!has_pdf_header(file.bytes)) return dropped("no PDF header");
  const std::string key = sha256_hex(file.bytes);

  // Claimed before the working copy exists: two intakes of the same bytes
  // would share its name and the outbox name.
  std::optional<KeyClaim> claim = KeyClaim::take(core.store(), key);
  if (!claim) return dropped(std::string(kAlreadyHandled), key);
  {
    auto refused = core.recently_refused().lock();
    if (std::find(refused->begin(), refused->end(), key) != refused->end()) {
      return dropped(std::string(kAlreadyHandled), key);
    }
  }

  {
    auto store = core.store().lock();
    ++store->settings.stats.pdf_seen;
    count_folder_seen(store->settings, folder);
    save_settings(*store);
  }

  const fs::path work_dir = core.data_dir() / "work";
  const fs::path working_copy = work_dir / (key + ".pdf");
  auto written = file_work([&work_dir, &working_copy, bytes = std::move(file.bytes)] {
    return write_working_copy(work_dir, working_copy, bytes);
  });
  if (!written) return dropped(std::string(kBackgroundTaskFailed), key);
  if (!*written) return dropped(written->error(), key);

  const std::string file_name = display_file_name(path);
  if (is_booking_program_list(file_name)) {
    return refuse(core, key, working_copy, Refusal{SkippedReason::List, std::nullopt}, folder, file_name, origin, then);
  }

  const Markers markers = clone_markers(core.store().lock()->settings.markers);
  // On this task's own thread, which holds a permit and may wait. Only
  // whether it failed matters here; the failure's text stays unlogged.
  const ExtractOutcome extracted = options.extract(working_copy, work_dir);
  // The rest is writing: the next document's extraction need not wait for
  // this one's disk.
  permit.release();

  const bool from_booking_program_temp = origin == DocumentOrigin::MyjackTemp;
  const bool lenient = from_booking_program_temp && (window_auftrag || is_backoffice_document_name(file_name));
  const Classification decision = classify_document(extracted, markers, from_booking_program_temp, lenient);
  if (!decision.accepted()) {
    return refuse(core, key, working_copy, *decision.refusal, folder, file_name, origin, then);
  }

  return accept(core, key, working_copy,
                DocumentFacts{file_name, folder, std::move(window_auftrag), file.file_time, origin}, then);
}

}  // namespace

// ---- window reads ----

std::string_view window_read_failure_name(WindowReadFailure failure) {
  switch (failure) {
    case WindowReadFailure::NoWindow: return "NoWindow";
    case WindowReadFailure::NoHeader: return "NoHeader";
    case WindowReadFailure::Changed: return "Changed";
    case WindowReadFailure::NoAnswer: return "NoAnswer";
  }
  return "NoAnswer";
}

OneShotSender<WindowReadAnswer> register_window_read(WindowReads& reads, std::filesystem::path path, Clock& clock) {
  auto [sender, receiver] = OneShot<WindowReadAnswer>::create(clock);
  reads.entries.lock()->push_back(WindowReads::Entry{std::move(path), std::move(receiver)});
  return std::move(sender);
}

std::optional<OneShotReceiver<WindowReadAnswer>> take_window_read(WindowReads& reads,
                                                                  const std::filesystem::path& path) {
  auto entries = reads.entries.lock();
  auto it = std::find_if(entries->begin(), entries->end(),
                         [&](const WindowReads::Entry& e) { return same_path(e.path, path); });
  if (it == entries->end()) return std::nullopt;
  OneShotReceiver<WindowReadAnswer> answer = std::move(it->answer);
  entries->erase(it);
  return answer;
}

// ---- the intake ----

TextExtractor child_text_extractor() {
  return [](const std::filesystem::path& pdf, const std::filesystem::path& work_dir) {
    return extract_text_in_child(pdf, work_dir);
  };
}

IntakeOutcome intake_file(Core& core, const std::filesystem::path& path, DocumentOrigin origin,
                          const IntakeOptions& options) {
  // The run's changes go to disk with the batches of the Store; it waits
  // for them once, at its end, with the permit already given back, or
  // leaves the wait to the AfterDisk.
  SharedStore::WriteBehind behind(core.store());
  auto permit = core.intake_permits().acquire();
  if (!permit) return IntakeOutcome{IntakeEnd::Closed, {}, std::nullopt, {}};
  // Counted while it lasts, its wait for the disk included: the updater's
  // quiet-moment test reads the count.
  auto running = std::make_shared<const BusyCount::Guard>(core.busy());

  AfterDisk::Steps then;
  IntakeOutcome outcome = run_intake(core, path, origin, options, *permit, then);
  permit->release();
  if (outcome.end == IntakeEnd::Dropped) log_debug(log_target::kIntake, "skipped a file: {}", outcome.text);
  if (options.after_disk != nullptr) {
    options.after_disk->hand(behind.leave(), [then = std::move(then), running = std::move(running)] {
      for (const AfterDisk::Step& step : then) step();
    });
    return outcome;
  }
  behind.wait();
  for (const AfterDisk::Step& step : then) step();
  return outcome;
}

void spawn_intake(Core& core, std::filesystem::path path, DocumentOrigin origin, IntakeOptions options) {
  Core* c = &core;
  const bool started = core.tasks().spawn([c, path = std::move(path), origin, options = std::move(options)] {
    (void)intake_file(*c, path, origin, options);
  });
  if (!started) log_debug(log_target::kIntake, "skipped a file: {}", "the program is ending");
}

// ---- helpers ----

bool is_transient_file_error(int err) {
  switch (err) {
    case EIO:
    case EAGAIN:
    case EINTR:
    case EMFILE:
    case ENFILE:
    case ENOSPC: return true;
    default: return false;
  }
}

std::optional<std::string> folder_label_for(Core& core, const std::filesystem::path& folder) {
  for (const auto& entry : watched_folders(core)) {
    if (same_path(entry.path, folder)) return entry.label;
  }
  return std::nullopt;
}

void count_folder_seen(Settings& settings, const std::optional<std::string>& folder) {
  if (folder) ++settings.folder_stats[*folder].seen;
}

void count_folder_recognized(Settings& settings, const std::optional<std::string>& folder) {
  if (folder) ++settings.folder_stats[*folder].recognized;
}

Markers clone_markers(const Markers& markers) { return markers; }

std::int64_t system_time_millis(const struct timespec& time) {
  if (time.tv_sec < 0) return 0;
  return static_cast<std::int64_t>(time.tv_sec) * 1000 + static_cast<std::int64_t>(time.tv_nsec / 1'000'000);
}

std::string_view skipped_reason_log_name(SkippedReason reason) {
  switch (reason) {
    case SkippedReason::List: return "List";
    case SkippedReason::Paperwork: return "Paperwork";
    case SkippedReason::NotTravel: return "NotTravel";
    case SkippedReason::OtherAgency: return "OtherAgency";
    case SkippedReason::Unreadable: return "Unreadable";
  }
  return "NotTravel";
}

}  // namespace tessaro
