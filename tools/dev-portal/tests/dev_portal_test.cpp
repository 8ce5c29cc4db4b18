// The stand-in portal on a free port, spoken to over HTTP with httplib's
// client: what the program's portal client and the other engineers' tests
// rely on.
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "dev-portal/dev_portal.hpp"

namespace tessaro::dev {
namespace {

using Json = nlohmann::json;

// Drives real DevPortal objects over HTTP and compares the answers with the state their accessors
// report. The fixture gives each of its tests a new in-memory portal with a fixed pairing code on
// a free port. Pairing puts the token into token_, from which auth(), post_json() and upload()
// build their Authorization header, so a test has to pair before those calls can succeed. The
// state file and host tests stand outside the fixture because they construct their portals
// themselves.
const std::string kApi(kApiPrefix);
constexpr const char* kCode = "K7PX-M3QD";

// In nlohmann's initializer lists, a list whose elements are all pairs starting with a string
// becomes an object, so "device" holds an object here and not an array.
std::string pair_body(const std::string& code) {
  return Json{{"code", code},
              {"device",
               {{"appVersion", "1.1.7"},
                {"arch", "x86_64"},
                {"name", "Büro-PC"},
                {"osVersion", "Debian GNU/Linux 12"},
                {"platform", "linux"}}}}
      .dump();
}

// The code is given in small letters with a space on purpose: the tests compare with kCode, so
// they also cover the normalising. With the default state_file the portal keeps its state in
// memory only.
DevPortalOptions options_with_code(const std::string& state_file = {}) {
  DevPortalOptions options;
  options.pairing_code = "k7px m3qd";  // normalised to K7PX-M3QD
  options.state_file = state_file;
  return options;
}

// One upload as a test describes it. The constructor's defaults let a table row name just the file
// and its hash. The hash is also written into the uploaded bytes, so rows with different hashes
// differ in content too.
struct Document {
  Document(std::string name, std::string sha, std::string window = {}, std::string transfer = {})
      : file_name(std::move(name)),
        sha256(std::move(sha)),
        window_auftrag(std::move(window)),
        booking(std::move(transfer)) {}
  std::string file_name;
  std::string sha256;
  std::string window_auftrag;  // "" leaves the part out
  std::string booking;         // "" leaves the part out
};

class DevPortalTest : public ::testing::Test {
 protected:
  void SetUp() override { portal_.start(); }

  // Each call makes a new client, so no connection or time-out setting carries over from one
  // request to the next.
  [[nodiscard]] httplib::Client client() const { return httplib::Client(portal_.base_url()); }

  [[nodiscard]] httplib::Headers auth() const { return {{"Authorization", "Bearer " + token_}}; }

  // A failed ASSERT leaves only this helper and not the calling test; token_ then keeps its former
  // value. A second call replaces the token, which makes the earlier one stale.
  void pair() {
    auto res = client().Post(kApi + "/pair", pair_body(kCode), "application/json");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    token_ = Json::parse(res->body).at("token").get<std::string>();
  }

  // A null body is sent as the four characters "null", which is how the tests close a transfer.
  [[nodiscard]] httplib::Result post_json(const std::string& path, const Json& body) const {
    return client().Post(kApi + path, auth(), body.dump(), "application/json");
  }

  // Answer status and body of an upload, the parts in the client's order.
  [[nodiscard]] std::pair<int, Json> upload(const Document& d) const {
    // The fields of an item are name, content, file name and content type. Only the first part has
    // a file name; the others are plain form fields.
    httplib::MultipartFormDataItems parts = {
        {"file", "%PDF-1.4 " + d.sha256, d.file_name, "application/pdf"},
        {"sha256", d.sha256, "", ""},
        {"fileName", d.file_name, "", ""},
        {"source", "watched-folder", "", ""},
        {"detectedAt", "2026-03-01T09:15:00Z", "", ""},
    };
    if (!d.window_auftrag.empty()) parts.push_back({"windowAuftrag", d.window_auftrag, "", ""});
    if (!d.booking.empty()) parts.push_back({"booking", d.booking, "", ""});
    auto res = client().Post(kApi + "/documents", auth(), parts);
    // -1 is no HTTP status, so a request without an answer fails the caller's status check instead
    // of dereferencing an empty result.
    if (!res) return {-1, nullptr};
    // With exceptions off, a body that is not JSON becomes a discarded value, and the caller can
    // still report the status.
    return {res->status, Json::parse(res->body, nullptr, false)};
  }

