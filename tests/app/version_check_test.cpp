// Tests of the periodic new-version check beside the server: what it is made
// with, that it runs and stops, and that a build without a service has none.
#include "app/version_check.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/poll.h"
#include "update/update_client.h"

namespace quivane {
namespace {

TEST(NewVersionCheckStartTest, NoApplicationServiceMeansNoCheck) {
  MakeNewVersionCheckTaskFn saved = MakeNewVersionCheckTask;
  bool made = false;
  MakeNewVersionCheckTask = [&](const std::string&, const std::string&, const std::string&,
                                std::chrono::nanoseconds) -> Result<std::unique_ptr<Task>> {
    made = true;
    return {nullptr, Error("unexpected")};
  };
  Config config;
  config.Version = "0.0.1-alpha.4";
  config.ProductName = "Quivane";
  EXPECT_EQ(StartNewVersionCheck(config), nullptr);
  MakeNewVersionCheckTask = saved;
  EXPECT_FALSE(made);
}

TEST(NewVersionCheckStartTest, StartsATwelveHourTaskThatStopStops) {
  MakeNewVersionCheckTaskFn saved = MakeNewVersionCheckTask;
  std::atomic<int> runs{0};
  std::chrono::nanoseconds askedInterval{0};
  std::string asked;
  MakeNewVersionCheckTask = [&](const std::string& base, const std::string& version,
                                const std::string& product, std::chrono::nanoseconds interval) {
    asked = base + " " + version + " " + product;
    askedInterval = interval;
    // A short interval stands in for twelve hours, to see the task run.
    return Task::Make(std::chrono::milliseconds(20), [&] { ++runs; });
  };
  Config config;
  config.Version = "0.0.1-alpha.4";
  config.ProductName = "Quivane";
  config.AppServiceBaseUrl = "https://updates.invalid";
  std::unique_ptr<NewVersionCheck> check = StartNewVersionCheck(config);
  MakeNewVersionCheckTask = saved;
  ASSERT_NE(check, nullptr);
  EXPECT_EQ(asked, "https://updates.invalid 0.0.1-alpha.4 Quivane");
  EXPECT_EQ(askedInterval, std::chrono::nanoseconds(43'200'000'000'000));
  testing::PollUntil([&] { return runs >= 2; }, std::chrono::seconds(60),
                     std::chrono::milliseconds(5));
  check->Stop();
  int afterStop = runs;
  EXPECT_GE(afterStop, 2);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(runs, afterStop);
}

}  // namespace
}  // namespace quivane
