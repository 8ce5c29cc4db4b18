/*
 * Drives the container watch by hand with a fake clock: a step that is due reads a report, sends
 * it with the device token and returns the time of the next step. Scripted reads and answers stand
 * in for the screen and the server, and the tests look at what was sent, logged, counted and
 * saved. Further tests cover the JSON of report and response, and the last one runs the watch as a
 * background task on its own timer.
 */
#include "pipeline/booking_program/container_watch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "core/settings_json.hpp"
#include "support/core_fixture.hpp"
#include "support/sandbox.hpp"

namespace tessaro {
namespace {

namespace fs = std::filesystem;
using test::CoreFixture;

constexpr std::string_view kTarget = log_target::kContainerWatch;

// The row number becomes part of the row's auftrag, so report_of("4711", 2) holds "4711-0" and
// "4711-1" and differs from report_of("4711"). The tests use this to show a changed window under
// the same number.
ContainerReport report_of(std::string auftrag, std::size_t rows = 1) {
  ContainerReport r{.shown_auftrag = auftrag, .rows = {}, .same_customer = true};
  for (std::size_t i = 0; i < rows; ++i) {
    r.rows.push_back(
        {.auftrag = auftrag + "-" + std::to_string(i), .start_date = "01.03.2026", .end_date = std::nullopt});
  }
  return r;
}

ApiResult<ContainerResponse> accepted(std::string outcome = "Auftrag gemerkt") {
  return ContainerResponse{std::move(outcome)};
}
ApiResult<ContainerResponse> failed(ApiErrorKind kind, std::string message = {}) {
  return ApiError{kind, 0, std::move(message)};
}

// The lines the watch itself logged, in order.
std::vector<std::string> watch_lines(const LogCapture& log) {
  std::vector<std::string> lines;
  for (const auto& e : log.entries()) {
    if (e.target == kTarget) {
      // Lines of other targets are passed over, so a warning from the core does not count here; a
      // line of the watch at another level fails the test.
      EXPECT_EQ(e.level, LogLevel::Info) << e.message;
      lines.push_back(e.message);
    }
  }
  return lines;
}

// A paired core, a reader that delivers the scripted reads (nothing once
// they run out) and a sender that records each report and gives the
// scripted answers (accepted once they run out).
class ContainerWatchTest : public ::testing::Test {
 protected:
  struct Sent {
    ContainerReport report;
    std::string token;
  };

  ContainerWatchTest() { f.pair("tok-1"); }

  // Made at the first call with the clock's time at that moment, from which the first interval
  // runs.
  ContainerWatch& watch() {
    if (!watch_) {
      watch_ = std::make_unique<ContainerWatch>(
          f.core(), f.clock.now(),
          [this](Millis budget) -> std::optional<ContainerReport> {
            // Noted before the script is looked at, so the size of budgets counts all reads, also
            // those that deliver nothing.
            budgets.push_back(budget);
            if (reads.empty()) return std::nullopt;
            auto r = std::move(reads.front());
            reads.pop_front();
            return r;
          },
          [this](const ContainerReport& report, const std::string& token) -> ApiResult<ContainerResponse> {
            // Recorded before the answer is chosen, so a refused or failed report counts as sent
            // here.
            sent.push_back({report, token});
            if (answers.empty()) return accepted();
            auto a = std::move(answers.front());
            answers.pop_front();
            return a;
          });
    }
    return *watch_;
  }

  // One interval later, one step.
  Instant round() {
    (void)watch();
    // The watch must exist before the clock moves. Made afterwards, it would take the later time
    // as its start, and the step below would not be due.
    f.clock.advance(kContainerWatchInterval);
    return watch().step(f.clock.now());
  }

  [[nodiscard]] std::uint64_t containers_sent() { return f.core().store().lock()->settings.stats.containers_sent; }

  CoreFixture f;
  std::deque<std::optional<ContainerReport>> reads;
  std::deque<ApiResult<ContainerResponse>> answers;
  std::vector<Millis> budgets;
  std::vector<Sent> sent;

