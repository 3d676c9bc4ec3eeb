// Raw LevelDB rates. Keys and values come from the store's own key and state
// formats, so the sizes match what the server writes byte for byte; the
// databases are opened with the store's options (defaults: Snappy on,
// unsynchronised writes).
#include "raw_store.h"

#include <leveldb/db.h>
#include <leveldb/options.h>
#include <leveldb/write_batch.h>
#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "prefixqueue/keys.h"
#include "prefixqueue/queue_state.h"
#include "store/message_keys.h"

namespace quivane::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The published message's type, and the type every message is also stored
// under, as in the scenarios.
constexpr const char* kType = "t";
constexpr const char* kAllType = "all";

// Creates the whole directory path first, because LevelDB itself makes only the last level of it.
// Any failure to open throws; otherwise the caller owns the handle, and destroying it closes the
// database and releases its lock file.
std::unique_ptr<leveldb::DB> OpenDb(const fs::path& path) {
  fs::create_directories(path);
  leveldb::Options options;
  options.create_if_missing = true;
  leveldb::DB* db = nullptr;
  leveldb::Status status = leveldb::DB::Open(options, path.string(), &db);
  if (!status.ok()) throw std::runtime_error("leveldb open: " + status.ToString());
  return std::unique_ptr<leveldb::DB>(db);
}

// Commits all records of the batch atomically, counts one DB::Write and empties the batch so that
// the caller can stage the next records into the same object. A failed write throws before the
// count and the clear.
void Write(leveldb::DB& db, leveldb::WriteBatch& batch, RawFigures& figures) {
  leveldb::Status status = db.Write(leveldb::WriteOptions(), &batch);
  if (!status.ok()) throw std::runtime_error("leveldb write: " + status.ToString());
  ++figures.writes;
  batch.Clear();
}

// The two databases of one queue and the per-id states, as the store keeps
// them; stages the records of one message into two batches.
class Records {
 public:
  // The ids are s0, s1 and so on, each with an empty queue: head and tail are both 0, so the first
  // item staged for an id gets number 1. The wall clock is read once, here; from then on saveTime_
  // is a plain counter.
  Records(const fs::path& dir, int subscribers, size_t payloadBytes)
      : messageStore(OpenDb(dir / "msg.db")),
        prefixQueue(OpenDb(dir / "subs.db")),
        payload_(payloadBytes, 'x'),
        saveTime_(std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count()) {
    for (int i = 0; i < subscribers; ++i) ids_.push_back(fmt::format("s{}", i));
    tails_.assign(ids_.size(), 0);
    heads_.assign(ids_.size(), 0);
  }

  // The two stored copies go to `allCopy` and `typeCopy` (which may be one
  // batch), the fan-out of the typed copy to `fanOut`.
  void Stage(leveldb::WriteBatch& allCopy, leveldb::WriteBatch& typeCopy,
             leveldb::WriteBatch& fanOut, RawFigures& figures) {
    // Each stored copy takes its own save time. If the counter starts at T, the first message uses
    // T for the "all" copy and T+1 for the typed one, the second T+2 and T+3, so no two copies in
    // a run share a time.
    const std::string allKey = MessageKey(saveTime_++, kAllType);
    const std::string typeKey = MessageKey(saveTime_++, kType);
    allCopy.Put(allKey, payload_);
    typeCopy.Put(typeKey, payload_);
    figures.bytes += allKey.size() + typeKey.size() + 2 * payload_.size();
    // An item's value is the key of the typed message, not the payload, so the payload size does
    // not affect the fan-out. The state goes under one fixed key per id; when several messages
    // share a batch, the puts apply in order and the last state stands.
    for (size_t i = 0; i < ids_.size(); ++i) {
      const std::string itemKey = prefixqueue::generateKeyPrefixID(ids_[i], ++tails_[i]);
      const std::string stateKey = prefixqueue::generateKeyPrefixData(ids_[i]);
      const std::string state = prefixqueue::EncodeQueueState({0, tails_[i]});
      fanOut.Put(itemKey, typeKey);
      fanOut.Put(stateKey, state);
      figures.bytes += itemKey.size() + typeKey.size() + stateKey.size() + state.size();
    }
    // The total counts the items not yet handed out over all ids, so with 3 subscribers it grows
    // by 3 for each message.
    total_ += ids_.size();
    const std::string totalValue = prefixqueue::idToKey(total_);
    fanOut.Put(prefixqueue::getDataKey(), totalValue);
    figures.bytes += prefixqueue::getDataKey().size() + totalValue.size();
    // Two stored copies, an item and a state per id, and the total: 3 subscribers give 2 + 6 + 1 =
    // 9.
    figures.puts += 2 + 2 * ids_.size() + 1;
    ++figures.messages;
  }

