#include "updater/ota_updater.h"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/task_runtime.h"
#include "testing/barrier.h"
#include "testing/capturing_sink.h"
#include "updater/update_metadata.h"
#include "version/qv_version.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using testing::CapturingSink;

constexpr std::string_view DOWNLOAD_FAILED = "[OTA UPDATER] Background download failed: ";

// An updater with the program's own settings except that it runs at 0.1.0 whatever the build's
// version, its lines are captured and its tasks run on a runtime of the test's. Offers carry a URL
// that the download refuses before any network use, so every task that starts ends with exactly one
// download-failure line: counting those lines counts the tasks.
class OfferTest : public ::testing::Test {
 protected:
  OfferTest() {
    OtaSettings settings;
    settings.current_version = "0.1.0";
    settings.runtime = &runtime_;
    settings.out = &out_;
    settings.err = &err_;
    updater_ = OtaUpdater::create(std::move(settings));
  }

  static UpdateMetadata offer(std::string version, bool mandatory = false) {
    UpdateMetadata record;
    record.version_available = std::move(version);
    record.download_url = "ftp://x";
    record.sha256 = std::string(64, '0');
    record.mandatory = mandatory;
    return record;
  }

  // Waits for every task, then returns the number that ran (their failure lines); fails the test
  // when err holds anything else.
  int finished_tasks() {
    EXPECT_TRUE(runtime_.wait_idle(60s));
    int n = 0;
    for (const std::string& line : err_.lines()) {
      if (line.starts_with(DOWNLOAD_FAILED) && line.size() > DOWNLOAD_FAILED.size()) {
        ++n;
      } else {
        ADD_FAILURE() << "unexpected error line: " << line;
      }
    }
    return n;
  }

  TaskRuntime runtime_;
  CapturingSink out_;
  CapturingSink err_;
  std::shared_ptr<OtaUpdater> updater_;
};

TEST_F(OfferTest, NewerVersionWithoutMandatoryIsAnnouncedWithFalse) {
  const Result<std::optional<UpdateMetadata>> record =
      read_update_metadata(R"({"version_available":"0.2.0","download_url":"ftp://x","sha256":")" +
                           std::string(64, '0') + R"("})");
  ASSERT_TRUE(record.ok() && record.value().has_value());
  offer_update(updater_, *record.value());
  EXPECT_EQ(finished_tasks(), 1);
  EXPECT_EQ(out_.lines(), std::vector<std::string>{
                              "[OTA UPDATER] New version available: v0.2.0 (Current: v0.1.0) | "
                              "Mandatory: false"});
  EXPECT_TRUE(updater_->announced_versions().contains("0.2.0"));
}

TEST_F(OfferTest, MandatoryIsShownAsTrue) {
  offer_update(updater_, offer("1.0", true));
  EXPECT_EQ(finished_tasks(), 1);
  EXPECT_EQ(out_.text(),
            "[OTA UPDATER] New version available: v1.0 (Current: v0.1.0) | Mandatory: true\n");
}

TEST_F(OfferTest, OlderOrEqualVersionsPrintNothingAndStartNoTask) {
  // "0.1" padded with U+3000; split where the escape ends, or "\x800" would read as one escape.
  const char* const padded =
      "\xE3\x80\x80"
      "0.1\xE3\x80\x80";
  for (const char* version :
       {"0.1.0", "0.1", " 0.1.0 ", "0.0.9", "v0.1.0", "0.1.0-rc1", "", "V9.0.0", padded}) {
    offer_update(updater_, offer(version));
    EXPECT_FALSE(updater_->announced_versions().contains(version)) << version;
  }
  EXPECT_EQ(finished_tasks(), 0);
  EXPECT_EQ(out_.text(), "");
  EXPECT_EQ(runtime_.workers_started(), 0u);  // nothing was ever spawned
}

