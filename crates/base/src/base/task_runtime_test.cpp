#include "base/task_runtime.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace qv {
namespace {

using namespace std::chrono_literals;

TEST(TaskRuntime, StartsNoThreadUntilATaskIsSpawned) {
  TaskRuntime runtime;
  EXPECT_EQ(runtime.workers_started(), 0u);
  std::atomic<int> ran{0};
  runtime.spawn([&] { ++ran; });
  ASSERT_TRUE(runtime.wait_idle(10s));
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(runtime.workers_started(), 1u);
}

TEST(TaskRuntime, RunsManyTasksAndNeverMoreWorkersThanTheLimit) {
  TaskRuntime runtime(3);
  std::atomic<int> ran{0};
  for (int i = 0; i < 100; ++i) runtime.spawn([&] { ++ran; });
  ASSERT_TRUE(runtime.wait_idle(10s));
  EXPECT_EQ(ran.load(), 100);
  EXPECT_LE(runtime.workers_started(), 3u);
}

TEST(TaskRuntime, ShutdownDropsQueuedTasksAndLetsASectionFinish) {
  TaskRuntime runtime(1);
  std::atomic<bool> in_section{false}, section_done{false}, queued_ran{false};
  runtime.spawn([&] {
    auto section = runtime.begin_uninterruptible();
    ASSERT_TRUE(section.has_value());
    in_section = true;
    std::this_thread::sleep_for(200ms);
    section_done = true;
  });
  runtime.spawn([&] { queued_ran = true; });  // waits behind the first on the only worker
  while (!in_section) std::this_thread::yield();
  runtime.shutdown();
  EXPECT_TRUE(section_done.load());  // shutdown waited for the section
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(queued_ran.load());  // the queued task was dropped
  EXPECT_FALSE(runtime.begin_uninterruptible().has_value());
  runtime.spawn([&] { queued_ran = true; });  // ignored after shutdown
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(queued_ran.load());
}

TEST(TaskRuntime, WaitIdleTimesOutWhileATaskRuns) {
  TaskRuntime runtime;
  std::atomic<bool> release{false};
  runtime.spawn([&] {
    while (!release) std::this_thread::sleep_for(1ms);
  });
  EXPECT_FALSE(runtime.wait_idle(50ms));
  release = true;
  EXPECT_TRUE(runtime.wait_idle(10s));
}

}  // namespace
}  // namespace qv
