/*
 * Checks how a document upload is put into a multipart body and how a failed upload is judged. One
 * test compares the whole body with a literal text; the others cut the body back into parts with
 * parts_of and look at headers and contents. Further tests cover the boundary, the error for a
 * file that cannot be read, and the table that maps portal errors to booking failures. That one
 * table serves both the pure mapping and the version that also sets the core's online flag.
 */
#include "portal/documents.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "build_config.hpp"
#include "core/core.hpp"
#include "support/core_fixture.hpp"
#include "support/device_fixture.hpp"
#include "support/sandbox.hpp"

namespace tessaro {
namespace {

namespace fs = std::filesystem;
using Kind = BookingFailure::Kind;

const std::string kHost = build::PORTAL_HOST;
// Has the same form as a generated boundary, four groups of 16 hex digits, but is fixed so that
// the expected body can be written out.
constexpr const char* kBoundary = "00000000000000ff-0123456789abcdef-fedcba9876543210-ffffffffffffffff";
constexpr const char* kSha = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
// A PDF's first bytes, with the binary marker line and a NUL: the content
// goes out byte for byte.
constexpr char kPdfRaw[] = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n1 0 obj\n\0endobj\n";
// The length is passed explicitly because the text contains a NUL, at which a string built from
// the bare pointer would end. The 1 taken off is the terminator that the compiler adds to the
// literal.
const std::string kPdfBytes(kPdfRaw, sizeof kPdfRaw - 1);

// The path leads nowhere on purpose: document_upload_body is handed the file's bytes separately,
// so the body tests need no file on the disk. Both optional fields start empty, which gives the
// five-part body.
DocumentUpload fixture_upload() {
  return DocumentUpload{
      .path = "/nowhere/outbox/x.pdf",
      .sha256 = kSha,
      .file_name = "Buchung 4711.pdf",
      .source = "downloads",
      .detected_at = "2026-03-01T09:15:00Z",
      .window_auftrag = std::nullopt,
      .booking = std::nullopt,
  };
}

// One part of a multipart body, cut at its first empty line: the header lines without their line
// ends, and everything after as content.
struct Part {
  std::vector<std::string> head_lines;
  std::string content;
};

// Splits a body made with `boundary` into its parts; fails the test when
// the frame is not "--b\r\n...\r\n--b--\r\n".
std::vector<Part> parts_of(const std::string& body, const std::string& boundary) {
  const std::string open = "--" + boundary + "\r\n";
  const std::string close = "\r\n--" + boundary + "--\r\n";
  // The line break before a boundary belongs to the delimiter, not to the content. Cutting at this
  // whole string therefore gives each content back without an extra line end.
  const std::string between = "\r\n--" + boundary + "\r\n";
  std::vector<Part> parts;
  if (body.rfind(open, 0) != 0 || body.size() < close.size() ||
      body.compare(body.size() - close.size(), close.size(), close) != 0) {
    ADD_FAILURE() << "not framed by the boundary";
    return parts;
  }
  const std::string inner = body.substr(open.size(), body.size() - open.size() - close.size());
  std::size_t pos = 0;
  while (pos <= inner.size()) {
    std::size_t end = inner.find(between, pos);
    // The last part has no delimiter after it, since the closing one was cut off above. It runs to
    // the end, and the step past `between` below then carries pos beyond the size and ends the
    // loop.
    if (end == std::string::npos) end = inner.size();
    const std::string raw = inner.substr(pos, end - pos);
    // Only the first empty line separates head and content, so a content may hold empty lines of
    // its own, as the file name with line breaks does further down.
    const std::size_t head_end = raw.find("\r\n\r\n");
    if (head_end == std::string::npos) {
      ADD_FAILURE() << "a part without an empty line";
      return parts;
    }
    Part part;
    std::size_t line = 0;
    const std::string head = raw.substr(0, head_end);
    while (line <= head.size()) {
      std::size_t line_end = head.find("\r\n", line);
      if (line_end == std::string::npos) line_end = head.size();
      part.head_lines.push_back(head.substr(line, line_end - line));
      // Steps over the two characters of the line end. After the last header line this goes past
      // the end of the head and stops the loop.
      line = line_end + 2;
    }
    part.content = raw.substr(head_end + 4);
    parts.push_back(std::move(part));
    pos = end + between.size();
  }
  return parts;
}

std::string disposition(const std::string& name) { return "Content-Disposition: form-data; name=\"" + name + "\""; }

TEST(DocumentUploadBody, GoldenTextOfTheFiveParts) {
  const std::string b = kBoundary;
  const std::string expected = "--" + b + "\r\n" +
                               "Content-Disposition: form-data; name=\"file\"; filename=\"Buchung 4711.pdf\"\r\n"
                               "Content-Type: application/pdf\r\n"
                               "\r\n" +
                               kPdfBytes + "\r\n" + "--" + b + "\r\n" +
                               "Content-Disposition: form-data; name=\"sha256\"\r\n"
                               "\r\n" +
                               kSha + "\r\n" + "--" + b + "\r\n" +
                               "Content-Disposition: form-data; name=\"fileName\"\r\n"
                               "\r\n"
                               "Buchung 4711.pdf\r\n" +
                               "--" + b + "\r\n" +
                               "Content-Disposition: form-data; name=\"source\"\r\n"
                               "\r\n"
                               "downloads\r\n" +
                               "--" + b + "\r\n" +
                               "Content-Disposition: form-data; name=\"detectedAt\"\r\n"
                               "\r\n"
                               "2026-03-01T09:15:00Z\r\n" +
                               "--" + b + "--\r\n";
  // The comparison covers the order of the parts, each line end and the PDF bytes with their NUL.
  // A change to the body that parts_of would tolerate still shows up here.
  EXPECT_EQ(document_upload_body(fixture_upload(), kPdfBytes, kBoundary), expected);
  EXPECT_EQ(multipart_content_type(kBoundary), std::string("multipart/form-data; boundary=") + kBoundary);
}

TEST(DocumentUploadBody, OptionalPartsComeLastInTheirOrder) {
  struct Case {
    const char* name;
    std::optional<std::string> window_auftrag;
    std::optional<std::string> booking;
    std::vector<std::string> names;
  };
  const std::vector<std::string> five = {"file", "sha256", "fileName", "source", "detectedAt"};
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> all = five;
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };
  // An order number that is empty is different from one that is absent: "" gives a sixth part
  // without content, std::nullopt gives no part at all.
  const Case cases[] = {
      {"neither", std::nullopt, std::nullopt, five},
      {"both", "4711", "booking-1f", with({"windowAuftrag", "booking"})},
      {"only the transfer", std::nullopt, "booking-1f", with({"booking"})},
      {"an empty order number is still sent", "", std::nullopt, with({"windowAuftrag"})},
  };
  for (const auto& c : cases) {
    DocumentUpload upload = fixture_upload();
    upload.window_auftrag = c.window_auftrag;
    upload.booking = c.booking;
    const auto parts = parts_of(document_upload_body(upload, kPdfBytes, kBoundary), kBoundary);
    // Has to stop the test on a wrong count, because the loop below uses i for both lists and
    // parts[5] is read after it.
    ASSERT_EQ(parts.size(), c.names.size()) << c.name;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      // Only the file part has a second header line.
      ASSERT_EQ(parts[i].head_lines.size(), i == 0 ? 2u : 1u) << c.name << " part " << i;
      const std::string expected_head =
          i == 0 ? disposition("file") + "; filename=\"Buchung 4711.pdf\"" : disposition(c.names[i]);
      EXPECT_EQ(parts[i].head_lines[0], expected_head) << c.name;
    }
    if (c.window_auftrag) {
      // Index 5 is the first place after the five fixed parts. The order number takes it when
      // present, and the transfer id then follows as the last part.
      EXPECT_EQ(parts[5].content, *c.window_auftrag) << c.name;
    }
    if (c.booking) {
      EXPECT_EQ(parts.back().content, *c.booking) << c.name;
    }
  }
}