  // The hand-out of every copy staged since the last call: per id, its
  // items deleted and its state moved on, then the total.
  void StageHandOut(leveldb::WriteBatch& batch, RawFigures& figures) {
    // Heads hold the last number handed out and tails the last one staged, so the items in between
    // are head + 1 to tail. With head 100 and tail 200 the loop deletes 101 to 200, and each
    // deletion counts as one put.
    for (size_t i = 0; i < ids_.size(); ++i) {
      for (uint64_t id = heads_[i] + 1; id <= tails_[i]; ++id) {
        const std::string itemKey = prefixqueue::generateKeyPrefixID(ids_[i], id);
        batch.Delete(itemKey);
        figures.bytes += itemKey.size();
        ++figures.puts;
      }
      // The difference has to leave the total before the head moves up to the tail on the next
      // line; afterwards it would be 0 and the total would never fall.
      total_ -= tails_[i] - heads_[i];
      heads_[i] = tails_[i];
      const std::string stateKey = prefixqueue::generateKeyPrefixData(ids_[i]);
      const std::string state = prefixqueue::EncodeQueueState({heads_[i], tails_[i]});
      batch.Put(stateKey, state);
      figures.bytes += stateKey.size() + state.size();
      ++figures.puts;
    }
    const std::string totalValue = prefixqueue::idToKey(total_);
    batch.Put(prefixqueue::getDataKey(), totalValue);
    figures.bytes += prefixqueue::getDataKey().size() + totalValue.size();
    ++figures.puts;
  }

  // Public because the callers do the writing: Stage and StageHandOut only fill batches, and the
  // caller decides how many messages go into one Write. Stored copies belong in messageStore;
  // items, states and the total belong in prefixQueue.
  std::unique_ptr<leveldb::DB> messageStore;
  std::unique_ptr<leveldb::DB> prefixQueue;

 private:
  std::string payload_;
  int64_t saveTime_;
  std::vector<std::string> ids_;
  // Tails and heads run parallel to ids_: index i is the same id in all three, and a head does not
  // pass its tail.
  std::vector<uint64_t> tails_;
  std::vector<uint64_t> heads_;
  uint64_t total_ = 0;
};

double Since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

// Stages and writes message by message. The timed span includes building the keys and batches, but
// neither opening the databases nor closing them. The inner block destroys Records, and with it
// both database handles, before the directory is removed.
RawFigures RawWritesPerMessage(const fs::path& dir, int subscribers, uint64_t messages,
                               size_t payloadBytes) {
  RawFigures figures;
  {
    Records records(dir, subscribers, payloadBytes);
    leveldb::WriteBatch allCopy, typeCopy, fanOut;
    const auto start = Clock::now();
    for (uint64_t i = 0; i < messages; ++i) {
      records.Stage(allCopy, typeCopy, fanOut, figures);
      // The server puts the two stored copies one at a time (one Enqueue
      // each; a Put is a one-record batch). Nobody subscribes to "all" here,
      // so only the typed copy fans out.
      Write(*records.messageStore, allCopy, figures);
      Write(*records.messageStore, typeCopy, figures);
      if (subscribers > 0) Write(*records.prefixQueue, fanOut, figures);
    }
    figures.seconds = Since(start);
  }
  fs::remove_all(dir);
  return figures;
}

