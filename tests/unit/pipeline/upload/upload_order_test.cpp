// The order in which a finished upload reaches the disk: its item leaves
// queue.json first, its outbox copy goes after, so no kill in between can
// leave an item whose copy is gone.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/lists.hpp"
#include "core/store.hpp"
#include "pipeline/upload/queue.hpp"
#include "portal/api.hpp"
#include "support/core_fixture.hpp"
#include "unit/pipeline/upload/queue_items.hpp"

namespace tessaro {
namespace {

namespace fs = std::filesystem;

// The answer is made by a function: a case that holds the result itself is
// moved through gtest's Values, where GCC at -O3 takes the variant's
// storage for uninitialised.
struct OrderCase {
  const char* name;
  ApiResult<DocumentResponse> (*answer)();
};

class UploadOrder : public ::testing::TestWithParam<OrderCase> {
 protected:
  ~UploadOrder() override { store_detail::observe_syncs({}); }
  test::CoreFixture f_;
};

TEST_P(UploadOrder, TheCopyGoesOnlyOnceQueueJsonNoLongerNamesIt) {
  f_.pair("tok-1");
  const QueueItem item = test::make_item("a", 1);
  const fs::path copy = f_.sandbox.file("outbox/" + item.file, "%PDF-1.4 a");
  {
    auto s = f_.core().store().lock();
    s->queue.push_back(item);
    save_queue(*s);
  }
  // Whether the copy is still there when the batch that drops the item
  // syncs queue.json.
  std::vector<bool> copy_there_at_queue_sync;
  store_detail::observe_syncs([&](const fs::path& p) {
    if (p.filename() == "queue.json.tmp") copy_there_at_queue_sync.push_back(fs::exists(copy));
  });
  UploadWorkerOptions options;
  options.send = [&](Core&, const std::string&, const DocumentUpload&) { return GetParam().answer(); };

  UploadWorkerState state;
  EXPECT_EQ(upload_pass(f_.core(), state, options), Millis::zero());

  EXPECT_EQ(copy_there_at_queue_sync, std::vector<bool>{true});
  EXPECT_FALSE(fs::exists(copy));
  EXPECT_TRUE(load_json(f_.core().data_dir() / "queue.json", std::vector<QueueItem>{}).empty());
}

// The same with the recorder that the running worker uses: the pass
// leaves the disk to it, and the copy still goes only after the batch.
TEST_P(UploadOrder, TheRecorderDeletesTheCopyOnlyOnceQueueJsonNoLongerNamesIt) {
  f_.pair("tok-1");
  const QueueItem item = test::make_item("a", 1);
  const fs::path copy = f_.sandbox.file("outbox/" + item.file, "%PDF-1.4 a");
  {
    auto s = f_.core().store().lock();
    s->queue.push_back(item);
    save_queue(*s);
  }
  std::vector<bool> copy_there_at_queue_sync;
  store_detail::observe_syncs([&](const fs::path& p) {
    if (p.filename() == "queue.json.tmp") copy_there_at_queue_sync.push_back(fs::exists(copy));
  });
  UploadWorkerOptions options;
  options.send = [&](Core&, const std::string&, const DocumentUpload&) { return GetParam().answer(); };
  UploadRecorder recorder(f_.core());
  UploadWorkerState state;
  state.recorder = &recorder;
  EXPECT_EQ(upload_pass(f_.core(), state, options), Millis::zero());
  EXPECT_TRUE(copy_there_at_queue_sync.empty());
  EXPECT_TRUE(fs::exists(copy));

  recorder.finish_all();
  EXPECT_EQ(copy_there_at_queue_sync, std::vector<bool>{true});
  EXPECT_FALSE(fs::exists(copy));
  EXPECT_TRUE(load_json(f_.core().data_dir() / "queue.json", std::vector<QueueItem>{}).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Ends, UploadOrder,
    ::testing::Values(
        OrderCase{"sent",
                  [] {
                    return ApiResult<DocumentResponse>(DocumentResponse{"created", std::nullopt, {}, std::nullopt});
                  }},
        OrderCase{"refused", [] { return ApiResult<DocumentResponse>(error_from_status(413, std::nullopt)); }}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace tessaro
