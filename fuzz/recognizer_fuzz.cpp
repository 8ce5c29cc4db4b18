// The recognizer over the text of a document and the agency's markers, both
// from outside (the PDF and the portal's status answer).
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "pipeline/intake/recognize.hpp"

namespace {

// Gives zero to four words of at most 24 bytes each; a word may be empty. Once the input is used
// up the count reads as 0, so the list is empty.
std::vector<std::string> words(FuzzedDataProvider& in) {
  std::vector<std::string> out(in.ConsumeIntegralInRange<std::size_t>(0, 4));
  for (auto& w : out) w = in.ConsumeRandomLengthString(24);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  tessaro::Markers markers;
  // The order of these reads decides what each input byte means: moving one makes a saved crash
  // input replay as a different case.
  markers.booking = words(in);
  markers.agency = words(in);
  markers.travel = words(in);
  markers.non_travel = words(in);
  const bool booking_temp = in.ConsumeBool();
  const bool lenient = in.ConsumeBool();
  const bool extracted = in.ConsumeBool();
  // Read last, because it takes all remaining bytes.
  const std::string text = in.ConsumeRemainingBytesAsString();

  // No text at all is a different case from an empty text. The view points into `text`, which must
  // outlive both calls.
  const std::optional<std::string_view> maybe_text = extracted ? std::optional<std::string_view>(text) : std::nullopt;
  const tessaro::Classification once = tessaro::classify_document(maybe_text, markers, booking_temp, lenient);
  // The same arguments must give an equal result, so nothing kept from the first call may sway the
  // second.
  FUZZ_CHECK(tessaro::classify_document(maybe_text, markers, booking_temp, lenient) == once);
  (void)tessaro::score_travel_document(text, markers);
  (void)tessaro::find_order_numbers(text);
  (void)tessaro::phone_numbers(text);
  (void)tessaro::padded_words(text);
  return 0;
}
