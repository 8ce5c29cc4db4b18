// The minisign check of update archives, against signatures made by
// Debian's minisign with a key pair made for the test; every case is
// cross-checked with `minisign -V` on the same bytes.
#include "shell/update/update_signature.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "support/update_fixture.hpp"

namespace tessaro {
namespace {

using test::base64_decode;
using test::base64_encode;

// Googletest builds a new fixture object for each test, so `archive` is made afresh per test,
// while the static key pairs are shared by the whole suite and only read by its tests.
class UpdateSignatureTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, so key generation is paid for once.
  static void SetUpTestSuite() {
    keys_ = new test::MinisignKeys();
    other_ = new test::MinisignKeys();
  }
  static void TearDownTestSuite() {
    delete keys_;
    delete other_;
  }

  static MinisignPublicKey key() {
    auto k = parse_minisign_public_key(keys_->public_key());
    EXPECT_TRUE(k.ok()) << k.error().detail;
    return *k;
  }

  // The signature file's four lines, changed by `edit`, back as Base64.
  static std::string edited(const std::string& signature, const std::function<void(std::string&)>& edit) {
    // The edit works on the decoded text and the result is encoded again, so the outer Base64
    // stays intact and a refusal comes from the edit itself.
    std::string file = base64_decode(signature);
    edit(file);
    return base64_encode(file);
  }

  static test::MinisignKeys* keys_;
  // Signs for the case where the signature is sound but `key()` is not its maker.
  static test::MinisignKeys* other_;
  const std::string archive = test::make_archive(test::program_entries("1.2.0"));
};

test::MinisignKeys* UpdateSignatureTest::keys_ = nullptr;
test::MinisignKeys* UpdateSignatureTest::other_ = nullptr;

TEST_F(UpdateSignatureTest, TheProjectsBuiltInKeyIsAMinisignKey) {
  const char* built_in =
      "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMzYwM0FGQkVBQTE1RjNGMApSV1R3OHhXcXZxOERObFZkRHdaQy9vNEJnTDJx"
      "dW13cmNZeGdSYk5DaEU3UEhQajBseENQWEtLUwo=";
  auto k = parse_minisign_public_key(built_in);
  ASSERT_TRUE(k.ok()) << k.error().detail;
  EXPECT_EQ(minisign_key_id_text(k->key_id), "3603AFBEAA15F3F0");
}

TEST_F(UpdateSignatureTest, BothFormsOfAGoodSignatureVerify) {
  for (const bool legacy : {false, true}) {
    const std::string signature = keys_->sign(archive, legacy, "timestamp:1 file:update.tar.gz");
    // Checked first so that a bad signature from the fixture stops the test here and is not blamed
    // on `verify_minisign`.
    ASSERT_TRUE(keys_->minisign_verifies(archive, signature));
    auto verified = verify_minisign(archive, signature, key());
    ASSERT_TRUE(verified.ok()) << (legacy ? "legacy: " : "prehashed: ") << verified.error().detail;
    // Success yields the text of the trusted comment, without its label.
    EXPECT_EQ(*verified, "timestamp:1 file:update.tar.gz");
  }
}

// Both functions are given the untouched archive; what they return is the pair to be refused.
struct BadCase {
  const char* name;
  std::function<std::string(const std::string& archive)> archive;
  std::function<std::string(const std::string& archive)> signature;
  // A piece of the expected error detail, so a case refused for another reason still fails.
  const char* detail_part;
};

TEST_F(UpdateSignatureTest, ATamperedArchiveOrSignatureFailsAsMinisignSays) {
  const auto same = [](const std::string& a) { return a; };
  // Needs no capture because `keys_` is static.
  const auto good = [](const std::string& a) { return keys_->sign(a); };
  const std::vector<BadCase> cases = {
      {"a flipped byte of the archive",
       [](const std::string& a) {
         std::string b = a;
         // XOR with 1 changes the byte whatever its value and keeps the length.
         b[b.size() / 2] = static_cast<char>(b[b.size() / 2] ^ 0x01);
         return b;
       },
       good, "does not match its signature"},
      {"the archive cut short", [](const std::string& a) { return a.substr(0, a.size() - 1); }, good,
       "does not match its signature"},
      {"signed by another key", same, [](const std::string& a) { return other_->sign(a); }, "made with key"},
      {"another key id in the signature line", same,
       [](const std::string& a) {
         return edited(keys_->sign(a), [](std::string& file) {
           const auto start = file.find('\n') + 1;
           const auto end = file.find('\n', start);
           std::string line = base64_decode(file.substr(start, end - start));
           // The decoded line starts with two algorithm bytes, then the eight of the key id, so
           // index 2 is the id's first byte.
           line[2] = static_cast<char>(line[2] ^ 0x01);
           file.replace(start, end - start, base64_encode(line));
         });
       },
       "made with key"},
      {"the signature file cut after its trusted comment", same,
       [](const std::string& a) {
         // The first line's "untrusted comment" contains the same words, so the search runs from
         // the end; the comment line and the what follows it go, leaving two lines.
         return edited(keys_->sign(a), [](std::string& file) { file.resize(file.rfind("trusted comment")); });
       },
       "not a minisign signature file"},
      {"the signature line cut short", same,
       [](const std::string& a) {
         return edited(keys_->sign(a), [](std::string& file) {
           const auto start = file.find('\n') + 1;
           // Twenty characters are five whole Base64 groups, so the rest still decodes, but to 15
           // bytes instead of the 74 of a full line. The newline stays, keeping four lines.
           file.erase(start + 20, file.find('\n', start) - start - 20);
         });
       },
       "malformed"},
      {"a changed trusted comment", same,
       [](const std::string& a) {
         return edited(keys_->sign(a), [](std::string& file) {
           // The archive's own signature is untouched here; only the second signature, which
           // covers the comment, can catch this. If the text were absent, `replace` would throw
           // rather than leave the file unedited.
           const auto at = file.find("file:update");
           file.replace(at, 4, "FILE");
         });
       },
       "trusted comment does not match"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string data = c.archive(archive);
    // Made from `archive`, not `data`, so a changed archive meets a signature for the original.
    const std::string signature = c.signature(archive);
    EXPECT_FALSE(keys_->minisign_verifies(data, signature));
    auto verified = verify_minisign(data, signature, key());
    // Must stop on success, since the next line reads the error.
    ASSERT_FALSE(verified.ok());
    EXPECT_NE(verified.error().detail.find(c.detail_part), std::string::npos) << verified.error().detail;
  }
}

TEST_F(UpdateSignatureTest, TextThatIsNoKeyOrSignatureIsRefused) {
  EXPECT_FALSE(parse_minisign_public_key("not base64!").ok());
  EXPECT_FALSE(parse_minisign_public_key(base64_encode("untrusted comment: x\n")).ok());
  // The key line is valid Base64 but holds 5 bytes, where a minisign key has 42.
  EXPECT_FALSE(parse_minisign_public_key(base64_encode("untrusted comment: x\nRWQAAAA=\n")).ok());
  EXPECT_FALSE(verify_minisign(archive, "", key()).ok());
  EXPECT_FALSE(verify_minisign(archive, "@@@", key()).ok());
}

}  // namespace
}  // namespace tessaro
