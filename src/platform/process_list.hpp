// Process listing: the running processes of the computer, read in two
// passes. The first pass gives every process with its name and start time;
// the second reads the arguments of a few chosen processes only, because
// the arguments are the expensive part (a Java command line with its class
// path runs to many kilobytes) and only a handful of processes need them.
//
// The listing hands over what the system reports, as bytes: the conversion
// to text and the lower-casing belong to the reader (the core's source
// scan), so every implementation gives the same raw material.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tessaro {

// One process as the listing reports it.
struct ListedProcess {
  pid_t pid = 0;
  std::string name;                    // bytes as the system reports them, not necessarily UTF-8
  std::uint64_t start_time = 0;        // seconds since the Unix epoch; 0 when unknown
  std::vector<std::string> arguments;  // bytes each; empty until read_arguments, or when unreadable
};

// What the second pass finds under a pid.
struct ProcessArguments {
  std::uint64_t start_time = 0;  // of the process holding the pid now; 0 when unknown
  std::vector<std::string> arguments;
};

// The seam between the source scan and the system's process table. The
// public methods hold what every implementation must do alike (which
// entries the second pass touches, what a vanished process means); an
// implementation supplies only the two reads.
//
// Blocking: call it from the blocking pool, never from the main thread. An
// implementation must allow calls from several threads at once (two scans
// may overlap).
class ProcessLister {
 public:
  virtual ~ProcessLister() = default;
  ProcessLister(const ProcessLister&) = delete;
  ProcessLister& operator=(const ProcessLister&) = delete;

  // First pass: every process, with name and start time, no arguments.
  [[nodiscard]] std::vector<ListedProcess> list();

  // Second pass: fills in the arguments of the entries of `table` whose pid
  // is in `pids` (pids not in the table are ignored). An entry whose process
  // has gone since the first pass is removed, silently; so is one whose pid
  // now belongs to another process (both start times known and different),
  // since its arguments would describe a stranger. A process whose
  // arguments cannot be read keeps an empty list. The order of the table is
  // kept.
  void read_arguments(std::vector<ListedProcess>& table, const std::vector<pid_t>& pids);

 protected:
  ProcessLister() = default;

  [[nodiscard]] virtual std::vector<ListedProcess> list_impl() = 0;
  // None when no process holds `pid` any more.
  [[nodiscard]] virtual std::optional<ProcessArguments> arguments_impl(pid_t pid) = 0;
};

// The process-wide lister over /proc. Lives until the process ends.
[[nodiscard]] ProcessLister& system_process_lister();

}  // namespace tessaro
