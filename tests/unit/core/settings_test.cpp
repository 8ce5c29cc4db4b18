/*
 * Fixes the JSON form of the settings file and the way it is saved and loaded. Tables of refused
 * and accepted texts go through deserialize_settings; the SettingsFile tests save to and load from
 * a sandbox directory and compare the file's text exactly. The last tests read agency and marker
 * records from a portal answer, either from a node of the parsed tree or straight from text. The
 * same rules recur throughout: unknown keys are skipped, missing keys take defaults unless the
 * value is required, and a known key may be null only where its value is optional.
 */
#include "core/settings_json.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "core/store.hpp"
#include "support/sandbox.hpp"

namespace tessaro {
namespace {

// The strings are owned, because some texts are put together in a loop and have to outlive it.
struct Refused {
  std::string text;
  std::string error_part;
};

// Every settings key may be missing, so a row only needs the part that is at fault. The list form
// is open to nested records but not to the file itself. Its minimum length depends on where the
// required name stands: it comes first in an agency and second in a device, so ["d-1"] fills only
// the id and is refused with length 1.
std::vector<Refused> refused_cases() {
  std::vector<Refused> cases = {
      // a key given twice, at the top and inside a nested record
      {R"({"paused":true,"paused":true})", "duplicate field `paused`"},
      {R"({"stats":{"sent":1},"stats":{"sent":1}})", "duplicate field `stats`"},
      {R"({"stats":{"sent":1,"sent":2}})", "duplicate field `sent`"},
      // a required name, in the object and in the array form
      {R"({"agency":{"slug":"sonne","logoUrl":null}})", "missing field `name`"},
      {R"({"device":{"id":"d-1"}})", "missing field `name`"},
      {R"({"agency":{"name":null}})", "invalid type: null, expected a string"},
      {R"({"agency":[]})", "invalid length 0, expected struct Agency with 4 elements"},
      {R"({"device":["d-1"]})", "invalid length 1, expected struct Device with 2 elements"},
      {R"({"agency":["Sonne",null,null,null,"more"]})", "invalid length 5, expected struct Agency with 4 elements"},
      // The file itself is an object: "[]" would otherwise be a settings
      // record of defaults, and a damaged file would lose the pairing's
      // agency without being set aside.
      {"[]", "invalid type: sequence, expected struct Settings as an object at line 1"},
      {R"([{"name":"Sonne"},null,true])", "expected struct Settings as an object"},
      {"[null,null,false,true,false,null,[],[],{},1,null,null,{},{},false,null,null,true,null,false,true,0]",
       "expected struct Settings as an object"},
      {R"("settings")", "expected struct Settings as an object"},
      {"42", "expected struct Settings as an object"},
      // null where the value is not optional
      {R"({"paused":null})", "invalid type: null"},
      {R"({"notifications":null})", "invalid type: null"},
      {R"({"watchFolders":null})", "invalid type: null"},
      {R"({"markers":null})", "invalid type: null"},
      {R"({"markers":{"booking":null}})", "invalid type: null"},
      {R"({"maxFileBytes":null})", "invalid type: null"},
      {R"({"stats":null})", "invalid type: null"},
      {R"({"stats":{"pdfSeen":null}})", "invalid type: null"},
      {R"({"folderStats":null})", "invalid type: null"},
      {R"({"folderStats":{"/a":null}})", "invalid type: null"},
      {R"({"bridgeChange":{"appended":null}})", "invalid type: null"},
      // other types than the key's
      {R"({"paused":"true"})", "expected a boolean"},
      {R"({"paused":1})", "expected a boolean"},
      {R"({"watchFolders":"/home/a"})", "expected a sequence"},
      {R"({"watchFolders":[1]})", "expected a string"},
      {R"({"agency":"Sonne"})", "expected struct Agency"},
      {R"({"folderStats":[]})", "expected a map"},
      // one value and nothing else
      {"\xEF\xBB\xBF{}", "byte-order mark"},
      {"{} {}", "line 1"},
      {"{}x", "line 1"},
      {"", "line 1 column 1"},
      {"null", "expected struct Settings"},
  };
  // A counter and the size limit are non-negative whole numbers that fit
  // 64 bits, written without fraction or exponent.
  for (const char* number : {"-1", "1.0", "1e3", "18446744073709551616"}) {
    // Each number is tried at the top level, in a nested record and in a map value, so the four
    // numbers add twelve rows. 18446744073709551616 is one more than the largest unsigned 64-bit
    // value.
    cases.push_back({std::string(R"({"maxFileBytes":)") + number + "}", "expected u64"});
    cases.push_back({std::string(R"({"stats":{"sent":)") + number + "}}", "expected u64"});
    cases.push_back({std::string(R"({"folderStats":{"/a":{"seen":)") + number + "}}}", "expected u64"});
  }
  return cases;
}

TEST(SettingsReader, RefusesTheWholeFile) {
  for (const auto& c : refused_cases()) {
    auto r = deserialize_settings(c.text);
    // A text that is wrongly accepted ends the test here, since the lines below need an error to
    // look at.
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_NE(r.error().detail.find(c.error_part), std::string::npos) << c.text << " -> " << r.error().detail;
    EXPECT_NE(r.error().detail.find(" at line "), std::string::npos) << r.error().detail;
  }
}

// The check gets the parsed record. An assertion that fails inside it leaves only that function,
// so the loop goes on with the next row.
struct Accepted {
  const char* text;
  std::function<void(const Settings&)> check;
};

TEST(SettingsReader, Accepts) {
  // The first rows sit at the edges of the number range: 0 is a valid size limit, 10000000000 does
  // not fit 32 bits, and 18446744073709551615 is the largest value a counter can hold.
  const Accepted cases[] = {
      {R"({"maxFileBytes":0})", [](const Settings& s) { EXPECT_EQ(s.max_file_bytes, 0u); }},
      {R"({"maxFileBytes":10000000000})", [](const Settings& s) { EXPECT_EQ(s.max_file_bytes, 10'000'000'000u); }},
      {R"({"stats":{"containersSent":18446744073709551615}})",
       [](const Settings& s) { EXPECT_EQ(s.stats.containers_sent, std::numeric_limits<std::uint64_t>::max()); }},
      {R"({"lastTransferAt":null,"agency":null,"device":null,"onboarded":null,"bridgeChange":null,
           "installingUpdate":null,"failedUpdate":null,"lastDiagnosticsAt":null})",
       [](const Settings& s) {
         // This asks whether the optionals hold a value, not what the value is: an onboarded that
         // held false would fail here too. The next row relies on that difference between null and
         // false.
         EXPECT_FALSE(s.last_transfer_at || s.agency || s.device || s.onboarded || s.bridge_change ||
                      s.installing_update || s.failed_update || s.last_diagnostics_at);
       }},
      {R"({"onboarded":false})", [](const Settings& s) { EXPECT_EQ(s.onboarded, std::optional<bool>(false)); }},
      // time stamps and paths are taken as text, unchecked
      {R"({"lastDiagnosticsAt":"gestern","watchFolders":["/gibt/es/nicht"]})",
       [](const Settings& s) {
         EXPECT_EQ(s.last_diagnostics_at, std::optional<std::string>("gestern"));
         EXPECT_EQ(s.watch_folders, std::vector<std::string>{"/gibt/es/nicht"});
       }},
      // array form of nested records: trailing optional values may be missing
      {R"({"agency":["Sonne"]})",
       [](const Settings& s) {
         ASSERT_TRUE(s.agency);
         EXPECT_EQ(s.agency->name, "Sonne");
         EXPECT_FALSE(s.agency->slug || s.agency->logo_url || s.agency->contact_email);
       }},
      {R"({"agency":["Sonne","sonne",null,"info@sonne.de"]})",
       [](const Settings& s) {
         ASSERT_TRUE(s.agency);
         EXPECT_EQ(s.agency->slug, std::optional<std::string>("sonne"));
         // The null in third place only keeps the position, so that the fourth element lands in
         // the contact address.
         EXPECT_FALSE(s.agency->logo_url);
         EXPECT_EQ(s.agency->contact_email, std::optional<std::string>("info@sonne.de"));
       }},
      {R"({"device":[null,"Büro-Rechner"]})",
       [](const Settings& s) {
         ASSERT_TRUE(s.device);
         // The id comes first and may be null, but it cannot be left out of the list, because the
         // required name is found by its position.
         EXPECT_FALSE(s.device->id);
         EXPECT_EQ(s.device->name, "Büro-Rechner");
       }},
      {R"({"stats":[1,2,3]})",
       [](const Settings& s) {
         // The list stops after three of the eight counters. The others keep 0, which is checked
         // on the fourth and on the last one.
         EXPECT_EQ(s.stats.pdf_seen, 1u);
         EXPECT_EQ(s.stats.recognized, 2u);
         EXPECT_EQ(s.stats.unrecognized, 3u);
         EXPECT_EQ(s.stats.sent, 0u);
         EXPECT_EQ(s.stats.containers_sent, 0u);
       }},
      {R"({"markers":[["Buchung"],[],["Flug"],["Lohn"]]})",
       [](const Settings& s) { EXPECT_EQ(s.markers.non_travel, std::vector<std::string>{"Lohn"}); }},
      // folderStats keys are paths, not fields: the last value of a path wins
      {R"({"folderStats":{"/a":{"seen":1,"recognized":7},"/b":{},"/a":{"seen":2,"sent":5}}})",
       [](const Settings& s) {
         // The two entries are /a and /b. The later /a replaces the earlier one as a whole:
         // recognized is 0 and not the 7 given before, so the values are not merged.
         ASSERT_EQ(s.folder_stats.size(), 2u);
         const auto& a = s.folder_stats.at("/a");
         EXPECT_EQ(a.seen, 2u);
         EXPECT_EQ(a.recognized, 0u);
         EXPECT_EQ(a.sent, 5u);
       }},
      // unknown keys, whatever they hold; key matching is exact
      {R"({"futureKey":{"deep":[1,{"x":null}]},"Paused":null,"paused":true,"MaxFileBytes":-1})",
       [](const Settings& s) {
         // Paused and MaxFileBytes differ from the real keys only in case and so count as unknown.
         // That is why neither the null nor the -1 is refused and the size limit keeps its
         // default.
         EXPECT_TRUE(s.paused);
         EXPECT_EQ(s.max_file_bytes, kDefaultMaxFileBytes);
       }},
      {R"({"bridgeChange":{"appended":true}})",
       [](const Settings& s) {
         // Flags missing from a change record that is present read as false.
         ASSERT_TRUE(s.bridge_change);
         EXPECT_TRUE(s.bridge_change->appended);
         EXPECT_FALSE(s.bridge_change->created_file || s.bridge_change->added_line || s.bridge_change->added_magnifier);
       }},
  };
  for (const auto& c : cases) {
    // The expectations inside check do not say which row they belong to; the trace adds the text
    // to their failure messages.
    SCOPED_TRACE(c.text);
    auto r = deserialize_settings(c.text);
    ASSERT_TRUE(r.ok()) << r.error().detail;
    c.check(*r);
  }
}

TEST(SettingsReader, EmptyObjectIsTheCompleteDefaultRecord) {
  // White space around the one value is allowed, unlike a second value or stray characters after
  // it.
  auto r = deserialize_settings("  {}\n");
  ASSERT_TRUE(r.ok()) << r.error().detail;
  const Settings& s = *r;
  // These three are on by default, so leaving out their key is not the same as writing false. The
  // four flags checked together below are off by default.
  EXPECT_TRUE(s.notifications);
  EXPECT_TRUE(s.window_auftrag);
  EXPECT_TRUE(s.auto_import);
  EXPECT_FALSE(s.paused || s.autostart || s.resume_hidden || s.bridge_restart);
  EXPECT_FALSE(s.agency || s.device || s.onboarded || s.last_transfer_at || s.last_diagnostics_at ||
               s.installing_update || s.failed_update || s.bridge_change);
  EXPECT_TRUE(s.watch_folders.empty() && s.optional_folders.empty() && s.folder_stats.empty());
  EXPECT_TRUE(s.markers.booking.empty() && s.markers.agency.empty() && s.markers.travel.empty() &&
              s.markers.non_travel.empty());
  // This is 15 * 1024 * 1024, spelled out instead of using kDefaultMaxFileBytes so that a change
  // to the constant is noticed here.
  EXPECT_EQ(s.max_file_bytes, 15'728'640u);
  // Comparing the written text covers all the counters in one check.
  EXPECT_EQ(write_json_pretty(s.stats), write_json_pretty(Stats{}));
}

// A new fixture is made for each test, so each starts with its own sandbox and a default store.
// The directory must be set before anything is saved, which SetUp takes care of; written() then
// saves the store as it stands and returns the text found on disk.
class SettingsFile : public ::testing::Test {
 protected:
  test::Sandbox box;
  Store store;
  void SetUp() override { store.dir = box.path(); }
  [[nodiscard]] std::string written() {
    save_settings(store);
    return test::read_file(box.path() / "settings.json");
  }
};

TEST_F(SettingsFile, DefaultsWriteEveryKeyInOrder) {
  // Besides the key order this fixes the layout: two spaces of indent, empty lists and maps on one
  // line, and no line break after the last brace. Optional values without content are written as
  // null and not dropped.
  EXPECT_EQ(written(), R"({
  "agency": null,
  "device": null,
  "paused": false,
  "notifications": true,
  "autostart": false,
  "onboarded": null,
  "watchFolders": [],
  "optionalFolders": [],
  "markers": {
    "booking": [],
    "agency": [],
    "travel": [],
    "nonTravel": []
  },
  "maxFileBytes": 15728640,
  "lastTransferAt": null,
  "lastDiagnosticsAt": null,
  "stats": {
    "pdfSeen": 0,
    "recognized": 0,
    "unrecognized": 0,
    "sent": 0,
    "failed": 0,
    "windowLooked": 0,
    "windowRead": 0,
    "containersSent": 0
  },
  "folderStats": {},
  "resumeHidden": false,
  "installingUpdate": null,
  "failedUpdate": null,
  "windowAuftrag": true,
  "bridgeChange": null,
  "bridgeRestart": false,
  "autoImport": true
})");
}

TEST_F(SettingsFile, FullRecordIsWrittenExactlyAndReadsBack) {
  // A reference, so the assignments below change the very store that written() saves.
  Settings& s = store.settings;
  s.agency = Agency{"Reisebüro Sonne", std::nullopt, "https://portal.example/logo.png", "info@sonne.example"};
  s.device = Device{"dev-7", "Büro \"vorne\""};
  s.paused = true;
  s.notifications = false;
  s.autostart = true;
  // Set to false on purpose: it must be written as false, while the default file has null for this
  // key.
  s.onboarded = false;
  s.watch_folders = {"/home/anna/Buchungen", "/home/anna/Tickets"};
  s.markers.booking = {"Buchungsbestätigung"};
  s.markers.non_travel = {"Lohnabrechnung"};
  s.max_file_bytes = 10'000'000'000u;
  s.last_transfer_at = "2026-03-01T09:15:00Z";
  // The counters all differ, so two of them swapped by the writer or the reader would show.
  s.stats = Stats{1, 2, 3, 4, 5, 6, 7, 8};
  // counted lower-case first: the file still lists "B..." before "a..."
  s.folder_stats["/home/anna/a"] = FolderStats{3, 2, 1};
  // Upper-case letters come before lower-case ones in byte order, so this entry is written first
  // although it is added second.
  s.folder_stats["/home/anna/B"] = FolderStats{9, 0, 0};
  s.resume_hidden = true;
  s.installing_update = "1.2.0";
  s.window_auftrag = false;
  // The flags are given by position and alternate, so the third one, appended, is true.
  s.bridge_change = Change{true, false, true, false};
  s.bridge_restart = true;
  s.auto_import = false;

  const std::string text = written();
  EXPECT_EQ(text, R"({
  "agency": {
    "name": "Reisebüro Sonne",
    "slug": null,
    "logoUrl": "https://portal.example/logo.png",
    "contactEmail": "info@sonne.example"
  },
  "device": {
    "id": "dev-7",
    "name": "Büro \"vorne\""
  },
  "paused": true,
  "notifications": false,
  "autostart": true,
  "onboarded": false,
  "watchFolders": [
    "/home/anna/Buchungen",
    "/home/anna/Tickets"
  ],
  "optionalFolders": [],
  "markers": {
    "booking": [
      "Buchungsbestätigung"
    ],
    "agency": [],
    "travel": [],
    "nonTravel": [
      "Lohnabrechnung"
    ]
  },
  "maxFileBytes": 10000000000,
  "lastTransferAt": "2026-03-01T09:15:00Z",
  "lastDiagnosticsAt": null,
  "stats": {
    "pdfSeen": 1,
    "recognized": 2,
    "unrecognized": 3,
    "sent": 4,
    "failed": 5,
    "windowLooked": 6,
    "windowRead": 7,
    "containersSent": 8
  },
  "folderStats": {
    "/home/anna/B": {
      "seen": 9,
      "recognized": 0,
      "sent": 0
    },
    "/home/anna/a": {
      "seen": 3,
      "recognized": 2,
      "sent": 1
    }
  },
  "resumeHidden": true,
  "installingUpdate": "1.2.0",
  "failedUpdate": null,
  "windowAuftrag": false,
  "bridgeChange": {
    "createdFile": true,
    "addedLine": false,
    "appended": true,
    "addedMagnifier": false
  },
  "bridgeRestart": true,
  "autoImport": false
})");