RawFigures RawWritesBatched(const fs::path& dir, int subscribers, uint64_t messages,
                            size_t payloadBytes, uint64_t messagesPerBatch) {
  RawFigures figures;
  {
    Records records(dir, subscribers, payloadBytes);
    leveldb::WriteBatch messageBatch, fanOut;
    const auto start = Clock::now();
    for (uint64_t i = 0; i < messages; ++i) {
      records.Stage(messageBatch, messageBatch, fanOut, figures);
      // Writes when a group is full and once more for the remainder: 250 messages in groups of 100
      // are written after messages 100, 200 and 250. messagesPerBatch must not be 0, as it is the
      // divisor here.
      if ((i + 1) % messagesPerBatch == 0 || i + 1 == messages) {
        Write(*records.messageStore, messageBatch, figures);
        if (subscribers > 0) Write(*records.prefixQueue, fanOut, figures);
      }
    }
    figures.seconds = Since(start);
  }
  fs::remove_all(dir);
  return figures;
}

RawFigures RawWritesBatchedWithHandOut(const fs::path& dir, int subscribers, uint64_t messages,
                                       size_t payloadBytes, uint64_t messagesPerBatch) {
  RawFigures figures;
  {
    Records records(dir, subscribers, payloadBytes);
    leveldb::WriteBatch messageBatch, fanOut, handOut;
    const auto start = Clock::now();
    for (uint64_t i = 0; i < messages; ++i) {
      records.Stage(messageBatch, messageBatch, fanOut, figures);
      if ((i + 1) % messagesPerBatch == 0 || i + 1 == messages) {
        Write(*records.messageStore, messageBatch, figures);
        if (subscribers > 0) {
          // The fan-out has to be written before the hand-out that deletes its items. In the
          // opposite order the deletions would find nothing and the items would stay in the
          // database.
          Write(*records.prefixQueue, fanOut, figures);
          records.StageHandOut(handOut, figures);
          Write(*records.prefixQueue, handOut, figures);
        }
      }
    }
    figures.seconds = Since(start);
  }
  fs::remove_all(dir);
  return figures;
}

RawFigures RawDrain(const fs::path& dir, uint64_t messages, size_t payloadBytes) {
  RawFigures figures;
  {
    Records records(dir, 1, payloadBytes);
    {
      // The backlog's records are counted in a separate object, so the returned puts, writes and
      // bytes cover the drain alone.
      RawFigures untimed;
      leveldb::WriteBatch messageBatch, fanOut;
      for (uint64_t i = 0; i < messages; ++i) {
        records.Stage(messageBatch, messageBatch, fanOut, untimed);
        Write(*records.messageStore, messageBatch, untimed);
        Write(*records.prefixQueue, fanOut, untimed);
      }
    }
    // Must be the id that Records creates for a single subscriber; its items would not be found
    // under another name.
    const std::string id = "s0";
    const std::string stateKey = prefixqueue::generateKeyPrefixData(id);
    leveldb::WriteBatch batch;
    std::string messageKey, data;
    const auto start = Clock::now();
    for (uint64_t head = 0; head < messages; ++head) {
      // Items are numbered from 1, so the item after head 0 has number 1.
      const std::string itemKey = prefixqueue::generateKeyPrefixID(id, head + 1);
      leveldb::Status status =
          records.prefixQueue->Get(leveldb::ReadOptions(), itemKey, &messageKey);
      if (status.ok())
        status = records.messageStore->Get(leveldb::ReadOptions(), messageKey, &data);
      if (!status.ok()) throw std::runtime_error("leveldb get: " + status.ToString());
      batch.Delete(itemKey);
      // Each state holds the new head and the unchanged tail, and the total is what remains. With
      // 10 messages the first pass writes {1, 10} and 9, the last {10, 10} and 0.
      batch.Put(stateKey, prefixqueue::EncodeQueueState({head + 1, messages}));
      batch.Put(prefixqueue::getDataKey(), prefixqueue::idToKey(messages - head - 1));
      Write(*records.prefixQueue, batch, figures);
      // Two reads, of the item and of its message, and the three records of the batch.
      figures.puts += 2 + 3;
      figures.bytes += itemKey.size() + stateKey.size() + prefixqueue::getDataKey().size() + 8;
      ++figures.messages;
    }
    figures.seconds = Since(start);
  }
  fs::remove_all(dir);
  return figures;
}

}  // namespace quivane::bench