  // 64 characters is the length of a SHA-256 in hex. Equal letters stand for the same document:
  // sha('a') sent twice is meant to be a duplicate, sha('b') is another file.
  static std::string sha(char c) { return std::string(64, c); }

  // googletest builds a new fixture object for every test, so pairings, trips, overrides and
  // recorded requests never leak from one test into another.
  DevPortal portal_{options_with_code()};
  std::string token_;
};

// Checks that a refusal has the expected status and a non-empty "error" text. The wording is left
// open, so the sentences can change without touching the tests.
void expect_error_body(const httplib::Result& res, int status) {
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, status);
  const Json body = Json::parse(res->body, nullptr, false);
  ASSERT_TRUE(body.is_object()) << res->body;
  ASSERT_TRUE(body["error"].is_string()) << res->body;
  EXPECT_FALSE(body["error"].get<std::string>().empty());
}

// The checks use at(), which throws on a missing key; googletest reports that as a failure of the
// running test.
void expect_trip_record(const Json& trip) {
  ASSERT_TRUE(trip.is_object()) << trip;
  EXPECT_TRUE(std::regex_match(trip.at("id").get<std::string>(), std::regex("[A-Za-z0-9_-]{1,64}"))) << trip;
  EXPECT_TRUE(std::regex_match(trip.at("accessCode").get<std::string>(), std::regex("[A-Z0-9]{6}"))) << trip;
  EXPECT_FALSE(trip.at("title").get<std::string>().empty());
}

TEST_F(DevPortalTest, PairsOnlyWithTheCurrentCodeInTheFormTheClientSends) {
  EXPECT_EQ(portal_.pairing_code(), kCode);
  // The rows run in order against one portal. The first three are refused while no token exists;
  // the last is refused after the pairing and shows that a wrong code does not revoke the token.
  const struct {
    std::string code;
    bool accepted;
  } cases[] = {
      {"K7PXM3QD", false},                                        // the client always sends the hyphen
      {"k7px-m3qd", false},                                       // and capitals
      {"K7PX-M3QE", false}, {kCode, true}, {"K7PX-M3QE", false},  // a later wrong code leaves the pairing alone
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    // Taken before each request: "" for the first rows and the issued token for the last, so one
    // comparison covers both situations.
    const std::string token_before = portal_.issued_token();
    auto res = client().Post(kApi + "/pair", pair_body(c.code), "application/json");
    ASSERT_TRUE(res);
    if (!c.accepted) {
      expect_error_body(res, 422);
      EXPECT_EQ(portal_.issued_token(), token_before);
      continue;
    }
    ASSERT_EQ(res->status, 200) << res->body;
    const Json answer = Json::parse(res->body);
    EXPECT_EQ(answer.at("token"), portal_.issued_token());
    EXPECT_FALSE(portal_.issued_token().empty());
    EXPECT_FALSE(answer.at("deviceId").get<std::string>().empty());
    EXPECT_EQ(answer.at("agency").at("name"), "Reisebüro Sonnenschein");
  }

  token_ = portal_.issued_token();
  auto res = client().Get(kApi + "/status", auth());
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  const Json status = Json::parse(res->body);
  EXPECT_EQ(status.at("agency").at("name"), "Reisebüro Sonnenschein");
  EXPECT_EQ(status.at("device").at("name"), "Büro-PC");
  EXPECT_FALSE(status.at("markers").at("agency").empty());
  // The parser stores whole numbers from zero up as unsigned, so this rejects a negative or
  // fractional limit as well as a string.
  EXPECT_TRUE(status.at("limits").at("maxFileBytes").is_number_unsigned());
  EXPECT_TRUE(status.at("autoImport").is_boolean());
  EXPECT_TRUE(status.at("latestVersion").is_string());

  // The replacement changes only the body; the request still carries the token.
  portal_.set_status_answer(Json{{"agency", {{"name", "Anderes Büro"}}}, {"device", {{"name", "x"}}}});
  res = client().Get(kApi + "/status", auth());
  ASSERT_TRUE(res);
  EXPECT_EQ(Json::parse(res->body).at("agency").at("name"), "Anderes Büro");
}

TEST_F(DevPortalTest, RefusesEveryApiRequestWithoutTheLastIssuedToken) {
  pair();
  const std::string stale = token_;
  pair();
  ASSERT_NE(stale, token_);

  // The ids "b1" and "trip-1" do not exist. Expecting 401 for them fixes the order of the checks:
  // authorisation comes before the lookup that would answer 404, and before the body is judged.
  const struct {
    std::string method, path;
  } requests[] = {
      {"GET", "/status"},         {"POST", "/documents"},          {"POST", "/bookings"},
      {"DELETE", "/bookings/b1"}, {"POST", "/bookings/b1/close"},  {"POST", "/unpair"},
      {"POST", "/diagnostics"},   {"POST", "/trips/trip-1/email"}, {"POST", "/test-booking"},
  };
  // In turn: no header, the token of the first pairing, the right token without "Bearer ", and the
  // right token with one character too many. The last one fails if the portal compares only a
  // prefix.
  const httplib::Headers refused[] = {
      {},
      {{"Authorization", "Bearer " + stale}},
      {{"Authorization", token_}},
      {{"Authorization", "Bearer " + token_ + "x"}},
  };
  for (const auto& r : requests) {
    for (const auto& headers : refused) {
      SCOPED_TRACE(r.method + " " + r.path + " " + (headers.empty() ? "" : headers.begin()->second));
      // A hand-built request lets one loop send GET, POST and DELETE with the same headers and
      // body.
      httplib::Request req;
      req.method = r.method;
      req.path = kApi + r.path;
      req.headers = headers;
      req.body = "{}";
      req.set_header("Content-Type", "application/json");
      expect_error_body(client().send(req), 401);
    }
  }

  // The table also contained refused /unpair requests, so this shows that none of them dropped the
  // valid token.
  auto res = client().Get(kApi + "/status", auth());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  res = client().Post(kApi + "/unpair", auth(), "", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(portal_.issued_token(), "");
  expect_error_body(client().Get(kApi + "/status", auth()), 401);
}

TEST_F(DevPortalTest, GroupsDocumentsIntoTripsByOrderNumber) {
  pair();
  // The rows build on each other. Row three repeats a file name with a new hash and is an update;
  // row four repeats the first hash and is a duplicate, although that name has a newer version by
  // then. "Flug 98765.pdf" has a usable five-digit number of its own, so landing in trip 0 proves
  // that the window's number is preferred.
  const struct {
    Document document;
    std::string status;
    int trip;  // index into the trips as they were made
  } uploads[] = {
      {{"Rechnung - Auftrag 123456.pdf", sha('a')}, "created", 0},
      {{"Voucher - Auftrag 123456.pdf", sha('b')}, "attached", 0},
      {{"Rechnung - Auftrag 123456.pdf", sha('c')}, "updated", 0},  // a new version of a known file
      {{"Rechnung - Auftrag 123456.pdf", sha('a')}, "duplicate", 0},
      {{"Hotel.pdf", sha('d')}, "created", 1},
      {{"Hotel.pdf", sha('e')}, "created", 2},  // no order number: a trip of its own
      {{"Scan.pdf", sha('f'), "123456"}, "attached", 0},
      {{"Flug 98765.pdf", sha('9'), "123456"}, "attached", 0},  // the window's number wins
  };
  std::vector<std::string> trip_ids;
  for (const auto& u : uploads) {
    SCOPED_TRACE(u.document.file_name + " " + u.status);
    const auto [status, answer] = upload(u.document);
    ASSERT_EQ(status, 200) << answer;
    EXPECT_EQ(answer.at("status"), u.status);
    expect_trip_record(answer.at("trip"));
    const std::string id = answer.at("trip").at("id").get<std::string>();
    if (u.status == "created") {
      // A new trip must take the next free index. The first "Hotel.pdf", for example, expects
      // index 1 while one id is known. Otherwise the table itself is out of step and the later
      // comparisons would mean nothing.
      ASSERT_EQ(static_cast<std::size_t>(u.trip), trip_ids.size());
      trip_ids.push_back(id);
    }
    EXPECT_EQ(id, trip_ids.at(static_cast<std::size_t>(u.trip)));
  }

  const Json trips = portal_.trips();
  ASSERT_EQ(trips.size(), 3U);
  std::set<std::string> codes;
  for (const auto& t : trips) codes.insert(t.at("accessCode").get<std::string>());
  EXPECT_EQ(codes.size(), 3U);
}

TEST_F(DevPortalTest, TransferHoldsItsDocumentsUntilClosedIntoOneTrip) {
  pair();
  auto opened = post_json("/bookings", {{"files", 2}});
  ASSERT_TRUE(opened);
  ASSERT_EQ(opened->status, 200) << opened->body;
  const std::string id = Json::parse(opened->body).at("id").get<std::string>();
  ASSERT_TRUE(std::regex_match(id, std::regex("[A-Za-z0-9_-]{1,64}"))) << id;

  // Neither name contains an order number, so closing has to make a new trip.
  for (const auto& d : {Document{"Reisebestätigung.pdf", sha('a'), "", id}, Document{"Hotel.pdf", sha('b'), "", id}}) {
    const auto [status, answer] = upload(d);
    ASSERT_EQ(status, 200) << answer;
    EXPECT_EQ(answer.at("status"), "held");
    EXPECT_TRUE(answer.at("trip").is_null());
  }
  // Held documents must not show up as trips before the transfer is closed.
  EXPECT_TRUE(portal_.trips().empty());

  auto closed = post_json("/bookings/" + id + "/close", nullptr);
  ASSERT_TRUE(closed);
  ASSERT_EQ(closed->status, 200) << closed->body;
  const Json answer = Json::parse(closed->body);
  EXPECT_EQ(answer.at("status"), "created");
  expect_trip_record(answer.at("trip"));
  ASSERT_EQ(answer.at("files").size(), 2U);
  EXPECT_EQ(answer["files"][0].at("fileName"), "Reisebestätigung.pdf");
  EXPECT_EQ(answer["files"][1].at("fileName"), "Hotel.pdf");
  // The single files are "attached" even though the transfer as a whole answered "created".
  for (const auto& f : answer["files"]) EXPECT_EQ(f.at("status"), "attached");
  ASSERT_EQ(portal_.trips().size(), 1U);
  EXPECT_EQ(portal_.trips()[0].at("id"), answer["trip"]["id"]);

  // The closed transfer's documents belong to its trip now.
  const auto [status, again] = upload({"Hotel.pdf", sha('b')});
  // Without the hash check this upload would get a trip of its own, since its name has no order
  // number.
  EXPECT_EQ(again.at("status"), "duplicate");
  EXPECT_EQ(again.at("trip").at("id"), answer["trip"]["id"]);
  // A transfer can be closed once; afterwards its id is unknown, just like that of a deleted one.
  expect_error_body(post_json("/bookings/" + id + "/close", nullptr), 404);

  // A transfer thrown away keeps nothing and takes nothing more.
  opened = post_json("/bookings", {{"files", 1}});
  ASSERT_TRUE(opened);
  const std::string dropped = Json::parse(opened->body).at("id").get<std::string>();
  auto deleted = client().Delete(kApi + "/bookings/" + dropped, auth());
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->status, 200);
  EXPECT_EQ(upload({"Neu.pdf", sha('c'), "", dropped}).first, 404);
  expect_error_body(post_json("/bookings/" + dropped + "/close", nullptr), 404);
  expect_error_body(post_json("/bookings", {{"files", -1}}), 400);
}

TEST_F(DevPortalTest, AnswersTheSmallRequestsWithTheirRecords) {
  pair();
  const auto [status, created] = upload({"Auftrag 555555.pdf", sha('a')});
  ASSERT_EQ(status, 200);
  const std::string trip = created.at("trip").at("id").get<std::string>();

  // Refused rows must leave no trace, which the checks after the loop confirm. A malformed address
  // is 422, while a body with a wrong set of keys is 400.
  const struct {
    std::string path;
    Json body;
    int status;
    std::string key;  // a key the answer record must hold
  } cases[] = {
      {"/trips/" + trip + "/email", {{"email", "kunde@example.org"}}, 200, "trip"},
      {"/trips/" + trip + "/email", {{"email", "kein-at-zeichen"}}, 422, "error"},
      {"/trips/trip-999/email", {{"email", "kunde@example.org"}}, 404, "error"},
      {"/test-booking", Json::object(), 200, "status"},
      {"/test-booking", {{"email", "kunde@example.org"}}, 200, "trip"},
      // The shapes are exact: an empty address is sent as {}, nothing else rides along.
      {"/test-booking", {{"email", ""}}, 400, "error"},
      {"/test-booking", {{"email", "kunde@example.org"}, {"name", "x"}}, 400, "error"},
      {"/trips/" + trip + "/email", {{"email", "kunde@example.org"}, {"name", "x"}}, 400, "error"},
      {"/containers", {{"shownAuftrag", "555555"}, {"rows", Json::array()}, {"sameCustomer", true}}, 200, "outcome"},
      {"/containers", {{"rows", Json::array()}}, 400, "error"},
      {"/diagnostics", {{"appVersion", "1.1.7"}}, 200, "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body.dump());
    auto res = post_json(c.path, c.body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << res->body;
    EXPECT_TRUE(Json::parse(res->body).contains(c.key)) << res->body;
  }
  const Json trips = portal_.trips();
  // Trips come oldest first, so index 0 is the uploaded one. Its address is from the first row;
  // the later refused rows did not change it.
  EXPECT_EQ(trips[0].at("email"), "kunde@example.org");
  EXPECT_EQ(trips[0].at("hasEmail"), true);
  EXPECT_EQ(trips.size(), 3U);  // the upload's and two test bookings
}

TEST_F(DevPortalTest, OverrideAnswersBeforeThePortalUntilUsedUp) {
  const std::string path = kApi + "/status";
  Override o;
  o.status = 503;
  o.body = R"({"error":"Wartung"})";
  // Two requests use the override up. The third reaches the portal itself and gets 401, because
  // this test never pairs, yet all three are recorded.
  o.times = 2;
  portal_.set_override("GET", path, o);

  for (int i = 0; i < 2; ++i) {
    auto res = client().Get(path);  // no token: the override answers all the same
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 503);
    EXPECT_EQ(res->body, o.body);
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  }
  expect_error_body(client().Get(path), 401);
  EXPECT_EQ(portal_.requests_to("GET", path).size(), 3U);

  // Unlimited this time, so only clear_overrides() can end it. The 404 afterwards is the portal's
  // own answer when no manifest is set.
  o.times = -1;
  portal_.set_override("GET", "/tessaro/latest.json", o);
  portal_.clear_overrides();
  expect_error_body(client().Get("/tessaro/latest.json"), 404);
}

TEST_F(DevPortalTest, DelayedOrCutAnswerNeverArrivesWhole) {
  Override delayed;
  delayed.delay_ms = 10'000;  // far beyond the client's time-out; stop() ends the wait
  Override cut;
  cut.body = R"({"token":"t","deviceId":"d","agency":{"name":"Reisebüro Sonnenschein"}})";
  cut.cut_body = true;
  // Both rows use the same method and path, so the second override replaces the first.
  const struct {
    const char* what;
    Override o;
  } cases[] = {{"delay", delayed}, {"cut", cut}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = kApi + "/pair";
    portal_.set_override("POST", path, c.o);
    auto cli = client();
    // The arguments are seconds and microseconds, so this is 0.3 s against a delay of 10 s. It has
    // to be set on a named client, because client() returns a new one each time.
    cli.set_read_timeout(0, 300'000);
    auto res = cli.Post(path, pair_body(kCode), "application/json");
    EXPECT_FALSE(res);
    // A time-out and a connection closed before the announced length both surface as a read error.
    EXPECT_EQ(res.error(), httplib::Error::Read);
    // The body held a valid code, but the override answered in place of the pairing, so no token
    // was issued.
    EXPECT_EQ(portal_.issued_token(), "");
  }
  EXPECT_EQ(portal_.requests_to("POST", kApi + "/pair").size(), 2U);
}

TEST_F(DevPortalTest, RecordsEveryRequestInArrivalOrder) {
  // This request is refused for want of a token and the last one has an unknown path; both must be
  // recorded all the same.
  client().Get(kApi + "/status", {{"X-Tessaro-Version", "1.1.7"}});
  const std::string body = pair_body(kCode);
  client().Post(kApi + "/pair", body, "application/json");
  // Has to be read after the pairing and before the upload, which sends it.
  token_ = portal_.issued_token();
  (void)upload({"Auftrag 123456.pdf", sha('a')});
  client().Get("/nowhere");

  const auto all = portal_.requests();
  ASSERT_EQ(all.size(), 4U);
  const std::pair<std::string, std::string> expected[] = {
      {"GET", kApi + "/status"}, {"POST", kApi + "/pair"}, {"POST", kApi + "/documents"}, {"GET", "/nowhere"}};
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].method, expected[i].first);
    EXPECT_EQ(all[i].path, expected[i].second);
  }
  // The lookups deliberately use a different letter case from the names that were sent.
  EXPECT_EQ(all[0].header("x-tessaro-version"), "1.1.7");
  EXPECT_FALSE(all[0].has_header("Authorization"));
  EXPECT_EQ(all[1].body, body);
  EXPECT_EQ(all[1].header("CONTENT-TYPE"), "application/json");
  EXPECT_EQ(all[2].header("Authorization"), "Bearer " + token_);

