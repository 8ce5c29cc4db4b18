/*
 * Compares the digest of bytes in memory, of a file and of streamed pieces with one another, with
 * a table of fixed digests as the anchor. Failures of the file variant are told apart by their
 * error kind.
 */
#include "runtime/sha256.hpp"

#include <gtest/gtest.h>

#include "support/sandbox.hpp"

namespace tessaro {
namespace {

struct DigestCase {
  std::string bytes;
  std::string hex;
};

// Must stand above kCases, which copies it: globals in one file are initialised from top to
// bottom.
const std::string kMillionA(1'000'000, 'a');

const DigestCase kCases[] = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    // Bytes, not a C string: the NUL does not end the input.
    {std::string("\0\xff", 2), "06eb7d6a69ee19e5fbdf749018d3d2abfa04bcbd1365db312eb86dc7169389b8"},
    // Longer than one read of the file, so the pieces must join up.
    {kMillionA, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

TEST(Sha256, KnownDigests) {
  for (const auto& c : kCases) {
    EXPECT_EQ(sha256_hex(c.bytes), c.hex) << c.bytes.size() << " bytes";
  }
}

TEST(Sha256, FileDigestEqualsByteDigest) {
  test::Sandbox box;
  for (const auto& c : kCases) {
    const auto path = box.file("doc.pdf", c.bytes);
    const auto digest = sha256_file(path);
    ASSERT_TRUE(digest.ok()) << digest.error().detail;
    EXPECT_EQ(*digest, sha256_hex(c.bytes)) << c.bytes.size() << " bytes";
  }
}

TEST(Sha256, StreamedPiecesGiveTheSameDigest) {
  Sha256 hash;
  hash.update("a");
  // An empty piece must leave the running state as it was, so "a", "" and "bc" count as "abc".
  hash.update("");
  hash.update("bc");
  EXPECT_EQ(hash.finish_hex(), sha256_hex("abc"));
  // Starts over after finishing.
  hash.update("abc");
  EXPECT_EQ(hash.finish_hex(), sha256_hex("abc"));
}

TEST(Sha256, FileErrors) {
  test::Sandbox box;
  const auto missing = sha256_file(box.path() / "missing.pdf");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);
  EXPECT_NE(missing.error().detail.find("missing.pdf"), std::string::npos);

  // The path exists but has no bytes to read as a file, hence Io and not NotFound.
  const auto folder = sha256_file(box.path());
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().kind, ErrorKind::Io);
}

}  // namespace
}  // namespace tessaro
