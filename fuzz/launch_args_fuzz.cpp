// The launch arguments and deep links: an argument list (NUL-separated, the
// program path first) as a launch or a second launch hands it in.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/launch_args.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  bool any_link = false;
  while (true) {
    const std::size_t end = rest.find('\0');
    args.emplace_back(rest.substr(0, end));
    // The program path in front is never read as a link.
    any_link = any_link || (args.size() > 1 && tessaro::is_deep_link(args.back()));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  const tessaro::LaunchOptions options = tessaro::parse_launch_args(args);
  // A trip comes only from a link, and only as a portal identifier; a link
  // decides alone.
  if (options.trip) {
    FUZZ_CHECK(any_link);
    FUZZ_CHECK(tessaro::is_valid_id(*options.trip));
  }
  if (any_link) {
    FUZZ_CHECK(options.files.empty());
    FUZZ_CHECK(!options.pair);
    FUZZ_CHECK(!options.autostart);
  }
  return 0;
}