  // A multipart body is kept byte for byte, under its own Content-Type.
  const std::string type = all[2].header("Content-Type");
  // rfind with position 0 matches only at the start of the string, so it serves as a prefix test.
  ASSERT_EQ(type.rfind("multipart/form-data; boundary=", 0), 0U) << type;
  const std::string boundary = type.substr(type.find('=') + 1);
  EXPECT_EQ(all[2].body.rfind("--" + boundary + "\r\n", 0), 0U);
  EXPECT_NE(all[2].body.find("name=\"file\"; filename=\"Auftrag 123456.pdf\""), std::string::npos);
  // The closing delimiter is the boundary with two hyphens before it, two after it and a line end:
  // 2 + 2 + 2 = 6 characters more than the boundary.
  EXPECT_EQ(all[2].body.substr(all[2].body.size() - boundary.size() - 6), "--" + boundary + "--\r\n");

  EXPECT_EQ(portal_.requests_to("POST", kApi + "/pair").size(), 1U);
  portal_.clear_requests();
  EXPECT_TRUE(portal_.requests().empty());
}

TEST(DevPortalStateFile, ARestartedPortalKnowsTheDeviceAndItsTrips) {
  // The process id and test name keep parallel runs apart; the folder is still emptied first,
  // since a state file left behind would be loaded by the first portal.
  const auto folder =
      std::filesystem::path(::testing::TempDir()) / ("dev-portal-" + std::to_string(::getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  const std::string file = (folder / "state.json").string();

  std::string token;
  Json trips;
  {
    // The inner scope destroys this portal before the second one is built, so token and trips can
    // reach the second only through the file.
    DevPortal first(options_with_code(file));
    first.start();
    httplib::Client cli(first.base_url());
    ASSERT_TRUE(cli.Post(kApi + "/pair", pair_body(kCode), "application/json"));
    token = first.issued_token();
    httplib::MultipartFormDataItems parts = {{"file", "%PDF-1.4", "Auftrag 123456.pdf", "application/pdf"},
                                             {"sha256", std::string(64, 'a'), "", ""}};
    auto res = cli.Post(kApi + "/documents", {{"Authorization", "Bearer " + token}}, parts);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    trips = first.trips();
  }

  DevPortal second(options_with_code(file));
  second.start();
  EXPECT_EQ(second.issued_token(), token);
  EXPECT_EQ(second.trips(), trips);
  // Down and back on the same port, like the portal after a restart.
  const int port = second.port();
  // Starting again on the same object keeps its state, so the old token must still be accepted
  // below. Passing the former port lets a client keep its base URL.
  second.stop();
  ASSERT_EQ(second.start("127.0.0.1", port), port);
  httplib::Client cli(second.base_url());
  auto res = cli.Get(kApi + "/status", {{"Authorization", "Bearer " + token}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  std::filesystem::remove_all(folder);
}

TEST(DevPortalHost, ListensOnLoopbackOnly) {
  const struct {
    const char* host;
    bool loopback;
  } cases[] = {
      {"127.0.0.1", true}, {"127.8.9.10", true},    {"::1", true}, {"localhost", true},
      {"0.0.0.0", false},  {"192.168.1.10", false}, {"::", false}, {"example.org", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_loopback_host(c.host), c.loopback) << c.host;
  DevPortal portal;
  // start() has to refuse by itself, so a caller that never asks is_loopback_host() cannot open
  // the portal to the network.
  EXPECT_THROW(portal.start("0.0.0.0"), std::runtime_error);
  DevPortalOptions zero;
  // The length is right without the hyphen, so only the alphabet check can reject this code.
  zero.pairing_code = "K7PX-M3Q0";  // 0 is not in the alphabet
  EXPECT_THROW(DevPortal{zero}, std::invalid_argument);
}

}  // namespace
}  // namespace tessaro::dev