  // Everything written is read back as it was.
  auto back = deserialize_settings(text);
  ASSERT_TRUE(back.ok()) << back.error().detail;
  // The reread record is compared through its text, so a value lost or changed on the way in shows
  // up as a difference in the file it would write.
  EXPECT_EQ(write_json_pretty(*back), text);
}

// The program's load of the file follows the same rule: a file that is no
// object is set aside like any damaged one, so the start knows the settings
// were lost (and keeps the token for the portal's next answer) instead of
// taking them for a fresh, unpaired record.
TEST_F(SettingsFile, AFileThatIsNoObjectIsSetAsideAtLoad) {
  // All four texts are well-formed JSON, so it is the kind of value that is refused and not the
  // syntax. The last one is a string that merely contains braces.
  for (const char* text : {"[]", R"([{"name":"Sonne"}])", "null", R"("{}")"}) {
    SCOPED_TRACE(text);
    LogCapture log;
    // The stream is a temporary and is closed at the end of this statement, so the text is on disk
    // before the load below reads it.
    std::ofstream(box.path() / "settings.json") << text;
    const Store loaded = load_store_files(box.path());
    EXPECT_TRUE(loaded.settings_lost);
    EXPECT_FALSE(loaded.settings.agency);
    // The file's content survives unchanged under the new name.
    EXPECT_EQ(test::read_file(box.path() / "settings.json.bad"), text);
    EXPECT_TRUE(log.contains(LogLevel::Warn, "settings.json unreadable ("));
    // Cleared so that the next round cannot pass on the file left by this one.
    std::filesystem::remove(box.path() / "settings.json.bad");
  }
}

TEST(PortalRecords, AgencyAndMarkersReadFromInsideAnAnswer) {
  // The line breaks in this text matter: the position checked at the end of the test counts them.
  const std::string answer = R"({
  "ok": true,
  "agency": {"name": "Sonne", "logoUrl": "https://x/l.png", "extra": [1]},
  "markers": {"booking": ["Buchung"], "nonTravel": ["Lohn"]},
  "broken": {"slug": "sonne"}
})";
  auto tree = parse_json_tree(answer);
  ASSERT_TRUE(tree.ok());
  // Looks at the top-level members only and throws when the key is not there, so a wrong key ends
  // the test instead of yielding some other node. The reference points into the tree and is valid
  // only as long as the tree is.
  const auto member = [&](std::string_view key) -> const JsonNode& {
    for (const auto& [k, v] : tree->members) {
      if (k == key) return v;
    }
    throw std::runtime_error("no member");
  };

  // The node is passed together with the text it was parsed from. As in the settings file, the
  // unknown key extra does no harm inside the agency.
  auto agency = deserialize_agency(member("agency"), answer);
  ASSERT_TRUE(agency.ok()) << agency.error().detail;
  EXPECT_EQ(agency->name, "Sonne");
  EXPECT_EQ(agency->logo_url, std::optional<std::string>("https://x/l.png"));

  auto markers = deserialize_markers(member("markers"), answer);
  ASSERT_TRUE(markers.ok()) << markers.error().detail;
  EXPECT_EQ(markers->booking, std::vector<std::string>{"Buchung"});
  // A marker list that the answer leaves out is empty, not an error.
  EXPECT_TRUE(markers->travel.empty());
  EXPECT_EQ(markers->non_travel, std::vector<std::string>{"Lohn"});

  // The error position is that of the answer's text.
  auto broken = deserialize_agency(member("broken"), answer);
  ASSERT_FALSE(broken.ok());
  EXPECT_NE(broken.error().detail.find("missing field `name` at line 5"), std::string::npos) << broken.error().detail;
}

TEST(PortalRecords, AgencyAndMarkersFromText) {
  // Without a node, the whole text is the record, and the list form works here as it does inside
  // the settings.
  auto agency = deserialize_agency(R"(["Sonne","sonne"])");
  ASSERT_TRUE(agency.ok()) << agency.error().detail;
  EXPECT_EQ(agency->slug, std::optional<std::string>("sonne"));
  // Duplicate keys are refused here too, and so is a null for a marker list, which may be missing
  // but not null.
  EXPECT_FALSE(deserialize_agency(R"({"name":"a","name":"b"})").ok());
  EXPECT_FALSE(deserialize_markers(R"({"travel":null})").ok());
  // An empty object is enough for the markers, since none of the lists is required, whereas an
  // agency needs at least its name.
  auto markers = deserialize_markers("{}");
  ASSERT_TRUE(markers.ok());
  EXPECT_TRUE(markers->booking.empty());
}

}  // namespace
}  // namespace tessaro
