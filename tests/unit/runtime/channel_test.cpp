/*
 * Checks the queue and the one-time answer slot through which threads pass values to each other.
 * Timed waits run on a fake clock that a test moves by hand, so an hour's timeout costs no real
 * time and a wait can end only through a value, a close or an explicit advance. Tests that need a
 * waiting receiver start it with std::async and hold back until the clock counts one sleeper, and
 * only then send, close, drop or advance. Running out of time gives Timeout, while a closed or
 * dropped other side gives Cancelled.
 */
#include "runtime/channel.hpp"

#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tessaro {
namespace {

using std::chrono::hours;

TEST(Channel, KeepsOrder) {
  FakeClock clock;
  Channel<int> channel(clock);
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(channel.send(i));
  EXPECT_EQ(channel.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(channel.recv(), i);
  // The channel is still open here, so none means empty and not closed.
  EXPECT_EQ(channel.try_recv(), std::nullopt);
}

TEST(Channel, ManyProducersOneConsumer) {
  constexpr int kProducers = 8;
  constexpr int kEach = 2000;
  struct Item {
    int producer;
    int seq;
  };
  FakeClock clock;
  Channel<Item> channel(clock);
  std::latch start(kProducers);
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      start.arrive_and_wait();  // all send at once
      for (int i = 0; i < kEach; ++i) channel.send({p, i});
    });
  }
  std::vector<int> next(kProducers, 0);
  // Takes exactly 8 * 2000 = 16000 items, as many as are sent, so the loop ends without a close().
  for (int n = 0; n < kProducers * kEach; ++n) {
    std::optional<Item> item = channel.recv();
    ASSERT_TRUE(item);
    // Each producer's values come in the order it sent them.
    ASSERT_EQ(item->seq, next[static_cast<std::size_t>(item->producer)]++);
  }
  for (auto& t : producers) t.join();
  for (int p = 0; p < kProducers; ++p) EXPECT_EQ(next[static_cast<std::size_t>(p)], kEach);
  EXPECT_EQ(channel.size(), 0u);
}

TEST(Channel, CloseRefusesSendsAndDrainsFirst) {
  FakeClock clock;
  Channel<std::string> channel(clock);
  EXPECT_TRUE(channel.send("a"));
  EXPECT_TRUE(channel.send("b"));
  channel.close();
  EXPECT_TRUE(channel.is_closed());
  EXPECT_FALSE(channel.send("c"));
  EXPECT_EQ(channel.recv(), "a");
  // The clock never moves in this test, so this returns only because "b" is still queued after the
  // close.
  auto b = channel.recv_for(hours(1));
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(*b, "b");
  EXPECT_EQ(channel.recv(), std::nullopt);
  auto after = channel.recv_for(hours(1));
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error().kind, ErrorKind::Cancelled);
  EXPECT_EQ(clock.sleepers(), 0);  // answered without waiting
}

TEST(Channel, RecvForTimesOutOnTheClock) {
  FakeClock clock;
  Channel<int> channel(clock);
  auto got = std::async(std::launch::async, [&] { return channel.recv_for(Millis(500)); });
  // The receiver has to be asleep before the clock moves. If the advance came first, a deadline
  // counted from the new time would lie at 1000 ms and never be reached.
  clock.wait_for_sleepers(1);
  clock.advance(Millis(500));
  auto r = got.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ErrorKind::Timeout);
}

TEST(Channel, SendWakesAWaitingReceiver) {
  FakeClock clock;
  Channel<std::unique_ptr<int>> channel(clock);  // move-only values
  auto got = std::async(std::launch::async, [&] { return channel.recv_for(hours(1)); });
  clock.wait_for_sleepers(1);
  channel.send(std::make_unique<int>(7));
  auto r = got.get();
  ASSERT_TRUE(r.ok());
  // The first star opens the result, the second the unique_ptr.
  EXPECT_EQ(**r, 7);
}

TEST(Channel, CloseWakesAWaitingReceiver) {
  FakeClock clock;
  Channel<int> channel(clock);
  auto timed = std::async(std::launch::async, [&] { return channel.recv_for(hours(1)); });
  clock.wait_for_sleepers(1);
  channel.close();
  auto r = timed.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ErrorKind::Cancelled);
}

TEST(Channel, BlockingRecvReturnsNoneOnClose) {
  FakeClock clock;
  Channel<int> channel(clock);
  // The latch shows only that the thread has started, not that it already waits in recv().
  std::latch about_to_wait(1);
  auto got = std::async(std::launch::async, [&] {
    about_to_wait.count_down();
    return channel.recv();
  });
  about_to_wait.wait();
  channel.close();  // before or during recv(): none either way
  EXPECT_EQ(got.get(), std::nullopt);
}

TEST(OneShot, DeliversTheValue) {
  FakeClock clock;
  auto [tx, rx] = OneShot<std::string>::create(clock);
  std::thread sender([tx = std::move(tx)]() mutable { EXPECT_TRUE(tx.send("/home/a/Reise.pdf")); });
  auto r = rx.recv_for(hours(1));
  sender.join();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "/home/a/Reise.pdf");
  // Taken once.
  auto again = rx.recv_for(Millis(0));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().kind, ErrorKind::Cancelled);
}

TEST(OneShot, SendsOnlyOnce) {
  FakeClock clock;
  auto [tx, rx] = OneShot<int>::create(clock);
  EXPECT_FALSE(tx.is_closed());
  EXPECT_TRUE(tx.send(1));
  // Closed as soon as the value is sent, even though the receiver has yet to take it.
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(tx.send(2));
  EXPECT_EQ(rx.try_recv(), 1);
  EXPECT_EQ(rx.try_recv(), std::nullopt);
}

TEST(OneShot, DroppedSenderIsReported) {
  FakeClock clock;
  auto [tx, rx] = OneShot<int>::create(clock);
  { auto gone = std::move(tx); }
  auto r = rx.recv_for(hours(1));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ErrorKind::Cancelled);
  EXPECT_EQ(clock.sleepers(), 0);
}

TEST(OneShot, SenderDroppedWhileTheReceiverWaits) {
  FakeClock clock;
  auto [tx, rx] = OneShot<int>::create(clock);
  // Captured by reference, so the receiver stays with the test and only the waiting happens on the
  // other thread.
  auto got = std::async(std::launch::async, [&rx = rx] { return rx.recv_for(hours(1)); });
  clock.wait_for_sleepers(1);
  { auto gone = std::move(tx); }  // a dialog closed without an answer
  auto r = got.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ErrorKind::Cancelled);
}

TEST(OneShot, TimesOutOnTheClock) {
  FakeClock clock;
  auto [tx, rx] = OneShot<int>::create(clock);
  auto got = std::async(std::launch::async, [&rx = rx] { return rx.recv_for(Millis(250)); });
  clock.wait_for_sleepers(1);
  clock.advance(Millis(250));
  auto r = got.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ErrorKind::Timeout);
  // A late answer still arrives for a receiver that waits again.
  EXPECT_TRUE(tx.send(3));
  // With no time to wait, this succeeds only because the 3 is already there. The earlier timeout
  // did not use up the receiver.
  auto late = rx.recv_for(Millis(0));
  ASSERT_TRUE(late.ok());
  EXPECT_EQ(*late, 3);
}

TEST(OneShot, SendToAReceiverThatGaveUpIsRefused) {
  FakeClock clock;
  auto [tx, rx] = OneShot<int>::create(clock);
  { auto gone = std::move(rx); }
  // Nothing was sent yet, so it is the dropped receiver alone that closes the sender.
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(tx.send(5));
}

}  // namespace
}  // namespace tessaro
