/*
 * Scans the booking program's temporary folders for fresh PDFs and turns the survivors into reply
 * entries. Candidates keep nanosecond times and raw paths while they are filtered, sorted and
 * stripped of copies; text for the page is made at the end. The trip's file list is the one shared
 * state read under a lock, and it is copied out before the disk is touched. The command waits for
 * this work on the blocking pool.
 */
#include "shell/commands/recent_documents.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

#include "core/core.hpp"
#include "core/json_reader.hpp"
#include "core/watched_folders.hpp"
#include "pipeline/trip/trip.hpp"
#include "pipeline/watch/watcher.hpp"
#include "runtime/text.hpp"
#include "runtime/time_text.hpp"
#include "runtime/unicode.hpp"
#include "shell/commands/commands.hpp"

namespace tessaro {
namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

struct DirCloser {
  // The result of closedir is dropped: the folder was just read, so a failed close loses nothing.
  void operator()(DIR* dir) const { (void)::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// Seconds and nanoseconds as one count; none when it does not fit, which no
// real file time does.
std::optional<std::int64_t> nanos_of(const timespec& t) {
  // One second below the largest whole quotient, which leaves room for the nanoseconds:
  // 9,223,372,035 s plus 999,999,999 ns still fits into 64 bits.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max() / kNanosPerSecond - 1;
  if (t.tv_sec > kMax || t.tv_sec < -kMax || t.tv_nsec < 0 || t.tv_nsec >= kNanosPerSecond) return std::nullopt;
  return static_cast<std::int64_t>(t.tv_sec) * kNanosPerSecond + t.tv_nsec;
}

bool within_window(std::int64_t modified_ns, std::int64_t now_ns) {
  if (modified_ns > now_ns) return true;  // dated in the future: always recent
  // The limit is 43,200,000,000,000 ns: a file exactly that old is kept, one a nanosecond older is
  // not.
  return now_ns - modified_ns <= kRecentAgeWindowSeconds * kNanosPerSecond;
}

void scan_folder(const std::filesystem::path& folder, std::int64_t now_ns, std::vector<RecentCandidate>& out) {
  const DirHandle dir(::opendir(folder.c_str()));
  if (!dir) return;
  // The descriptor belongs to the directory stream and is closed with it, so it must not be closed
  // separately.
  const int dir_fd = ::dirfd(dir.get());
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    std::filesystem::path path = folder / std::string(name);
    // Tested on the name alone, so files of other kinds cost no stat call.
    if (!is_pdf_path(path)) continue;
    struct stat st {};
    // Resolved against the open folder, not the full path. Without AT_SYMLINK_NOFOLLOW a link
    // would report its target and could pass the regular-file test below. A file deleted since
    // readdir fails here and is skipped.
    if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_size <= 0) continue;
    const auto modified = nanos_of(st.st_mtim);
    if (!modified || !within_window(*modified, now_ns)) continue;
    // The cast to unsigned is sound because sizes of zero and below were dropped above.
    out.push_back({std::move(path), *modified, static_cast<std::uint64_t>(st.st_size)});
  }
}

// Seconds since the epoch, rounded towards the past.
std::int64_t whole_seconds(std::int64_t ns) {
  std::int64_t seconds = ns / kNanosPerSecond;
  // Division truncates towards zero, so a time before the epoch needs one step back:
  // -1,500,000,000 ns gives -1 with a negative remainder, then -2. 1,500,000,000 ns stays at 1.
  if (ns % kNanosPerSecond < 0) --seconds;
  return seconds;
}

}  // namespace

std::vector<std::filesystem::path> recent_document_folders(const std::vector<std::unique_ptr<Source>>& sources) {
  std::vector<std::filesystem::path> out;
  // Each path is moved out of its candidate, so origin has to be read first.
  for (FolderCandidate& candidate : program_folders(sources)) {
    // The system's temporary folder holds every program's files; only the
    // booking program's own folders say what it has just shown.
    if (candidate.origin == DocumentOrigin::SystemTemp) continue;
    out.push_back(std::move(candidate.path));
  }
  return out;
}

