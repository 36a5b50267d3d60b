/*
 * Exercises the replicator's handling of the records that file hooks post for open, write,
 * truncate, close, delete and commit. Most tests play both sides on one thread: they build a queue
 * record, pass it to RepHandleHookRecord, and then compare the journal entries added since the
 * fixture was built and the state of the catalogue. An open also produces a reply that carries the
 * file id, with 0 meaning not replicated. The last test runs the real hooks on a client thread
 * while the test thread takes records from the queue as the replicator would.
 */
#include "replication/rep_hook_records.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/process_state.h"
#include "core/task_locals.h"
#include "core/task_queue.h"
#include "fileio/bytes.h"
#include "fileio/file_change_hooks.h"
#include "replication/hooks.h"
#include "replication/rep_catalogue.h"
#include "replication/rep_comm.h"
#include "replication/rep_journal.h"
#include "replication/tests/support/rep_fixture.h"

namespace talfm {
namespace {

// Gives the queue a replicator that takes nothing from it, so the test itself is the one that
// handles records.
void IdleReplicator() {}

// One journal entry as a test compares it (sequence left out).
struct Entry {
  // The fields change meaning with the size. A positive size is a byte count and the position is
  // the write offset; otherwise size holds an operation code. New-file and set-eof entries then
  // carry a file size in the position, a times entry carries the modification time in posLow, and
  // a commit repeats the poster in the file field.
  uint32_t poster;
  uint32_t file;
  uint32_t posLow;
  uint32_t posHigh;
  int32_t size;
  bool operator==(const Entry&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Entry& e) {
  return os << "{poster " << e.poster << ": " << e.file << "," << e.posLow << "," << e.posHigh << "," << e.size
            << "}";
}

// The length counts the payload alone, while the buffer gets 4 further zero bytes. An unterminated
// path is therefore followed by zeroes in memory, and a handler that ignored the length would take
// it for a terminated one. The tests do not free a record after passing it to RepHandleHookRecord.
QueueRecord* MakeRecord(uint32_t type, uint32_t poster, const std::vector<uint8_t>& data) {
  auto* r = new QueueRecord;
  r->type = type;
  r->address = poster;
  r->length = static_cast<uint32_t>(data.size());
  r->data = data;
  r->data.resize(data.size() + 4, 0);
  return r;
}

std::vector<uint8_t> Words(std::initializer_list<uint32_t> words, const std::string& tail = "") {
  std::vector<uint8_t> out(words.size() * 4 + tail.size());
  ByteWriter w(MutableByteView(out.data(), out.size()));
  for (uint32_t v : words) w.U32(v);
  std::memcpy(out.data() + words.size() * 4, tail.data(), tail.size());
  return out;
}

std::vector<uint8_t> Text(const std::string& s) {
  std::vector<uint8_t> out(s.begin(), s.end());
  out.push_back(0);
  return out;
}

// Builds a catalogue of one base directory with one sub-directory, plus a directory on disk that
// is not catalogued, and a queue that the tests serve themselves.
class RepHookRecordsTest : public RepFixture {
 protected:
  void SetUp() override {
    RepFixture::SetUp();
    RepResetComm();
    RepJournalReset();
    // Ids start at 1 because a reply of 0 means that the file is not replicated.
    Rep().Header.NextId = 1;
    SetRepQueueStartDelay(0);
    ASSERT_EQ(RepQueueCreate(IdleReplicator), 0);
    MakeDir("base");
    base_ = RepAddBaseDir(Path("base"));
    ASSERT_NE(base_, nullptr);
    MakeDir("base/sub");
    ASSERT_EQ(RepAddSubDir(base_, base_, "sub"), 0);
    sub_ = RepFindDirByPath(Path("base/sub"));
    ASSERT_NE(sub_, nullptr);
    MakeDir("outside");
    // Taken last, so that whatever the setup above put into the journal stays out of Appended.
    start_ = RepJournalHead();
    Task().ReplicatedChangeCount = 0;
  }
  void TearDown() override {
    // Empty hooks go back first, as the last test installs real ones. The queue is then drained
    // before it is destroyed, so that leftover records are freed.
    InstallFileChangeHooks(FileChangeHooks{});
    while (QueueRecord* r = RepQueueGet()) RepQueueFree(r);
    RepQueueDestroy();
    RepJournalReset();
    RepResetComm();
    Process().replicationState.store(0);
    Task().ReplicatedChangeCount = 0;
    RepFixture::TearDown();
  }

