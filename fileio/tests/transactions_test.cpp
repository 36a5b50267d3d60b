#include "fileio/transactions.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include "fileio/record_locks.h"
#include "fileio/tests/record_test_support.h"

namespace talfm {
namespace {

using testing::DescPtr;
using testing::Items;
using testing::OpenData;
using testing::OpenOptions;
using testing::ReadAt;
using testing::ReadWholeFile;
using testing::RecordTask;
using testing::ScratchDir;
using testing::TaskThread;
using testing::WriteAt;
using testing::WriteWholeFile;

const OpenOptions kFixed4{.fixed = true, .recordLength = 4};

std::string Records(std::initializer_list<const char*> texts) {
  std::string out;
  for (const char* t : texts) out += std::string(t) + "\r\n";
  return out;
}

struct TxTest : ::testing::Test {
  ScratchDir dir;
  std::string path = dir / "tx.txt";
  TaskThread a, b;
  void SetUp() override { WriteWholeFile(path, Records({"rec0", "rec1", "rec2"})); }
  void TearDown() override {
    a.Run([](RecordTask&) { TxDiscard(); });
  }
};

std::string Bytes(FileHandle h, uint64_t offset, uint64_t length) {
  std::string out(length, '?');
  EXPECT_EQ(TxSeek(h, offset, SEEK_SET), static_cast<int64_t>(offset));
  int64_t n = TxRead(h, out.data(), length);
  out.resize(n < 0 ? 0 : n);
  return out;
}

TEST_F(TxTest, WritesStayInMemoryAndReadsSeeThem) {
  WriteWholeFile(path, std::string(200, '.'));
  a.Run([&](RecordTask&) {
    DescPtr d = OpenData(path, {.recordLength = 50});
    d->TxNext = nullptr;
    ASSERT_EQ(TxBegin(d.get()), 0);
    FileHandle h = d->Handle;
    ASSERT_EQ(TxSeek(h, 100, SEEK_SET), 100);
    ASSERT_EQ(TxWrite(h, "0123456789", 10), 10);
    EXPECT_EQ(ReadWholeFile(path), std::string(200, '.'));
    struct Case {
      uint64_t offset, length;
      std::string expected;
    };
    const Case cases[] = {
        {95, 20, ".....0123456789....."},
        {100, 10, "0123456789"},  // served from the piece alone
        {105, 3, "567"},
        {195, 10, "....."},       // clipped at the transaction's end of file
        {200, 5, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(Bytes(h, c.offset, c.length), c.expected) << c.offset;
    // Growth: the end of file is the size the pieces give; bytes nobody wrote read as zeros.
    ASSERT_EQ(TxSeek(h, 300, SEEK_SET), 300);
    ASSERT_EQ(TxWrite(h, "END", 3), 3);
    EXPECT_EQ(TxSeek(h, 0, SEEK_END), 303);
    EXPECT_EQ(Bytes(h, 198, 4), std::string("..") + std::string(2, '\0'));
    EXPECT_EQ(ReadWholeFile(path).size(), 200u);
    ASSERT_EQ(TxDiscard(), 0);
    EXPECT_EQ(CurrentTaskContext()->TxLevel, 0);
    EXPECT_EQ(ReadWholeFile(path), std::string(200, '.'));
  });
}

TEST_F(TxTest, PiecesAreMerged) {
  WriteWholeFile(path, std::string(400, '-'));
  a.Run([&](RecordTask&) {
    DescPtr d = OpenData(path, {.recordLength = 50});
    ASSERT_EQ(TxBegin(d.get()), 0);
    FileHandle h = d->Handle;
    struct Write {
      uint64_t offset;
      std::string bytes;
      uint32_t pieces;
    };
    const Write writes[] = {
        {0, "AAAAAAAAAA", 1},
        {300, "BBBBBBBBBB", 2},
        {5, std::string(300, 'C'), 1},  // 5-304 joins both
    };
    for (const Write& w : writes) {
      ASSERT_EQ(TxSeek(h, w.offset, SEEK_SET), static_cast<int64_t>(w.offset));
      ASSERT_EQ(TxWrite(h, w.bytes.data(), w.bytes.size()), static_cast<int64_t>(w.bytes.size()));
      EXPECT_EQ(TxPieceCount(h), w.pieces) << w.offset;
    }
    uint64_t offset = 0;
    uint32_t length = 0;
    ASSERT_TRUE(TxPieceRange(h, 0, &offset, &length));
    EXPECT_EQ(offset, 0u);
    EXPECT_EQ(length, 310u);
    EXPECT_EQ(Bytes(h, 0, 312), "AAAAA" + std::string(300, 'C') + "BBBBB--");
    // More than 20 pieces in one merge are refused.
    for (int i = 0; i < 21; ++i) {
      ASSERT_EQ(TxSeek(h, 1000 + i * 600, SEEK_SET), 1000 + i * 600);
      ASSERT_EQ(TxWrite(h, "x", 1), 1);
    }
    ASSERT_EQ(TxSeek(h, 1000, SEEK_SET), 1000);
    std::string wide(13000, 'w');
    EXPECT_EQ(TxWrite(h, wide.data(), wide.size()), -1);
    EXPECT_EQ(errno, kTxErrTooManyPieces);
  });
}

// The bytes between two writes of one piece stay the disk's: for reads, for the commit and for its undo, also when
// a merge joins pieces of different savepoint levels and a rollback drops the newer one.
TEST_F(TxTest, BytesTheTransactionNeverWroteStayTheDisks) {
  WriteWholeFile(path, std::string(60, '-'));
  a.Run([&](RecordTask&) {
    DescPtr d = OpenData(path, {.recordLength = 50});
    ASSERT_EQ(TxBegin(d.get()), 0);
    FileHandle h = d->Handle;
    auto put = [&](uint64_t offset, const std::string& bytes) {
      ASSERT_EQ(TxSeek(h, offset, SEEK_SET), static_cast<int64_t>(offset));
      ASSERT_EQ(TxWrite(h, bytes.data(), bytes.size()), static_cast<int64_t>(bytes.size()));
    };
    put(40, "BBBB");  // level 1
    ASSERT_EQ(TxSavepoint(), 0);
    put(0, "AAAA");     // level 2, a piece of its own
    put(10, "CCCC");    // level 2, in the spare room of A's piece
    put(2, std::string(40, 'M'));  // level 2, joins both pieces
    ASSERT_EQ(TxPieceCount(h), 1u);
    ASSERT_EQ(TxRollback(1), 0);
    // Another task writes where the transaction (now) wrote nothing.
    b.Run([&](RecordTask&) {
      int fd = ::open(path.c_str(), O_WRONLY);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::pwrite(fd, "other", 5, 20), 5);
      ::close(fd);
    });
    EXPECT_EQ(Bytes(h, 18, 28), "--other---------------BBBB--");
    ASSERT_EQ(TxCommit(1, 1), 0);
    EXPECT_EQ(ReadWholeFile(path),
              std::string(20, '-') + "other" + std::string(15, '-') + "BBBB" + std::string(16, '-'));
    ASSERT_EQ(TxEnd(1), 0);
    EXPECT_EQ(ReadWholeFile(path), std::string(20, '-') + "other" + std::string(35, '-'));
  });
}

TEST_F(TxTest, SavepointAndRollback) {
  a.Run([&](RecordTask&) {
    DescPtr d = OpenData(path, kFixed4);
    ASSERT_EQ(TxBegin(d.get()), 0);
    ASSERT_EQ(WriteAt(d.get(), 0, "NEW0"), 0);
    ASSERT_EQ(TxSavepoint(), 0);
    uint64_t current = d->CurrentPosition, eof = d->EndOfFile;
    ASSERT_EQ(WriteAt(d.get(), 1, "NEW1"), 0);
    ASSERT_EQ(WriteAt(d.get(), 4, "NEW4"), 0);  // grows the file inside the savepoint
    ASSERT_EQ(TxSavepoint(), 0);
    ASSERT_EQ(WriteAt(d.get(), 2, "NEW2"), 0);
    EXPECT_EQ(CurrentTaskContext()->TxLevel, 3);
    ASSERT_EQ(TxRollback(1), 0);
    EXPECT_EQ(CurrentTaskContext()->TxLevel, 1);
    EXPECT_EQ(d->CurrentPosition, current);
    EXPECT_EQ(d->EndOfFile, eof);
    std::string got;
    // Cutting the file inside the transaction is refused; moving the known end beyond is not a change.
    EXPECT_EQ(FormatErrorCode(TxtSetEof(d.get(), 1)), "I27");
    EXPECT_EQ(TxtSetEof(d.get(), 7), 0);
    EXPECT_EQ(ReadWholeFile(path), Records({"rec0", "rec1", "rec2"}));
    for (auto [record, text] : {std::pair{0, "NEW0"}, {1, "rec1"}, {2, "rec2"}}) {
      ASSERT_EQ(ReadAt(d.get(), record, &got), 0);
      EXPECT_EQ(got, text);
    }
    EXPECT_EQ(TxSeek(d->Handle, 0, SEEK_END), 18);
    ASSERT_EQ(TxCommit(0, 1), 0);
    ASSERT_EQ(TxEnd(0), 0);
    EXPECT_EQ(ReadWholeFile(path), Records({"NEW0", "rec1", "rec2"}));
  });
}

TEST_F(TxTest, StateRefusals) {
  a.Run([&](RecordTask&) {
    DescPtr d = OpenData(path, kFixed4);
    DescPtr other = OpenData(dir / "other.txt", kFixed4, 1);
    EXPECT_EQ(TxJoinFile(d.get()), kTxRefused);  // no transaction: a join at level 0
    EXPECT_EQ(TxRollback(1), kTxRefused);
    ASSERT_EQ(TxBegin(d.get()), 0);
    EXPECT_EQ(TxBegin(nullptr), kTxRefused);  // one runs already
    EXPECT_EQ(TxRollback(0), kTxRefused);
    EXPECT_EQ(TxRollback(2), kTxRefused);
    for (int level = 2; level <= 255; ++level) ASSERT_EQ(TxSavepoint(), 0) << level;
    EXPECT_EQ(TxSavepoint(), kTxRefused);
    EXPECT_EQ(CurrentTaskContext()->TxLevel, 255);
    ASSERT_EQ(TxRollback(1), 0);
    // A file that did not join refuses changes; a read joins it in verify mode, still without changes.
    EXPECT_EQ(FormatErrorCode(WriteAt(other.get(), 0, "x")), "I27");
    std::string got;
    EXPECT_EQ(ReadAt(other.get(), 0, &got), 0);
    EXPECT_EQ(FormatErrorCode(WriteAt(other.get(), 0, "x")), "I27");
    // A file kept out of transactions is never joined.
    DescPtr out = OpenData(dir / "out.txt", {.fixed = true, .recordLength = 4,
                                             .openFlags = kOpenAskCrLf | kOpenNoTransaction}, 1);
    ASSERT_EQ(WriteAt(out.get(), 0, "OUT0"), 0);
    EXPECT_EQ(ReadWholeFile(dir / "out.txt"), Records({"OUT0"}));
  });
}

TEST_F(TxTest, ClosingAJoinedFileDropsItsPieces) {
  a.Run([&](RecordTask&) {
    DescPtr d = OpenData(path, kFixed4);
    DescPtr keep = OpenData(dir / "keep.txt", kFixed4, 1);
    d->TxNext = keep.get();
    ASSERT_EQ(TxBegin(d.get()), 0);
    ASSERT_EQ(WriteAt(d.get(), 0, "GONE"), 0);
    ASSERT_EQ(WriteAt(keep.get(), 0, "KEPT"), 0);
    d.reset();  // closes it
    EXPECT_EQ(CurrentTaskContext()->TxJoinedFiles, keep.get());
    ASSERT_EQ(TxCommit(1, 1), 0);
    ASSERT_EQ(TxEnd(0), 0);
    EXPECT_EQ(ReadWholeFile(path), Records({"rec0", "rec1", "rec2"}));
    EXPECT_EQ(ReadWholeFile(dir / "keep.txt"), Records({"KEPT"}));
  });
}

TEST_F(TxTest, VerifyModeSeesOtherTasksChanges) {
  DescPtr da, db;
  b.Run([&](RecordTask&) { db = OpenData(path, kFixed4); });
  // A file joined by a read: another task appends after the transaction grew it.
  a.Run([&](RecordTask&) {
    da = OpenData(path, kFixed4);
    ASSERT_EQ(TxBegin(nullptr), 0);
    ASSERT_EQ(TxJoinFile(da.get()), 0);
    std::string got;
    ASSERT_EQ(ReadAt(da.get(), 0, &got), 0);
    // Only files named at BEGIN accept changes; the pieces come from the layers below.
    ASSERT_EQ(TxSeek(da->Handle, 18, SEEK_SET), 18);
    ASSERT_EQ(TxWrite(da->Handle, "grow\r\n", 6), 6);
  });
  b.Run([&](RecordTask&) { ASSERT_EQ(WriteAt(db.get(), kRecEnd, "othr"), 0); });
  a.Run([&](RecordTask&) {
    std::string got;
    EXPECT_EQ(FormatErrorCode(ReadAt(da.get(), 1, &got)), "I27");
    EXPECT_EQ(CurrentTaskContext()->Callbacks.ErrnoPtr[0], kTxErrSizeChanged);
    TxDiscard();
  });
  // Bytes the transaction read, changed on disk by another task: the commit refuses and writes nothing.
  a.Run([&](RecordTask&) {
    ASSERT_EQ(TxBegin(nullptr), 0);
    ASSERT_EQ(TxJoinFile(da.get()), 0);
    std::string got;
    ASSERT_EQ(ReadAt(da.get(), 2, &got), 0);
    ASSERT_EQ(got, "rec2");
    ASSERT_EQ(TxSeek(da->Handle, 0, SEEK_SET), 0);
    ASSERT_EQ(TxWrite(da->Handle, "TXW0", 4), 4);
  });
  b.Run([&](RecordTask&) { ASSERT_EQ(WriteAt(db.get(), 2, "chg2"), 0); });
  std::string before = ReadWholeFile(path);
  a.Run([&](RecordTask&) {
    EXPECT_EQ(TxCommit(2, 1), kTxErrDiskChanged);
    EXPECT_EQ(CurrentTaskContext()->TxLevel, 0);
  });
  EXPECT_EQ(ReadWholeFile(path), before);
  // Bytes the transaction overwrote, changed on disk meanwhile: refused as well.
  a.Run([&](RecordTask&) {
    ASSERT_EQ(TxBegin(nullptr), 0);
    ASSERT_EQ(TxJoinFile(da.get()), 0);
    ASSERT_EQ(TxSeek(da->Handle, 6, SEEK_SET), 6);
    ASSERT_EQ(TxWrite(da->Handle, "TXW1", 4), 4);
  });
  b.Run([&](RecordTask&) { ASSERT_EQ(WriteAt(db.get(), 1, "chg1"), 0); });
  before = ReadWholeFile(path);
  a.Run([&](RecordTask&) { EXPECT_EQ(TxCommit(0, 1), kTxErrDiskChanged); });
  EXPECT_EQ(ReadWholeFile(path), before);
  a.Run([&](RecordTask&) { da.reset(); });
  b.Run([&](RecordTask&) { db.reset(); });
}

TEST_F(TxTest, CommitAgainstAHeldRecordLockWritesNothing) {
  const OpenOptions locking{.fixed = true, .recordLength = 4, .flagsF = kFlagFRecordLocking};
  DescPtr da, db;
  b.Run([&](RecordTask&) {
    db = OpenData(path, locking);
    ASSERT_EQ(RecLockNoWait(db.get(), 6, 1), 0);  // record 1
  });
  a.Run([&](RecordTask&) {
    da = OpenData(path, locking);
    ASSERT_EQ(TxBegin(da.get()), 0);
    ASSERT_EQ(WriteAt(da.get(), 0, "TX00"), 0);
    ASSERT_EQ(WriteAt(da.get(), 1, "TX01"), 0);
    EXPECT_EQ(TxCommit(1, 1), kTxErrLockTimeout);
    EXPECT_EQ(CurrentTaskContext()->Callbacks.ErrnoPtr[0], kTxErrLockTimeout);
    EXPECT_EQ(CurrentTaskContext()->TxLevel, 0);
  });
  EXPECT_EQ(ReadWholeFile(path), Records({"rec0", "rec1", "rec2"}));
  // Without the other task's lock the same commit goes through, and its locks are held until END.
  b.Run([&](RecordTask&) { RecUnlockAll(db.get()); });
  a.Run([&](RecordTask&) {
    ASSERT_EQ(TxBegin(da.get()), 0);
    ASSERT_EQ(WriteAt(da.get(), 1, "TX01"), 0);
    ASSERT_EQ(TxCommit(1, 1), 0);
  });
  b.Run([&](RecordTask&) { EXPECT_EQ(RecLockNoWait(db.get(), 6, 1), -1); });
  a.Run([&](RecordTask&) { ASSERT_EQ(TxEnd(0), 0); });
  b.Run([&](RecordTask&) {
    EXPECT_EQ(RecLockNoWait(db.get(), 6, 1), 0);
    db.reset();
  });
  EXPECT_EQ(ReadWholeFile(path), Records({"rec0", "TX01", "rec2"}));
  a.Run([&](RecordTask&) { da.reset(); });
}

// A changed range that another task holds only for a moment (a record lock, or the short update lock of a writer
// without record locking) is waited for in the commit's lock rounds, up to the time-out, not refused at once.
TEST_F(TxTest, CommitWaitsForAChangedRangeThatIsFreedWithinTheTimeOut) {
  const OpenOptions locking{.fixed = true, .recordLength = 4, .flagsF = kFlagFRecordLocking};
  DescPtr da, db;
  b.Run([&](RecordTask&) {
    db = OpenData(path, locking);
    ASSERT_EQ(RecLockNoWait(db.get(), 6, 1), 0);  // record 1
  });
  int committed = -1;
  a.Run([&](RecordTask&) {
    da = OpenData(path, locking);
    ASSERT_EQ(TxBegin(da.get()), 0);
    ASSERT_EQ(WriteAt(da.get(), 1, "TX01"), 0);
  });
  std::future<void> commit = a.Post([&](RecordTask&) { committed = TxCommit(1, 30); });
  // The lock goes back while the commit runs its rounds (or before it starts: either way it must commit).
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  b.Run([&](RecordTask&) { RecUnlockAll(db.get()); });
  commit.get();
  EXPECT_EQ(committed, 0);
  a.Run([&](RecordTask&) { ASSERT_EQ(TxEnd(0), 0); });
  EXPECT_EQ(ReadWholeFile(path), Records({"rec0", "TX01", "rec2"}));
  b.Run([&](RecordTask&) { db.reset(); });
  a.Run([&](RecordTask&) { da.reset(); });
}

TEST_F(TxTest, EndWithUndoRestoresBytesAndSize) {
  std::string before = ReadWholeFile(path);
  a.Run([&](RecordTask&) {
    DescPtr d = OpenData(path, kFixed4);
    ASSERT_EQ(TxBegin(d.get()), 0);
    ASSERT_EQ(WriteAt(d.get(), 0, "UND0"), 0);
    ASSERT_EQ(WriteAt(d.get(), 5, "UND5"), 0);
    ASSERT_EQ(TxCommit(1, 1), 0);
    // The gap before the new record is blank-filled.
    EXPECT_EQ(ReadWholeFile(path), Records({"UND0", "rec1", "rec2"}) + std::string(12, ' ') + "UND5\r\n");
    ASSERT_EQ(TxEnd(1), 0);
    EXPECT_EQ(ReadWholeFile(path), before);
    EXPECT_EQ(d->EndOfFile, before.size());
    std::string got;
    ASSERT_EQ(ReadAt(d.get(), 0, &got), 0);
    EXPECT_EQ(got, "rec0");
  });
}

TEST_F(TxTest, TwoDescriptorsOfOneFileShareItsState) {
  a.Run([&](RecordTask&) {
    DescPtr d1 = OpenData(path, kFixed4);
    DescPtr d2 = OpenData(path, kFixed4);
    d1->TxNext = d2.get();
    ASSERT_EQ(TxBegin(d1.get()), 0);
    ASSERT_EQ(WriteAt(d1.get(), kRecEnd, "app3"), 0);
    EXPECT_EQ(TxSeek(d2->Handle, 0, SEEK_END), 24);
    std::string got;
    ASSERT_EQ(ReadAt(d2.get(), 3, &got), 0);
    EXPECT_EQ(got, "app3");
    ASSERT_EQ(WriteAt(d2.get(), 0, "two0"), 0);
    EXPECT_EQ(TxPieceCount(d1->Handle), TxPieceCount(d2->Handle));
    ASSERT_EQ(TxCommit(1, 1), 0);
    ASSERT_EQ(TxEnd(0), 0);
    EXPECT_EQ(ReadWholeFile(path), Records({"two0", "rec1", "rec2", "app3"}));
  });
}

TEST(TxPool, BlocksAreReusedAndJoined) {
  void* a = TxPoolAlloc(100);
  void* b = TxPoolAlloc(100);
  void* c = TxPoolAlloc(100);
  ASSERT_TRUE(a && b && c);
  std::memset(a, 1, 100);
  TxPoolFree(b);
  EXPECT_EQ(TxPoolAlloc(90), b);  // first fit takes the freed block again
  TxPoolFree(a);
  TxPoolFree(b);
  void* joined = TxPoolAlloc(200);  // two neighbours joined into one block
  EXPECT_EQ(joined, a);
  void* big = TxPoolAlloc(100000);  // larger than a chunk: a chunk of several 32 KB
  ASSERT_TRUE(big);
  std::memset(big, 2, 100000);
  TxPoolFree(big);
  TxPoolFree(joined);
  TxPoolFree(c);
}

}  // namespace
}  // namespace talfm
