#include "pipeline/trip/trip_intake.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <system_error>
#include <type_traits>
#include <utility>

#include "core/lists.hpp"
#include "core/log.hpp"
#include "pipeline/booking_program/booking_program_names.hpp"
#include "pipeline/intake/file_work.hpp"
#include "pipeline/intake/recognize.hpp"
#include "runtime/fd_io.hpp"
#include "runtime/sha256.hpp"
#include "runtime/text.hpp"
#include "runtime/unique_fd.hpp"
#include "runtime/uuid.hpp"

namespace tessaro {
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kMebibyte = 1'048'576;

// The working copy exists only while the text is read; removed when this
// goes, whatever the outcome (a failed removal is ignored).
class WorkingCopy {
 public:
  explicit WorkingCopy(fs::path path) : path_(std::move(path)) {}
  WorkingCopy(const WorkingCopy&) = delete;
  WorkingCopy& operator=(const WorkingCopy&) = delete;
  ~WorkingCopy() { (void)::unlink(path_.c_str()); }

  [[nodiscard]] const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

struct FileBytes {
  std::string bytes;
  std::uint64_t size = 0;  // by the metadata
};

// The check's file work, on the check's own thread: metadata (links
// followed), regular file, size, the whole read. A file that grew past the
// limit since its metadata was read is refused as too large; it is never
// read beyond one byte over the limit.
std::variant<FileBytes, BookingRefusal> read_for_booking(const fs::path& path, std::uint64_t limit,
                                                         const BookingIntakeOptions& options) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return intake_refusal(booking_sentence::kNotFound);
  if (!S_ISREG(st.st_mode)) return intake_refusal(booking_sentence::kNotPdf);
  const auto size = static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0));
  const BookingRefusal too_large =
      intake_refusal(fmt::format(fmt::runtime(booking_sentence::kTooLarge), limit / kMebibyte));
  if (size > limit) return too_large;

  // O_NONBLOCK: should a FIFO have taken the file's place since the
  // metadata, the open must not hang; fstat then refuses it.
  constexpr int kFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  const UniqueFd fd(options.open_for_reading ? options.open_for_reading(path, kFlags) : ::open(path.c_str(), kFlags));
  if (!fd.valid()) return intake_refusal(booking_sentence::kUnreadable);
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) return intake_refusal(booking_sentence::kUnreadable);
  if (!S_ISREG(opened.st_mode)) return intake_refusal(booking_sentence::kNotPdf);

  FileBytes file;
  file.size = size;
  const std::uint64_t most = limit + 1;
  file.bytes.reserve(static_cast<std::size_t>(std::min(size, most)));
  if (read_up_to(fd.get(), most, file.bytes) != 0) return intake_refusal(booking_sentence::kUnreadable);
  if (file.bytes.size() > limit) return too_large;
  return file;
}

// "%PDF-" wholly within the first 1,024 bytes of what was read, and the
// file by its metadata at least that long.
bool passes_pdf_test(const FileBytes& file) {
  if (file.size < kMinPdfBytes || file.bytes.size() < 5) return false;
  return std::string_view(file.bytes).substr(0, kPdfHeaderWindow).find("%PDF-") != std::string_view::npos;
}

// "work/{uuid}.pdf", created new; mode 0600, it is a customer's document.
Result<void> write_working_copy(const fs::path& work_dir, const fs::path& copy, std::string_view bytes) {
  std::error_code ec;
  fs::create_directories(work_dir, ec);
  if (ec) return Error::io(ec.message());
  UniqueFd fd(::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) return Error::io(std::generic_category().message(errno));
  if (const int err = write_all(fd.get(), bytes); err != 0) return Error::io(std::generic_category().message(err));
  if (!fd.close_now()) return Error::io(std::generic_category().message(errno));
  return Ok{};
}

// What recognition made of the text: none for accepted.
struct RecognitionRefusal {
  SkippedReason reason;
  std::optional<DocumentKind> kind;
  std::string_view sentence;
};

