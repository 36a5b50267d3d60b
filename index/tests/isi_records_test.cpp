/*
 * Runs ISI pairs, an index file with its data file, through write, read, update, insert, delete
 * and close, and compares the outcome with a model or with the bytes on disk. Tests prepare a Pair
 * with Create or Open and then look at the return code, condition byte 3 and the last record read.
 * Once the pairs are closed, CheckIsiFile reports what the index holds on disk. Threads build
 * their own IsiTask and Pair, because handler state belongs to the calling task; the task is
 * declared first so that the pair closes while it still exists.
 */
#include "index/isi_records.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <atomic>
#include <cstring>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fileio/file_handle.h"
#include "fileio/tests/record_test_support.h"
#include "index/isam_keys.h"
#include "index/tests/isi_checker.h"

namespace talfm::testing {
namespace {

constexpr uint16_t kKey = 10;
// A fixed record takes kRecord + 1 bytes in the data file, 40 of text and a line feed, so record
// number 2 starts at byte 82.
constexpr uint16_t kRecord = 40;

// Put in place of the WriteList callback, this makes the data write fail, so that a test can see
// what becomes of a key that was given with the record.
ErrorCode FailingWrite(DataFileDesc*, ItemListRef) { return MakeError('I', 0x08); }

// Zero padding makes the text exactly kKey characters, and byte order then equals number order:
// Key(42) is "K000000042". The sorted models below rely on this.
std::string Key(int n) {
  char text[16];
  std::snprintf(text, sizeof text, "K%09d", n);
  return text;
}
// A fixed record reads back blank padded to the record length.
std::string Pad(std::string text) {
  text.resize(kRecord, ' ');
  return text;
}
// The key stands at offset 0, where Create puts the key segment. Key, " payload " and six digits
// make 25 characters, and dots fill the rest up to 40, so no blank padding changes the text on
// reading. The serial tells records with equal keys apart.
std::string Record(const std::string& key, int serial) {
  char text[64];
  std::snprintf(text, sizeof text, "%s payload %06d", key.c_str(), serial);
  std::string out = text;
  out.resize(kRecord, '.');
  return out;
}
// A key that is not found, or the end of a walk, shows up here while the return code stays 0.
// Callers must clear it before a call, or they may see the result of an earlier one.
uint8_t& Cond3() { return CurrentFileHandlerState()->ConditionBytes[3]; }
// The pointer is into the string: with a temporary such as Bytes(Key(1)) it is good until the end
// of the full call expression, and no longer.
const uint8_t* Bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// One open ISI pair of the calling task.
struct Pair {
  std::unique_ptr<IsiFd> fd = std::make_unique<IsiFd>();
  std::unique_ptr<DataFileDesc> d = std::make_unique<DataFileDesc>();
  // The descriptor gets a plain pointer; Pair owns both objects. Since fd is declared first it is
  // destroyed last, after the descriptor that points to it.
  Pair() { d->IndexDesc = fd.get(); }
  ~Pair() {
    // With neither handle set there is nothing to close, as in a Pair whose open was refused.
    if (fd->IsiHandle || d->Handle) FhCloseI(d.get(), kIsiCloseNormal);
  }
  DataFileDesc* operator->() { return d.get(); }
  DataFileDesc* get() { return d.get(); }
};

// The defaults are a fixed-record pair that takes duplicate keys and is opened by one task alone;
// tests name just the fields that differ.
struct Layout {
  bool fixed = true;
  bool noDuplicates = false;
  uint8_t flagsF = 0;
  uint32_t openFlags = kOpenAskLf | kOpenModeExclusive;
};

ErrorCode Create(Pair& p, const std::string& data, const std::string& index, const Layout& l) {
  p->RecordLength = kRecord;
  if (l.fixed) p->FlagsA |= kFlagAFixedRecords;
  if (l.noDuplicates) p->FlagsD |= kFlagDIsiCreate08;
  p->FlagsF = l.flagsF;
  // The single key segment is two 16-bit values, offset 0 and length 10. They must be in the
  // header before FhPrepNoSpecI, which is given no spec text to take them from.
  p.fd->SetH16(isih::kKeySegment, 0);
  p.fd->SetH16(isih::kKeySegment + 2, kKey);
  return FhPrepNoSpecI(p.get(), data.c_str(), index.c_str(), l.openFlags, kKey);
}

// Sets flags only; l.fixed plays no part here, as the record form was settled when the pair was
// created.
ErrorCode Open(Pair& p, const std::string& index, const Layout& l) {
  p->FlagsF = l.flagsF;
  if (l.noDuplicates) p->FlagsD |= kFlagDIsiCreate08;
  return FhOpenI(p.get(), index.c_str(), l.openFlags);
}

// Reads by key: the record text, or "" when not found.
std::string ReadKey(Pair& p, const std::string& key, ErrorCode* rc = nullptr) {
  // Both results are cleared first, so that a text left by an earlier read cannot pass for the
  // record of this key.
  Cond3() = 0;
  LastRecordRead() = "";
  ErrorCode r = FhReadI(p.get(), Items(""), false, false, Bytes(key), static_cast<uint32_t>(key.size()));
  // Without rc an error fails the test on the spot. Threads that count their failures pass rc and
  // judge it themselves; for them "" alone does not tell an error from a missing key.
  if (rc) *rc = r;
  else EXPECT_EQ(r, 0) << key;
  return Cond3() ? std::string() : LastRecordRead();
}

// Walks the whole index: forwards from before the first key, backwards from after the last.
std::vector<std::string> Walk(Pair& p, bool forward) {
  std::vector<std::string> out;
  // Ten blanks sort before 'K' and ten 0x7F bytes after it, so neither key is found, but the read
  // leaves the position at that end of the index for the steps that follow.
  if (forward) ReadKey(p, std::string(kKey, ' '));
  else ReadKey(p, std::string(kKey, '\x7F'));
  for (;;) {
    Cond3() = 0;
    ErrorCode rc = forward ? FhReadKS(p.get(), Items(""), false) : FhReadKP(p.get(), Items(""), false);
    EXPECT_EQ(rc, 0);
    // Condition byte 3 marks the end of the index; an error also has to stop the loop, or it might
    // go on for good.
    if (rc || Cond3()) break;
    out.push_back(LastRecordRead());
  }
  return out;
}

struct IsiTask : RecordTask {
  // The hooks must be in before the first Fh call of the task, so they are installed on
  // construction.
  IsiTask() { InstallIndexHooks(); }
};

class IsiRecords : public ::testing::Test {
 protected:
  // Declared first and so destroyed last: the directory outlives the task, and a test's own pairs
  // are closed before both.
  ScratchDir dir;
  IsiTask task;
  std::string data = dir / "data.txt";
  std::string index = dir / "data.isi";
};

TEST_F(IsiRecords, ThousandsOfRecordsInRandomOrderReadByKeyWalkedAndDeleted) {
  Pair p;
  ASSERT_EQ(Create(p, data, index, {}), 0);
  // The fixed seed gives the same order of writes and deletions on each run with the same library.
  std::mt19937 rng(7);
  const int n = 3000;
  std::vector<int> order(n);
  for (int i = 0; i < n; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), rng);
  // Keys of 2500 values: some records share a key. Equal keys keep the order of their writes.
  std::map<std::string, std::deque<std::string>> model;
  for (int i = 0; i < n; ++i) {
    // The numbers 0 to 2999 modulo 2500 make 0 to 499 occur twice: 500 keys have two records and
    // 2000 have one.
    std::string key = Key(order[i] % 2500);
    std::string record = Record(key, i);
    ASSERT_EQ(FhWriteI(p.get(), nullptr, 0, Items(record)), 0) << i;
    // A write leaves its record current, which lets an update or delete follow without a read.
    ASSERT_TRUE(p->FlagsB & kFlagBCurrentRecord);
    model[key].push_back(record);
  }
  for (const auto& [key, records] : model) ASSERT_EQ(ReadKey(p, key), records.front()) << key;
  EXPECT_EQ(ReadKey(p, "K999999999"), "");

