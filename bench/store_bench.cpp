// The text of each Store file at the size it reaches in a long run: what one
// batch costs in serialisation before the file is written. Nothing is
// written here.
#include <benchmark/benchmark.h>

#include <string>

#include "core/lists.hpp"
#include "core/settings_json.hpp"
#include "core/shared_store.hpp"

namespace tessaro {
namespace {

// Fills the seen keys and the activity up to kSeenCap and kActivityCap, with values derived from
// the index alone, so each run serialises the same data.
Store filled_store() {
  Store store;
  store.dir = "/nonexistent";
  for (std::size_t i = 0; i < kSeenCap; ++i) {
    // The index overwrites the tail of 64 zeros: 42 gives 62 zeros and then "42". Keys stay
    // distinct and of one length.
    std::string key(64, '0');
    const std::string n = std::to_string(i);
    key.replace(64 - n.size(), n.size(), n);
    store.seen.push_back(key);
  }
  for (std::size_t i = 0; i < kActivityCap; ++i) {
    ActivityItem a;
    // Counting up from a twelve-digit base keeps the last group twelve digits long: index 7 ends
    // in 100000000007.
    a.id = "6f1c2a9e-7d4b-4c1e-9a3f-" + std::to_string(100000000000 + i);
    a.at = "2026-03-01T09:15:00Z";
    a.file_name = "Buchungsbestätigung-" + std::to_string(i) + ".pdf";
    a.status = ActivityStatus::Created;
    a.message = "Neue Reise angelegt.";
    a.trip = Trip{"trip-" + std::to_string(i), "Lissabon mit Frühstück", "Lissabon", "2026-05-01", "K7PX-M3QD", true,
                  "anna@example.com"};
    store.activity.push_back(a);
  }
  return store;
}

// A queue of 3,000 documents, as an offline burst leaves it.
void queue_json(benchmark::State& state) {
  Store store;
  for (int i = 0; i < 3000; ++i) {
    const std::string n = std::to_string(i);
    // Padded with 'a' here: index 42 gives 62 times 'a' and then "42".
    std::string key(64, 'a');
    key.replace(64 - n.size(), n.size(), n);
    store.queue.push_back(QueueItem{"6f1c2a9e-7d4b-4c1e-9a3f-" + n, key, "Buchungsbestätigung-" + n + ".pdf",
                                    "downloads", "2026-03-01T09:15:00Z", key + ".pdf", 1, 1772356500000,
                                    "/home/anna/Downloads", 1772356400000, std::nullopt});
  }
  // Only this loop is timed, not the filling above. DoNotOptimize keeps the compiler from dropping
  // a text that nobody reads.
  for (auto _ : state) benchmark::DoNotOptimize(store_file_text(store, StoreFile::Queue));
}
BENCHMARK(queue_json)->Unit(benchmark::kMicrosecond);

void seen_json(benchmark::State& state) {
  const Store store = filled_store();
  for (auto _ : state) benchmark::DoNotOptimize(store_file_text(store, StoreFile::Seen));
}
BENCHMARK(seen_json)->Unit(benchmark::kMicrosecond);

void activity_json(benchmark::State& state) {
  const Store store = filled_store();
  for (auto _ : state) benchmark::DoNotOptimize(store_file_text(store, StoreFile::Activity));
}
BENCHMARK(activity_json)->Unit(benchmark::kMicrosecond);

void settings_json(benchmark::State& state) {
  // filled_store() sets no settings, so those serialised here are the ones a newly made Store
  // starts with.
  const Store store = filled_store();
  for (auto _ : state) benchmark::DoNotOptimize(store_file_text(store, StoreFile::Settings));
}
BENCHMARK(settings_json)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tessaro

BENCHMARK_MAIN();