std::vector<RecentCandidate> scan_recent_documents(const std::vector<std::filesystem::path>& folders,
                                                   std::int64_t now_millis) {
  const std::int64_t now_ns = now_millis * 1'000'000;
  std::vector<RecentCandidate> found;
  for (const auto& folder : folders) scan_folder(folder, now_ns, found);
  // Newest first is what lets the loop below keep the first of several copies. Being stable, the
  // sort leaves equal times in folder order, then in the order readdir gave.
  std::stable_sort(found.begin(), found.end(),
                   [](const RecentCandidate& a, const RecentCandidate& b) { return a.modified_ns > b.modified_ns; });

  std::vector<RecentCandidate> kept;
  // Runs parallel to kept: kept_keys[i] is the key of kept[i], so both must grow together.
  std::vector<std::string> kept_keys;
  for (RecentCandidate& candidate : found) {
    // Counts kept entries, so dropped copies use up no place in the list.
    if (kept.size() == kRecentListLength) break;
    std::string key = recent_document_key(candidate.path);
    bool copy = false;
    for (std::size_t i = 0; i < kept.size() && !copy; ++i) {
      // Size and name must both agree: "plan.pdf" and "plan-1.pdf" of 5,000 bytes each are copies,
      // but with 5,000 and 5,001 bytes both stay.
      copy = kept[i].size == candidate.size && kept_keys[i] == key;
    }
    if (copy) continue;  // the newer one is kept already
    kept_keys.push_back(std::move(key));
    kept.push_back(std::move(candidate));
  }
  return kept;
}

std::string recent_document_key(const std::filesystem::path& path) {
  const std::string name = to_lower_full(path.filename().string());
  // The stem and extension are views into name, which therefore has to stay unchanged until the
  // key is built.
  std::string_view stem = name;
  std::string_view extension;
  if (const auto dot = name.rfind('.'); dot != std::string::npos) {
    stem = std::string_view(name).substr(0, dot);
    extension = std::string_view(name).substr(dot + 1);
  }
  // Looks at the last dash alone: "plan-a-12.pdf" gives "plan-a.pdf", while "plan-12-a.pdf" stays
  // whole because "a" is no number.
  if (const auto dash = stem.rfind('-'); dash != std::string_view::npos) {
    const std::string_view digits = stem.substr(dash + 1);
    const bool all_digits =
        !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (all_digits) stem = stem.substr(0, dash);
  }
  std::string key(stem);
  // Added even when there is no extension, so "scan" has the key "scan." and differs from
  // "scan.pdf".
  key += '.';
  key += extension;
  return key;
}

std::vector<RecentDocument> recent_document_entries(const std::vector<RecentCandidate>& candidates,
                                                    const std::vector<std::filesystem::path>& booking_sources) {
  std::vector<RecentDocument> out;
  for (const RecentCandidate& candidate : candidates) {
    // Compares the real paths, before the lossy conversion below, which can make two different
    // names look alike. The scan has already cut the list to its limit, so entries left out here
    // are not replaced: 20 candidates with 3 in the trip give 17.
    const bool in_booking = std::any_of(booking_sources.begin(), booking_sources.end(),
                                        [&](const std::filesystem::path& s) { return same_path(s, candidate.path); });
    if (in_booking) continue;
    out.push_back({utf8_lossy(candidate.path.string()), utf8_lossy(candidate.path.filename().string()),
                   rfc3339_from_millis(whole_seconds(candidate.modified_ns) * 1000)});
  }
  return out;
}

std::vector<RecentDocument> collect_recent_documents(Core& core) {
  std::vector<std::filesystem::path> sources;
  {
    // The inner block ends the lock before the folders are read, so a slow disk does not hold up
    // others who need the trip.
    BookingLock trip = lock_booking(core);
    for (const BookingFile& f : trip->files) {
      // Files without a source path have nothing to compare with a scanned file.
      if (f.source) sources.emplace_back(*f.source);
    }
  }
  const auto candidates = scan_recent_documents(recent_document_folders(core.sources()), now_millis(core));
  return recent_document_entries(candidates, sources);
}

std::string recent_documents_json(const std::vector<RecentDocument>& list) {
  OrderedJson array = OrderedJson::array();
  for (const RecentDocument& d : list) {
    OrderedJson entry = OrderedJson::object();
    entry["path"] = d.path;
    entry["fileName"] = d.file_name;
    entry["at"] = d.at;
    array.push_back(std::move(entry));
  }
  return dump_compact(array);
}

void register_recent_documents_commands(CommandTable& table) {
  table.add({"recent_documents", RunOn::Task, {}, [](Core& core, const CommandArgs&) {
               Core* c = &core;
               // The pool's thread may use the core through this pointer because recv below waits
               // for the work to end.
               auto work = core.blocking().submit([c] { return collect_recent_documents(*c); });
               Result<std::vector<RecentDocument>> list = work.recv();
               // Reached when the work itself ended without a result. Folders that cannot be
               // opened are skipped by the scan, and an empty list is a normal reply.
               if (!list) return CommandOutcome::refuse(std::string(kRecentListUnreadableSentence));
               return CommandOutcome::reply(recent_documents_json(*list));
             }});
}

}  // namespace tessaro
