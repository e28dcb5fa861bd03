#include "platform/console_control.h"

#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

namespace qv {
namespace {

using namespace std::chrono_literals;

// A request waits until the last critical steps have ended; from its arrival on, no critical
// steps and no stoppable work begin.
TEST(ConsoleRequestsTest, ARequestWaitsForCriticalStepsAndLetsNoneBegin) {
  ConsoleRequests requests;
  std::optional<ConsoleRequests::Held> first = requests.begin_critical();
  std::optional<ConsoleRequests::Held> second = requests.begin_critical();
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(requests.stop_requested());

  std::future<void> request = std::async(std::launch::async, [&] { requests.hold(); });
  EXPECT_EQ(request.wait_for(300ms), std::future_status::timeout);
  EXPECT_TRUE(requests.stop_requested());
  first.reset();
  EXPECT_EQ(request.wait_for(300ms), std::future_status::timeout);
  EXPECT_FALSE(requests.begin_critical().has_value());
  EXPECT_FALSE(requests.begin_stoppable().has_value());
  second.reset();
  EXPECT_EQ(request.wait_for(10s), std::future_status::ready);
}

// Stoppable work sees the request and is waited for until it has ended (its clean-up done).
TEST(ConsoleRequestsTest, ARequestStopsStoppableWorkAndWaitsForItsEnd) {
  ConsoleRequests requests;
  std::optional<ConsoleRequests::Held> work = requests.begin_stoppable();
  ASSERT_TRUE(work);
  std::future<void> request = std::async(std::launch::async, [&] { requests.hold(); });
  while (!requests.stop_requested()) std::this_thread::yield();
  EXPECT_EQ(request.wait_for(300ms), std::future_status::timeout);
  work.reset();
  EXPECT_EQ(request.wait_for(10s), std::future_status::ready);
}

// With nothing held, a request goes on at once; a moved-from hold holds nothing.
TEST(ConsoleRequestsTest, WithNothingHeldARequestGoesOnAtOnce) {
  ConsoleRequests requests;
  std::optional<ConsoleRequests::Held> moved_to;
  {
    std::optional<ConsoleRequests::Held> held = requests.begin_critical();
    ASSERT_TRUE(held);
    moved_to.emplace(std::move(*held));
  }
  moved_to.reset();
  std::future<void> request = std::async(std::launch::async, [&] { requests.hold(); });
  EXPECT_EQ(request.wait_for(5s), std::future_status::ready);
}

}  // namespace
}  // namespace qv