TEST(DocumentUploadBody, HostileFileNamesStayInsideTheirQuotes) {
  struct Case {
    const char* name;
    std::string file_name;
    std::string quoted;
  };
  // Quotes and backslashes get a backslash in front. Carriage return and line feed each become one
  // space, so the break "\r\n" leaves two spaces and "\r\n\r\n" leaves four, and no new header
  // line can begin inside the name.
  const Case cases[] = {
      {"double quotes", R"(Rechnung "Mai".pdf)", R"(Rechnung \"Mai\".pdf)"},
      {"backslashes", R"(C:\Reisen\Beleg.pdf)", R"(C:\\Reisen\\Beleg.pdf)"},
      // Without the escape the last backslash would swallow the closing quote.
      {"a trailing backslash", "Beleg\\", "Beleg\\\\"},
      {"a header smuggled in", "a.pdf\"\r\nContent-Type: text/html\r\n\r\nx",
       "a.pdf\\\"  Content-Type: text/html    x"},
      {"a lone line feed", "Zeile1\nZeile2.pdf", "Zeile1 Zeile2.pdf"},
      {"umlauts as UTF-8", "Bestätigung Müller Straße.pdf", "Bestätigung Müller Straße.pdf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(multipart_file_name(c.file_name), c.quoted) << c.name;

    DocumentUpload upload = fixture_upload();
    upload.file_name = c.file_name;
    const auto parts = parts_of(document_upload_body(upload, kPdfBytes, kBoundary), kBoundary);
    ASSERT_EQ(parts.size(), 5u) << c.name;
    // Comparing the whole list of header lines also proves that the name added no third one.
    EXPECT_EQ(parts[0].head_lines, (std::vector<std::string>{disposition("file") + "; filename=\"" + c.quoted + "\"",
                                                             "Content-Type: application/pdf"}))
        << c.name;
    EXPECT_EQ(parts[0].content, kPdfBytes) << c.name;
    // The text part carries the name as it is: the portal keeps that one.
    EXPECT_EQ(parts[2].content, c.file_name) << c.name;
  }
}

TEST(MultipartBoundary, FourHexNumbersNewEachTime) {
  const std::regex form("[0-9a-f]{16}-[0-9a-f]{16}-[0-9a-f]{16}-[0-9a-f]{16}");
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    const std::string b = new_multipart_boundary();
    // Four groups of 16 digits and three hyphens: 4 * 16 + 3 = 67.
    EXPECT_EQ(b.size(), 67u);
    EXPECT_TRUE(std::regex_match(b, form)) << b;
    seen.insert(b);
  }
  EXPECT_EQ(seen.size(), 20u);
}

