#include "platform/console_control.h"

#include <chrono>
#include <future>
#include <optional>

#include <gtest/gtest.h>

#include "base/task_runtime.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

// A console request that arrives while sections of guarded runtimes are open waits until the
// last of them has ended, and leaves no runtime that could begin another; without an open
// section it goes on at once, to the default action.
TEST(ConsoleControl, ARequestWaitsForEveryOpenSectionThenLetsNoneBegin) {
  TaskRuntime first, second, idle;
  std::optional<TaskRuntime::Section> a = first.begin_uninterruptible();
  std::optional<TaskRuntime::Section> b = second.begin_uninterruptible();
  ASSERT_TRUE(a && b);
  guard_sections_from_console_requests(first);
  guard_sections_from_console_requests(second);
  guard_sections_from_console_requests(first);  // a runtime guarded twice is guarded once
  guard_sections_from_console_requests(idle);

  std::future<void> request = std::async(std::launch::async, [] { hold_console_request(); });
  EXPECT_EQ(request.wait_for(300ms), std::future_status::timeout);
  a.reset();
  EXPECT_EQ(request.wait_for(300ms), std::future_status::timeout);
  b.reset();
  EXPECT_EQ(request.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(first.begin_uninterruptible().has_value());
  EXPECT_FALSE(second.begin_uninterruptible().has_value());
  EXPECT_FALSE(idle.begin_uninterruptible().has_value());
}

TEST(ConsoleControl, WithoutAnOpenSectionARequestGoesOnAtOnce) {
  TaskRuntime runtime;
  guard_sections_from_console_requests(runtime);
  std::future<void> request = std::async(std::launch::async, [] { hold_console_request(); });
  EXPECT_EQ(request.wait_for(5s), std::future_status::ready);
}

}  // namespace
}  // namespace qv
