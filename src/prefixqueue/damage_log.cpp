// LevelDB's damage reports are its own log lines: "<file>: dropping <n>
// bytes; <reason>" for what a recovery could not read, and "Corruption: ..."
// in the others (a compaction's error). They are matched here as LevelDB 1.x
// writes them; a line of any other form is only passed on to the file.
#include "prefixqueue/damage_log.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace quivane::prefixqueue {

DamageLog::DamageLog(const std::string& databaseDir) {
  leveldb::Env* env = leveldb::Env::Default();
  env->CreateDir(databaseDir);  // (it may exist: the status is of no use)
  env->RenameFile(databaseDir + "/LOG", databaseDir + "/LOG.old");
  leveldb::Logger* file = nullptr;
  if (env->NewLogger(databaseDir + "/LOG", &file).ok()) file_.reset(file);
}

DamageLog::~DamageLog() = default;

void DamageLog::Logv(const char* format, std::va_list ap) {
  std::va_list copy;
  va_copy(copy, ap);
  if (file_) file_->Logv(format, ap);
  std::vector<char> buffer(512);
  int length = std::vsnprintf(buffer.data(), buffer.size(), format, copy);
  va_end(copy);
  if (length < 0) return;
  std::string_view line(buffer.data(),
                        std::min<size_t>(static_cast<size_t>(length), buffer.size() - 1));
  constexpr std::string_view kDropping = ": dropping ";
  const size_t dropping = line.find(kDropping);
  const bool corruption = line.find("Corruption") != std::string_view::npos;
  if (dropping == std::string_view::npos && !corruption) return;
  std::lock_guard lock(mutex_);
  if (dropping != std::string_view::npos) {
    const char* digits = line.data() + dropping + kDropping.size();
    damage_.droppedBytes += std::strtoull(digits, nullptr, 10);
    ++damage_.drops;
  } else {
    ++damage_.corruption;
  }
  if (damage_.firstReason.empty()) {
    // After "bytes; " comes LevelDB's reason; otherwise the whole line.
    const size_t reason = line.find("; ", dropping == std::string_view::npos ? 0 : dropping);
    damage_.firstReason =
        std::string(reason == std::string_view::npos || dropping == std::string_view::npos
                        ? line
                        : line.substr(reason + 2));
  }
}

DamageLog::Damage DamageLog::Take() {
  std::lock_guard lock(mutex_);
  Damage taken = std::move(damage_);
  damage_ = Damage();
  return taken;
}

}  // namespace quivane::prefixqueue