TEST(UploadDocument, AnUnreadableFileSendsNothing) {
  test::Sandbox sandbox;
  // A directory with a PDF's name is there but cannot be read as a file, which gives a different
  // system error from the missing file.
  fs::create_directories(sandbox.path() / "a folder.pdf");
  // Port 9 answers nothing: had a request gone out, the error would be Offline.
  auto client = ApiClient::create("http://127.0.0.1:9", test::test_device());
  ASSERT_TRUE(client.ok());

  struct Case {
    fs::path path;
    std::string message;
  };
  const Case cases[] = {
      {sandbox.path() / "gone.pdf", "Die Datei konnte nicht gelesen werden (No such file or directory)."},
      {sandbox.path() / "a folder.pdf", "Die Datei konnte nicht gelesen werden (Is a directory)."},
  };
  for (const auto& c : cases) {
    DocumentUpload upload = fixture_upload();
    upload.path = c.path;
    const ApiResult<DocumentResponse> answer = upload_document(*client.value(), "tok-1", upload);
    ASSERT_FALSE(answer.ok()) << c.path;
    EXPECT_EQ(answer.error().kind, ApiErrorKind::Rejected) << c.path;
    // Status 0 tells this local error from a refusal by the portal, which carries its HTTP code.
    // is_unreadable_file_error relies on that pair of kind and status.
    EXPECT_EQ(answer.error().status, 0) << c.path;
    EXPECT_EQ(answer.error().message, c.message);
    EXPECT_TRUE(is_unreadable_file_error(answer.error()));
  }
  // The failed upload must leave what it found at the path in place.
  EXPECT_TRUE(fs::is_directory(sandbox.path() / "a folder.pdf"));
}

