// Helpers of the record I/O, lock and transaction tests: a task whose field-list callbacks read a whole record
// into a string and write a string as one record, and descriptors opened through the open path of the file layer.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <queue>
#include <string>
#include <thread>

#include "fileio/data_file_desc.h"
#include "fileio/file_handler_state.h"
#include "fileio/record_locks.h"
#include "fileio/tests/test_support.h"
#include "fileio/text_records.h"
#include "fileio/transactions.h"
#include "fileio/txt_open.h"

namespace talfm::testing {

// What the read callback of the calling task saw last.
inline std::string& LastRecordRead() {
  static thread_local std::string text;
  return text;
}

// Reads the rest of the record at the position, character by character.
inline ErrorCode ReadWholeRecord(DataFileDesc* d, ItemListRef) {
  std::string& out = LastRecordRead();
  out.clear();
  for (;;) {
    int c = TxtGetChar(d);
    if (c > 255) return static_cast<ErrorCode>(c);
    if (d->FlagsB & kFlagBEndOfRecord) return 0;
    out.push_back(static_cast<char>(c));
  }
}

// Writes the item bytes as the record's data and ends it with its terminator.
inline ErrorCode WriteWholeRecord(DataFileDesc* d, ItemListRef items) {
  for (size_t i = 0; i < items.size; ++i) {
    ErrorCode rc = TxtPutChar(d, items.data[i]);
    if (rc) return rc;
  }
  return TxtEndRecord(d, 1);
}

inline ErrorCode EmptyRecord(DataFileDesc*, ItemListRef) {
  LastRecordRead() = "<empty>";
  return 0;
}

inline ItemListRef Items(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

struct RecordTask : BoundTask {
  RecordTask() {
    context.Callbacks.ReadList = ReadWholeRecord;
    context.Callbacks.WriteList = WriteWholeRecord;
    context.Callbacks.EmptyList = EmptyRecord;
    context.ClientOptionBytes[64 - 61] = 1;  // a plain shared open is not shareNF
    state.ReadModeChar = ' ';                // zero bytes are skipped, TABs expanded
  }
  // What a task's end releases.
  ~RecordTask() {
    TxDiscard();
    TxFreeCompareBuffer();
    RecLockPoolRelease();
  }
};

// Options of a descriptor before its open.
struct OpenOptions {
  bool fixed = false;
  uint16_t recordLength = 0;
  uint32_t openFlags = kOpenAskCrLf;  // shared, CR LF
  uint8_t flagsF = 0;                 // record locking and the like
  uint8_t flagsG = 0;
  uint32_t lockTimeout = 0;
};

// Closes a descriptor that a test left open.
struct CloseDesc {
  void operator()(DataFileDesc* d) const {
    if (d->Handle) TxtClose(d, kCloseNormal);
    delete d;
  }
};
using DescPtr = std::unique_ptr<DataFileDesc, CloseDesc>;

inline DescPtr OpenData(const std::string& path, const OpenOptions& o, int create = 0) {
  DescPtr d(new DataFileDesc());
  if (o.fixed) d->FlagsA |= kFlagAFixedRecords;
  d->RecordLength = o.recordLength;
  d->FlagsF = o.flagsF;
  d->FlagsG = o.flagsG;
  d->LockTimeout = o.lockTimeout;
  ErrorCode rc = TxtOpenPrep(d.get(), path.c_str(), o.openFlags, create);
  EXPECT_EQ(rc, 0) << path;
  if (rc) return nullptr;
  d->FlagsC &= static_cast<uint8_t>(~kFlagCPreparedUntouched);
  return d;
}

inline ErrorCode WriteAt(DataFileDesc* d, uint64_t record, const std::string& text) {
  d->RecordNumber = record;
  return TxtWrite(d, Items(text));
}

// Reads record (or a special position) and gives what the read callback saw.
inline ErrorCode ReadAt(DataFileDesc* d, uint64_t record, std::string* text, uint8_t forUpdate = 0) {
  d->RecordNumber = record;
  LastRecordRead() = "<none>";
  ErrorCode rc = TxtRead(d, Items(""), forUpdate);
  if (text) *text = LastRecordRead();
  return rc;
}

// A task on its own thread that runs the jobs it is given, one at a time, so that a test can interleave the
// steps of several tasks that hold locks across steps.
class TaskThread {
 public:
  TaskThread() : thread_([this] { Loop(); }) {}
  ~TaskThread() {
    Post([this] { done_ = true; });
    thread_.join();
  }
  // Runs job on the task and waits for it.
  void Run(std::function<void(RecordTask&)> job) { Post(std::move(job)).get(); }
  // Starts job on the task; the future is ready when it has run.
  std::future<void> Post(std::function<void(RecordTask&)> job) {
    auto task = std::make_shared<std::packaged_task<void(RecordTask&)>>(std::move(job));
    std::future<void> result = task->get_future();
    {
      std::lock_guard<std::mutex> guard(mutex_);
      jobs_.push([task](RecordTask& t) { (*task)(t); });
    }
    ready_.notify_one();
    return result;
  }
  std::future<void> Post(std::function<void()> job) {
    return Post([job](RecordTask&) { job(); });
  }

 private:
  void Loop() {
    RecordTask task;
    while (!done_) {
      std::function<void(RecordTask&)> job;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        ready_.wait(lock, [this] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop();
      }
      job(task);
    }
  }
  std::mutex mutex_;
  std::condition_variable ready_;
  std::queue<std::function<void(RecordTask&)>> jobs_;
  bool done_ = false;
  std::thread thread_;
};

}  // namespace talfm::testing
