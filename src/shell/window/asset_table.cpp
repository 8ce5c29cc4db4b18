/*
 * Answers a web view's request from the embedded pages. serve_page reduces the address to a path,
 * reads it through the table, below the overlay folder first, and adds the content type and, for
 * HTML, the policy header. Each read decompresses into a fresh string, so requests share only the
 * constant entries.
 */
#include "shell/window/asset_table.hpp"

#include <brotli/decode.h>

#include <array>
#include <cstdint>

#include "shell/window/app_config.hpp"

namespace tessaro {

// Earlier layers shadow later ones. The result points into the array behind a span, not into the
// table. Entries with a null path are skipped because comparing against null would be undefined.
const AssetEntry* AssetTable::find(std::string_view path) const {
  for (const auto& layer : layers_) {
    for (const AssetEntry& entry : layer) {
      if (entry.path != nullptr && path == entry.path) return &entry;
    }
  }
  return nullptr;
}

std::optional<std::string> AssetTable::read(std::string_view path) const {
  const AssetEntry* entry = find(path);
  if (entry == nullptr) return std::nullopt;
  std::string out(entry->size, '\0');
  // Passed in as the buffer's capacity and returned as the bytes written; a stream that decodes to
  // fewer bytes still succeeds, so the comparison below catches it.
  std::size_t size = out.size();
  // A buffer of exactly the recorded size: an entry that would grow beyond
  // it fails instead of being cut short.
  if (BrotliDecoderDecompress(entry->packed_size, entry->packed, &size, reinterpret_cast<std::uint8_t*>(out.data())) !=
          BROTLI_DECODER_RESULT_SUCCESS ||
      size != entry->size) {
    return std::nullopt;
  }
  return out;
}

std::string page_address(std::string_view page) {
  std::string out(kPageOrigin);
  out += '/';
  out += page;
  return out;
}

std::optional<std::string> page_path(std::string_view address) {
  // substr clamps its length, so an address shorter than the origin compares unequal instead of
  // throwing.
  if (address.substr(0, kPageOrigin.size()) != kPageOrigin) return std::nullopt;
  std::string_view rest = address.substr(kPageOrigin.size());
  if (rest.empty()) return std::string("/");
  if (rest.front() != '/') return std::nullopt;  // "tessaro://localhost.example/" or a port
  // "/index.html?v=2#top" becomes "/index.html"; with neither mark, npos keeps everything.
  rest = rest.substr(0, rest.find_first_of("?#"));
  return std::string(rest);
}

std::string_view content_type_for(std::string_view path) {
  struct Kind {
    std::string_view ending;
    std::string_view type;
  };
  static constexpr std::array<Kind, 9> kKinds{{
      {".html", "text/html"},
      {".js", "text/javascript"},
      {".css", "text/css"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".woff2", "font/woff2"},
      {".json", "application/json"},
      {".txt", "text/plain"},
      {".ico", "image/x-icon"},
  }};
  for (const Kind& kind : kKinds) {
    // The length test comes first because the subtraction would otherwise wrap and substr would
    // throw.
    if (path.size() >= kind.ending.size() && path.substr(path.size() - kind.ending.size()) == kind.ending) {
      return kind.type;
    }
  }
  return "application/octet-stream";
}

PageResponse serve_page(const AssetTable& table, std::string_view address, std::string_view overlay) {
  PageResponse response;
  const auto path = page_path(address);
  std::optional<std::string> bytes;
  // Overlay "/never-ready" and path "/index.html" read "/never-ready/index.html"; if that is
  // absent or does not decompress, the plain path is tried.
  if (path && !overlay.empty()) bytes = table.read(std::string(overlay) + *path);
  if (path && !bytes) bytes = table.read(*path);
  if (!bytes) {
    response.status = 404;
    response.content_type = "text/plain";
    response.body = "not found";
    return response;
  }
  // The path is set here, since bytes are only read when it is.
  response.content_type = std::string(content_type_for(*path));
  response.body = std::move(*bytes);
  if (response.content_type == "text/html") response.content_security_policy = std::string(kContentSecurityPolicy);
  return response;
}

}  // namespace tessaro
