// The strict JSON reader over every record the data folder holds and the
// booking file. Each input is read as each record; what reads must write
// back to a text that reads again to the same record (the files are
// rewritten from what was read, so a record the writer cannot give back
// would be lost at the next save).
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_reader.hpp"
#include "core/records_json.hpp"
#include "core/settings_json.hpp"
#include "fuzz_check.hpp"
#include "pipeline/trip/trip.hpp"

namespace {

template <class T>
void round_trip(std::string_view text) {
  auto first = tessaro::read_json<T>(text);
  if (!first) {
    FUZZ_CHECK(!first.error().detail.empty());
    return;
  }
  const std::string written = tessaro::write_json_pretty(*first);
  auto second = tessaro::read_json<T>(written);
  FUZZ_CHECK(second);
  FUZZ_CHECK(tessaro::write_json_pretty(*second) == written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)tessaro::parse_json_tree(text);
  round_trip<tessaro::Settings>(text);                  // settings.json
  round_trip<std::vector<tessaro::QueueItem>>(text);    // queue.json
  round_trip<std::deque<std::string>>(text);            // seen.json
  round_trip<std::deque<tessaro::ActivityItem>>(text);  // activity.json
  round_trip<std::deque<tessaro::SkippedItem>>(text);   // skipped.json
  round_trip<tessaro::Booking>(text);                   // booking.json
  (void)tessaro::deserialize_settings(text);
  return 0;
}
