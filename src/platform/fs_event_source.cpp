#include "platform/fs_event_source.hpp"

namespace tessaro {

Result<void> FsEventStream::add_folder(const std::filesystem::path& folder) {
  // A stopped stream has no delivery thread any more: a folder added now
  // would be watched by nobody, so say so instead of succeeding.
  if (stopped_) return Error{ErrorKind::Cancelled, {}, "the event stream is stopped"};
  return add_folder_impl(folder);
}

void FsEventStream::stop() {
  if (stopped_) return;
  stopped_ = true;
  stop_impl();
}

FolderEntryChanges::Wait FolderEntryChanges::wait() {
  // Checked here as well as by the implementation: a stop that came before
  // this wait must win over changes that are already queued, or a busy
  // folder could keep its thread from ever seeing the stop.
  if (interrupted_.load()) return Wait::Stopped;
  const Wait outcome = wait_impl();
  return interrupted_.load() ? Wait::Stopped : outcome;
}

void FolderEntryChanges::interrupt() {
  interrupted_.store(true);
  interrupt_impl();
}

}  // namespace tessaro