// The first rule that applies. A person chose this file, so the agency's
// marker is not asked for.
std::optional<RecognitionRefusal> recognise(const ExtractOutcome& extracted, const Markers& markers) {
  if (!extracted.ok) return RecognitionRefusal{SkippedReason::Unreadable, {}, booking_sentence::kExtractionFailed};
  if (trim_white_space(extracted.text).empty()) {
    return RecognitionRefusal{SkippedReason::Unreadable, {}, booking_sentence::kNoText};
  }
  if (find_order_numbers(extracted.text).size() >= 4) {
    return RecognitionRefusal{SkippedReason::List, {}, booking_sentence::kList};
  }
  if (auto kind = negative_document_class(extracted.text, markers.non_travel, false)) {
    return RecognitionRefusal{SkippedReason::Paperwork, kind, booking_sentence::kPaperwork};
  }
  const RecognitionScore score = score_travel_document(extracted.text, markers);
  if (score.booking_keyword && score.travel_vocabulary && !score.negative_class) return std::nullopt;
  return RecognitionRefusal{SkippedReason::NotTravel, {}, booking_sentence::kNotTravel};
}

bool overridable_reason(SkippedReason reason) {
  return reason == SkippedReason::Unreadable || reason == SkippedReason::NotTravel;
}

// Takes the Store lock; the caller holds no lock.
void record_refusal(Core& core, SkippedReason reason, std::optional<DocumentKind> kind) {
  record_skipped(core.store(), core.shell(),
                 new_skipped_record(reason, kind, std::nullopt, {}, DocumentOrigin::Manual, core.clock()));
}

// Only a file that will go out (or went out) with the trip can make a new
// one its twin. A file the portal turned away is "refused" yet keeps the
// SHA-256 it was accepted with (booking.json stores it as it is), and a
// refused file counts as carrying none: its bytes, added again, are
// examined on their own instead of being dropped without a word.
bool is_twin_candidate(const BookingFile& f) {
  return f.state == BookingFileState::Ready || f.state == BookingFileState::Sent;
}

// The storing stage: the copy, then the outcome into the trip under the
// booking lock, then the save.
void store_outcome(Core& core, const std::string& file_id, BookingCheck outcome) {
  if (auto* accepted = std::get_if<BookingAccepted>(&outcome)) {
    const fs::path& data_dir = core.data_dir();
    auto written =
        file_work([&data_dir, accepted] { return write_booking_copy(data_dir, accepted->sha256, accepted->bytes); });
    if (!written || !written->ok()) {
      // Like every refusal of a check, it is the file's message on the trip
      // page, not a line of the log.
      log_debug(log_target::kBooking, "no copy of a trip file: {}",
                written ? written->error().detail : std::string("the copy failed unexpectedly"));
      outcome = intake_refusal(booking_sentence::kNotStored);
    }
  }

  {
    BookingLock trip = lock_booking(core);
    if (auto* accepted = std::get_if<BookingAccepted>(&outcome)) {
      const bool twin = std::any_of(trip->files.begin(), trip->files.end(), [&](const BookingFile& f) {
        return f.id != file_id && is_twin_candidate(f) && f.sha256 == accepted->sha256;
      });
      if (twin) {
        // Both would share one copy and go out twice: the trip keeps the
        // file that got there first.
        std::erase_if(trip->files, [&](const BookingFile& f) { return f.id == file_id; });
      } else if (BookingFile* file = find_booking_file(*trip, file_id)) {
        file->sha256 = accepted->sha256;
        file->state = BookingFileState::Ready;
        file->message.reset();
        file->overridable = false;
      }
    } else if (BookingFile* file = find_booking_file(*trip, file_id)) {
      auto& refusal = std::get<BookingRefusal>(outcome);
      file->state = BookingFileState::Refused;
      file->message = std::move(refusal.sentence);
      file->overridable = refusal.overridable;
    }
  }
  save_booking(core);
}

void spawn_check(Core& core, std::string file_id, fs::path path, bool take_anyway, BookingIntakeOptions options) {
  Core* c = &core;
  const bool started =
      core.tasks().spawn([c, id = std::move(file_id), p = std::move(path), take_anyway, opts = std::move(options)] {
        booking_intake_task(*c, id, p, take_anyway, opts);
      });
  // Refused only while the program stops; the file stays "checking" and is
  // dropped at the next start.
  if (!started) log_warn(log_target::kBooking, "a trip file's check could not be started");
}

Error refusal_error(std::string sentence) { return Error{ErrorKind::Invalid, std::move(sentence), {}}; }

}  // namespace

BookingRefusal intake_refusal(std::string_view sentence) { return BookingRefusal{std::string(sentence), false}; }

