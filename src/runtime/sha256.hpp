// SHA-256 in lower-case hexadecimal: the name of every document and of its
// stored copies.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "runtime/result.hpp"

namespace tessaro {

[[nodiscard]] std::string sha256_hex(std::string_view bytes);

// Reads the file in pieces, so a large PDF never sits in memory whole.
// NotFound when the file is missing, Io for any other failure.
[[nodiscard]] Result<std::string> sha256_file(const std::filesystem::path& path);

// For a caller that already reads the bytes (a copy, a download) and wants
// their digest on the way.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes);
  // The digest of everything given so far; the object starts over afterwards.
  [[nodiscard]] std::string finish_hex();

 private:
  struct Context;
  std::unique_ptr<Context> ctx_;
};

}  // namespace tessaro
