/*
 * Decodes a minisign public key and checks an archive held in memory against a minisign signature,
 * using libsodium. Both inputs are Base64 of a whole minisign file whose inner lines are Base64
 * again, so each is decoded, split into lines and decoded once more. The parsed key is passed to
 * the verification, which checks the layout, then the key id, then the archive's signature and
 * last the one over the trusted comment. The first check that fails ends the call with an error;
 * success yields the trusted comment.
 */
#include "shell/update/update_signature.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <optional>
#include <vector>

namespace tessaro {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr std::size_t kSignatureBytes = crypto_sign_BYTES;           // 64
constexpr std::size_t kPublicKeyBytes = crypto_sign_PUBLICKEYBYTES;  // 32
constexpr std::size_t kKeyIdBytes = 8;

Error invalid(std::string detail) { return Error{ErrorKind::Invalid, {}, std::move(detail)}; }

bool sodium_ready() {
  // sodium_init is safe to call from several threads and more than once.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

std::optional<std::string> from_base64(std::string_view text) {
  // Room for the longest possible result, rounded up: 56 characters give 45 bytes, enough for the
  // 42 they decode to.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  // Because `end` is passed, libsodium stops at a foreign character without failing, so the
  // comparison with the end of the text is what rejects trailing characters. No characters are
  // ignored, so even a final line feed makes the text invalid.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

// The lines of a minisign file: split at "\n", a "\r" before it dropped, a
// last empty line (the file's final line feed) left out.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into `text`, so the caller keeps the decoded file alive while it uses them.
  // Only one final line feed is forgiven: "a\n" is one line, "a\n\n" is two, and the line counts
  // checked by the callers then differ.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

std::string minisign_key_id_text(const std::array<std::uint8_t, 8>& key_id) {
  // minisign prints the id as a little-endian number.
  std::string text;
  // Walks from the last byte to the first: the bytes 01 02 03 04 05 06 07 08 print as
  // "0807060504030201".
  for (auto it = key_id.rbegin(); it != key_id.rend(); ++it) text += fmt::format("{:02X}", *it);
  return text;
}

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view base64_file) {
  const auto file = from_base64(base64_file);
  if (!file) return invalid("public key: not Base64 text");
  const auto lines = lines_of(*file);
  if (lines.size() != 2 || !lines[0].starts_with(kUntrustedPrefix)) {
    return invalid("public key: not a minisign public-key file");
  }
  const auto key_line = from_base64(lines[1]);
  // 2 + 8 + 32 = 42 bytes: algorithm, key id, key. The exact length is what keeps both copies
  // below within the line.
  if (!key_line || key_line->size() != 2 + kKeyIdBytes + kPublicKeyBytes || !key_line->starts_with("Ed")) {
    return invalid("public key: the key line is not an Ed25519 key");
  }
  MinisignPublicKey key;
  std::copy_n(key_line->begin() + 2, kKeyIdBytes, key.key_id.begin());
  std::copy_n(key_line->begin() + 2 + kKeyIdBytes, kPublicKeyBytes, key.key.begin());
  return key;
}

Result<std::string> verify_minisign(std::string_view data, std::string_view signature_base64,
                                    const MinisignPublicKey& key) {
  if (!sodium_ready()) return Error::io("signature: libsodium could not be initialised");
  const auto file = from_base64(signature_base64);
  if (!file) return invalid("signature: not Base64 text");
  const auto lines = lines_of(*file);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrustedPrefix) || !lines[2].starts_with(kTrustedPrefix)) {
    return invalid("signature: not a minisign signature file");
  }
  const auto signature_line = from_base64(lines[1]);
  // 2 + 8 + 64 = 74 bytes, so the slices below have their full length and `signature` is exactly
  // 64 bytes.
  if (!signature_line || signature_line->size() != 2 + kKeyIdBytes + kSignatureBytes) {
    return invalid("signature: the signature line is malformed");
  }
  const std::string_view algorithm = std::string_view(*signature_line).substr(0, 2);
  // "ED" signs the BLAKE2b-512 hash of the data, "Ed" the data itself; the two differ only in
  // case.
  const bool prehashed = algorithm == "ED";
  if (!prehashed && algorithm != "Ed") {
    return invalid(fmt::format("signature: unknown algorithm \"{}\"", algorithm));
  }
  std::array<std::uint8_t, kKeyIdBytes> key_id{};
  std::copy_n(signature_line->begin() + 2, kKeyIdBytes, key_id.begin());
  // Compared before any signature is computed, so that a file made with another key gets an error
  // naming both ids instead of a plain mismatch.
  if (key_id != key.key_id) {
    return invalid(fmt::format("signature: made with key {}, not with the updater's key {}",
                               minisign_key_id_text(key_id), minisign_key_id_text(key.key_id)));
  }
  const std::string_view signature = std::string_view(*signature_line).substr(2 + kKeyIdBytes);

  int verified = -1;
  if (prehashed) {
    std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
    crypto_generichash(hash.data(), hash.size(), bytes(data), data.size(), nullptr, 0);
    verified = crypto_sign_verify_detached(bytes(signature), hash.data(), hash.size(), key.key.data());
  } else {
    verified = crypto_sign_verify_detached(bytes(signature), bytes(data), data.size(), key.key.data());
  }
  if (verified != 0) return invalid("signature: the archive does not match its signature");

  const std::string_view trusted = lines[2].substr(kTrustedPrefix.size());
  const auto global = from_base64(lines[3]);
  if (!global || global->size() != kSignatureBytes)
    return invalid("signature: the trusted comment's signature is malformed");
  // The second signature covers the 64 raw signature bytes followed by the comment without its
  // prefix. This ties the comment to this one signature: moved to another archive's signature, it
  // no longer verifies.
  std::string signed_comment(signature);
  signed_comment += trusted;
  if (crypto_sign_verify_detached(bytes(*global), bytes(signed_comment), signed_comment.size(), key.key.data()) != 0) {
    return invalid("signature: the trusted comment does not match its signature");
  }
  // Copied, since `trusted` points into the decoded file, which ends with this call.
  return std::string(trusted);
}

}  // namespace tessaro
