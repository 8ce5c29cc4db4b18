// The page commands of the trip put together by hand, end to end: called
// through the dispatcher, the files checked by the real text worker, the
// trip sent to the dev portal on 127.0.0.1.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/core.hpp"
#include "core/lists.hpp"
#include "pipeline/intake/extract_text.hpp"
#include "pipeline/trip/trip.hpp"
#include "portal/bookings.hpp"
#include "shell/commands/booking_commands.hpp"
#include "shell/commands/commands.hpp"
#include "support/command_caller.hpp"
#include "support/core_fixture.hpp"
#include "support/pdf_fixture.hpp"

#if __has_include("dev-portal/dev_portal.hpp")
#include "dev-portal/dev_portal.hpp"
#include "support/portal_fixture.hpp"
// Without the dev portal header this macro stays undefined and the whole test body drops out, so
// the file still compiles but registers no tests.
#define TESSARO_HAVE_DEV_PORTAL 1
#endif

#ifdef TESSARO_HAVE_DEV_PORTAL

namespace tessaro {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using State = BookingFileState;

// The check does not take very small files as PDFs, so the fixture pads its documents; unpadded,
// they could be refused for their size instead of their content.
constexpr test::PdfLayout kAtLeast1024{0, 2'048};
const std::string kApi(dev::kApiPrefix);

// Adding, taking anyway and confirming only start background work and answer at once. The tests
// therefore wait on a change counter that is raised by the refresh event, the end of a check and
// the portal's log, and re-read the trip after a change.
class BookingCommandsPortal : public ::testing::Test {
 protected:
  // portal_options() runs while `net` is still being built. It only stores `this` in the log
  // callback and must not touch `net` or `table`.
  BookingCommandsPortal() : net(portal_options()) {}

  void SetUp() override {
    ASSERT_TRUE(net.pair());
    load_booking(core());
    net.fx.events.on_refresh_dock = [this](bool) { changed(); };
    BookingCommandOptions options;
    // The text is read in a child process started from the real executable, with a limit of 20'000
    // ms passed for one extraction.
    options.intake.extract = [](const fs::path& pdf, const fs::path& work_dir) {
      return extract_text_in_child(pdf, work_dir, ExtractOptions{fs::path(TESSARO_EXE_PATH), Millis(20'000)});
    };
    options.intake.after_check = [this](const std::string&) { changed(); };
    // The hooks have to be filled in before this point, because the registered commands work with
    // the options passed here.
    register_booking_commands(table, options);
  }

  dev::DevPortalOptions portal_options() {
    dev::DevPortalOptions o;
    o.log = [this](const std::string&) { changed(); };
    return o;
  }

  Core& core() { return net.core(); }
  Json call(std::string_view name, std::string_view args = "{}") {
    const CommandOutcome outcome = test::CommandCaller(core(), table).call(name, args);
    // A refusal is recorded as a failure and gives back a null Json. A later `.at()` on that null
    // throws, which ends the test there.
    EXPECT_FALSE(outcome.refused()) << name << ": " << outcome.text();
    return outcome.refused() ? Json() : Json::parse(outcome.text());
  }
  // Returns a copy and lets go of the trip lock at the end of the statement, so background checks
  // can go on while a test looks at the result.
  Booking trip() { return *lock_booking(core()); }

  void changed() {
    // Counting under the mutex, instead of only notifying, keeps a change that comes while nobody
    // is waiting.
    std::lock_guard lock(m);
    ++changes;
    cv.notify_all();
  }
  // Waits until `done` holds, re-testing after each save of the trip, each
  // finished check and each request the portal answered. A guard against a
  // hang, not a measure of time.
  [[nodiscard]] bool wait_until(const std::function<bool()>& done) {
    std::unique_lock lock(m);
    // The deadline is fixed once for the whole wait, so a steady flow of changes cannot push it
    // back.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (true) {
      // The count is taken before `done` runs. If it was 4 and a change makes it 5 while `done` is
      // still returning false, the wait below sees 5 != 4 and tests again at once instead of
      // sleeping through it.
      const int seen = changes;
      // `done` takes the trip or portal lock itself. Holding `m` meanwhile would block changed()
      // on other threads and could end in a deadlock.
      lock.unlock();
      if (done()) return true;
      lock.lock();
      if (!cv.wait_until(lock, deadline, [&] { return changes != seen; })) return false;
    }
  }
  // Also true for an empty trip, so it says something only after booking_add has put files in.
  bool all_checked() {
    const Booking t = trip();
    return std::none_of(t.files.begin(), t.files.end(),
                        [](const BookingFile& f) { return f.state == State::Checking; });
  }

  fs::path pdf(const std::string& name, const std::vector<test::PdfPage>& pages) {
    return net.fx.sandbox.file("in/" + name, test::make_pdf(pages, kAtLeast1024));
  }

  std::mutex m;
  std::condition_variable cv;
  int changes = 0;
  test::PortalCore net;
  CommandTable table;
};

TEST_F(BookingCommandsPortal, AddedFilesAreCheckedThenConfirmedIntoOneTripOnThePortal) {
  const fs::path voucher =
      pdf("Voucher 4711234.pdf", {{"Buchungsbestätigung", "Hotel Seeblick, 7 Nächte", "Auftrag 4711234"}});
  const fs::path flight = pdf("Flug 4711234.pdf", {{"Flugticket", "Hinflug Frankfurt - Palma", "Auftrag 4711234"}});

  const Json added = call("booking_add", Json{{"paths", {voucher.string(), flight.string()}}}.dump());
  ASSERT_EQ(added.at("files").size(), 2u);
  // The answer is a snapshot from the start of the check, so it shows "checking" whatever the
  // outcome will be.
  EXPECT_EQ(added["files"][0].at("state"), "checking");
  EXPECT_EQ(added["files"][1].at("source"), flight.string());
  ASSERT_TRUE(wait_until([&] { return all_checked(); }));
  for (const BookingFile& f : trip().files)
    EXPECT_EQ(f.state, State::Ready) << f.file_name << ": " << f.message.value_or("");

  const Json confirmed = call("booking_confirm");
  EXPECT_EQ(confirmed.at("sending"), true);
  // Confirming returns while the transfer is still running; `sending` going back to false marks
  // its end, for success and failure alike.
  ASSERT_TRUE(wait_until([&] { return !trip().sending; }));

  // Files leave the trip only on a complete transfer, so if any remain the trip's own error is
  // printed as the reason.
  EXPECT_TRUE(trip().files.empty()) << trip().error.value_or("");
  ASSERT_EQ(net.portal.trips().size(), 1u);
  const std::string trip_id = net.portal.trips()[0].at("id").get<std::string>();
  EXPECT_EQ(net.portal.requests_to("POST", kApi + "/documents").size(), 2u);
  {
    // The block releases the store lock before the calls below run.
    auto store = core().store().lock();
    ASSERT_EQ(store->activity.size(), 2u);
    // An item without a trip falls back to an empty Trip, so the comparison fails cleanly instead
    // of reading an empty optional.
    for (const auto& item : store->activity) EXPECT_EQ(item.trip.value_or(Trip{}).id, trip_id);
  }
  const NewTrips new_trips = *core().new_trips().lock();
  // Two documents give two activity items but a single new-trip entry, since both went into the
  // same trip.
  ASSERT_EQ(new_trips.size(), 1u);
  EXPECT_EQ(new_trips[0].trip.value_or(Trip{}).id, trip_id);
  EXPECT_EQ(call("get_booking"), Json::parse(R"({"files":[],"sending":false,"error":null})"));
}

TEST_F(BookingCommandsPortal, AScanWithoutTextIsTakenAnywayAndSent) {
  // One page with no lines on it, which stands for a scanned image without text.
  const fs::path scan = pdf("Scan.pdf", {{}});
  const Json added = call("booking_add", Json{{"paths", {scan.string()}}}.dump());
  const std::string id = added.at("files").at(0).at("id").get<std::string>();
  ASSERT_TRUE(wait_until([&] { return all_checked(); }));
  // Only a refused file that is marked overridable can be taken anyway, so both are required
  // before going on.
  ASSERT_EQ(trip().files.at(0).state, State::Refused);
  ASSERT_TRUE(trip().files[0].overridable);

  const Json taken = call("booking_take_anyway", Json{{"id", id}}.dump());
  EXPECT_EQ(taken["files"][0].at("state"), "checking");
  // Taking the file anyway starts a second check, which has to end before the trip can be
  // confirmed.
  ASSERT_TRUE(wait_until([&] { return all_checked(); }));
  EXPECT_EQ(trip().files.at(0).state, State::Ready);

  EXPECT_EQ(call("booking_confirm").at("sending"), true);
  ASSERT_TRUE(wait_until([&] { return !trip().sending; }));
  EXPECT_TRUE(trip().files.empty()) << trip().error.value_or("");
  EXPECT_EQ(net.portal.trips().size(), 1u);
}

TEST_F(BookingCommandsPortal, DiscardThrowsTheOpenTransferAwayOnThePortalOnly) {
  // A trip that never reached the portal sends nothing.
  lock_booking(core())->error = "Keine Verbindung.";
  EXPECT_EQ(call("booking_discard"), Json::parse(R"({"files":[],"sending":false,"error":null})"));
  EXPECT_TRUE(net.portal.requests().empty());

  // One that did is thrown away there as well.
  ApiResult<BookingOpened> opened = open_booking(core().api(), net.portal.issued_token(), 1);
  ASSERT_TRUE(opened.ok());
  // Setting the id by hand puts the trip in the state of a transfer that was opened and then
  // stopped.
  lock_booking(core())->server_id = opened->id;
  const std::string deleted = kApi + "/bookings/" + opened->id;
  EXPECT_EQ(call("booking_discard").at("files").size(), 0u);
  EXPECT_FALSE(trip().server_id);
  // The command forgets the id at once and the DELETE follows in the background, so the request
  // has to be waited for.
  ASSERT_TRUE(wait_until([&] { return net.portal.requests_to("DELETE", deleted).size() == 1; }));

  // Unpaired, the id is forgotten and nothing is sent.
  net.portal.clear_requests();
  lock_booking(core())->server_id = "booking-0000";
  set_device_token(core(), std::nullopt);
  EXPECT_EQ(call("booking_discard").at("files").size(), 0u);
  EXPECT_FALSE(trip().server_id);
  // The request list was cleared above, so the DELETE of the previous step does not count here.
  EXPECT_TRUE(net.portal.requests().empty());
}

}  // namespace
}  // namespace tessaro

#endif