TEST(UnreadableFileError, OnlyStatusZeroOfRejected) {
  EXPECT_TRUE(is_unreadable_file_error(unreadable_file_error("x")));
  EXPECT_FALSE(is_unreadable_file_error(ApiError{ApiErrorKind::Rejected, 422, "nein"}));
  EXPECT_FALSE(is_unreadable_file_error(ApiError::offline()));
}

// One row for both tests below: the error that came back, the failure it must become, and the
// online flag expected afterwards.
struct FailureCase {
  const char* name;
  ApiError error;
  BookingFailure failure;
  std::optional<bool> online_after;  // none: the flag is left as it was
};

std::vector<FailureCase> failure_cases() {
  const std::string offline_sentence = "Keine Verbindung zu " + kHost + ". Bitte prüfen Sie die Internetverbindung.";
  // The kind alone does not decide: 404, 422 and 409 are all Rejected, yet the first two are final
  // and 409 is tried again later. The error for an unreadable file is Rejected too, but its status
  // 0 also leads to a later try. For a rejected token the message "weg" is dropped, and the flag
  // is left alone.
  return {
      {"offline", ApiError::offline(), {Kind::RetryLater, offline_sentence}, false},
      {"401", {ApiErrorKind::Unauthorized, 0, "weg"}, {Kind::TokenRejected, ""}, std::nullopt},
      {"404",
       {ApiErrorKind::Rejected, 404, "Unbekannte Übertragung."},
       {Kind::Refused, "Unbekannte Übertragung."},
       true},
      {"422", {ApiErrorKind::Rejected, 422, "Falsche Reise."}, {Kind::Refused, "Falsche Reise."}, true},
      {"409", {ApiErrorKind::Rejected, 409, "Schon zu."}, {Kind::RetryLater, "Schon zu."}, true},
      {"unreadable file",
       unreadable_file_error("Is a directory"),
       {Kind::RetryLater, "Die Datei konnte nicht gelesen werden (Is a directory)."},
       true},
      {"403", {ApiErrorKind::Blocked, 0, "Gesperrt."}, {Kind::RetryLater, "Gesperrt."}, true},
      {"503", {ApiErrorKind::Unavailable, 503, "Wartung."}, {Kind::RetryLater, "Wartung."}, true},
  };
}

TEST(BookingFailureOf, Table) {
  for (const auto& c : failure_cases()) {
    EXPECT_EQ(booking_failure_of(c.error), c.failure) << c.name;
  }
}

TEST(ClassifyBookingError, SetsTheOnlineFlagFromWhatTheErrorSays) {
  for (const auto& c : failure_cases()) {
    // Both starting values are needed. With one alone, a row that must leave the flag untouched
    // could not be told from one that sets it to that value.
    for (const bool before : {true, false}) {
      // A new core for each round, so no flag or other state carries over from the round before.
      test::CoreFixture f;
      f.core().online().store(before);
      EXPECT_EQ(classify_booking_error(f.core(), c.error), c.failure) << c.name;
      EXPECT_EQ(f.core().online().load(), c.online_after.value_or(before)) << c.name << " from " << before;
    }
  }
}

}  // namespace
}  // namespace tessaro
