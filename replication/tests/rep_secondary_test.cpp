// The secondary's apply of batches on its own copies, at once and held until the commit of their poster.
#include "replication/rep_secondary.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "replication/rep_catalogue.h"
#include "replication/rep_comm.h"
#include "replication/rep_journal.h"
#include "replication/tests/support/rep_fixture.h"

namespace talfm {
namespace {

constexpr uint32_t kTaskA = 101, kTaskB = 202;

struct Op {
  uint32_t file;
  uint32_t poster;
  uint32_t posLow;
  int32_t size;
  std::string data;  // a write's bytes
};

class RepSecondaryTest : public RepFixture {
 protected:
  void SetUp() override {
    RepFixture::SetUp();
    RepResetComm();
    RepResetSecondary();
    MakeDir("copy");
    dir_ = RepAddDir({0, 1, Path("copy")}, true);
    ASSERT_NE(dir_, nullptr);
    for (uint32_t id : {5u, 6u}) {
      RepFileDef def{id, 0, 0, {}, "f" + std::to_string(id)};
      def.Info.Attributes = 0x22000000u | 0644u;
      WriteFile("copy/" + def.Name, "");
      ASSERT_NE(RepAddFile(dir_, def), nullptr);
    }
    ASSERT_EQ(RepSizeBuffers(primary_, kRepCommBufferSize), 1);
  }
  void TearDown() override {
    RepIdleClose(true);
    RepResetSecondary();
    RepResetComm();
    RepFixture::TearDown();
  }
  // Sends one batch of the ops (sequences from next_) through the secondary's receive.
  void Batch(const std::vector<Op>& ops) {
    MutableByteView out = primary_.Buffer();
    out.Fill(0, 0, kRepBatchDataOffset);
    size_t used = 0;
    for (size_t i = 0; i < ops.size(); ++i) {
      const Op& op = ops[i];
      size_t at = 12 + 24 * i;
      out.PutU32(at, next_++);
      out.PutU32(at + 4, op.poster);
      out.PutU32(at + 8, op.file);
      out.PutU32(at + 12, op.posLow);
      out.PutU32(at + 16, 0);
      out.PutU32(at + 20, static_cast<uint32_t>(op.size));
      out.PutBytes(kRepBatchDataOffset + used, op.data.data(), op.data.size());
      used += op.data.size();
    }
    out.PutU32(0, static_cast<uint32_t>(kRepBatchOverhead + used));
    out.PutU32(4, kMsgRepBatch);
    out.PutU32(8, static_cast<uint32_t>(ops.size()));
    RepReceiveBatch(primary_);
  }
  static Op Write(uint32_t file, uint32_t poster, uint32_t at, const std::string& data) {
    return {file, poster, at, static_cast<int32_t>(data.size()), data};
  }
  static Op Commit(uint32_t poster) { return {poster, poster, 0, kRepOpCommit, ""}; }
  std::string Copy(uint32_t id) { return ReadFile("copy/f" + std::to_string(id)); }
  std::string ReadFile(const std::string& relative) {
    std::ifstream in(Path(relative), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  RepCommEntry primary_;
  RepDirRecord* dir_ = nullptr;
  uint32_t next_ = 1;
};

TEST_F(RepSecondaryTest, WritesApplyAtOnceWithoutTransactions) {
  RepComm().TransactionalApply = false;
  Batch({Write(5, kTaskA, 0, "hello world"), {5, kTaskA, 5, kRepOpSetEof, ""}, Write(6, kTaskB, 2, "xy")});
  RepIdleClose(true);
  EXPECT_EQ(Copy(5), "hello");
  EXPECT_EQ(Copy(6), std::string("\0\0xy", 4));
  EXPECT_EQ(Rep().Header.SequenceLow, 3u);  // the last applied entry
}

// Writes of two tasks interleaved in one file: a commit applies only its own task's operations, and a file's
// operations keep their order (A's second write waits behind B's until B commits).
TEST_F(RepSecondaryTest, CommitAppliesOnlyItsPostersOperationsInOrder) {
  RepComm().TransactionalApply = true;
  Batch({Write(5, kTaskA, 0, "AAAA"), Write(5, kTaskB, 4, "BBBB"), Write(5, kTaskA, 2, "aa"),
         {5, kTaskA, 0x22000000u | 0600u, kRepOpAttributes, ""}});
  RepIdleClose(true);
  EXPECT_EQ(Copy(5), "");
  RepFileRecord* f5 = RepFindFileById(5);
  ASSERT_NE(f5, nullptr);
  EXPECT_EQ(RepPendingCount(*f5), 4u);  // the attribute change waits behind the writes
  Batch({Commit(kTaskA)});
  EXPECT_EQ(Copy(5), "AAAA");
  EXPECT_EQ(RepPendingCount(*f5), 3u);
  Batch({Commit(kTaskB)});
  EXPECT_EQ(Copy(5), "AAaaBBBB");
  EXPECT_EQ(RepPendingCount(*f5), 0u);
  EXPECT_EQ(f5->Info.Attributes & 0777u, 0600u);
}

// A write for a file the catalogue does not know, in the middle of a batch: the writes after it still take their
// own data (the unknown file's recovery fails here: there is no primary to ask).
TEST_F(RepSecondaryTest, UnknownFileInTheMiddleOfABatchKeepsTheDataInStep) {
  RepComm().TransactionalApply = false;
  Batch({Write(5, kTaskA, 0, "first"), Write(99, kTaskA, 0, "lost!"), Write(6, kTaskA, 0, "third")});
  RepIdleClose(true);
  EXPECT_EQ(Copy(5), "first");
  EXPECT_EQ(Copy(6), "third");
}

// At take-over the operations held for their commit were acknowledged to the primary's clients already (their
// sessions ended with the primary): they are applied, not dropped.
TEST_F(RepSecondaryTest, TakeOverAppliesTheHeldOperations) {
  RepComm().TransactionalApply = true;
  Batch({Write(5, kTaskA, 0, "inside a bracket"), Write(6, kTaskB, 0, "last"), Write(5, kTaskB, 16, "!"),
         {6, kTaskB, 2, kRepOpSetEof, ""}});
  EXPECT_EQ(Copy(5), "");
  RepDropAllPending();
  RepIdleClose(true);
  EXPECT_EQ(Copy(5), "inside a bracket!");
  EXPECT_EQ(Copy(6), "la");
  EXPECT_FALSE(Logged("pending I/O list")) << log_.size();
}

TEST_F(RepSecondaryTest, DeleteRemovesTheCopyAndItsPendingOperations) {
  RepComm().TransactionalApply = true;
  Batch({Write(5, kTaskA, 0, "pending"), {5, kTaskA, 0, kRepOpDelete, ""}, Commit(kTaskA)});
  EXPECT_EQ(RepFindFileById(5), nullptr);
  EXPECT_EQ(ReadFile("copy/f5"), "");
  struct stat st;
  EXPECT_NE(stat(Path("copy/f5").c_str(), &st), 0);
}

}  // namespace
}  // namespace talfm
