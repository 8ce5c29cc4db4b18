// The update manifest's strict reading and the version order the updater
// offers updates by.
#include "shell/update/update_manifest.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tessaro {
namespace {

TEST(UpdateManifest, AManifestWithThisSystemsEntryIsRead) {
  auto m = parse_update_manifest(R"({"version":"1.2.0","notes":"Neu","pub_date":"2026-03-01T09:15:00Z",
    "platforms":{"linux-x86_64":{"url":"https://portal.pelora.de/u/1.2.0.tar.gz","signature":"c2ln"},
                 "darwin-x86_64":{"url":"https://x/y","signature":"eA=="}},"extra":1})");
  ASSERT_TRUE(m.ok()) << m.error().detail;
  EXPECT_EQ(m->version, "1.2.0");
  EXPECT_EQ(m->notes, "Neu");
  EXPECT_EQ(m->platforms.at("linux-x86_64").url, "https://portal.pelora.de/u/1.2.0.tar.gz");
  EXPECT_EQ(m->platforms.size(), 2u);
}

TEST(UpdateManifest, AnUnreadableManifestIsRefused) {
  const char* cases[] = {
      "",
      "null",
      R"({"platforms":{}})",                                      // no version
      R"({"version":"1.2.0"})",                                   // no platforms
      R"({"version":"1.2.0","platforms":{}} trailing)",           // text after the value
      R"({"version":"1.2.0","version":"1.3.0","platforms":{}})",  // a key twice
      R"({"version":"v1.2.0","platforms":{}})",                   // not a semantic version
      R"({"version":"1.2","platforms":{}})",
      R"({"version":1.2,"platforms":{}})",
      R"({"version":"1.2.0","platforms":{"linux-x86_64":{"url":"https://x"}}})",  // no signature
      "\xEF\xBB\xBF{\"version\":\"1.2.0\",\"platforms\":{}}",                     // a byte-order mark
  };
  for (const char* text : cases) {
    auto m = parse_update_manifest(text);
    EXPECT_FALSE(m.ok()) << text;
    if (!m.ok()) {
      EXPECT_EQ(m.error().detail.rfind("update manifest: ", 0), 0u) << m.error().detail;
    }
  }
}

TEST(SemanticVersion, OrderFollowsSemver) {
  struct Case {
    const char* candidate;
    const char* reference;
    bool newer;
  };
  const Case cases[] = {
      {"1.2.0", "1.1.7", true},
      {"1.1.7", "1.1.7", false},
      {"1.1.6", "1.1.7", false},
      {"1.10.0", "1.9.9", true},  // numbers, not text
      {"2.0.0", "1.99.99", true},
      {"1.2.0", "1.2.0-beta.1", true},  // a release above its pre-releases
      {"1.2.0-beta.1", "1.2.0", false},
      {"1.2.0-beta.1", "1.1.7", true},
      {"1.2.0-beta.11", "1.2.0-beta.2", true},  // numeric identifiers as numbers
      {"1.2.0-beta", "1.2.0-alpha", true},
      {"1.2.0-alpha.1", "1.2.0-alpha", true},  // more identifiers sort higher
      {"1.2.0-alpha", "1.2.0-1", true},        // alphanumeric above numeric
      {"1.2.0+build.5", "1.2.0", false},       // build metadata never counts
      {"01.2.0", "1.1.7", false},              // leading zero: not a version
      {"1.2", "1.1.7", false},
      {"1.2.0", "not a version", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_newer_semantic_version(c.candidate, c.reference), c.newer) << c.candidate << " vs " << c.reference;
  }
}

}  // namespace
}  // namespace tessaro
