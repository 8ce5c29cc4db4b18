// Files added to the trip by hand, checked with the real executable as the
// text worker.
#include "pipeline/trip/trip_intake.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "pipeline/intake/extract_text.hpp"
#include "runtime/sha256.hpp"
#include "support/core_fixture.hpp"
#include "support/pdf_fixture.hpp"
#include "support/sandbox.hpp"

namespace tessaro {
namespace {

namespace fs = std::filesystem;

// Smaller files are no PDF to the check; the fixture's documents are
// padded past that.
constexpr test::PdfLayout kAtLeast1024{0, 2'048};

// Checks run in the background and report through `after_check`, which raises a counter. A test
// starts its files, waits for the expected number of finished checks and then reads the trip.
class BookingIntakeWithTheWorker : public ::testing::Test {
 protected:
  void SetUp() override {
    fx_.pair();
    load_booking(fx_.core());
  }

  BookingIntakeOptions options() {
    BookingIntakeOptions o;
    // Uses the built executable as the child process, with a limit of 20'000 ms for one file.
    o.extract = [](const fs::path& pdf, const fs::path& work_dir) {
      return extract_text_in_child(pdf, work_dir, ExtractOptions{fs::path(TESSARO_EXE_PATH), Millis(20'000)});
    };
    o.after_check = [this](const std::string&) {
      std::lock_guard lock(m_);
      ++finished_;
      changed_.notify_all();
    };
    return o;
  }

  // A guard against a check that never ends, not a measure of time.
  [[nodiscard]] bool wait_for_checks(int n) {
    std::unique_lock lock(m_);
    // The count runs on over the whole test and is not reset, so a second round waits for the
    // total. Checks that finished before the call are included, since the condition is tested
    // before sleeping.
    return changed_.wait_for(lock, std::chrono::seconds(120), [&] { return finished_ >= n; });
  }

  fs::path pdf(const std::string& name, const std::string& bytes) const {
    return fx_.sandbox.file("in/" + name, bytes);
  }

  // The reference points into `trip`, so the caller has to keep that copy alive. A missing name is
  // recorded as a failure and answered with an empty static file, which lets the remaining
  // expectations still run.
  const BookingFile& file_named(const Booking& trip, const std::string& name) {
    for (const auto& f : trip.files) {
      if (f.file_name == name) return f;
    }
    ADD_FAILURE() << name << " is not in the trip";
    static const BookingFile none;
    return none;
  }

  // The mutex, condition and counter stand before `fx_` so that they are destroyed after it; a
  // check ending during teardown can still call the hook.
  std::mutex m_;
  std::condition_variable changed_;
  int finished_ = 0;
  test::CoreFixture fx_;
};

TEST_F(BookingIntakeWithTheWorker, ChecksSeveralFilesAtOnce) {
  const fs::path voucher =
      pdf("Voucher.pdf",
          test::make_pdf({{"Buchungsbestätigung", "Hotel Seeblick, 7 Nächte", "Reisebüro Regenwolke"}}, kAtLeast1024));
  const fs::path scan = pdf("Scan.pdf", test::make_pdf({{}}, kAtLeast1024));
  const fs::path payslip =
      pdf("Mai.pdf", test::make_pdf({{"Gehaltsabrechnung März 2026", "Brutto 3.200,00 EUR"}}, kAtLeast1024));
  // Cutting at least 4'096 bytes in half leaves at least 2'048, so the file is still big enough to
  // be checked and fails on its broken structure, not on its size.
  const std::string whole = test::make_pdf({{"kaputt"}}, {0, 4'096});
  const fs::path damaged = pdf("Kaputt.pdf", whole.substr(0, whole.size() / 2));

  auto view = add_files_to_booking(fx_.core(), {voucher, scan, payslip, damaged}, options());
  // Success here means only that the files were taken in for checking; refusals show up later on
  // the single files.
  ASSERT_TRUE(view.ok()) << view.error().sentence;
  ASSERT_TRUE(wait_for_checks(4));

  // One copy taken after the fourth check; the references below all point into it.
  const Booking trip = *lock_booking(fx_.core());
  ASSERT_EQ(trip.files.size(), 4u);
  const BookingFile& ready = file_named(trip, "Voucher.pdf");
  EXPECT_EQ(ready.state, BookingFileState::Ready);
  EXPECT_EQ(ready.sha256, sha256_hex(test::read_file(voucher)));
  // The trip keeps its own copy of the document, found by the hash of its content, and that copy
  // must match the source byte for byte.
  EXPECT_EQ(test::read_file(booking_file_path(fx_.sandbox.path(), sha256_hex(test::read_file(voucher)))),
            test::read_file(voucher));

  const BookingFile& no_text = file_named(trip, "Scan.pdf");
  EXPECT_EQ(no_text.message,
            "In dieser Datei steht kein lesbarer Text. Bitte legen Sie sie im Portal unter "
            "„Unterlagen ablegen“ ab.");
  EXPECT_TRUE(no_text.overridable);

  const BookingFile& paperwork = file_named(trip, "Mai.pdf");
  EXPECT_EQ(paperwork.message,
            "Das ist keine Reiseunterlage (Buchhaltung, Lohn, Steuer oder Bank). Sie wurde nicht übertragen.");
  // Paperwork that is not about travel cannot be overridden, unlike a scan or an unreadable file,
  // where the user may know better than the check.
  EXPECT_FALSE(paperwork.overridable);

  const BookingFile& unreadable = file_named(trip, "Kaputt.pdf");
  EXPECT_EQ(unreadable.message,
            "Der Text dieser Datei ließ sich nicht lesen. Bitte legen Sie sie im Portal unter "
            "„Unterlagen ablegen“ ab.");
  EXPECT_TRUE(unreadable.overridable);

  // Refused and failed checks must give back their job and permit just as a good one does. Reading
  // this right after the wait also needs the cleanup to come before `after_check`.
  EXPECT_EQ(fx_.core().busy().jobs(), 0u);
  EXPECT_EQ(fx_.core().intake_permits().available(), 2);
  EXPECT_TRUE(fs::is_empty(fx_.sandbox.path() / "work")) << "a working copy or text file was left";
}

TEST_F(BookingIntakeWithTheWorker, AScanWithoutTextIsTakenAnyway) {
  const fs::path scan = pdf("Scan.pdf", test::make_pdf({{}}, kAtLeast1024));
  ASSERT_TRUE(add_files_to_booking(fx_.core(), {scan}, options()).ok());
  ASSERT_TRUE(wait_for_checks(1));
  std::string id;
  {
    BookingLock trip = lock_booking(fx_.core());
    ASSERT_EQ(trip->files.at(0).state, BookingFileState::Refused);
    id = trip->files[0].id;
    // spawn_take_anyway is called directly here, without the command, so the test itself puts the
    // file back into the checking state and clears the old message.
    trip->files[0].state = BookingFileState::Checking;
    trip->files[0].message.reset();
  }
  save_booking(fx_.core());
  spawn_take_anyway(fx_.core(), id, scan, options());
  // Two in total: the first check that refused the scan and the second one that takes it.
  ASSERT_TRUE(wait_for_checks(2));

  const Booking trip = *lock_booking(fx_.core());
  EXPECT_EQ(trip.files.at(0).state, BookingFileState::Ready);
  EXPECT_EQ(trip.files[0].sha256, sha256_hex(test::read_file(scan)));
  // One entry although the file went through two checks, so taking it anyway adds no second one.
  EXPECT_EQ(fx_.core().store().lock()->skipped.size(), 1u);
}

}  // namespace
}  // namespace tessaro
