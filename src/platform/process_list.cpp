#include "platform/process_list.hpp"

#include <unordered_set>
#include <utility>

namespace tessaro {

std::vector<ListedProcess> ProcessLister::list() { return list_impl(); }

void ProcessLister::read_arguments(std::vector<ListedProcess>& table, const std::vector<pid_t>& pids) {
  const std::unordered_set<pid_t> chosen(pids.begin(), pids.end());
  std::vector<ListedProcess> kept;
  kept.reserve(table.size());
  for (auto& entry : table) {
    if (chosen.count(entry.pid) == 0) {
      kept.push_back(std::move(entry));
      continue;
    }
    auto found = arguments_impl(entry.pid);
    if (!found) continue;
    // A pid is reused as soon as its process is gone; only the start time
    // tells the two apart. With either time unknown we cannot tell and keep
    // the entry.
    if (entry.start_time != 0 && found->start_time != 0 && found->start_time != entry.start_time) continue;
    entry.arguments = std::move(found->arguments);
    kept.push_back(std::move(entry));
  }
  table = std::move(kept);
}

}  // namespace tessaro
