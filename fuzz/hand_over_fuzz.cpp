// The decoder of the instance socket's hand-over, fed what any process of
// the user could send. What it takes must be exactly what the encoder makes
// of the result: no second reading of the same bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "platform/single_instance.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::string_view kAppId = "de.pelora.tessaro";
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // Small limits, so that the fuzzer reaches them.
  const tessaro::HandOverLimits limits{.max_arguments = 16, .max_bytes = 4'096};
  auto message = tessaro::decode_hand_over(kAppId, bytes, limits);
  if (!message) {
    FUZZ_CHECK(message.error().kind == tessaro::ErrorKind::Invalid);
    return 0;
  }
  FUZZ_CHECK(message->args.size() <= limits.max_arguments);
  FUZZ_CHECK(tessaro::encode_hand_over(kAppId, *message) == bytes);
  return 0;
}
