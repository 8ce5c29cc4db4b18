#include "pipeline/trip/trip.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <system_error>
#include <unordered_set>

#include "core/core.hpp"
#include "core/launch_args.hpp"
#include "core/log.hpp"
#include "core/records_json.hpp"
#include "core/store.hpp"
#include "runtime/fd_io.hpp"
#include "runtime/text.hpp"
#include "runtime/unique_fd.hpp"
#include "runtime/uuid.hpp"

namespace tessaro {
namespace fs = std::filesystem;

namespace {

[[nodiscard]] Error errno_error(std::string_view what, int err = errno) {
  return Error::io(std::string(what) + ": " + std::generic_category().message(err));
}

// A temporary file that is unlinked when it goes, unless it was renamed
// into place.
class PendingFile {
 public:
  explicit PendingFile(fs::path path) : path_(std::move(path)) {}
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  ~PendingFile() {
    if (!committed_) (void)::unlink(path_.c_str());
  }

  [[nodiscard]] const fs::path& path() const { return path_; }
  void committed() { committed_ = true; }

 private:
  fs::path path_;
  bool committed_ = false;
};

}  // namespace

// ---- the booking lock ----

BookingLock lock_booking(Core& core) { return core.booking().lock(); }

// ---- start-up ----

Booking prune_loaded_booking(Booking loaded, const fs::path& data_dir) {
  Booking trip;
  // The id becomes a segment of the portal's paths; anything but an id as
  // the portal gives them could address another resource there.
  if (loaded.server_id && !is_valid_id(*loaded.server_id)) {
    log_warn(log_target::kBooking, "{}: serverId dropped, it is not a portal identifier", kBookingFileName);
    loaded.server_id.reset();
  }
  trip.server_id = std::move(loaded.server_id);
  trip.error = std::move(loaded.error);
  for (std::size_t i = 0; i < loaded.files.size(); ++i) {
    BookingFile& file = loaded.files[i];
    // The digest names the copy in the booking folder; one that is not a
    // digest could name a file anywhere, which the transfer would send.
    if (file.sha256 && !is_document_key(*file.sha256)) {
      log_warn(log_target::kBooking, "{}: file {} dropped, its sha256 is not a document key", kBookingFileName, i + 1);
      continue;
    }
    bool keep = false;
    switch (file.state) {
      case BookingFileState::Checking:
        // Its check task did not survive the restart.
        keep = false;
        break;
      case BookingFileState::Refused: keep = true; break;
      case BookingFileState::Ready:
      case BookingFileState::Sent: {
        struct stat st {};
        keep = file.sha256 && ::stat(booking_file_path(data_dir, *file.sha256).c_str(), &st) == 0;
        break;
      }
    }
    if (keep) trip.files.push_back(std::move(file));
  }
  return trip;
}

void load_booking(Core& core) {
  auto loaded = load_json<Booking>(core.data_dir() / kBookingFileName, Booking{});
  Booking pruned = prune_loaded_booking(std::move(loaded), core.data_dir());
  *core.booking().lock() = std::move(pruned);
}

// ---- saving ----

void save_booking(Core& core) {
  BookingView view;
  {
    BookingLock trip = lock_booking(core);
    // Under the lock, so the file on disk is always one state of the trip
    // and two saves cannot write their states in the wrong order.
    save_json(core.data_dir() / kBookingFileName, to_json_value(*trip));
    // A check may be writing its copy right now; its name is not in the
    // trip yet, so tidying would take it away.
    if (!any_file_in(*trip, BookingFileState::Checking)) tidy_booking_folder(core.data_dir(), *trip);
    view = booking_snapshot(*trip);
  }
  core.shell().emit_all(kBookingEvent, booking_view_json(view));

  bool any_refused = false;
  {
    BookingLock trip = lock_booking(core);
    any_refused = any_file_in(*trip, BookingFileState::Refused);
  }
  // The dock takes its own lock; the booking lock is released by now.
  core.events().refresh_dock(any_refused);
}

void tidy_booking_folder(const fs::path& data_dir, const Booking& trip) {
  std::unordered_set<std::string> copies;
  for (const auto& file : trip.files) {
    if (file.sha256) copies.insert(*file.sha256 + ".pdf");
  }
  std::error_code ec;
  fs::directory_iterator it(data_dir / kBookingFolderName, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& entry = it->path();
    if (copies.contains(utf8_lossy(entry.filename().native()))) continue;
    // unlink, not remove: a folder someone put here is not ours to delete.
    (void)::unlink(entry.c_str());
  }
}

fs::path booking_file_path(const fs::path& data_dir, std::string_view name) {
  return data_dir / kBookingFolderName / (std::string(name) + ".pdf");
}

Result<void> write_booking_copy(const fs::path& data_dir, std::string_view sha256, std::string_view bytes) {
  const fs::path folder = data_dir / kBookingFolderName;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return Error::io("create " + folder.string() + ": " + ec.message());

  // A name of its own per write: two checks of the same document may write
  // at the same time, and a shared temporary name would mix their bytes.
  PendingFile pending(folder / ("." + new_uuid_v4() + ".tmp"));
  UniqueFd fd(::open(pending.path().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) return errno_error("open");
  if (const int err = write_all(fd.get(), bytes); err != 0) return errno_error("write", err);
  if (const int err = sync_fd(fd.get()); err != 0) return errno_error("fsync", err);
  if (!fd.close_now()) return errno_error("close");
  const fs::path copy = booking_file_path(data_dir, sha256);
  if (::rename(pending.path().c_str(), copy.c_str()) != 0) return errno_error("rename");
  pending.committed();

  // The copy is whole under its name now. Should the folder's entry be lost
  // to a power cut all the same, the next start finds the copy missing and
  // drops its file; so a failed folder sync is no reason to refuse it.
  (void)sync_folder(folder);
  return Ok{};
}

// ---- small operations ----

void clear_booking(Booking& trip) {
  trip.files.clear();
  trip.server_id.reset();
  trip.error.reset();
}

BookingView booking_snapshot(const Booking& trip) {
  return BookingView{clone_booking_files(trip.files), trip.sending, trip.error};
}

std::vector<BookingFile> clone_booking_files(const std::vector<BookingFile>& files) { return files; }

bool any_file_in(const Booking& trip, BookingFileState state) {
  for (const auto& file : trip.files) {
    if (file.state == state) return true;
  }
  return false;
}

BookingFile* find_booking_file(Booking& trip, std::string_view id) {
  for (auto& file : trip.files) {
    if (file.id == id) return &file;
  }
  return nullptr;
}

BookingView booking_view(Core& core) {
  BookingLock trip = lock_booking(core);
  return booking_snapshot(*trip);
}

// ---- JSON ----

std::string booking_view_json(const BookingView& view) { return dump_compact(to_json_value(view)); }

void write_booking_view_json(const BookingView& view, std::string& out) { out += booking_view_json(view); }

std::string booking_file_json(const Booking& trip) { return dump_pretty(to_json_value(trip)); }

// ---- events ----

void emit_show_booking(Shell& shell, const std::optional<std::string>& refusal) {
  if (refusal) log_info(log_target::kBooking, "files not added: {}", *refusal);
  shell.emit_all(kShowBookingEvent, refusal ? dump_compact(OrderedJson(*refusal)) : std::string("null"));
}

// ---- field tables ----

const std::vector<JsonField<BookingFile>>& JsonRecord<BookingFile>::fields() {
  static const std::vector<JsonField<BookingFile>> f = {
      field("id", &BookingFile::id, kRequired),        field("fileName", &BookingFile::file_name, kRequired),
      field("state", &BookingFile::state, kRequired),  field("message", &BookingFile::message),
      field("sha256", &BookingFile::sha256),           field("source", &BookingFile::source, kOmitWhenAbsent),
      field("overridable", &BookingFile::overridable),
  };
  return f;
}

const std::vector<JsonField<Booking>>& JsonRecord<Booking>::fields() {
  static const std::vector<JsonField<Booking>> f = {
      field("files", &Booking::files),
      field("serverId", &Booking::server_id),
      field("error", &Booking::error),
  };
  return f;
}

const std::vector<JsonField<BookingView>>& JsonRecord<BookingView>::fields() {
  static const std::vector<JsonField<BookingView>> f = {
      field("files", &BookingView::files),
      field("sending", &BookingView::sending),
      field("error", &BookingView::error),
  };
  return f;
}

}  // namespace tessaro
