// Test aid for the updater: a minisign key pair made with Debian's minisign
// at test time (never a committed secret key), signatures by it, and update
// archives (gzip-compressed tar) built in memory.
//
//   test::MinisignKeys keys;                       // a fresh pair in a sandbox
//   std::string archive = test::make_archive({{"VERSION", "1.2.0\n"}, ...});
//   std::string signature = keys.sign(archive);   // Base64 of the .minisig file
//   keys.minisign_verifies(archive, signature);   // minisign -V on the same bytes
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "support/sandbox.hpp"

namespace tessaro::test {

class MinisignKeys {
 public:
  // Generates the pair; throws std::runtime_error when minisign fails.
  MinisignKeys();

  // Base64 of the public-key file, as the updater takes it.
  [[nodiscard]] const std::string& public_key() const { return public_key_; }

  // Signs `data` (prehashed, minisign's default, or the legacy form) with
  // `trusted_comment`; the Base64 of the signature file.
  [[nodiscard]] std::string sign(const std::string& data, bool legacy = false,
                                 const std::string& trusted_comment = "timestamp:1767225600 file:update.tar.gz") const;

  // Whether `minisign -V` accepts `signature` (Base64 of a signature file,
  // as sign gives it) for `data` with this pair's public key.
  [[nodiscard]] bool minisign_verifies(const std::string& data, const std::string& signature) const;

 private:
  Sandbox sandbox_;
  std::filesystem::path public_file_;
  std::filesystem::path secret_file_;
  std::string public_key_;
};

[[nodiscard]] std::string base64_encode(const std::string& bytes);
[[nodiscard]] std::string base64_decode(const std::string& text);

// One entry of a test archive.
struct ArchiveEntry {
  enum class Kind { File, Folder, Symlink, Hardlink, Fifo };
  std::string name;
  std::string contents;  // a file's bytes, a link's target
  Kind kind = Kind::File;
  int mode = 0644;
};

// A gzip-compressed tar of `entries`, in this order.
[[nodiscard]] std::string make_archive(const std::vector<ArchiveEntry>& entries);

// The entries of an installed program of `version`: VERSION, an executable
// bin/pelora-tessaro and a file below share/.
[[nodiscard]] std::vector<ArchiveEntry> program_entries(const std::string& version);

}  // namespace tessaro::test