  std::vector<std::string> all;
  // The map is sorted by key and its queues by time of writing, so joining them gives the order a
  // forward walk must show, duplicates included.
  for (const auto& [key, records] : model) all.insert(all.end(), records.begin(), records.end());
  EXPECT_EQ(Walk(p, true), all);
  std::vector<std::string> backwards = Walk(p, false);
  std::reverse(backwards.begin(), backwards.end());
  EXPECT_EQ(backwards, all);

  // A third goes: by key (the first of equal keys) and as the current record after a read.
  std::vector<std::string> keys;
  for (const auto& [key, records] : model) keys.push_back(key);
  std::shuffle(keys.begin(), keys.end(), rng);
  int deleted = 0;
  for (size_t i = 0; deleted < n / 3; ++i) {
    const std::string& key = keys[i % keys.size()];
    auto& records = model[key];
    if (records.empty()) continue;
    // Odd steps delete by key; even steps read the key and then delete the current record with a
    // null key. Both must hit the oldest of equal keys, which is why the model drops its front.
    if (i % 2) {
      ASSERT_EQ(FhDeleteI(p.get(), Bytes(key), kKey, 0), 0);
    } else {
      ASSERT_EQ(ReadKey(p, key), records.front());
      ASSERT_EQ(FhDeleteI(p.get(), nullptr, 0, 0), 0);
    }
    records.pop_front();
    ++deleted;
  }
  Cond3() = 0;
  // A key that is not there is no error for a delete: it returns 0 and sets condition byte 3.
  EXPECT_EQ(FhDeleteI(p.get(), Bytes(std::string("K999999999")), kKey, 0), 0);
  EXPECT_EQ(Cond3(), 1);
  // An exclusive pair may hold index writes back in memory, so it has to be closed before the
  // checker reads the file.
  ASSERT_EQ(FhCloseI(p.get(), kIsiCloseNormal), 0);

  IsiCheckReport report = CheckIsiFile(index);
  ASSERT_TRUE(report.ok()) << report.Summary();
  ASSERT_EQ(report.entries.size(), static_cast<size_t>(n - deleted));
  EXPECT_EQ(report.deletedDrns.size(), static_cast<size_t>(deleted));
  // Every key names its own record; the deleted records are zero bytes.
  std::string content = ReadWholeFile(data);
  // Deleting 1000 records does not shrink the file: it keeps 3000 times 41 bytes.
  ASSERT_EQ(content.size(), static_cast<size_t>(n) * (kRecord + 1));
  std::set<uint32_t> live;
  for (const CheckedEntry& e : report.entries) {
    ASSERT_EQ(content.substr(static_cast<size_t>(e.drn) * (kRecord + 1), kKey), e.key);
    live.insert(e.drn);
  }
  // The line feed is zeroed together with the text, hence 41 zero bytes and not 40.
  for (uint32_t drn : report.deletedDrns) {
    EXPECT_EQ(content.substr(static_cast<size_t>(drn) * (kRecord + 1), kRecord + 1), std::string(kRecord + 1, '\0'));
  }