 private:
  // Declared last, so it is destroyed before the fixture members its callbacks and its core
  // reference use.
  std::unique_ptr<ContainerWatch> watch_;
};

// In milliseconds from the start: steps at 0 and 2999 only name 3000 as the next time, the step at
// 3000 reads and names 6000, the one at 4000 does nothing, and the one at 6000 reads and names
// 9000.
TEST_F(ContainerWatchTest, FirstReadComesOneIntervalAfterStartThenEveryInterval) {
  const Instant start = f.clock.now();
  reads = {report_of("4711"), report_of("4712")};

  EXPECT_EQ(watch().step(start), start + Millis{3'000});
  f.clock.advance(Millis{2'999});
  EXPECT_EQ(watch().step(f.clock.now()), start + Millis{3'000});
  EXPECT_TRUE(budgets.empty());

  f.clock.advance(Millis{1});
  EXPECT_EQ(watch().step(f.clock.now()), start + Millis{6'000});
  ASSERT_EQ(budgets, std::vector<Millis>{Millis{150}});
  ASSERT_EQ(sent.size(), 1u);

  // Woken early (a stray wake-up of the loop): nothing happens.
  f.clock.advance(Millis{1'000});
  EXPECT_EQ(watch().step(f.clock.now()), start + Millis{6'000});
  EXPECT_EQ(budgets.size(), 1u);

  f.clock.advance(Millis{2'000});
  EXPECT_EQ(watch().step(f.clock.now()), start + Millis{9'000});
  EXPECT_EQ(sent.size(), 2u);
}

// The settings are written only when the counter changes, so a computer that shows no container
// does not rewrite its file at each interval.
TEST_F(ContainerWatchTest, ReaderWithNothingMeansNoSendAndNoSettingsWrite) {
  for (int i = 0; i < 5; ++i) (void)round();
  EXPECT_EQ(budgets.size(), 5u);
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(containers_sent(), 0u);
  EXPECT_FALSE(fs::exists(f.sandbox.path() / "settings.json"));
}

// The token is checked before the reader is asked, so an unpaired computer does not even read. The
// timer goes on meanwhile, and a later pairing is picked up without a restart.
TEST_F(ContainerWatchTest, WithoutDeviceTokenNothingIsReadOrSent) {
  set_device_token(f.core(), std::nullopt);
  reads = {report_of("4711"), report_of("4711")};
  const Instant next = round();
  EXPECT_EQ(next, f.clock.now() + kContainerWatchInterval);
  (void)round();
  EXPECT_TRUE(budgets.empty());
  EXPECT_TRUE(sent.empty());

  set_device_token(f.core(), "tok-2");
  (void)round();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].token, "tok-2");
}

// An accepted report leaves four traces: a log line with the row count and the server's outcome,
// the remembered report, the counter in the Store and the counter on the disk.
TEST_F(ContainerWatchTest, AcceptedReportIsLoggedCountedAndSaved) {
  LogCapture log;
  reads = {report_of("4711", 2)};
  answers.push_back(accepted("Auftrag 4711 gehört zur Reise K7PXM3"));
  (void)round();

  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].report, report_of("4711", 2));
  EXPECT_EQ(sent[0].token, "tok-1");
  EXPECT_EQ(watch_lines(log), std::vector<std::string>{"container read, 2 rows, Auftrag 4711 gehört zur Reise K7PXM3"});
  EXPECT_EQ(watch().last_sent(), report_of("4711", 2));
  EXPECT_EQ(containers_sent(), 1u);
  auto on_disk = deserialize_settings(test::read_file(f.sandbox.path() / "settings.json"));
  ASSERT_TRUE(on_disk) << on_disk.error().detail;
  EXPECT_EQ(on_disk->stats.containers_sent, 1u);
}

// Five reads give four sends. A report is held back only when it equals the last accepted one: the
// second 4711 is, the 4711 after 4712 is not, and the last differs by its rows.
TEST_F(ContainerWatchTest, AnAcceptedReportIsNotSentAgainUntilTheWindowChanges) {
  reads = {report_of("4711"), report_of("4711"), report_of("4712"), report_of("4711"), report_of("4711", 2)};
  for (int i = 0; i < 5; ++i) (void)round();
  std::vector<std::string> shown;
  for (const auto& s : sent) shown.push_back(s.report.shown_auftrag + "/" + std::to_string(s.report.rows.size()));
  EXPECT_EQ(shown, (std::vector<std::string>{"4711/1", "4712/1", "4711/1", "4711/2"}));
  EXPECT_EQ(containers_sent(), 4u);
}

// An equal report alone does not stop a send; it must also have gone out under the present token,
// as the new pairing has not received it yet.
TEST_F(ContainerWatchTest, ANewPairingGetsTheSameReportAgain) {
  reads = {report_of("4711"), report_of("4711")};
  (void)round();
  set_device_token(f.core(), "tok-2");
  (void)round();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].token, "tok-2");
}

// A failed report is not remembered as sent. The second answer comes from the empty script, so it
// is an acceptance, and only that one is counted.
TEST_F(ContainerWatchTest, AFailedReportIsTriedAgainAtTheNextRead) {
  reads = {report_of("4711"), report_of("4711")};
  answers.push_back(failed(ApiErrorKind::Offline));
  (void)round();
  (void)round();
  EXPECT_EQ(sent.size(), 2u);
  EXPECT_EQ(containers_sent(), 1u);
}

// Three failures in a row give one line. The acceptance gives its own line and ends the run, so
// the failure of 4712 is logged again.
TEST_F(ContainerWatchTest, OnlyTheFirstFailureOfARunIsLogged) {
  LogCapture log;
  for (int i = 0; i < 6; ++i) reads.push_back(report_of("4711"));
  reads.push_back(report_of("4712"));
  answers.push_back(failed(ApiErrorKind::Offline));
  answers.push_back(failed(ApiErrorKind::Unavailable, "Der Server antwortet gerade nicht."));
  answers.push_back(failed(ApiErrorKind::Offline));
  answers.push_back(accepted("Auftrag 4711 gemerkt"));
  // Two more reads of 4711 are not sent (accepted already); 4712 fails.
  answers.push_back(failed(ApiErrorKind::Rejected, "Diese Anfrage lehnt der Server ab."));
  for (int i = 0; i < 7; ++i) (void)round();

  EXPECT_EQ(watch_lines(log), (std::vector<std::string>{
                                  "container read, 1 rows, not sent (offline)",
                                  "container read, 1 rows, Auftrag 4711 gemerkt",
                                  "container read, 1 rows, not sent (Diese Anfrage lehnt der Server ab.)",
                              }));
  // The last result was a failure whose line has been written, so a further one would stay silent.
  EXPECT_TRUE(watch().failure_logged());
  EXPECT_EQ(containers_sent(), 1u);
}

// A refused token clears the pairing, which in turn stops the reading: the second report stays in
// the queue and budgets remains at one. The warning is logged under another target, so the watch
// has no line of its own.
TEST_F(ContainerWatchTest, RefusedTokenResetsToSetupAndTheTimerGoesOn) {
  LogCapture log;
  reads = {report_of("4711"), report_of("4711")};
  answers.push_back(failed(ApiErrorKind::Unauthorized, "Die Verbindung wurde getrennt."));
  const Instant next = round();

  EXPECT_EQ(next, f.clock.now() + kContainerWatchInterval);
  EXPECT_EQ(device_token(f.core()), std::nullopt);
  EXPECT_FALSE(is_paired(f.core()));
  EXPECT_TRUE(log.contains(LogLevel::Warn, "token rejected by the server, back to setup"));
  EXPECT_TRUE(watch_lines(log).empty());
  EXPECT_EQ(containers_sent(), 0u);

  (void)round();
  EXPECT_EQ(sent.size(), 1u);
  EXPECT_EQ(budgets.size(), 1u);
}

// Has a watch of its own, because the new pairing must happen inside the sender, after the step
// has picked its token. A refusal may reset the pairing only if the refused token is still the
// current one.
TEST_F(ContainerWatchTest, ALateRefusalOfAnOlderTokenKeepsTheNewPairing) {
  // The computer is paired anew while the report under the old token is
  // under way; the old token's refusal must not undo the new pairing.
  ContainerWatch watch(
      f.core(), f.clock.now(), [](Millis) { return std::optional<ContainerReport>(report_of("4711")); },
      [this](const ContainerReport&, const std::string&) {
        set_device_token(f.core(), "tok-2");
        return failed(ApiErrorKind::Unauthorized);
      });
  f.clock.advance(kContainerWatchInterval);
  (void)watch.step(f.clock.now());
  EXPECT_EQ(device_token(f.core()), std::optional<std::string>("tok-2"));
  EXPECT_TRUE(is_paired(f.core()));
}

// The server gets the keys in the order of the struct, and a missing date is written as null, not
// left out.
TEST(ContainerReportBody, CompactInDeclaredOrder) {
  struct Case {
    const char* name;
    ContainerReport report;
    const char* body;
  };
  const Case cases[] = {
      {"rows with and without dates",
       {.shown_auftrag = "4711",
        .rows = {{.auftrag = "4711", .start_date = "01.03.2026", .end_date = "15.03.2026"},
                 {.auftrag = "4712", .start_date = std::nullopt, .end_date = std::nullopt}},
        .same_customer = true},
       R"({"shownAuftrag":"4711","rows":[{"auftrag":"4711","startDate":"01.03.2026","endDate":"15.03.2026"},)"
       R"({"auftrag":"4712","startDate":null,"endDate":null}],"sameCustomer":true})"},
      {"no rows",
       {.shown_auftrag = "4711", .rows = {}, .same_customer = false},
       R"({"shownAuftrag":"4711","rows":[],"sameCustomer":false})"},
  };
  for (const auto& c : cases) EXPECT_EQ(write_json_compact(c.report), c.body) << c.name;
}

// The outcome is read from an object, where unknown keys are ignored, or from an array of exactly
// one element. A null, missing or doubled outcome fails.
TEST(ContainerResponseReading, Table) {
  struct Case {
    const char* body;
    std::optional<std::string> outcome;  // none: the reading fails
    // An empty part is found in any text, so the null outcome only has to fail, whatever its
    // message.
    const char* error_part = "";
  };
  const Case cases[] = {
      {R"({"outcome":"Auftrag 4711 gemerkt"})", "Auftrag 4711 gemerkt"},
      {R"({"extra":[1,2],"outcome":"ok"})", "ok"},
      {R"(["ok"])", "ok"},
      {R"({})", std::nullopt, "missing field `outcome`"},
      {R"([])", std::nullopt, "struct ContainerResponse"},
      {R"(["ok","more"])", std::nullopt, "struct ContainerResponse"},
      {R"({"outcome":null})", std::nullopt, ""},
      {R"({"outcome":"a","outcome":"b"})", std::nullopt, "duplicate field `outcome`"},
      {"null", std::nullopt, "struct ContainerResponse"},
  };
  for (const auto& c : cases) {
    auto read = read_json<ContainerResponse>(c.body);
    if (c.outcome) {
      ASSERT_TRUE(read) << c.body << ": " << read.error().detail;
      EXPECT_EQ(read->outcome, *c.outcome) << c.body;
    } else {
      ASSERT_FALSE(read) << c.body;
      EXPECT_NE(read.error().detail.find(c.error_part), std::string::npos) << c.body << ": " << read.error().detail;
    }
  }
}

// The answer is the same as for a window that shows nothing, so a watch with this reader sends
// nothing here.
TEST(ReadShownContainers, ReportsNothingOnThisPlatform) {
  EXPECT_EQ(read_shown_containers(kContainerReadBudget), std::nullopt);
}

TEST(ContainerWatchTask, AsksTheReaderOnItsTimerAndStopsWhenDropped) {
  CoreFixture f;
  f.pair();
  std::promise<void> asked;
  // Only the first read may fulfil the promise, since a second set_value would throw; the exchange
  // lets one call through even if the task reads again.
  std::atomic<bool> first{true};
  auto task = ContainerWatchTask::start(f.core(), [&](Millis) -> std::optional<ContainerReport> {
    if (first.exchange(false)) asked.set_value();
    return std::nullopt;
  });
  ASSERT_TRUE(task) << task.error().detail;
  // The task must be asleep on the fake clock before the time moves. Advancing earlier could pass
  // unnoticed, and the wait for the first read would never end.
  f.clock.wait_for_sleepers(1);
  f.clock.advance(kContainerWatchInterval);
  asked.get_future().wait();
  task->reset();  // joins; a hang here is the fault
  EXPECT_FALSE(fs::exists(f.sandbox.path() / "settings.json"));
}

}  // namespace
}  // namespace tessaro
