// leftovers: what an earlier run left in the data folder, put right at
// start, before any intake or upload runs.
//
//   clean_up_leftovers(core);  // start-up, after create_core, before the duties start
//
// - "work" holds working copies and the text worker's output files (they
//   hold document text); at start no run owns any of them, so all go.
// - An outbox file that no queued item names would never be sent or
//   removed; it goes. When queue.json was damaged or lost, its key in the
//   seen set would turn the same document away as "already handled" for
//   ever: the key leaves the seen set, and the original is taken in again
//   when it is dropped again or is still among the recent PDFs of a watched
//   folder at start. It is not queued again from the outbox alone, which
//   knows neither the document's name nor its folder. When queue.json was
//   read, the key stays: a seen key was queued on disk (seen.json is
//   written after queue.json), so its item left the queue after its upload
//   and a kill came before the copy's removal; releasing it would send the
//   document again. (A kill between the move into the outbox and the
//   queue's write leaves a key that is not seen.)
// - A queued item whose key the seen set lacks: a batch writes queue.json
//   before seen.json, and a kill between the two leaves the document queued
//   but not seen. Its original, still among the recent PDFs of its folder,
//   would be queued a second time at start and sent twice. Its key is
//   remembered as seen before any intake runs.
#pragma once

#include <cstddef>
#include <filesystem>

namespace tessaro {

class Core;

struct LeftoversCleared {
  std::size_t work_entries = 0;     // entries of "work" removed
  std::size_t stranded_outbox = 0;  // outbox files no queued item named
  std::size_t queued_unseen = 0;    // queued items whose key was not seen
};

// Removes every entry of `work_dir`; the folder itself stays. Any thread.
[[nodiscard]] std::size_t clear_work_folder(const std::filesystem::path& work_dir);

// Under the Store lock: removes each outbox file (named like one) that no
// queued item names and, unless the queue came from its file, takes its key
// out of the seen set, writing seen.json when a key went. Any thread; the
// caller holds no lock.
[[nodiscard]] std::size_t release_stranded_outbox_files(Core& core);

// Under the Store lock: remembers as seen the key of every queued item that
// the seen set lacks, writing seen.json when one was missing. Any thread;
// the caller holds no lock.
[[nodiscard]] std::size_t remember_queued_keys(Core& core);

// All three, with one INFO line when anything was found. Start-up only.
LeftoversCleared clean_up_leftovers(Core& core);

}  // namespace tessaro