BookingCheck check_booking_file(Core& core, const fs::path& path, bool take_anyway,
                                const BookingIntakeOptions& options) {
  // Counted while it lasts: the updater's quiet-moment test must see the
  // program busy.
  const BusyCount::Guard counted = core.busy().count();
  const std::uint64_t limit = core.store().lock()->settings.max_file_bytes;

  // Only an unexpected failure (out of memory) ends here.
  auto read = file_work([&path, limit, &options] { return read_for_booking(path, limit, options); });
  if (!read) return intake_refusal(kShuttingDownSentence);
  if (auto* refused = std::get_if<BookingRefusal>(&*read)) return std::move(*refused);
  FileBytes file = std::get<FileBytes>(std::move(*read));
  if (!passes_pdf_test(file)) return intake_refusal(booking_sentence::kNotPdf);

  if (is_booking_program_list(display_file_name(path))) {
    record_refusal(core, SkippedReason::List, std::nullopt);
    return intake_refusal(booking_sentence::kList);
  }

  auto permit = core.intake_permits().acquire();
  if (!permit) return intake_refusal(kShuttingDownSentence);

  const fs::path work_dir = core.data_dir() / "work";
  ExtractOutcome extracted;
  {
    const WorkingCopy copy(work_dir / (new_uuid_v4() + ".pdf"));
    auto written = file_work([&] { return write_working_copy(work_dir, copy.path(), file.bytes); });
    if (!written) return intake_refusal(kShuttingDownSentence);
    if (!written->ok()) return intake_refusal(booking_sentence::kNotStored);
    extracted = options.extract ? options.extract(copy.path(), work_dir) : extract_text_in_child(copy.path(), work_dir);
  }
  const Markers markers = core.store().lock()->settings.markers;

  if (auto refusal = recognise(extracted, markers)) {
    if (!(take_anyway && overridable_reason(refusal->reason))) {
      record_refusal(core, refusal->reason, refusal->kind);
      return BookingRefusal{std::string(refusal->sentence), overridable_reason(refusal->reason)};
    }
  }
  std::string sha256 = sha256_hex(file.bytes);
  // The permit and then the count are given back on the way out.
  return BookingAccepted{std::move(file.bytes), std::move(sha256)};
}

void booking_intake_task(Core& core, const std::string& file_id, const fs::path& path, bool take_anyway,
                         const BookingIntakeOptions& options) {
  store_outcome(core, file_id, check_booking_file(core, path, take_anyway, options));
  if (options.after_check) options.after_check(file_id);
}

void spawn_take_anyway(Core& core, std::string file_id, fs::path path, BookingIntakeOptions options) {
  spawn_check(core, std::move(file_id), std::move(path), true, std::move(options));
}

Result<BookingView> add_files_to_booking(Core& core, const std::vector<fs::path>& paths,
                                         const BookingIntakeOptions& options) {
  if (!is_paired(core)) return refusal_error(std::string(kNotPairedSentence));

  std::vector<std::string> added;
  {
    BookingLock trip = lock_booking(core);
    if (trip->sending) return refusal_error(std::string(kBookingSendingSentence));
    // Tested and appended under one hold, so two adders cannot both pass.
    if (trip->files.size() + paths.size() > kMaxBookingFiles) {
      return refusal_error(fmt::format(fmt::runtime(booking_sentence::kTooManyFiles), kMaxBookingFiles));
    }
    trip->error.reset();
    added.reserve(paths.size());
    for (const auto& path : paths) {
      BookingFile file;
      file.id = new_uuid_v4();
      file.file_name = display_file_name(path);
      file.state = BookingFileState::Checking;
      file.source = utf8_lossy(path.native());
      added.push_back(file.id);
      trip->files.push_back(std::move(file));
    }
  }
  // The pages see the new files as "checking" before any check can end.
  save_booking(core);
  for (std::size_t i = 0; i < paths.size(); ++i) spawn_check(core, added[i], paths[i], false, options);
  return booking_view(core);
}

void handle_opened_files(Core& core, const std::vector<fs::path>& paths, const BookingIntakeOptions& options) {
  if (paths.empty()) return;
  const bool finished = is_setup_finished(core);
  if (!finished)
    log_info(log_target::kOpenWith, "{} opened file(s) not added: the setup is not finished", paths.size());
  // The window comes up either way: the guided setup, or the trip.
  core.events().show_main_window();
  if (!finished) return;
  log_info(log_target::kOpenWith, "{} file(s) opened with Tessaro", paths.size());
  auto added = add_files_to_booking(core, paths, options);
  emit_show_booking(core.shell(), added ? std::nullopt : std::optional<std::string>(added.error().sentence));
}

}  // namespace tessaro
