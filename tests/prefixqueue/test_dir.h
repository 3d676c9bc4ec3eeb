// Test helpers of the store tests: a temporary directory removed with
// everything in it when the test ends, and raw reads of a closed LevelDB
// directory. Used by one test thread at a time.
#pragma once

#include <leveldb/db.h>

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace quivane::testing {

class TestDir {
 public:
  TestDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "quivane-store-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TestDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TestDir(const TestDir&) = delete;
  TestDir& operator=(const TestDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const {
    return (std::filesystem::path(path_) / name).string();
  }

 private:
  std::string path_;
};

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