  // The entries the handlers appended since the fixture was built.
  std::vector<Entry> Appended() const {
    // Walks the ring from start_ to the head and wraps at its end. Equal positions mean nothing
    // was appended, so a test must add fewer than kRepJournalSlots entries or a full turn would
    // look empty.
    std::vector<Entry> out;
    for (uint32_t slot = start_; slot != RepJournalHead(); slot = (slot + 1) % kRepJournalSlots) {
      const RepJournalEntry& e = Rep().Header.Ring[slot];
      out.push_back({e.Poster, e.File, e.PosLow, e.PosHigh, e.Size});
    }
    return out;
  }
  uint32_t SlotOf(size_t n) const { return static_cast<uint32_t>((start_ + n) % kRepJournalSlots); }

  // Hands an open record of this task to the replicator and gives the id of the reply (which must come).
  uint32_t Open(const std::string& path) { return OpenRecord(MakeRecord(kRepRecOpen, CurrentTaskId(), Text(path))); }
  // The record must name the current task as its poster, because the reply is awaited on this
  // task. Handling comes first and runs on this same thread; waiting before it would block with
  // nobody left to answer. A missing reply gives ~0u, which stays distinct from the valid answer
  // 0. The receiver frees the reply.
  uint32_t OpenRecord(QueueRecord* record) {
    RepHandleHookRecord(record);
    QueueRecord* reply = RepQueueWaitReply();
    EXPECT_NE(reply, nullptr);
    if (reply == nullptr) return ~0u;
    EXPECT_EQ(reply->type, static_cast<uint32_t>(kRepRecOpenReply));
    EXPECT_EQ(reply->length, 4u);
    uint32_t id = ~0u;
    ByteView(reply->data.data(), reply->length).GetU32(0, id);
    RepQueueFree(reply);
    return id;
  }
  void Handle(uint32_t type, uint32_t poster, const std::vector<uint8_t>& data) {
    RepHandleHookRecord(MakeRecord(type, poster, data));
  }

  RepDirRecord* base_ = nullptr;
  RepDirRecord* sub_ = nullptr;
  uint32_t start_ = 0;
};

TEST_F(RepHookRecordsTest, OpenOfANewFileRegistersItAndAppendsANewFileEntry) {
  WriteFile("base/sub/a.dat", "hello");
  uint32_t id = Open(Path("base/sub/a.dat"));
  ASSERT_NE(id, 0u);
  RepFileRecord* file = RepFindFileById(id);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->Dir, sub_);
  EXPECT_EQ(file->Name, "a.dat");
  EXPECT_TRUE(file->Flags & kRepFileClientOpen);
  EXPECT_EQ(Appended(), (std::vector<Entry>{{CurrentTaskId(), id, 5, 0, kRepOpNewFile}}));