TEST_F(OfferTest, SameVersionFromManyThreadsIsAnnouncedOnceWithOneTask) {
  constexpr int THREADS = 64;
  testing::Barrier start(THREADS);
  std::vector<std::thread> threads;
  for (int i = 0; i < THREADS; ++i) {
    threads.emplace_back([&] {
      start.arrive_and_wait();  // all offers at once
      offer_update(updater_, offer("0.3.0"));
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(finished_tasks(), 1);
  EXPECT_EQ(out_.lines(), std::vector<std::string>{
                              "[OTA UPDATER] New version available: v0.3.0 (Current: v0.1.0) | "
                              "Mandatory: false"});

  // Announced once for the life of the updater, even after its task has failed.
  offer_update(updater_, offer("0.3.0", true));
  EXPECT_EQ(finished_tasks(), 1);
  EXPECT_EQ(out_.lines().size(), 1u);
}

TEST_F(OfferTest, VersionTextsAreDistinctEntriesEachAnnouncedOnce) {
  for (int round = 0; round < 2; ++round) {
    offer_update(updater_, offer("0.2.0"));
    offer_update(updater_, offer("v0.2.0"));
  }
  EXPECT_EQ(finished_tasks(), 2);
  EXPECT_EQ(
      out_.lines(),
      (std::vector<std::string>{
          "[OTA UPDATER] New version available: v0.2.0 (Current: v0.1.0) | Mandatory: false",
          "[OTA UPDATER] New version available: vv0.2.0 (Current: v0.1.0) | Mandatory: false"}));
}

// The announcement quotes the version with its control characters made visible; the announced
// text itself is the one received.
TEST_F(OfferTest, ControlCharactersInTheVersionAreShownEscaped) {
  const std::string version = "0.2.0\n[OTA UPDATER] Atomic binary swap successful\r\x1b[2K";
  offer_update(updater_, offer(version));
  EXPECT_EQ(finished_tasks(), 1);
  EXPECT_EQ(out_.lines(), std::vector<std::string>{
                              "[OTA UPDATER] New version available: v0.2.0\\n[OTA UPDATER] "
                              "Atomic binary swap successful\\r\\u{1b}[2K (Current: v0.1.0) | "
                              "Mandatory: false"});
  EXPECT_TRUE(updater_->announced_versions().contains(version));
}

// The running version is a setting, so a build at 2.0 treats 1.9 as old and 2.0.1 as new.
TEST(OtaUpdater, ComparesAgainstItsCurrentVersion) {
  TaskRuntime runtime;
  CapturingSink out, err;
  OtaSettings settings;
  settings.current_version = "2.0";
  settings.runtime = &runtime;
  settings.out = &out;
  settings.err = &err;
  const std::shared_ptr<OtaUpdater> updater = OtaUpdater::create(std::move(settings));
  UpdateMetadata old_record{"1.9", "ftp://x", "s", std::nullopt, false};
  UpdateMetadata new_record{"2.0.1", "ftp://x", "s", std::nullopt, false};
  offer_update(updater, old_record);
  offer_update(updater, new_record);
  ASSERT_TRUE(runtime.wait_idle(60s));
  EXPECT_EQ(out.text(),
            "[OTA UPDATER] New version available: v2.0.1 (Current: v2.0) | Mandatory: false\n");
  ASSERT_EQ(err.lines().size(), 1u);
  EXPECT_TRUE(err.lines()[0].starts_with(DOWNLOAD_FAILED));
}

// The program's own settings run at the build's version (QV_VERSION): an offer of exactly that
// version is old, one above it is announced against it. The sanitizer build is configured with a
// version other than the default, so a version written by hand into the updater shows there.
TEST(OtaUpdater, ProgramSettingsRunAtTheBuildVersion) {
  TaskRuntime runtime;
  CapturingSink out, err;
  OtaSettings settings;
  settings.runtime = &runtime;
  settings.out = &out;
  settings.err = &err;
  const std::shared_ptr<OtaUpdater> updater = OtaUpdater::create(std::move(settings));
  offer_update(updater, UpdateMetadata{QV_VERSION_TEXT, "ftp://x", "s", std::nullopt, false});
  // Above any build version: each of its three numbers is at most 65535.
  offer_update(updater, UpdateMetadata{"65536", "ftp://x", "s", std::nullopt, false});
  ASSERT_TRUE(runtime.wait_idle(60s));
  EXPECT_EQ(out.text(), "[OTA UPDATER] New version available: v65536 (Current: v" QV_VERSION_TEXT
                        ") | Mandatory: false\n");
  EXPECT_EQ(err.lines().size(), 1u);
}

}  // namespace
}  // namespace qv
