// Test helpers of the store tests: raw reads of a closed LevelDB directory
// (their temporary directories are support/temp_dir.h's). Used by one test
// thread at a time.
#pragma once

#include <leveldb/db.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "support/temp_dir.h"

namespace quivane::testing {

// Opens an existing LevelDB directory directly, for looking at raw records
// after the store under test has closed it.
class RawDb {
 public:
  explicit RawDb(const std::string& dir) {
    leveldb::Options options;
    leveldb::DB* db = nullptr;
    leveldb::Status status = leveldb::DB::Open(options, dir, &db);
    if (!status.ok()) throw std::runtime_error(status.ToString());
    db_.reset(db);
  }

  // The value under `key`, or nullopt when it is absent.
  std::optional<std::string> Get(const std::string& key) {
    std::string value;
    leveldb::Status status = db_->Get(leveldb::ReadOptions(), key, &value);
    if (status.IsNotFound()) return std::nullopt;
    if (!status.ok()) throw std::runtime_error(status.ToString());
    return value;
  }

  void Put(const std::string& key, const std::string& value) {
    leveldb::Status status = db_->Put(leveldb::WriteOptions(), key, value);
    if (!status.ok()) throw std::runtime_error(status.ToString());
  }

  leveldb::DB* db() { return db_.get(); }

 private:
  std::unique_ptr<leveldb::DB> db_;
};

// Bytes written as a literal list, e.g. Bytes({0x05, 0xff, 0x82}).
inline std::string Bytes(std::initializer_list<unsigned char> bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// The type description a queue's state record starts with, as stored.
inline const std::string kQueueStateTypeMessage =
    Bytes({0x25, 0xff, 0x81, 0x03, 0x01, 0x01, 0x05, 0x71, 0x75, 0x65, 0x75, 0x65, 0x01,
           0xff, 0x82, 0x00, 0x01, 0x02, 0x01, 0x04, 0x48, 0x65, 0x61, 0x64, 0x01, 0x06,
           0x00, 0x01, 0x04, 0x54, 0x61, 0x69, 0x6c, 0x01, 0x06, 0x00, 0x00, 0x00});

// A fixed "now" for the store's test clock (2023-11-14), in nanoseconds.
inline constexpr int64_t kSecond = 1'000'000'000;
inline constexpr int64_t kStart = 1'700'000'000 * kSecond;

}  // namespace quivane::testing
