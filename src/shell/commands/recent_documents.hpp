// The documents the booking program has just shown or printed: the newest
// PDFs in its own temporary folders, offered on "Neue Reise" for one-click
// adding, and the starting folder of the trip's file dialog.
//
//   recent_documents (command)
//     collect_recent_documents(core)          on the blocking pool
//       recent_document_folders(sources)      the booking program's folders, not the system's temp
//       scan_recent_documents(folders, now)   newest first, copies dropped, at most 20
//       recent_document_entries(...)          without the files already in the trip
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/source.hpp"

namespace tessaro {

class Core;
class CommandTable;

inline constexpr std::int64_t kRecentAgeWindowSeconds = 43'200;  // 12 hours, both ends included
inline constexpr std::size_t kRecentListLength = 20;

inline constexpr std::string_view kRecentListUnreadableSentence = "Die Liste konnte nicht gelesen werden.";

// One entry of the reply.
struct RecentDocument {
  std::string path;       // lossy UTF-8
  std::string file_name;  // the last component, lossy UTF-8; "" when none
  std::string at;         // the modification time, RFC 3339 UTC, whole seconds

  bool operator==(const RecentDocument&) const = default;
};

// A PDF the scan kept.
struct RecentCandidate {
  std::filesystem::path path;
  std::int64_t modified_ns = 0;  // nanoseconds since the epoch
  std::uint64_t size = 0;

  bool operator==(const RecentCandidate&) const = default;
};

// Registers recent_documents.
void register_recent_documents_commands(CommandTable& table);

// The booking program's folders (program_folders) without the system's
// temporary folder, in order. Does not look at the disk.
[[nodiscard]] std::vector<std::filesystem::path> recent_document_folders(
    const std::vector<std::unique_ptr<Source>>& sources);

// Lists each folder one level deep and keeps the regular, non-empty files
// with a "pdf" extension (any ASCII case; a link is not followed) modified at
// most kRecentAgeWindowSeconds before `now_millis` or after it; newest first
// (stable), a copy of a newer candidate (same size and recent_document_key)
// dropped, at most kRecentListLength. Unlistable folders and unreadable
// entries are skipped. Blocking; no lock.
[[nodiscard]] std::vector<RecentCandidate> scan_recent_documents(const std::vector<std::filesystem::path>& folders,
                                                                 std::int64_t now_millis);

// The name two copies share: the last component lower-cased (full Unicode),
// with one "-{digits}" suffix cut off its stem: "RECHNUNG-15.pdf" is
// "rechnung.pdf", "Rechnung-2-3.pdf" is "rechnung-2.pdf".
[[nodiscard]] std::string recent_document_key(const std::filesystem::path& path);

// The candidates in order as entries, leaving out those whose path equals
// one of `booking_sources` component by component.
[[nodiscard]] std::vector<RecentDocument> recent_document_entries(
    const std::vector<RecentCandidate>& candidates, const std::vector<std::filesystem::path>& booking_sources);

// The command's blocking work: the trip's sources copied under the booking
// lock, then the scan at the core's wall time. No lock held by the caller.
[[nodiscard]] std::vector<RecentDocument> collect_recent_documents(Core& core);

// Compact JSON array of {"path","fileName","at"} objects.
[[nodiscard]] std::string recent_documents_json(const std::vector<RecentDocument>& list);

}  // namespace tessaro
