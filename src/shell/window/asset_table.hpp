// The pages, embedded at build time: one table per folder of page files
// (tools/asset-gen writes it), each entry's bytes Brotli-compressed and
// decompressed whole when a web view asks for it. Nothing is cached.
//
// `serve_page` is the custom scheme's answer to one request, apart from the
// window system: the GTK shell hands it the request's address and sends
// back what it returns, so the tests can ask it the same questions.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessaro {

struct AssetEntry {
  const char* path;  // below the page folder, with a leading slash: "/js/core.js"
  const unsigned char* packed;
  std::size_t packed_size;
  std::size_t size;  // decompressed
};

// The program's pages (ui/).
[[nodiscard]] std::span<const AssetEntry> ui_assets();

// Several tables looked up in order; the first that holds a path answers.
class AssetTable {
 public:
  explicit AssetTable(std::vector<std::span<const AssetEntry>> layers) : layers_(std::move(layers)) {}

  [[nodiscard]] const AssetEntry* find(std::string_view path) const;
  // The decompressed bytes; none when the path is not in the table or its
  // entry does not decompress to its recorded size.
  [[nodiscard]] std::optional<std::string> read(std::string_view path) const;

 private:
  std::vector<std::span<const AssetEntry>> layers_;
};

// The scheme the pages are served under, and its one host: a page's origin
// is "tessaro://localhost", which the policy's 'self' matches.
inline constexpr std::string_view kPageScheme = "tessaro";
inline constexpr std::string_view kPageOrigin = "tessaro://localhost";

// The address of one of our pages ("index.html" -> "tessaro://localhost/index.html").
[[nodiscard]] std::string page_address(std::string_view page);
// The path an address of ours asks for (query and fragment cut off); none
// for any other scheme or host.
[[nodiscard]] std::optional<std::string> page_path(std::string_view address);

struct PageResponse {
  int status = 200;
  std::string content_type;
  std::string body;
  // Set for HTML pages: the Content-Security-Policy response header.
  std::optional<std::string> content_security_policy;
};

// The answer to a request for `address`: the file, or 404 for an address
// that is not ours or a path the table lacks. With an `overlay` folder
// ("/never-ready"), a path is looked up below it first (the window test's
// pages, which use the program's own files for the rest).
[[nodiscard]] PageResponse serve_page(const AssetTable& table, std::string_view address, std::string_view overlay = {});

[[nodiscard]] std::string_view content_type_for(std::string_view path);

}  // namespace tessaro
