// The parts of the pairing that need no portal: the code, the request body,
// the answer record, and the refusals that come before any request. The
// requests themselves are in tests/integration/pairing_test.cpp.
#include "portal/pairing.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/core.hpp"
#include "portal/api.hpp"
#include "support/core_fixture.hpp"
#include "support/device_fixture.hpp"

namespace tessaro {
namespace {

namespace fs = std::filesystem;
using test::CoreFixture;

TEST(NormalizePairingCode, WhatPeopleType) {
  struct Case {
    const char* typed;
    std::optional<std::string> sent;
  };
  const Case cases[] = {
      {"K7PX-M3QD", "K7PX-M3QD"},
      {"k7px m3qd", "K7PX-M3QD"},    // lower case, a blank in the middle
      {"K7-PX-M3-QD", "K7PX-M3QD"},  // a hyphen between every two
      {"K7PXM3QD", "K7PX-M3QD"},
      {" \tk7.px_m3/qd!\n", "K7PX-M3QD"},  // any other punctuation and white space
      {"K7PXÄM3QD", "K7PX-M3QD"},          // a letter outside ASCII is dropped, not refused
      {"K7PX-M3QDé", "K7PX-M3QD"},
      {"K7PX\xFF\xFEM3QD", "K7PX-M3QD"},  // bytes that are no UTF-8 at all
      {"K7PX-M3Q", std::nullopt},         // seven
      {"K7PX-M3QDA", std::nullopt},       // nine
      {"K7PX-M3QO", std::nullopt},        // the letter O
      {"K7PX-M3Q1", std::nullopt},        // the digit 1
      {"K7PX-M3QI", std::nullopt},        // the letter I
      {"K7PX-M3Q0", std::nullopt},        // the digit 0
      {"k7px-m3qo", std::nullopt},        // o, made a capital first
      {"ＫＸ7PX-M3QD", std::nullopt},     // full-width letters are not ASCII: seven remain
      {"", std::nullopt},
      {"--------", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_pairing_code(c.typed), c.sent) << c.typed;
  }
}

TEST(NormalizePairingCode, TheAlphabetIsTheCapitalsWithoutIAndOAndTheDigitsTwoToNine) {
  std::string accepted;
  for (char c = '0'; c <= 'z'; ++c) {
    if (normalize_pairing_code(std::string(8, c))) accepted.push_back(c);
  }
  EXPECT_EQ(accepted, "23456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghjklmnpqrstuvwxyz");
  EXPECT_EQ(kPairingAlphabet.size(), 32u);
}

using test::test_device;

TEST(PairRequestBody, CompactWithKeysInByteOrder) {
  EXPECT_EQ(request_body_text(pair_request_body("K7PX-M3QD", test_device())),
            R"json({"code":"K7PX-M3QD","device":{"appVersion":"1.1.7","arch":"x86_64","name":"Büro-Mac",)json"
            R"json("osVersion":"Debian GNU/Linux 12 (bookworm)","platform":"linux"}})json");
}

TEST(ParsePairResponse, Table) {
  struct Case {
    const char* name;
    const char* body;
    bool reads;
  };
  const Case cases[] = {
      {"object", R"({"token":"t","deviceId":"d","agency":{"name":"A","slug":"a"}})", true},
      {"unknown keys skipped", R"({"token":"t","deviceId":"d","agency":{"name":"A","x":1},"extra":[]})", true},
      {"array form", R"(["t","d",["A"]])", true},
      {"array form without agency", R"(["t","d"])", false},
      {"no deviceId", R"({"token":"t","agency":{"name":"A"}})", false},
      {"no token", R"({"deviceId":"d","agency":{"name":"A"}})", false},
      {"agency null", R"({"token":"t","deviceId":"d","agency":null})", false},
      {"no agency", R"({"token":"t","deviceId":"d"})", false},
      {"agency without name", R"({"token":"t","deviceId":"d","agency":{"slug":"a"}})", false},
      {"token twice", R"({"token":"t","token":"u","deviceId":"d","agency":{"name":"A"}})", false},
      {"token not text", R"({"token":7,"deviceId":"d","agency":{"name":"A"}})", false},
      {"empty body read as null", "null", false},
      {"text after the value", R"({"token":"t","deviceId":"d","agency":{"name":"A"}} x)", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_pair_response(c.body).ok(), c.reads) << c.name;
  }
}

TEST(ParsePairResponse, AgencyFieldsNullOrMissingAreNone) {
  auto r = parse_pair_response(R"({"token":"tok","deviceId":"dev-1",)"
                               R"("agency":{"name":"Reisebüro Sonnenschein","slug":null,"contactEmail":"a@b.de"}})");
  ASSERT_TRUE(r.ok()) << r.error().detail;
  EXPECT_EQ(r->token, "tok");
  EXPECT_EQ(r->device_id, "dev-1");
  EXPECT_EQ(r->agency.name, "Reisebüro Sonnenschein");
  EXPECT_EQ(r->agency.slug, std::nullopt);
  EXPECT_EQ(r->agency.logo_url, std::nullopt);
  EXPECT_EQ(r->agency.contact_email, std::optional<std::string>("a@b.de"));
}

// Without a portal client a call that got as far as the request ends with
// the no-connection sentence, so any other answer shows it stopped before.
class PairingWithoutPortal : public ::testing::Test {
 protected:
  [[nodiscard]] bool nothing_written() const {
    return !fs::exists(f.sandbox.path() / "device-token") && !fs::exists(f.sandbox.path() / "settings.json");
  }

