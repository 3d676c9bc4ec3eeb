// The periodic new-version check beside the server: a Task made by
// MakeNewVersionCheckTask and run on its own thread until the entry stops it.
#include "app/version_check.h"

#include <chrono>

#include "base/log.h"
#include "update/update_client.h"

namespace quivane {
namespace {

// The service is asked twice a day.
constexpr std::chrono::hours kNewVersionCheckInterval{12};

class TaskVersionCheck : public NewVersionCheck {
 public:
  explicit TaskVersionCheck(std::unique_ptr<Task> task) : task_(std::move(task)) {}
  void Stop() override { task_->Stop(); }

 private:
  std::unique_ptr<Task> task_;
};

}  // namespace

std::unique_ptr<NewVersionCheck> StartNewVersionCheck(const Config& config) {
  if (config.AppServiceBaseUrl.empty()) return nullptr;
  auto [latestUpdateCheckTask, err] = MakeNewVersionCheckTask(
      config.AppServiceBaseUrl, config.Version, config.ProductName, kNewVersionCheckInterval);
  if (err) {
    // Only a replaced maker can fail here; serving goes on without checks.
    Logf("error making the new version check: {}", err);
    return nullptr;
  }
  latestUpdateCheckTask->Start();
  return std::make_unique<TaskVersionCheck>(std::move(latestUpdateCheckTask));
}

}  // namespace quivane
