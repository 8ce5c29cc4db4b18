#include "shell/tray/tray_publisher.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "headless/headless_shell.hpp"

namespace tessaro {
namespace {

TrayModel model_with_pending(std::size_t pending) {
  TrayModel model;
  model.state.pending_uploads = pending;
  return model;
}

TEST(TrayPublisher, TenPublishesGiveOneRefreshWithTheNewestModel) {
  HeadlessShell shell;
  std::vector<TrayModel> applied;
  TrayPublisher tray(shell, [&](const TrayModel& m) { applied.push_back(m); });
  for (std::size_t i = 1; i <= 10; ++i) tray.publish(model_with_pending(i));
  EXPECT_TRUE(applied.empty());  // only on the main thread
  EXPECT_EQ(shell.run_posted(), 1);
  ASSERT_EQ(applied.size(), 1u);
  EXPECT_EQ(applied[0].state.pending_uploads, 10u);
  // A publish after the refresh ran posts a new one.
  tray.publish(model_with_pending(11));
  EXPECT_EQ(shell.run_posted(), 1);
  ASSERT_EQ(applied.size(), 2u);
  EXPECT_EQ(applied[1].state.pending_uploads, 11u);
}

TEST(TrayPublisher, TakeClearsThePendingRefreshAndHandsOutTheModelOnce) {
  HeadlessShell shell;
  std::vector<std::uint64_t> applied;
  TrayPublisher tray(shell, [&](const TrayModel& m) { applied.push_back(m.state.pending_uploads); });
  EXPECT_EQ(tray.take(), std::nullopt);  // nothing published yet

  tray.publish(model_with_pending(1));
  tray.publish(model_with_pending(2));
  const auto taken = tray.take();
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->state.pending_uploads, 2u);
  EXPECT_EQ(tray.take(), std::nullopt);

  // A publish after the take posts a refresh of its own; of the two
  // refreshes on their way, the first applies the newest model and the
  // second finds nothing left.
  tray.publish(model_with_pending(3));
  EXPECT_EQ(shell.run_posted(), 2);
  EXPECT_EQ(applied, std::vector<std::uint64_t>{3});
}

TEST(TrayPublisher, WithoutATrayTheModelIsTakenAndDropped) {
  HeadlessShell shell;
  TrayPublisher tray(shell);
  tray.publish(model_with_pending(4));
  EXPECT_EQ(shell.run_posted(), 1);
  EXPECT_EQ(tray.take(), std::nullopt);
}

}  // namespace
}  // namespace tessaro
