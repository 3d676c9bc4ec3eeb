// Test helpers of the store tests: raw reads of a closed LevelDB directory
// (their temporary directories are support/temp_dir.h's). Used by one test
// thread at a time.
#pragma once

#include <leveldb/db.h>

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

}  // namespace quivane::testing
