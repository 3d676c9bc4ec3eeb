// LevelDB's informational log for one database, kept where LevelDB keeps it
// (the database's LOG file, the one before as LOG.old) and read on the way:
// the lines that tell of damage LevelDB passed over (bytes of a log file it
// dropped while recovering, corruption met by a compaction) are counted, so
// that whoever opened the database can say what was lost instead of
// serving on in silence. Made before the database it serves and destroyed
// after it; LevelDB writes to it from its own threads, readers may be on
// any thread.
#pragma once

#include <leveldb/env.h>

#include <cstdarg>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace quivane::prefixqueue {

class DamageLog final : public leveldb::Logger {
 public:
  // Moves the database's LOG aside to LOG.old and starts a new one, as
  // LevelDB does; lines are still counted if the file cannot be made.
  explicit DamageLog(const std::string& databaseDir);
  ~DamageLog() override;

  void Logv(const char* format, std::va_list ap) override;

  struct Damage {
    uint64_t droppedBytes = 0;
    uint64_t drops = 0;       // lines that dropped bytes
    uint64_t corruption = 0;  // other lines that name corruption
    std::string firstReason;  // LevelDB's own words for the first
    bool any() const { return drops + corruption > 0; }
  };
  // What was counted since the last Take, which starts a new count.
  Damage Take();

 private:
  std::unique_ptr<leveldb::Logger> file_;
  std::mutex mutex_;
  Damage damage_;  // guarded by mutex_
};

}  // namespace quivane::prefixqueue