  // A second open of the known file gives the same id and appends nothing.
  EXPECT_EQ(Open(Path("base/sub/a.dat")), id);
  EXPECT_EQ(Appended().size(), 1u);
}

TEST_F(RepHookRecordsTest, RelativePathsAreMadeAbsolute) {
  WriteFile("base/r.dat", "xy");
  uint32_t id = Open("base/r.dat");  // the working directory is the fixture's root
  ASSERT_NE(id, 0u);
  EXPECT_EQ(RepFindFileById(id)->Dir, base_);
}

// Paths that do not name a file directly inside a catalogued directory are not replicated: id 0, nothing appended,
// nothing added to the catalogue.
TEST_F(RepHookRecordsTest, OpenOutsideTheCatalogueGivesIdZero) {
  WriteFile("outside/o.dat", "x");
  // This file exists, so the paths that reach it through "." or ".." get 0 because their directory
  // text matches no catalogued one, not because the file is missing.
  WriteFile("base/b.dat", "x");
  MakeDir("base/uncatalogued");
  WriteFile("base/uncatalogued/u.dat", "x");
  const std::string cases[] = {
      Path("outside/o.dat"),
      Path("base/uncatalogued/u.dat"),  // a directory on disk the catalogue does not hold
      Path("base/../outside/o.dat"),    // leaves the base by "..": no exact directory match
      Path("base/sub/../b.dat"),
      Path("base/./b.dat"),
      Path("base/sub/"),   // no file name
      Path("base/sub/.."),
      Path("base/sub/."),
      Path("base/missing.dat"),  // not on disk
      "",
  };
  for (const std::string& path : cases) {
    EXPECT_EQ(Open(path), 0u) << path;
  }
  EXPECT_TRUE(Appended().empty());
  EXPECT_EQ(base_->Files, nullptr);
  EXPECT_EQ(sub_->Files, nullptr);
  EXPECT_TRUE(Logged("Unable to find the file")) << "the missing file is reported";
}

TEST_F(RepHookRecordsTest, OpenOfAFileDeletedAndMadeAgainReRegistersTheSameRecord) {
  WriteFile("base/d.dat", "abc");
  uint32_t id = Open(Path("base/d.dat"));
  ASSERT_NE(id, 0u);
  Handle(kRepRecDelete, 7, Text(Path("base/d.dat")));
  RepFileRecord* file = RepFindFileById(id);
  ASSERT_NE(file, nullptr) << "a deleted file stays catalogued while its delete entry is in the ring";
  EXPECT_TRUE(file->Flags & kRepFileDeleted);

  WriteFile("base/d.dat", "abcdefg");  // made again outside the server
  // The id and the record are reused, so the ring holds new file, delete and new file for one id,
  // with the sizes 3 and 7 in the new-file entries.
  EXPECT_EQ(Open(Path("base/d.dat")), id);
  EXPECT_EQ(RepFindFileById(id), file);
  EXPECT_FALSE(file->Flags & kRepFileDeleted);
  EXPECT_EQ(file->Info.SizeLow, 7u);
  EXPECT_EQ(Appended(), (std::vector<Entry>{{CurrentTaskId(), id, 3, 0, kRepOpNewFile},
                                            {7, id, 0, 0, kRepOpDelete},
                                            {CurrentTaskId(), id, 7, 0, kRepOpNewFile}}));
  EXPECT_EQ(file->LastSequence, Rep().Header.Ring[SlotOf(2)].Sequence);
}

TEST_F(RepHookRecordsTest, OpenOfADeletedFileGoneFromDiskGivesIdZero) {
  WriteFile("base/g.dat", "abc");
  uint32_t id = Open(Path("base/g.dat"));
  ASSERT_NE(id, 0u);
  Handle(kRepRecDelete, 7, Text(Path("base/g.dat")));
  // The handler of the delete record leaves the disk alone, so the test removes the file itself.
  // The failed open then keeps the deleted flag and adds no third entry.
  ASSERT_EQ(unlink(Path("base/g.dat").c_str()), 0);
  EXPECT_EQ(Open(Path("base/g.dat")), 0u);
  EXPECT_TRUE(RepFindFileById(id)->Flags & kRepFileDeleted);
  EXPECT_EQ(Appended().size(), 2u);
}

TEST_F(RepHookRecordsTest, DeleteOfAnUnknownFileAppendsNothing) {
  Handle(kRepRecDelete, 7, Text(Path("base/none.dat")));
  Handle(kRepRecDelete, 7, Text(Path("outside/o.dat")));
  EXPECT_TRUE(Appended().empty());
}

TEST_F(RepHookRecordsTest, WriteEofCloseAndCommitEntries) {
  WriteFile("base/w.dat", "");
  uint32_t id = Open(Path("base/w.dat"));
  ASSERT_NE(id, 0u);
  const uint32_t poster = 4242;
  // The words are id, low and high half of the position, and byte count, followed by the data. A
  // high half of 1 shows that offsets beyond 32 bits reach the entry. Truncate takes id and size
  // halves; close takes id, modification time and size halves.
  Handle(kRepRecWrite, poster, Words({id, 10, 1, 5}, "HELLO"));
  Handle(kRepRecTruncate, poster, Words({id, 3, 0}));
  Handle(kRepRecClose, poster, Words({id, 1700000000, 3, 0}));
  Handle(kRepRecCommit, poster, {});
  EXPECT_EQ(Appended(), (std::vector<Entry>{{CurrentTaskId(), id, 0, 0, kRepOpNewFile},
                                            {poster, id, 10, 1, 5},
                                            {poster, id, 3, 0, kRepOpSetEof},
                                            {poster, id, 1700000000, 0, kRepOpTimes},
                                            {poster, poster, 0, 0, kRepOpCommit}}));
  ByteView data = RepJournalData(SlotOf(1));
  ASSERT_EQ(data.size(), 5u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(data.data()), 5), "HELLO");
  RepFileRecord* file = RepFindFileById(id);
  EXPECT_EQ(file->Info.SizeLow, 3u);
  EXPECT_EQ(file->Info.ModifyTime, 1700000000u);
  EXPECT_FALSE(file->Flags & kRepFileClientOpen) << "the close ends the client's open";
  EXPECT_EQ(file->LastPoster, poster);
}

TEST_F(RepHookRecordsTest, RecordsForUnknownFilesAreDroppedAndLogged) {
  WriteFile("base/k.dat", "");
  uint32_t id = Open(Path("base/k.dat"));
  ASSERT_NE(id, 0u);
  size_t before = Appended().size();
  Handle(kRepRecWrite, 5, Words({id + 100, 0, 0, 3}, "abc"));
  EXPECT_TRUE(Logged("unknown file id"));
  Handle(kRepRecWrite, 5, Words({0, 0, 0, 3}, "abc"));
  Handle(kRepRecTruncate, 5, Words({id + 100, 0, 0}));
  // The time 1 serves as a marker: it would show up in the known file if the handler applied the
  // close to it.
  Handle(kRepRecClose, 5, Words({id + 100, 1, 2, 3}));
  EXPECT_EQ(Appended().size(), before);
  EXPECT_NE(RepFindFileById(id)->Info.ModifyTime, 1u) << "a close for another id leaves this file alone";
}

// Records shorter than their layout, or claiming more data than they hold, are dropped; an open still gets its
// answer so that its poster does not wait for ever.
TEST_F(RepHookRecordsTest, MalformedRecordsAreDropped) {
  WriteFile("base/m.dat", "");
  uint32_t id = Open(Path("base/m.dat"));
  ASSERT_NE(id, 0u);
  size_t before = Appended().size();
  const std::string path = Path("base/m.dat");
  const std::vector<uint8_t> unterminated(path.begin(), path.end());
  struct Case {
    const char* what;
    uint32_t type;
    std::vector<uint8_t> data;
  };
  // Each case breaks one rule of its layout. The size field of an entry is signed, so 0x80000001
  // would be read as -2147483647 and could no longer count bytes.
  const Case cases[] = {
      {"write without its header", kRepRecWrite, Words({id, 0, 0})},
      {"write longer than its data", kRepRecWrite, Words({id, 0, 0, 10}, "abc")},
      {"write of no bytes", kRepRecWrite, Words({id, 0, 0, 0})},
      {"write with a negative size", kRepRecWrite, Words({id, 0, 0, 0x80000001u}, "abc")},
      {"truncate short", kRepRecTruncate, Words({id, 0})},
      {"close short", kRepRecClose, Words({id, 1, 2})},
      {"delete without its terminating zero", kRepRecDelete, unterminated},
  };
  for (const Case& c : cases) {
    Handle(c.type, 5, c.data);
    EXPECT_EQ(Appended().size(), before) << c.what;
  }
  // A length word larger than the record's own buffer.
  QueueRecord* lying = MakeRecord(kRepRecWrite, 5, Words({id, 0, 0, 3}, "abc"));
  // The buffer holds 16 + 3 + 4 = 23 bytes, so the handler has to compare the length with the
  // buffer before it reads.
  lying->length = 4096;
  RepHandleHookRecord(lying);
  lying = MakeRecord(kRepRecOpen, CurrentTaskId(), Text(Path("base/m.dat")));
  lying->length = 4096;
  EXPECT_EQ(OpenRecord(lying), 0u);
  EXPECT_EQ(OpenRecord(MakeRecord(kRepRecOpen, CurrentTaskId(), unterminated)), 0u);
  EXPECT_EQ(Appended().size(), before);
  EXPECT_FALSE(RepFindFileById(id)->Flags & kRepFileDeleted);
  EXPECT_TRUE(Logged("Malformed file change record"));
}

// The records that the hooks of one task post reach the journal in the order posted, its commit last; the open's
// poster gets the id from the replicator before its first write.
TEST_F(RepHookRecordsTest, HookRecordsOfATaskReachTheJournalInOrder) {
  WriteFile("base/sub/h.dat", "12345");
  InstallReplicationHooks();
  Process().replicationState.store(100);
  Process().replica.store(0);

  std::atomic<bool> done{false};
  uint32_t poster = 0;
  uint32_t id = 0;
  // Large enough to be split: 2500 bytes become pieces of 1024, 1024 and 452 at the positions 100,
  // 1124 and 2148, ending at 2600.
  std::string big(2500, 'z');
  std::thread client([&] {
    poster = CurrentTaskId();
    // Waits for the replicator's reply, so it needs a thread other than the one that runs the loop
    // below.
    id = RepHookOpen(Path("base/sub/h.dat").c_str());
    if (id != 0) {
      RepHookWrite(id, 100, 0, static_cast<uint32_t>(big.size()), reinterpret_cast<const uint8_t*>(big.data()));
      RepHookTruncate(id, 2600, 0);
      RepHookClose(id, 1234, 2600, 0);
      RepHookCommit();
    }
    done.store(true);
  });
  // The replicator's side: take and handle records until the client is through and the queue is empty.
  for (;;) {
    // The flag is read before the queue. If it is already set, everything the client posted is in
    // the queue, so an empty result means the end. Read the other way round, the client could post
    // and finish between the two steps and its last records would be left behind.
    bool finished = done.load();
    QueueRecord* r = RepQueueGet();
    if (r != nullptr) {
      RepHandleHookRecord(r);
    } else if (finished) {
      break;
    } else {
      std::this_thread::yield();
    }
  }
  // The join also makes the client's plain writes to poster and id visible here.
  client.join();
  ASSERT_NE(id, 0u);
  EXPECT_EQ(Appended(), (std::vector<Entry>{{poster, id, 5, 0, kRepOpNewFile},
                                            {poster, id, 100, 0, 1024},
                                            {poster, id, 1124, 0, 1024},
                                            {poster, id, 2148, 0, 452},
                                            {poster, id, 2600, 0, kRepOpSetEof},
                                            {poster, id, 1234, 0, kRepOpTimes},
                                            {poster, poster, 0, 0, kRepOpCommit}}));
  EXPECT_EQ(RepJournalData(SlotOf(3)).size(), 452u);
}

}  // namespace
}  // namespace talfm
