// The signature of an update archive, in the minisign form, checked with
// libsodium.
//
// The public key is the Base64 text of a two-line minisign public-key file:
//   untrusted comment: minisign public key 3603AFBEAA15F3F0
//   RWTw8xWqvq8D...        ("Ed", the 8-byte key id, the 32-byte Ed25519 key)
// A signature is the Base64 text of a four-line minisign signature file:
//   untrusted comment: ...
//   RUQ...                 ("Ed" or "ED", the key id, the 64-byte signature)
//   trusted comment: timestamp:... file:...
//   ...                    (64 bytes: signature over the signature and the comment)
// "Ed" signs the bytes themselves (the legacy form), "ED" their BLAKE2b-512
// hash (what minisign writes by default). The untrusted comments are read
// past and never trusted; the trusted comment is, because its own signature
// must verify too.
//
// Any thread; nothing here keeps state.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/result.hpp"

namespace tessaro {

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// The key of the Base64 text of a public-key file. Fails (Invalid) on text
// that is not Base64, a file without the two lines, or a key line of
// another algorithm or length.
[[nodiscard]] Result<MinisignPublicKey> parse_minisign_public_key(std::string_view base64_file);

// The key id as minisign names it in its comments ("3603AFBEAA15F3F0").
[[nodiscard]] std::string minisign_key_id_text(const std::array<std::uint8_t, 8>& key_id);

// Whether `signature_base64` (the Base64 text of a signature file) is a
// signature of `data` by `key`: the key ids match, the signature verifies
// over the data (or its BLAKE2b-512 hash) and the trusted comment's
// signature verifies. On success the trusted comment; a failure says which
// part failed (English, for the log).
[[nodiscard]] Result<std::string> verify_minisign(std::string_view data, std::string_view signature_base64,
                                                  const MinisignPublicKey& key);

}  // namespace tessaro