  // New records take the deleted numbers again.
  Pair q;
  ASSERT_EQ(Open(q, index, {}), 0);
  // The 200 new keys lie above the old range. Entries rise from 2000 to 2200, free numbers fall
  // from 1000 to 800, and the file keeps its size because no record is added at its end.
  for (int i = 0; i < 200; ++i) ASSERT_EQ(FhWriteI(q.get(), nullptr, 0, Items(Record(Key(5000 + i), i))), 0);
  ASSERT_EQ(FhCloseI(q.get(), kIsiCloseNormal), 0);
  report = CheckIsiFile(index);
  ASSERT_TRUE(report.ok()) << report.Summary();
  EXPECT_EQ(report.entries.size(), static_cast<size_t>(n - deleted + 200));
  EXPECT_EQ(report.deletedDrns.size(), static_cast<size_t>(deleted - 200));
  EXPECT_EQ(ReadWholeFile(data).size(), static_cast<size_t>(n) * (kRecord + 1));
}

TEST_F(IsiRecords, UpdateRewritesTheRecordAndKeyOnlyDeleteKeepsIt) {
  Pair p;
  ASSERT_EQ(Create(p, data, index, {}), 0);
  ASSERT_EQ(FhWriteI(p.get(), nullptr, 0, Items(Record(Key(1), 1))), 0);
  ASSERT_EQ(FhWriteI(p.get(), nullptr, 0, Items(Record(Key(2), 2))), 0);
  // An update takes no key: it rewrites the current record. The text is shorter than 40, so it
  // reads back blank padded, and it starts with the same key, so the index entry still fits.
  EXPECT_EQ(FhUpdateI(p.get(), Items(Key(2) + " changed")), 0);  // the record just written
  EXPECT_EQ(ReadKey(p, Key(2)), Pad(Key(2) + " changed"));
  ASSERT_EQ(ReadKey(p, Key(1)), Record(Key(1), 1));
  EXPECT_EQ(FhUpdateI(p.get(), Items(Key(1) + " new")), 0);
  EXPECT_EQ(ReadKey(p, Key(1)), Pad(Key(1) + " new"));
  // Without a current record there is nothing to update or to delete.
  ReadKey(p, Key(7));
  // The read of Key(7) found nothing and so left no current record, even though Key(1) was current
  // before it.
  EXPECT_EQ(FhUpdateI(p.get(), Items("x")), MakeError('I', 0x40));
  EXPECT_EQ(FhDeleteI(p.get(), nullptr, 0, 0), MakeError('I', 0x40));
  // A key-only delete leaves the record and makes it the task's last record: inserting it again restores it.
  ASSERT_EQ(FhDeleteI(p.get(), Bytes(Key(1)), kKey, kIsiDeleteKeyOnly), 0);
  EXPECT_EQ(ReadKey(p, Key(1)), "");
  ASSERT_EQ(FhInsertI(p.get(), nullptr, 0), 0);
  EXPECT_EQ(ReadKey(p, Key(1)), Pad(Key(1) + " new"));
  // The inserted key is that of the record: an index entry per record.
  ASSERT_EQ(FhCloseI(p.get(), kIsiCloseNormal), 0);
  IsiCheckReport report = CheckIsiFile(index);
  ASSERT_TRUE(report.ok()) << report.Summary();
  EXPECT_EQ(report.entries.size(), 2u);
}

TEST_F(IsiRecords, InsertChecksTheLastRecord) {
  Pair p;
  ASSERT_EQ(Create(p, data, index, {}), 0);
  task.state.LastRecord = {};
  // Insert works on the task's last record, not on a record passed in; after the reset there is
  // none.
  EXPECT_EQ(FhInsertI(p.get(), nullptr, 0), MakeError('I', 0x38));
  Pair other;
  ASSERT_EQ(Create(other, dir / "other.txt", dir / "other.isi", {}), 0);
  ASSERT_EQ(FhWriteI(other.get(), nullptr, 0, Items(Record(Key(3), 3))), 0);
  // The last record now belongs to the other pair, and its number would mean nothing in the index
  // of this one.
  EXPECT_EQ(FhInsertI(p.get(), nullptr, 0), MakeError('I', 0x39));
  // The last record is still the other pair's, yet the code is 0x16: a given key of length 0 is
  // refused before the record is looked at.
  EXPECT_EQ(FhInsertI(p.get(), Bytes(Key(3)), 0), MakeError('I', 0x16));
}

TEST_F(IsiRecords, NoDuplicateIndexRefusesAndLeavesNoRecord) {
  struct Case {
    const char* name;
    bool fixed;
    bool keyText;
  } cases[] = {{"fixed, key built", true, false}, {"fixed, key given", true, true}, {"variable", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own directory. It is declared before the Pair, so the files are closed
    // before the directory goes.
    ScratchDir here;
    std::string d = here / "data.txt", i = here / "data.isi";
    Pair p;
    ASSERT_EQ(Create(p, d, i, {.fixed = c.fixed, .noDuplicates = true}), 0);
    // The same record goes in by either route: with its first ten bytes passed as the key, or with
    // a null key that leaves the key to be built from the record.
    auto write = [&](const std::string& record) {
      std::string key = record.substr(0, kKey);
      return c.keyText ? FhWriteI(p.get(), Bytes(key), kKey, Items(record)) : FhWriteI(p.get(), nullptr, 0, Items(record));
    };
    ASSERT_EQ(write(Record(Key(1), 1)), 0);
    std::string before = ReadWholeFile(d);
    EXPECT_EQ(write(Record(Key(1), 2)), MakeError('I', 0x55));
    std::string after = ReadWholeFile(d);
    // The refused record is zero bytes, or was never written.
    ASSERT_GE(after.size(), before.size());
    EXPECT_EQ(after.substr(0, before.size()), before);
    // The file may have grown, but just by zero bytes; no text of the refused record may remain.
    EXPECT_EQ(after.substr(before.size()), std::string(after.size() - before.size(), '\0'));
    // With a built key the record is written before the index refuses it, so its zeroed place
    // already counts: 2 times 41 is 82 bytes.
    if (c.fixed && !c.keyText) EXPECT_EQ(after.size(), 2u * (kRecord + 1));
    // The record number is given back: the next record of a fixed file takes it.
    ASSERT_EQ(write(Record(Key(2), 3)), 0);
    if (c.fixed) EXPECT_EQ(ReadWholeFile(d).size(), 2u * (kRecord + 1));
    EXPECT_EQ(ReadKey(p, Key(1)), Record(Key(1), 1));
    EXPECT_EQ(ReadKey(p, Key(2)), Record(Key(2), 3));
    ASSERT_EQ(FhCloseI(p.get(), kIsiCloseNormal), 0);
    IsiCheckReport report = CheckIsiFile(i);
    ASSERT_TRUE(report.ok()) << report.Summary();
    EXPECT_EQ(report.entries.size(), 2u);
    // The refused number was used by the next record, so none is left over as deleted.
    EXPECT_TRUE(report.deletedDrns.empty());
  }
}

TEST_F(IsiRecords, FailedRecordWriteRemovesTheKeyAgain) {
  Pair p;
  ASSERT_EQ(Create(p, data, index, {}), 0);
  ASSERT_EQ(FhWriteI(p.get(), Bytes(Key(1)), kKey, Items(Record(Key(1), 1))), 0);
  // The callback is swapped for a single write. It must be set back before the write of Key(3),
  // which has to succeed.
  task.context.Callbacks.WriteList = FailingWrite;
  EXPECT_EQ(FhWriteI(p.get(), Bytes(Key(2)), kKey, Items(Record(Key(2), 2))), MakeError('I', 0x08));
  task.context.Callbacks.WriteList = WriteWholeRecord;
  // The given key went into the index ahead of the record, so the failure has to take it out
  // again; otherwise this read would find an entry without a record.
  EXPECT_EQ(ReadKey(p, Key(2)), "");
  ASSERT_EQ(FhWriteI(p.get(), Bytes(Key(3)), kKey, Items(Record(Key(3), 3))), 0);
  ASSERT_EQ(FhCloseI(p.get(), kIsiCloseNormal), 0);
  IsiCheckReport report = CheckIsiFile(index);
  ASSERT_TRUE(report.ok()) << report.Summary();
  ASSERT_EQ(report.entries.size(), 2u);
  EXPECT_EQ(report.entries[1].drn, 1u);  // the number of the failed write went to the next record
  // Numbers 0 and 1 are in use. The failed one went back to the sequence and not to the deleted
  // list, so the count of deleted records stays 0.
  EXPECT_EQ(report.nextSeqDrn, 2u);
  EXPECT_EQ(report.deletedCount, 0u);
}

TEST_F(IsiRecords, VariableRecordsGoToTheEndAndAreFoundByKey) {
  Pair p;
  ASSERT_EQ(Create(p, data, index, {.fixed = false}), 0);
  std::vector<std::string> records = {Key(5) + " five", Key(1) + " one is longer", Key(3)};
  for (const std::string& r : records) ASSERT_EQ(FhWriteI(p.get(), nullptr, 0, Items(r)), 0);
  EXPECT_EQ(ReadWholeFile(data), records[0] + "\n" + records[1] + "\n" + records[2] + "\n");
  for (const std::string& r : records) EXPECT_EQ(ReadKey(p, r.substr(0, kKey)), r);
  // The walk follows the keys 1, 3, 5, although the records lie in the file in the order 5, 1, 3.
  EXPECT_EQ(Walk(p, true), (std::vector<std::string>{records[1], records[2], records[0]}));
  ASSERT_EQ(FhCloseI(p.get(), kIsiCloseNormal), 0);
  IsiCheckReport report = CheckIsiFile(index);
  ASSERT_TRUE(report.ok()) << report.Summary();
  EXPECT_FALSE(report.numberMode);
  // Key(1) comes first in the index and second in the file: the record before it has 15 characters
  // and a line feed, so the offset is 16.
  EXPECT_EQ(report.entries[0].drn, records[0].size() + 1);  // byte mode: the record's offset
  EXPECT_EQ(report.entries[2].drn, 0u);
}

// Two tasks change one shared pair at once; each writes, reads back and deletes its own keys.
void RunSharedWriters(bool lockingA, bool lockingB, const std::string& dirPath) {
  std::string d = dirPath + "/shared.txt", i = dirPath + "/shared.isi";
  {
    // The creating task closes its pair at the end of this block, before the workers open the
    // files.
    IsiTask t;
    Pair p;
    ASSERT_EQ(Create(p, d, i, {.openFlags = kOpenAskLf | kOpenModeShared}), 0);
  }
  const int perTask = 400;
  auto worker = [&](int id, bool locking) {
    IsiTask t;
    Pair p;
    ASSERT_EQ(Open(p, i, {.flagsF = static_cast<uint8_t>(locking ? kFlagFRecordLocking : 0),
                          .openFlags = kOpenAskLf | kOpenModeShared}),
              0);
    // A record lock waits while the other task holds the update lock (it covers the records).
    if (locking) {
      p->FlagsG |= kFlagGWaitWhenLocked;
      // The wait has no end, so a worker must not keep a record lock from one step to the next;
      // hence RecUnlockAll after each call that may take one.
      p->LockTimeout = kLockWaitForever;
    }
    for (int k = 0; k < perTask; ++k) {
      // The ids keep the ranges apart: 100000 to 100399 for one task and 200000 to 200399 for the
      // other. No worker can meet a key of the other, yet both change the same tree and data file.
      std::string key = Key(id * 100000 + k);
      // Odd rounds let the key be built from the record and even rounds give it, so both orders of
      // writing record and key run against each other.
      ErrorCode rc = (k % 2) ? FhWriteI(p.get(), nullptr, 0, Items(Record(key, k)))
                             : FhWriteI(p.get(), Bytes(key), kKey, Items(Record(key, k)));
      ASSERT_EQ(rc, 0) << id << " " << k;
      if (locking) RecUnlockAll(p.get());
      if (k % 3 == 0) {
        ASSERT_EQ(ReadKey(p, key), Record(key, k));
        if (locking) RecUnlockAll(p.get());
      }
      // This takes rounds 1, 5, 9 and so on, 100 of 400. Both tasks together leave 600 keys.
      if (k % 4 == 1) {
        ASSERT_EQ(FhDeleteI(p.get(), Bytes(key), kKey, 0), 0);
        if (locking) RecUnlockAll(p.get());
      }
    }
  };
  std::thread a(worker, 1, lockingA), b(worker, 2, lockingB);
  a.join();
  b.join();
  IsiCheckReport report = CheckIsiFile(i);
  ASSERT_TRUE(report.ok()) << report.Summary();
  std::set<std::string> expected, got;
  for (int id = 1; id <= 2; ++id)
    for (int k = 0; k < perTask; ++k)
      if (k % 4 != 1) expected.insert(Key(id * 100000 + k));
  std::string content = ReadWholeFile(d);
  for (const CheckedEntry& e : report.entries) {
    got.insert(e.key);
    // A record number handed to both tasks would show here, as one of the two entries would point
    // at a record with another key.
    EXPECT_EQ(content.substr(static_cast<size_t>(e.drn) * (kRecord + 1), kKey), e.key);
  }
  EXPECT_EQ(got, expected);
  // The set hides a key that is in the index twice, so the number of entries is compared as well.
  EXPECT_EQ(report.entries.size(), expected.size());
}

TEST(IsiSharedWriters, WithoutRecordLocking) {
  ScratchDir dir;
  RunSharedWriters(false, false, dir.path());
}
TEST(IsiSharedWriters, WithRecordLocking) {
  ScratchDir dir;
  RunSharedWriters(true, true, dir.path());
}
// A keyed read of a shared pair takes no lock while no change of the pair is on; while another task holds the
// change byte, the read waits for it and then finds what the change wrote (a read made beside the change would
// have returned the record as it was).
TEST(IsiQuietReads, AReadWaitsForAChangeThatIsOnAndFindsWhatItWrote) {
  ScratchDir dir;
  std::string d = dir / "quiet.txt", i = dir / "quiet.isi";
  IsiTask t;
  Pair p;
  // This pair stays open during the whole test, so the file is shared by several tasks when the
  // change starts.
  ASSERT_EQ(Create(p, d, i, {.openFlags = kOpenAskLf | kOpenModeShared}), 0);
  ASSERT_EQ(FhWriteI(p.get(), nullptr, 0, Items(Record(Key(1), 1))), 0);
  ASSERT_EQ(ReadKey(p, Key(1)), Record(Key(1), 1));
  // It is atomic because it is looked at while the reader still runs. The plain string needs no
  // such care: it is read after the join.
  std::atomic<bool> readDone{false};
  std::string seen;
  std::thread changer;
  {
    // Another task's change of the data file, with the change byte held as every change of the pair holds it.
    FileHandle h = FileOpenPath(d.c_str(), O_RDWR, 0);
    ASSERT_TRUE(h);
    std::atomic<bool> holding{false}, release{false};
    changer = std::thread([&] {
      IsiTask other;
      ASSERT_EQ(LockRange(h, kChangeLockByte, 1, true), 1);
      // Set once the lock is held, and the reader starts after that; otherwise it could read
      // before there was a change to wait for.
      holding = true;
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      const std::string changed = Record(Key(1), 2);
      // The changed record has the same key and the same 40 bytes of length, so it is written over
      // record 0 at the start of the file and the index stays right.
      ASSERT_EQ(FileSeek(h, 0, SEEK_SET), 0);
      ASSERT_EQ(FileWrite(h, changed.data(), changed.size()), static_cast<int64_t>(changed.size()));
      // The lock goes after the write, so a reader that waited for it must find serial 2.
      UnlockRange(h, kChangeLockByte, 1);
    });
    while (!holding) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::thread reader([&] {
      IsiTask r;
      Pair q;
      ASSERT_EQ(Open(q, i, {.openFlags = kOpenAskLf | kOpenModeShared}), 0);
      seen = ReadKey(q, Key(1));
      readDone = true;
    });
    // Gives the reader time to open the pair and finish its read, if nothing held it back.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(readDone.load()) << "a read went on beside a change that was on";
    release = true;
    changer.join();
    reader.join();
    // The changer uses this handle by reference, so it is closed after that thread has ended.
    EXPECT_EQ(FileClose(h), 0);
  }
  EXPECT_EQ(seen, Record(Key(1), 2));
}

// Tasks read one shared pair by key while others insert keys all over its tree (sectors split) and rewrite stored
// records: every read finds its record whole, as one of the forms it was written in, and the pair stays sound.
TEST(IsiQuietReads, ReadersBesideInsertsAndRewritesFindWholeRecords) {
  ScratchDir dir;
  std::string d = dir / "busy.txt", i = dir / "busy.isi";
  constexpr int kStored = 300, kWriters = 3, kReaders = 5, kRounds = 400;
  // A stored record: its key and one letter throughout the rest.
  auto body = [](int n, char letter) {
    // Multiples of ten leave gaps between the stored keys, into which the writers insert theirs.
    // The 29 bytes after the key and its blank are one letter.
    std::string r = Key(n * 10) + " ";
    r.resize(kRecord, letter);
    return r;
  };
  {
    IsiTask t;
    Pair p;
    ASSERT_EQ(Create(p, d, i, {.openFlags = kOpenAskLf | kOpenModeShared}), 0);
    for (int n = 0; n < kStored; ++n) ASSERT_EQ(FhWriteI(p.get(), nullptr, 0, Items(body(n, 'A'))), 0);
  }
  // Threads count what goes wrong, and the main thread judges the totals after the join.
  std::atomic<int> torn{0}, missing{0}, failed{0};
  auto writer = [&](int w) {
    IsiTask t;
    Pair p;
    if (Open(p, i, {.openFlags = kOpenAskLf | kOpenModeShared}) != 0) return ++failed, void();
    for (int k = 0; k < kRounds; ++k) {
      // For writer 1 in round 2 this is 27, so its new key is 271 + 1 = 272, between the stored
      // 270 and 280. Rounds 300 apart give the same key again, which is fine as duplicates are
      // allowed.
      const int n = (k * 7 + w * 13) % kStored;
      if (k % 2 == 0) {
        // A new key between the stored ones.
        if (FhWriteI(p.get(), nullptr, 0, Items(Record(Key(n * 10 + w + 1) + std::to_string(k), k))) != 0) ++failed;
        continue;
      }
      ErrorCode rc = 0;
      // The read makes the record current, which the update below needs.
      if (ReadKey(p, Key(n * 10), &rc).empty() || rc) {
        ++failed;
        continue;
      }
      // Round 3 writes 'B', round 5 'C', and so on. The length stays 40, so a rewrite fits over
      // the old record.
      if (FhUpdateI(p.get(), Items(body(n, static_cast<char>('A' + (k / 2) % 26)))) != 0) ++failed;
    }
  };
  auto reader = [&](int r) {
    IsiTask t;
    Pair p;
    if (Open(p, i, {.openFlags = kOpenAskLf | kOpenModeShared}) != 0) return ++failed, void();
    // A seed per reader makes them visit the records in different orders.
    std::mt19937 random(static_cast<uint32_t>(r) + 7);
    for (int k = 0; k < kRounds * 2; ++k) {
      const int n = static_cast<int>(random() % kStored);
      ErrorCode rc = 0;
      const std::string got = ReadKey(p, Key(n * 10), &rc);
      if (rc) {
        ++failed;
      } else if (got.empty()) {
        ++missing;
      } else if (got != body(n, got.back())) {
        ++torn;
      }
    }
  };
  std::vector<std::thread> tasks;
  for (int w = 0; w < kWriters; ++w) tasks.emplace_back(writer, w);
  for (int r = 0; r < kReaders; ++r) tasks.emplace_back(reader, r);
  for (std::thread& task : tasks) task.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(missing.load(), 0) << "a read missed a stored record";
  EXPECT_EQ(torn.load(), 0) << "a read found a record half rewritten";
  IsiCheckReport report = CheckIsiFile(i);
  EXPECT_TRUE(report.ok()) << report.Summary();
  // Even rounds insert and odd ones rewrite: 300 stored records and 3 times 200 new ones make 900
  // entries.
  EXPECT_EQ(report.entries.size(), static_cast<size_t>(kStored + kWriters * kRounds / 2));
}

TEST(IsiSharedWriters, OneWithAndOneWithoutRecordLocking) {
  ScratchDir dir;
  // The task without locking must still keep its changes apart from those of the other one.
  RunSharedWriters(true, false, dir.path());
}

TEST_F(IsiRecords, OpenRefusals) {
  {
    Pair p;
    ASSERT_EQ(Create(p, data, index, {}), 0);
    // The end of the block closes the pair, so that the image read next is complete.
    ASSERT_EQ(FhWriteI(p.get(), nullptr, 0, Items(Record(Key(1), 1))), 0);
  }
  std::string image = ReadWholeFile(index);
  struct Case {
    const char* name;
    size_t offset;
    // Low byte first: C8 00 is 200, and 24 00 is 36, where a segment of 10 bytes would end at 46,
    // past the 40 of the record. The lengths are given to the strings because a zero byte would
    // otherwise end them.
    std::string bytes;
    ErrorCode code;
    // The extended code expected in errnoValue; -1 means that it is not compared.
    int extended;
  } cases[] = {
      {"OS type", isih::kFlag2, std::string(1, '\x09'), MakeError('I', 0x20), 10},
      {"key length 0", isih::kKeyLength, std::string("\0\0", 2), MakeError('I', 0x20), -1},
      {"key length 200", isih::kKeyLength, std::string("\xC8\0", 2), MakeError('I', 0x20), -1},
      {"segments past the record", isih::kKeySegment, std::string("\x24\0", 2), MakeError('I', 0x20), -1},
      {"version", isih::kVersion, std::string("\x01\x02", 2), MakeError('I', 0x15), -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bad = image;
    // Overwrites one header field in a fresh copy of the good image, so a refusal can be put down
    // to that field alone.
    bad.replace(c.offset, c.bytes.size(), c.bytes);
    std::string path = dir / "bad.isi";
    WriteWholeFile(path, bad);
    Pair p;
    EXPECT_EQ(Open(p, path, {}), c.code);
    if (c.extended >= 0) EXPECT_EQ(task.errnoValue, c.extended);
    // The data file may be open by the time a check fails; a refused open must leave neither
    // handle behind.
    EXPECT_FALSE(p.fd->IsiHandle);
    EXPECT_FALSE(p->Handle);
  }
  Pair missing;
  EXPECT_EQ(Open(missing, dir / "none.isi", {}), MakeError('I', 0x04));
  // The index and its data file must be two files.
  Pair same;
  same->FlagsF = 0;
  std::string copy = image;
  // Nine bytes cover the name and its closing zero, which cuts off the rest of the old path. The
  // name has no directory, so it leads back to the index itself.
  copy.replace(isih::kDataFileName, 9, std::string("self.isi\0", 9));
  WriteWholeFile(dir / "self.isi", copy);
  EXPECT_EQ(Open(same, dir / "self.isi", {}), MakeError('I', 0x11));
}

TEST_F(IsiRecords, DataFileIsFoundBesideTheIndex) {
  {
    Pair p;
    p->FlagsD |= kFlagDIsiBaseName;  // the header keeps "data.txt"
    ASSERT_EQ(Create(p, data, index, {}), 0);
    ASSERT_EQ(FhWriteI(p.get(), nullptr, 0, Items(Record(Key(1), 1))), 0);
  }
  ScratchDir moved;
  // Both files move together after the pair is closed. The old directory no longer holds the data
  // file, so the open below has to look beside the index.
  ASSERT_EQ(std::rename(index.c_str(), (moved / "data.isi").c_str()), 0);
  ASSERT_EQ(std::rename(data.c_str(), (moved / "data.txt").c_str()), 0);
  {
    Pair p;
    ASSERT_EQ(Open(p, moved / "data.isi", {}), 0);
    EXPECT_EQ(ReadKey(p, Key(1)), Record(Key(1), 1));
  }
  // Without a directory part the name is looked for beside the index only.
  ASSERT_EQ(std::rename((moved / "data.txt").c_str(), data.c_str()), 0);
  Pair p;
  // The data file is back in its old directory, which the index no longer names, so the open fails
  // with 0x03.
  EXPECT_EQ(Open(p, moved / "data.isi", {}), MakeError('I', 0x03));
}

TEST_F(IsiRecords, SavedCommandTextRebuildsTheKeySegments) {
  Pair p;
  p->RecordLength = kRecord;
  p->FlagsA |= kFlagAFixedRecords;
  p.fd->SetH16(isih::kKeySegment, 0);
  p.fd->SetH16(isih::kKeySegment + 2, kKey);
  // Columns count from 1 and both ends belong to the segment: 4 and 6 bytes add up to the key
  // length of 10.
  std::string spec = "1-4,7-12";
  ASSERT_EQ(FhPrepI(p.get(), data.c_str(), index.c_str(), Bytes(spec), static_cast<uint32_t>(spec.size()),
                    kOpenAskLf | kOpenModeExclusive, kKey),
            0);
  const char* text = reinterpret_cast<const char*>(p.fd->Control + isih::kCommandText);
  EXPECT_EQ(std::string(text), data + "," + index + ",L40 -1-4,7-12");
  // The table is rebuilt from the text.
  for (int s = 0; s < 2; ++s) {
    // Clearing both entries makes sure that the values checked below come from the text.
    p.fd->SetH16(isih::kKeySegment + 4 * s, 0);
    p.fd->SetH16(isih::kKeySegment + 4 * s + 2, 0);
  }
  ASSERT_EQ(IsiParseHeaderText(p.get()), 0);
  // An entry is an offset from 0 and a length: "1-4" becomes 0 and 4, "7-12" becomes 6 and 6.
  EXPECT_EQ(p.fd->H16(isih::kKeySegment), 0);
  EXPECT_EQ(p.fd->H16(isih::kKeySegment + 2), 4);
  EXPECT_EQ(p.fd->H16(isih::kKeySegment + 4), 6);
  EXPECT_EQ(p.fd->H16(isih::kKeySegment + 6), 6);
  struct Case {
    const char* text;
    // The key length on success, or 0 when the spec is refused, with the reason in errnoValue. A
    // selection such as "p5=A" adds nothing to the length. "1-6,5-8" also adds up to 10, so it is
    // the overlap that is refused, while "1-5" falls short of 10.
    int result;
    int extended;
  } cases[] = {
      {"1-10", 10, 0},        {"1-4,p5=A,7-12", 10, 0}, {"1-4,5-10,", 0, 22}, {"1-4,k", 0, 22},
      {"0-9", 0, 23},         {"5-2", 0, 23},           {"1-41", 0, 23},      {"1-6,5-8", 0, 24},
      {"1-10,p3", 0, 26},     {"1-10,p0=A", 0, 27},     {"1-10,p41=A", 0, 27}, {"1-5", 0, 23},
  };
  for (const Case& c : cases) {
    task.errnoValue = 0;
    EXPECT_EQ(IsiParseKeySpec(p.get(), *p.fd, c.text, std::strlen(c.text)), c.result) << c.text;
    if (c.extended) EXPECT_EQ(task.errnoValue, c.extended) << c.text;
    // Selections that one case stored must not be there when the next spec is parsed.
    std::memset(p.fd->Control + isih::kSelectEntry, 0, 40);
  }
}

TEST_F(IsiRecords, CreatedOldFormatIndexIs1536Bytes) {
  Pair p;
  ASSERT_EQ(Create(p, data, index, {.openFlags = kOpenAskLf | kOpenModeExclusive | kIsiCreateOldFormat}), 0);
  ASSERT_EQ(FhCloseI(p.get(), kIsiCloseNormal), 0);
  std::string image = ReadWholeFile(index);
  ASSERT_EQ(image.size(), 1536u);
  // The casts matter where char is signed: 0xFD would then compare as -3.
  EXPECT_EQ(static_cast<uint8_t>(image[isi8::kVersion]), 0x02);
  EXPECT_EQ(static_cast<uint8_t>(image[isi8::kVersion + 1]), 0xFD);
}

TEST_F(IsiRecords, CloseAndDeleteRemovesBothFiles) {
  Pair p;
  ASSERT_EQ(Create(p, data, index, {}), 0);
  ASSERT_EQ(FhCloseI(p.get(), kIsiCloseDelete), 0);
  // A result other than 0 means that the name can no longer be reached.
  EXPECT_NE(access(data.c_str(), F_OK), 0);
  EXPECT_NE(access(index.c_str(), F_OK), 0);
}

TEST_F(IsiRecords, TransactionRollbackUndoesKeysAndRecords) {
  {
    Pair p;
    ASSERT_EQ(Create(p, data, index, {.openFlags = kOpenAskLf | kOpenModeShared}), 0);
    ASSERT_EQ(FhWriteI(p.get(), nullptr, 0, Items(Record(Key(1), 1))), 0);
  }
  // The first pair is closed, so these images hold Key(1) in full and can be compared byte for
  // byte.
  std::string indexBefore = ReadWholeFile(index), dataBefore = ReadWholeFile(data);
  Pair p;
  ASSERT_EQ(Open(p, index, {.openFlags = kOpenAskLf | kOpenModeShared}), 0);
  ASSERT_EQ(TxBegin(p.get()), 0);
  for (int i = 2; i < 60; ++i) ASSERT_EQ(FhWriteI(p.get(), nullptr, 0, Items(Record(Key(i), i))), 0);
  // The task sees its own writes before they are on disk.
  EXPECT_EQ(ReadKey(p, Key(30)), Record(Key(30), 30));
  // Nothing reached the files yet.
  EXPECT_EQ(ReadWholeFile(index), indexBefore);
  EXPECT_EQ(ReadWholeFile(data), dataBefore);
  // Ending with 1 rolls back: the 58 records of the transaction are dropped and both files stay as
  // they were.
  ASSERT_EQ(TxEnd(1), 0);
  EXPECT_EQ(ReadWholeFile(index), indexBefore);
  EXPECT_EQ(ReadWholeFile(data), dataBefore);
}

// An exclusive pair holds its index writes back until a flush: a transaction's join writes them first, so that
// its rollback takes back only what the transaction wrote.
TEST_F(IsiRecords, TransactionOfAnExclusivePairRollsBackOnlyItsOwnKeys) {
  Pair p;
  ASSERT_EQ(Create(p, data, index, {}), 0);
  for (int i = 0; i < 300; ++i) ASSERT_EQ(FhWriteI(p.get(), nullptr, 0, Items(Record(Key(i), i))), 0) << i;
  // Makes sure there are index sectors still waiting to be written when the transaction begins;
  // without them the test would not reach the case it is for.
  EXPECT_GT(p.fd->SectorCache.DirtyCount(), 0u);
  ASSERT_EQ(TxBegin(p.get()), 0);
  for (int i = 300; i < 400; ++i) ASSERT_EQ(FhWriteI(p.get(), nullptr, 0, Items(Record(Key(i), i))), 0) << i;
  EXPECT_EQ(ReadKey(p, Key(350)), Record(Key(350), 350));
  ASSERT_EQ(TxEnd(1), 0);
  // Keys 0 to 299 were written before TxBegin and must survive; 300 to 399 must be gone from the
  // cached sectors as well as from the file.
  for (int i = 0; i < 400; ++i) EXPECT_EQ(ReadKey(p, Key(i)), i < 300 ? Record(Key(i), i) : "") << i;
  EXPECT_EQ(Walk(p, true).size(), 300u);
  ASSERT_EQ(FhCloseI(p.get(), kIsiCloseNormal), 0);
  IsiCheckReport report = CheckIsiFile(index);
  EXPECT_TRUE(report.ok()) << report.Summary();
  EXPECT_EQ(report.entries.size(), 300u);
}

}  // namespace
}  // namespace talfm::testing