  CoreFixture f;
};

TEST_F(PairingWithoutPortal, ABadCodeIsRefusedAndNothingChanges) {
  EXPECT_EQ(pair_with_code(f.core(), "K7PX-M3Q1", {}), std::optional<std::string>(kPairingCodeSentence));
  EXPECT_FALSE(is_paired(f.core()));
  EXPECT_TRUE(nothing_written());
  EXPECT_TRUE(f.shell.events().empty());
}

TEST_F(PairingWithoutPortal, WhilePairedAGoodCodeGetsTheAgencyAndABadOneTheCodeSentence) {
  f.pair();
  EXPECT_EQ(pair_with_code(f.core(), "k7px-m3qd", {}),
            std::optional<std::string>("Dieser Computer ist bereits mit Reisebüro Sonnenschein verbunden."));
  EXPECT_EQ(pair_with_code(f.core(), "k7px-m3q", {}), std::optional<std::string>(kPairingCodeSentence));
  EXPECT_EQ(device_token(f.core()), std::optional<std::string>("tok-1"));
  EXPECT_TRUE(nothing_written());
}

TEST_F(PairingWithoutPortal, ASecondPairingOfTheSameCoreIsRefusedWhileOneRuns) {
  const std::string offline = api_error_message(ApiError::offline());
  {
    auto running = PairingSlot::try_take(f.core());
    ASSERT_TRUE(running.has_value());
    EXPECT_EQ(pair_with_code(f.core(), "K7PX-M3QD", {}), std::optional<std::string>(kPairingBusySentence));
    // The code comes first, also while another pairing runs.
    EXPECT_EQ(pair_with_code(f.core(), "K7PX", {}), std::optional<std::string>(kPairingCodeSentence));

    CoreFixture other;
    EXPECT_EQ(pair_with_code(other.core(), "K7PX-M3QD", {}), std::optional<std::string>(offline))
        << "another core pairs on its own";
  }
  EXPECT_EQ(pair_with_code(f.core(), "K7PX-M3QD", {}), std::optional<std::string>(offline))
      << "the slot is given back when the pairing ends";
  EXPECT_TRUE(PairingSlot::try_take(f.core()).has_value()) << "also after a pairing that failed";
}

TEST(PairingSlot, OnePerCoreUntilItGoes) {
  CoreFixture f;
  auto first = PairingSlot::try_take(f.core());
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(PairingSlot::try_take(f.core()).has_value());
  std::optional<PairingSlot> moved(std::move(*first));
  first.reset();
  EXPECT_FALSE(PairingSlot::try_take(f.core()).has_value()) << "a moved-from slot releases nothing";
  moved.reset();
  EXPECT_TRUE(PairingSlot::try_take(f.core()).has_value());
}

}  // namespace
}  // namespace tessaro
