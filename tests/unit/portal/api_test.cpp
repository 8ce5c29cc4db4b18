#include "portal/api.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include "build_config.hpp"
#include "core/log.hpp"
#include "portal/api_base.hpp"
#include "portal/device_json.hpp"
#include "support/device_fixture.hpp"

namespace tessaro {
namespace {

const std::string kDefault = build::DEFAULT_API_BASE;
const std::string kHost = build::PORTAL_HOST;

struct BaseCase {
  std::optional<std::string> env;
  std::string base;
  bool warned;  // the plain-HTTP refusal is logged
};

TEST(ApiBase, FromTheEnvironmentValue) {
  const BaseCase cases[] = {
      {std::nullopt, kDefault, false},
      {"https://staging.example.com/", "https://staging.example.com", false},
      {"https://staging.example.com///", "https://staging.example.com", false},
      {"https://staging.example.com/base/", "https://staging.example.com/base", false},
      {"https://", "https:", false},  // the scheme is checked before the slashes go
      {"HTTPS://staging.example.com", kDefault, false},
      {" https://staging.example.com", kDefault, false},
      {"ftp://staging.example.com", kDefault, false},
      {"staging.example.com", kDefault, false},
      {"", kDefault, false},
      {"https://b\xFCro.example.com", kDefault, false},  // not UTF-8
      // Plain HTTP only to this computer.
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080", false},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080", false},
      {"http://localhost:3000", "http://localhost:3000", false},
      {"http://LocalHost:3000", "http://LocalHost:3000", false},
      {"http://[::1]:8080", "http://[::1]:8080", false},
      {"http://127.42.0.9:8080", "http://127.42.0.9:8080", false},
      {"http://127.0.0.1", "http://127.0.0.1", false},
      {"http://127.0.0.1.evil.com", kDefault, true},
      {"http://localhost@evil.com", kDefault, true},
      {"http://localhost:3000@evil.com/", kDefault, true},
      {"http://localhost.evil.com:3000", kDefault, true},
      {"http://192.168.1.5:8080", kDefault, true},
      {"http://128.0.0.1:8080", kDefault, true},
      {"http://[::2]:8080", kDefault, true},
      {"http://", kDefault, true},
      {"http://portal.pelora.de", kDefault, true},
  };
  for (const auto& c : cases) {
    LogCapture log;
    EXPECT_EQ(api_base_from(c.env), c.base) << c.env.value_or("<unset>");
    const bool warned = log.contains(LogLevel::Warn, "PELORA_TESSARO_API");
    EXPECT_EQ(warned, c.warned) << c.env.value_or("<unset>");
    if (warned) {
      EXPECT_EQ(log.entries().front().target, log_target::kApi);
    }
  }
}

struct LoopbackCase {
  std::string base;
  bool loopback;
};

TEST(ApiBase, LoopbackBaseForTheUpdater) {
  const LoopbackCase cases[] = {
      {"http://127.0.0.1:8080", true},
      {"http://localhost:3000", true},
      {"http://[::1]:8080", true},
      {"http://127.255.255.254:1", true},
      {"https://localhost:3000", false},  // the question is plain HTTP
      {"http://192.168.1.5:8080", false},
      {"http://127.0.0.1.evil.com", false},
      {"http://localhost@evil.com", false},
      {kDefault, false},
      {"http:", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_loopback_base(c.base), c.loopback) << c.base;
}

struct StatusCase {
  std::uint16_t status;
  std::optional<std::string> server_text;
  ApiErrorKind kind;
  std::uint16_t kept_status;
  std::string message;
};

TEST(ErrorFromStatus, Table) {
  const std::string unauthorized =
      "Dieser Computer ist nicht mehr mit Ihrem Reisebüro verbunden. Bitte verbinden Sie ihn neu.";
  const std::string blocked = "Der Zugang Ihres Reisebüros ist derzeit gesperrt.";
  const std::string busy = kHost + " ist gerade ausgelastet. Wir versuchen es gleich noch einmal.";
  const std::string refused = kHost + " hat die Anfrage abgelehnt.";
  const std::string unreachable = kHost + " ist gerade nicht erreichbar. Wir versuchen es gleich noch einmal.";
  const StatusCase cases[] = {
      {401, std::nullopt, ApiErrorKind::Unauthorized, 0, unauthorized},
      {401, "   ", ApiErrorKind::Unauthorized, 0, unauthorized},
      {401, "\xE3\x80\x80\xC2\xA0", ApiErrorKind::Unauthorized, 0, unauthorized},  // Unicode white space
      {401, "  Gerät entfernt  ", ApiErrorKind::Unauthorized, 0, "  Gerät entfernt  "},
      {403, std::nullopt, ApiErrorKind::Blocked, 0, blocked},
      {403, "Gesperrt bis Montag.", ApiErrorKind::Blocked, 0, "Gesperrt bis Montag."},
      {404, std::nullopt, ApiErrorKind::Rejected, 404, refused},
      {400, "Ungültiger Code.", ApiErrorKind::Rejected, 400, "Ungültiger Code."},
      {499, std::nullopt, ApiErrorKind::Rejected, 499, refused},
      {408, std::nullopt, ApiErrorKind::Unavailable, 408, busy},
      {429, std::nullopt, ApiErrorKind::Unavailable, 429, busy},
      {429, "Bitte warten.", ApiErrorKind::Unavailable, 429, "Bitte warten."},
      {500, std::nullopt, ApiErrorKind::Unavailable, 500, unreachable},
      {503, "", ApiErrorKind::Unavailable, 503, unreachable},
      {304, std::nullopt, ApiErrorKind::Unavailable, 304, unreachable},
      {302, std::nullopt, ApiErrorKind::Unavailable, 302, unreachable},
      {100, std::nullopt, ApiErrorKind::Unavailable, 100, unreachable},
  };
  for (const auto& c : cases) {
    const ApiError e = error_from_status(c.status, c.server_text);
    EXPECT_EQ(e.kind, c.kind) << c.status;
    EXPECT_EQ(e.status, c.kept_status) << c.status;
    EXPECT_EQ(e.message, c.message) << c.status;
    EXPECT_EQ(api_error_message(e), c.message) << c.status;
  }
}

TEST(ApiErrorMessage, OfflineHasTheNoConnectionSentence) {
  EXPECT_EQ(api_error_message(ApiError::offline()),
            "Keine Verbindung zu " + kHost + ". Bitte prüfen Sie die Internetverbindung.");
  EXPECT_EQ(unexpected_answer_error(200).message,
            kHost + " hat unerwartet geantwortet. Bitte versuchen Sie es später noch einmal.");
}

TEST(ApiError, ToProjectError) {
  const Error rejected = to_error(error_from_status(404, std::nullopt));
  EXPECT_EQ(rejected.kind, ErrorKind::Rejected);
  EXPECT_EQ(rejected.sentence, kHost + " hat die Anfrage abgelehnt.");
  EXPECT_NE(rejected.detail.find("404"), std::string::npos);
  const Error offline = to_error(ApiError::offline());
  EXPECT_EQ(offline.kind, ErrorKind::Offline);
  EXPECT_EQ(offline.sentence, api_error_message(ApiError::offline()));
}

struct BodyCase {
  std::string body;
  std::optional<std::string> text;
};

TEST(ServerText, FromTheErrorBody) {
  const BodyCase cases[] = {
      {R"({"error":"Code abgelaufen."})", "Code abgelaufen."},
      {R"({"error":"  mit Rand  "})", "  mit Rand  "},
      {R"({"error":"   "})", std::nullopt},
      {R"({"error":"\u3000"})", std::nullopt},
      {R"({"error":""})", std::nullopt},
      {R"({"error":null})", std::nullopt},
      {R"({"code":7})", std::nullopt},
      {R"({"error":"x","detail":{"a":1}})", "x"},  // unknown keys skipped
      {R"(["aus Array"])", "aus Array"},
      {R"([])", std::nullopt},
      {R"(["a","b"])", std::nullopt},
      {R"({"error":"a","error":"b"})", std::nullopt},  // a key given twice
      {R"({"error":5})", std::nullopt},
      {R"({"error":"x"} trailing)", std::nullopt},
      {"<html><body>Not Found</body></html>", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(server_text_of(c.body), c.text) << c.body;
}

struct TransportCase {
  CURLcode code;
  std::string prefix;
};

TEST(DescribeTransportError, KindWords) {
  const TransportCase cases[] = {
      {CURLE_OPERATION_TIMEDOUT, "timeout: "},
      {CURLE_COULDNT_CONNECT, "connect: "},
      {CURLE_COULDNT_RESOLVE_HOST, "connect: "},
      {CURLE_COULDNT_RESOLVE_PROXY, "connect: "},
      {CURLE_SSL_CONNECT_ERROR, "connect: "},
      {CURLE_PEER_FAILED_VERIFICATION, "connect: "},
      {CURLE_GOT_NOTHING, "other: "},
      {CURLE_RECV_ERROR, "other: "},
      {CURLE_URL_MALFORMAT, "other: "},
      {CURLE_BAD_FUNCTION_ARGUMENT, "other: "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe_transport_error({c.code, "what curl said"}), c.prefix + "what curl said") << c.code;
  }
}

using test::test_device;

std::shared_ptr<ApiClient> client_for(std::string base, DeviceInfo device = test_device()) {
  auto client = ApiClient::create(std::move(base), std::move(device));
  EXPECT_TRUE(client.ok());
  return client.ok() ? client.value() : nullptr;
}

TEST(ApiRequest, UrlAndHeadersInOrder) {
  const auto client = client_for("https://staging.example.com");
  const auto request = api_request(*client, HttpMethod::Get, "/status", "tok-123");
  EXPECT_EQ(request.url(), "https://staging.example.com/api/tessaro/v1/status");
  EXPECT_EQ(request.http_request().method, "GET");
  const auto& headers = request.http_request().headers;
  ASSERT_EQ(headers.size(), 4u);
  EXPECT_EQ(headers[0].name, "X-Tessaro-Version");
  EXPECT_EQ(headers[0].value, "1.1.7");
  EXPECT_EQ(headers[1].name, "X-Tessaro-Platform");
  EXPECT_EQ(headers[1].value, "linux");
  EXPECT_EQ(headers[2].name, "X-Tessaro-OS");
  EXPECT_EQ(headers[2].value, "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(headers[3].name, "Authorization");
  EXPECT_EQ(headers[3].value, "Bearer tok-123");
  EXPECT_FALSE(request.http_request().body.has_value());

  const auto unpaired = api_request(*client, HttpMethod::Post, "/pair", std::nullopt);
  EXPECT_EQ(unpaired.http_request().method, "POST");
  EXPECT_EQ(unpaired.http_request().headers.size(), 3u);
}

TEST(ApiRequest, UserAgentNamesVersionAndPlatform) {
  EXPECT_EQ(user_agent(test_device()), "PeloraTessaro/1.1.7 (linux)");
  EXPECT_EQ(client_for("https://x.example")->http()->options().user_agent, "PeloraTessaro/1.1.7 (linux)");
}

TEST(ApiRequest, BodyReplacesTheContentType) {
  const auto client = client_for("https://x.example");
  auto request = api_request(*client, HttpMethod::Post, "/documents", "t");
  request.set_json_body(RequestBody{{"b", 1}, {"a", 2}});
  request.set_body("--x--", "multipart/form-data; boundary=x");
  const auto& r = request.http_request();
  EXPECT_EQ(r.body, "--x--");
  int content_types = 0;
  for (const auto& h : r.headers) content_types += h.name == "Content-Type" ? 1 : 0;
  EXPECT_EQ(content_types, 1);
  EXPECT_EQ(r.headers.back().value, "multipart/form-data; boundary=x");
}

TEST(RequestBody, CompactWithKeysInByteOrder) {
  RequestBody body;
  body["zeta"] = 1;
  body["Alpha"] = "A";  // capitals sort before lower case by byte
  body["device"] = sorted_json(to_json_value(test_device()));
  body["äpfel"] = true;  // above ASCII
  body["list"] = RequestBody::array({RequestBody{{"y", 1}, {"x", 2}}});
  const std::string expected =
      R"j({"Alpha":"A","device":{"appVersion":"1.1.7","arch":"x86_64","name":"Büro-Mac",)j"
      R"j("osVersion":"Debian GNU/Linux 12 (bookworm)","platform":"linux"},"list":[{"x":2,"y":1}],)j"
      R"j("zeta":1,"äpfel":true})j";
  EXPECT_EQ(request_body_text(body), expected);
}

TEST(RequestBody, InvalidUtf8IsReplaced) {
  EXPECT_EQ(request_body_text(RequestBody{{"name", "B\xFCro"}}), "{\"name\":\"B\xEF\xBF\xBDro\"}");
}

TEST(DeviceJson, KeysOfThePortal) {
  const std::string expected = R"j({"name":"Büro-Mac","platform":"linux","arch":"x86_64",)j"
                               R"j("osVersion":"Debian GNU/Linux 12 (bookworm)","appVersion":"1.1.7"})j";
  EXPECT_EQ(write_json_compact(test_device()), expected);
}

// Refused before anything is sent, so no server is needed: port 9 (discard)
// on loopback would only be reached if the check failed.
TEST(SendAndRead, ControlCharacterInAHeaderIsNotSent) {
  struct Case {
    DeviceInfo device;
    std::string token;
    std::string header;
  };
  DeviceInfo bad_os = test_device();
  bad_os.os_version = "Debian\r\nX-Injected: 1";
  DeviceInfo bad_version = test_device();
  bad_version.app_version = "1.1.7\x01";
  const Case cases[] = {
      {test_device(), "secret\r\nX-Evil: 1", "Authorization"},
      {test_device(), std::string("sec\0ret", 7), "Authorization"},
      {test_device(), "secret\x7F", "Authorization"},
      {bad_os, "secret", "X-Tessaro-OS"},
      {bad_version, "secret", "X-Tessaro-Version"},
  };
  for (const auto& c : cases) {
    const auto client = client_for("http://127.0.0.1:9", c.device);
    LogCapture log;
    const auto result = send_and_read_value(api_request(*client, HttpMethod::Get, "/status", c.token));
    ASSERT_FALSE(result.ok()) << c.header;
    EXPECT_EQ(result.error().kind, ApiErrorKind::Offline);
    const auto entries = log.entries();
    ASSERT_EQ(entries.size(), 1u) << c.header;
    EXPECT_EQ(entries[0].level, LogLevel::Info);
    EXPECT_EQ(entries[0].target, log_target::kApi);
    EXPECT_EQ(entries[0].message, "request failed: other: header " + c.header + " holds a control character");
    EXPECT_EQ(entries[0].message.find("secret"), std::string::npos);
  }
}

TEST(SendAndRead, UrlTheClientRefusesIsAnOtherFailure) {
  const auto client = client_for("http://127.0.0.1:9");
  LogCapture log;
  const auto result = send_and_read_value(api_request(*client, HttpMethod::Post, "/trips/a b\r\n/email", "t"));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind, ApiErrorKind::Offline);
  ASSERT_EQ(log.entries().size(), 1u);
  EXPECT_TRUE(log.entries()[0].message.starts_with("request failed: other: ")) << log.entries()[0].message;
}

TEST(SendAndRead, TabInAHeaderValueIsAllowed) {
  const auto client = client_for("http://127.0.0.1:9");
  LogCapture log;
  // The refusal path would say "header ..."; a tab gets past it to the
  // connection attempt, which port 9 refuses.
  const auto result = send_and_read_value(api_request(*client, HttpMethod::Get, "/status", "a\tb"));
  ASSERT_FALSE(result.ok());
  ASSERT_EQ(log.entries().size(), 1u);
  EXPECT_EQ(log.entries()[0].message.find("holds a control character"), std::string::npos);
}

}  // namespace
}  // namespace tessaro
