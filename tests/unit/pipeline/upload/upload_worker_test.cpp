#include "pipeline/upload/upload_worker.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "core/lists.hpp"
#include "core/store.hpp"
#include "runtime/channel.hpp"
#include "runtime/wake_signal.hpp"
#include "support/core_fixture.hpp"
#include "unit/pipeline/upload/queue_items.hpp"

namespace tessaro {
namespace {

using namespace std::chrono_literals;

using test::make_item;

DocumentResponse created() { return DocumentResponse{"created", test::rome_trip(), {}, std::nullopt}; }

// A paired core with items in its outbox; every send is reported on
// `calls` by its file name.
class RunUploadWorker : public ::testing::Test {
 protected:
  void SetUp() override { f_.pair("tok-1"); }

  Core& core() { return f_.core(); }
  Store store() {
    auto s = core().store().lock();
    return *s;
  }

  // Queued as the intake leaves it: the outbox file, the queue entry and
  // the queued activity entry.
  void add(const std::string& id, std::int64_t file_time) {
    const QueueItem item = make_item(id, file_time);
    (void)f_.sandbox.file("outbox/" + item.file, "%PDF-1.4 " + id);
    {
      auto s = core().store().lock();
      s->queue.push_back(item);
      save_queue(*s);
    }
    record_activity(core().store(), core().shell(), queued_activity(item));
  }

  // Only a guard against a hang: every value the tests wait for is sent by
  // the worker.
  std::string next_call() {
    Result<std::string> call = calls_.recv_for(30s);
    return call ? call.value() : std::string("<none>");
  }

  test::CoreFixture f_;
  Channel<std::string> calls_{system_clock()};
};

TEST_F(RunUploadWorker, TheLoopSendsWhatIsDueAndWaitsForThePostponedItemUntilWokenOrDue) {
  add("b", 50);
  add("a", 100);
  std::map<std::string, int> seen;  // the worker's thread only
  UploadWorkerOptions options;
  options.send = [&](Core&, const std::string&, const DocumentUpload& upload) {
    const int n = seen[upload.file_name]++;
    calls_.send(upload.file_name);
    // Unavailable, not Offline: coming back online would make b due at once.
    if (upload.file_name == "b.pdf" && n == 0) return ApiResult<DocumentResponse>(error_from_status(503, std::nullopt));
    return ApiResult<DocumentResponse>(created());
  };

  WakeSignal wake(f_.clock);
  std::thread worker([&] { run_upload_worker(core(), wake, options); });
  EXPECT_EQ(next_call(), "b.pdf");
  EXPECT_EQ(next_call(), "a.pdf");  // due, and b waits: a does not wait behind it
  f_.clock.wait_for_sleepers(1);    // b's 15 s
  EXPECT_FALSE(calls_.try_recv());

  add("c", 10);
  wake.notify();
  EXPECT_EQ(next_call(), "c.pdf");
  f_.clock.wait_for_sleepers(1);  // back to b's wait
  EXPECT_FALSE(calls_.try_recv());

  f_.clock.advance(15s);
  EXPECT_EQ(next_call(), "b.pdf");
  f_.clock.wait_for_sleepers(1);  // the queue is empty: idle
  EXPECT_TRUE(store().queue.empty());

  wake.close();
  worker.join();
  EXPECT_FALSE(calls_.try_recv());
}

TEST_F(RunUploadWorker, TheDutyRunsTheLoopOnItsOwnThreadUntilStopped) {
  UploadWorkerOptions options;
  options.send = [&](Core&, const std::string&, const DocumentUpload& upload) {
    calls_.send(upload.file_name);
    return ApiResult<DocumentResponse>(created());
  };
  UploadWorker worker(core(), options);
  worker.start();
  f_.clock.wait_for_sleepers(1);  // nothing queued: idle

  add("a", 1);
  worker.wake();
  EXPECT_EQ(next_call(), "a.pdf");
  f_.clock.wait_for_sleepers(1);
  EXPECT_TRUE(store().queue.empty());

  worker.stop();
  worker.stop();  // idempotent
  EXPECT_FALSE(calls_.try_recv());
}

}  // namespace
}  // namespace tessaro
