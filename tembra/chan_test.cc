/*
 * Runs small producers against integer channels, with the test thread as receiver, and checks
 * ordering, blocking hand-over, shutdown, exceptions and moves. Where a producer captures locals
 * by reference, they are declared before the channel, whose destructor joins the thread before
 * they go away. Flags set by a producer are asserted after that join or after the end was
 * received.
 */
#include "tembra/chan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tembra {
namespace {

using IntChan = Chan<int>;

TEST(ChanTest, DeliversInOrderThenEnds) {
  IntChan ch([](IntChan::Sender& s) {
    // A failed ASSERT_TRUE returns from the lambda only; the channel then closes and the loop
    // below still ends.
    for (int i = 1; i <= 3; ++i) ASSERT_TRUE(s.Send(i));
  });
  std::vector<int> got;
  for (int v : ch) got.push_back(v);
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
  EXPECT_FALSE(ch.Receive().has_value());  // stays closed
}

TEST(ChanTest, SendWaitsForTheReceiver) {
  std::atomic<bool> firstSendReturned{false};
  IntChan ch([&](IntChan::Sender& s) {
    s.Send(7);
    firstSendReturned = true;
  });
  // Nobody has received yet: a channel with room would let the send return.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(firstSendReturned.load());
  EXPECT_EQ(ch.Receive(), 7);
  // An empty result means the producer has returned, so its store to the flag has already happened
  // when the next line loads it.
  EXPECT_FALSE(ch.Receive().has_value());
  EXPECT_TRUE(firstSendReturned.load());
}

TEST(ChanTest, DroppingTheChannelEndsABlockedOrBusyProducer) {
  struct Case {
    const char* name;
    bool pollsWithoutSending;
  };
  for (const Case& c : {Case{"blocked in Send", false}, Case{"busy, polling Stopped", true}}) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> sawStop{false};
    std::atomic<int> sent{0};
    {
      IntChan ch([&](IntChan::Sender& s) {
        // Bounds the polling case: if Stopped() stayed false, the loop would end and sawStop would
        // fail, instead of the join hanging.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        if (!s.Send(0)) return;
        ++sent;
        while (std::chrono::steady_clock::now() < deadline) {
          if (c.pollsWithoutSending ? s.Stopped() : !s.Send(1)) {
            sawStop = true;
            return;
          }
          if (!c.pollsWithoutSending) ++sent;
        }
      });
      // Taking 0 first gets the producer past its initial Send, which returns true even if the
      // stop comes before it wakes.
      EXPECT_EQ(ch.Receive(), 0);
    }  // destroyed while the producer still runs
    EXPECT_TRUE(sawStop.load());
    EXPECT_EQ(sent.load(), 1);  // the value offered after the stop was not delivered
  }
}

TEST(ChanTest, ProducerExceptionArrivesAfterTheValues) {
  IntChan ch([](IntChan::Sender& s) {
    s.Send(1);
    throw std::runtime_error("boom");
  });
  EXPECT_EQ(ch.Receive(), 1);
  EXPECT_THROW(
      {
        try {
          (void)ch.Receive();
        } catch (const std::runtime_error& e) {
          // Checks the message, then rethrows so that EXPECT_THROW sees the type.
          EXPECT_STREQ(e.what(), "boom");
          throw;
        }
      },
      std::runtime_error);
  EXPECT_FALSE(ch.Receive().has_value());  // rethrown once only
}

TEST(ChanTest, MovedChannelKeepsItsProducer) {
  IntChan a([](IntChan::Sender& s) {
    s.Send(1);
    s.Send(2);
  });
  IntChan b = std::move(a);
  EXPECT_FALSE(a.Receive().has_value());  // NOLINT(bugprone-use-after-move): moved-from is empty
  EXPECT_EQ(b.Receive(), 1);
  IntChan c([](IntChan::Sender& s) { s.Send(9); });
  // The 9 is discarded, so the next value is 2 from the first producer.
  c = std::move(b);  // stops and joins c's own producer first
  EXPECT_EQ(c.Receive(), 2);
  EXPECT_FALSE(c.Receive().has_value());
}

}  // namespace
}  // namespace tembra
