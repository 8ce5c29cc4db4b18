// Linux inotify behind the file-event seam (fs_event_source.hpp).
//
// The stream: one inotify descriptor for all of its folders, read by one
// delivery thread ("file events") that polls it together with an eventfd;
// stop() signals the eventfd and joins the thread. The entry changes of
// one folder: an inotify descriptor of their own, subscribed to entry
// changes only, and an eventfd for interrupt().
//
// inotify is not recursive, which is what the watcher wants: a folder's own
// entries are reported, never the contents of its subfolders.
//
// An exhausted limit (watches, instances, open files) fails with a text
// that names the limit to raise; the watcher logs it as it is.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "platform/fs_event_source.hpp"
#include "runtime/result.hpp"

namespace tessaro {

// The delivery thread's name (the kernel keeps at most 15 bytes).
inline constexpr std::string_view kFileEventsThreadName = "file events";

// An empty stream; the delivery thread runs from now on. Fails when inotify
// or the eventfd cannot be made, or no thread can be started.
[[nodiscard]] Result<std::unique_ptr<FsEventStream>> open_inotify_stream(FsEventHandler handler);

// The entry changes of `folder`, from now on. Fails when the folder is no
// folder or a limit is reached.
[[nodiscard]] Result<std::unique_ptr<FolderEntryChanges>> open_inotify_entry_changes(
    const std::filesystem::path& folder);

// Both of the above, as the folder watcher takes them.
[[nodiscard]] WatchBackend inotify_backend();

// The kind of one inotify event, from its mask.
[[nodiscard]] FsEventKind inotify_event_kind(std::uint32_t mask);

// The log text of a failed call: the call and the system's text, and for an
// exhausted limit which setting to raise.
[[nodiscard]] std::string inotify_failure_text(std::string_view call, int error_number);

}  // namespace tessaro
