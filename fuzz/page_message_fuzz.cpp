// The reader of a page's message, fed what any page script could send. What
// it hands on must be what the strict reader takes: a tree within the
// nesting limit and with each key once per object, and arguments the
// dispatcher can read again.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "core/json_reader.hpp"
#include "fuzz_check.hpp"
#include "shell/window/page_bridge.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const tessaro::PageMessage message = tessaro::read_page_message(text);
  if (const auto* refused = std::get_if<tessaro::RefusedMessage>(&message)) {
    FUZZ_CHECK(!refused->text.empty());
    return 0;
  }
  auto tree = tessaro::parse_json_tree(text);
  FUZZ_CHECK(tree);
  FUZZ_CHECK(tessaro::repeated_key_anywhere(tree.value()) == nullptr);
  if (const auto* invoke = std::get_if<tessaro::InvokeMessage>(&message)) {
    // Within the limit, so nlohmann's own reader may walk it.
    FUZZ_CHECK(nlohmann::json::accept(invoke->args_json));
    FUZZ_CHECK(tessaro::parse_json_tree(invoke->args_json));
  }
  return 0;
}
