/*
 * Runs the record calls of the text file layer on small real files and checks three things: the
 * returned code, the task's condition bytes and the exact bytes on disk. Most tests run inside
 * InTask, where a RecordTask binds context, state and whole-record callbacks to a new thread.
 * OpenData then opens a descriptor, and WriteAt and ReadAt set its RecordNumber before calling
 * TxtWrite or TxtRead, which hand the text over through those callbacks. Sequential calls continue
 * from the position the previous call left in the descriptor, so the steps within a test depend on
 * their order.
 */
#include "fileio/text_records.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <sys/stat.h>

#include <functional>
#include <set>
#include <string>
#include <thread>

#include "fileio/tests/record_test_support.h"

namespace talfm {
namespace {

using testing::Items;
using testing::OpenData;
using testing::OpenOptions;
using testing::ReadAt;
using testing::ReadWholeFile;
using testing::RecordTask;
using testing::ScratchDir;
using testing::WriteAt;
using testing::WriteWholeFile;

// Runs body in a fresh task thread.
template <typename F>
void InTask(F body) {
  // The join makes the call synchronous, so body may capture the caller's locals by reference. An
  // ASSERT that fails inside body returns from body alone; the code after InTask still runs.
  std::thread([&] {
    // Built on the new thread because the binding and the LastRecordRead string belong to the
    // thread that creates and uses them. It outlives the descriptors that body opens as locals, so
    // they are closed while the task is still bound.
    RecordTask task;
    body(task);
  }).join();
}

// Writing record 3 into an empty file first creates the windows before it, and record 0 then
// overwrites the first of them. This shows that the blank filling and a later write at a lower
// number do not disturb each other.
TEST(TxtWrite, FixedRecordsWithEachTerminatorAndOpenMode) {
  struct Case {
    uint32_t askFlag;
    std::string terminator;
    uint32_t mode;
  };
  const Case cases[] = {
      {kOpenAskCr, "\r", kOpenModeShared},     {kOpenAskCrLf, "\r\n", kOpenModeShared},
      {kOpenAskLf, "\n", kOpenModeShared},     {kOpenAskLfCr, "\n\r", kOpenModeShared},
      {kOpenAskCrLf, "\r\n", kOpenModeExclusive}, {kOpenAskLf, "\n", kOpenModeExclusive},
  };
  ScratchDir dir;
  for (const Case& c : cases) {
    InTask([&](RecordTask&) {
      std::string path = dir / "fixed.txt";
      // The cases share one path, so the file is emptied before each open.
      WriteWholeFile(path, "");
      auto d = OpenData(path, {.fixed = true, .recordLength = 10, .openFlags = c.askFlag | c.mode});
      ASSERT_TRUE(d);
      uint64_t w = 10 + c.terminator.size();
      // In a fixed file the window is the record length plus the terminator, 12 bytes for CR LF
      // and 11 for LF. Record n starts at n times the window, so record 3 starts at byte 36 or 33.
      ASSERT_EQ(d->WindowLength, w);
      ASSERT_EQ(WriteAt(d.get(), 3, "ABC"), 0);
      ASSERT_EQ(WriteAt(d.get(), 0, "0123456789TOO LONG"), 0);  // the record takes 10 characters
      ASSERT_EQ(TxtClose(d.get(), kCloseNormal), 0);
      std::string rec0 = "0123456789" + c.terminator;
      std::string gap(2 * w, ' ');  // records 1 and 2 were never written: blanks
      // A short fixed record is padded with blanks before its terminator, so ABC gets 7 of them.
      // The skipped windows hold blanks only, without terminators. With CR LF the whole file is 4
      // windows, or 48 bytes.
      EXPECT_EQ(ReadWholeFile(path), rec0 + gap + "ABC       " + c.terminator) << c.terminator.size() << c.mode;
    });
  }
}

// In a variable file the record number is multiplied by the record length alone, here 12, so
// record 5 starts at byte 60. The file already has 20 bytes, which leaves a gap of 40 blanks;
// existing data is not touched.
TEST(TxtWrite, FarPastEndFillsTheGapWithBlanks) {
  ScratchDir dir;
  InTask([&](RecordTask&) {
    std::string path = dir / "var.txt";
    WriteWholeFile(path, std::string(19, 'x') + "\n");
    auto d = OpenData(path, {.recordLength = 12, .openFlags = kOpenAskLf});
    ASSERT_TRUE(d);
    ASSERT_EQ(WriteAt(d.get(), 5, "REC5"), 0);
    std::string content = ReadWholeFile(path);
    EXPECT_EQ(content, std::string(19, 'x') + "\n" + std::string(40, ' ') + "REC5\n");
    // Far past the end: the gap is written in pieces.
    ASSERT_EQ(WriteAt(d.get(), 1000, "FAR"), 0);
    content = ReadWholeFile(path);
    // Record 1000 starts at 1000 * 12 = 12000 and adds FAR and LF, 4 bytes. The file ended at 65
    // after the previous write, so 11935 blanks lie between.
    ASSERT_EQ(content.size(), 12000u + 4);
    EXPECT_EQ(content.substr(65, 12000 - 65), std::string(12000 - 65, ' '));
    EXPECT_EQ(content.substr(12000), "FAR\n");
    TxtClose(d.get(), kCloseNormal);
  });
}

// With the 2 GB check on, no write makes the file larger than 2^31 - 1 bytes: a record number whose record passes
// the limit is refused before anything is written, and so is a sequential write across it. Off, both are written.
TEST(TxtWrite, TwoGigabyteLimit) {
  ScratchDir dir;
  constexpr uint64_t kNearLimit = 0x7FFFFFF8ull;  // a sparse file of 143165576 records, 7 bytes short of the limit
  for (bool check : {true, false}) {
    InTask([&](RecordTask& task) {
      if (check) task.context.EngineOptions |= kEngineCheck2GB;
      std::string path = dir / "big.txt";
      WriteWholeFile(path, "");
      // Extending the file with truncate gives it the size without writing 2 GB of data.
      ASSERT_EQ(::truncate(path.c_str(), kNearLimit), 0);
      auto d = OpenData(path, {.fixed = true, .recordLength = 14, .openFlags = kOpenAskLf});  // 15-byte windows
      ASSERT_TRUE(d);
      uint64_t lastFitting = kNearLimit / 15 - 1;  // the file's last record
      // Record 143165577 would start at byte 2147483655, beyond the largest allowed size of
      // 2147483647. The record just below it starts exactly at the end of the file and is reached
      // by the kRecEnd step instead.
      uint64_t pastLimit = kNearLimit / 15 + 1;   // starts past the limit
      std::string got;
      struct Step {
        uint64_t record;
        const char* refusedWith;  // when checking
      };
      const Step steps[] = {
          {lastFitting, nullptr},
          {pastLimit, "I12"},
          {kRecEnd, "I08"},  // at end of file: the record would end past the limit
      };
      for (const Step& s : steps) {
        ErrorCode rc = WriteAt(d.get(), s.record, "REC");
        // An empty string stands for success: the step is allowed, or the check is off.
        std::string expected = check && s.refusedWith ? s.refusedWith : "";
        EXPECT_EQ(rc == 0 ? "" : FormatErrorCode(rc), expected) << s.record << " check " << check;
      }
      TxtClose(d.get(), kCloseNormal);
      struct stat st;
      ASSERT_EQ(::stat(path.c_str(), &st), 0);
      // With the check on, the refused steps must leave the size as it was. With it off, the
      // record at pastLimit ends at (pastLimit + 1) * 15, and the append at the end adds one more
      // window of 15 bytes.
      EXPECT_EQ(static_cast<uint64_t>(st.st_size), check ? kNearLimit : (pastLimit + 2) * 15) << check;
      ::unlink(path.c_str());
    });
  }
}

// Blanks become a TAB only where the run reaches a tab stop, which lies at each multiple of 8
// columns. A followed by 7 blanks fills columns 1 to 7 and becomes one TAB, while the 2 blanks in
// the third case stop at column 4 and stay.
TEST(TxtWrite, SpaceCompressionAndTabExpansion) {
  ScratchDir dir;
  InTask([&](RecordTask&) {
    std::string path = dir / "tabs.txt";
    WriteWholeFile(path, "");
    auto d = OpenData(path, {.recordLength = 80, .openFlags = kOpenAskLf});
    ASSERT_TRUE(d);
    struct Case {
      std::string written, stored;
    };
    const Case cases[] = {
        {"A       B", "A\tB"},               // a run of 7 blanks that ends on column 8
        {"ABCDEFG B", "ABCDEFG\tB"},         // one blank ending on the tab stop
        {"AB  C", "AB  C"},                  // no tab stop reached
        {"        X", "\tX"},                // a whole cell of blanks
        {"A               B", "A\t\tB"},     // two cells
    };
    std::string expected;
    for (const Case& c : cases) {
      // Compression is switched on just around the write. The reads below run with the flag off
      // and still expand the TABs, so expansion does not depend on it.
      d->FlagsA |= kFlagASpaceCompressionOn;
      ASSERT_EQ(WriteAt(d.get(), kRecEnd, c.written), 0);
      d->FlagsA &= static_cast<uint8_t>(~kFlagASpaceCompressionOn);
      expected += c.stored + "\n";
    }
    // The descriptor is still open here, so the appended records must already have reached the
    // file without a close.
    EXPECT_EQ(ReadWholeFile(path), expected);
    // Reading expands every TAB again.
    ASSERT_EQ(TxtReposition(d.get(), 0, 0), 0);
    for (const Case& c : cases) {
      std::string got;
      ASSERT_EQ(ReadAt(d.get(), kRecCurrent, &got), 0);
      EXPECT_EQ(got, c.written);
    }
    TxtClose(d.get(), kCloseNormal);

    // A TAB at column 3 reads as 5 blanks; without record locking the TAB sets condition byte 1.
    WriteWholeFile(path, "abc\tX\n");
    d = OpenData(path, {.recordLength = 80, .openFlags = kOpenAskLf});
    std::string got;
    // Cleared first, so that a 1 afterwards can only come from the read that follows.
    CurrentFileHandlerState()->ConditionBytes[1] = 0;
    ASSERT_EQ(ReadAt(d.get(), kRecCurrent, &got), 0);
    EXPECT_EQ(got, "abc     X");
    EXPECT_EQ(CurrentFileHandlerState()->ConditionBytes[1], 1);
    // Read mode 9 passes the TAB through.
    CurrentFileHandlerState()->ReadModeChar = 9;
    ASSERT_EQ(ReadAt(d.get(), 0, &got), 0);
    EXPECT_EQ(got, "abc\tX");
    TxtClose(d.get(), kCloseNormal);
  });
}

// Deleting fills a whole window with zero bytes and moves nothing, so the records behind it keep
// their numbers. A direct read of the deleted number is refused with I44, while a sequential read
// goes on to the next record.
TEST(TxtDelete, ZeroesOneWindowAndReadsPassOverIt) {
  ScratchDir dir;
  for (uint8_t includesTerminator : {0, 1}) {
    InTask([&](RecordTask& task) {
      // Set before the open because the open derives RecordLength from it: 6 stays 6, or becomes 8
      // when the 2 terminator bytes are counted in. The window is 8 in both forms.
      task.state.RecordLengthHasTerminator = includesTerminator;
      std::string path = dir / "del.txt";
      WriteWholeFile(path, "");
      auto d = OpenData(path, {.fixed = true, .recordLength = 6, .openFlags = kOpenAskCrLf});
      ASSERT_TRUE(d);
      uint64_t w = d->WindowLength;
      ASSERT_EQ(w, 8u);
      ASSERT_EQ(d->RecordLength, includesTerminator ? 8 : 6);
      for (int i = 0; i < 3; ++i) ASSERT_EQ(WriteAt(d.get(), i, "R" + std::to_string(i)), 0);
      std::string before = ReadWholeFile(path);
      ASSERT_EQ(before.size(), 3 * w);
      ASSERT_EQ(TxtDelete(d.get(), 0, 1), 0);
      std::string after = ReadWholeFile(path);
      EXPECT_EQ(after.substr(0, w), before.substr(0, w));
      EXPECT_EQ(after.substr(w, w), std::string(w, '\0'));
      EXPECT_EQ(after.substr(2 * w), before.substr(2 * w));

      std::string got;
      EXPECT_EQ(FormatErrorCode(ReadAt(d.get(), 1, &got)), "I44");
      ASSERT_EQ(TxtReposition(d.get(), 0, 0), 0);
      ASSERT_EQ(ReadAt(d.get(), kRecCurrent, &got), 0);
      // Just the first two characters are compared, since a fixed record can come back with its
      // padding.
      EXPECT_EQ(got.substr(0, 2), "R0");
      ASSERT_EQ(ReadAt(d.get(), kRecCurrent, &got), 0);
      EXPECT_EQ(got.substr(0, 2), "R2");  // the deleted record is passed over
      EXPECT_EQ(task.state.ConditionBytes[0], 1);
      // Deleting the last record read.
      ASSERT_EQ(TxtDelete(d.get(), 1, 0), 0);
      EXPECT_EQ(ReadWholeFile(path).substr(2 * w), std::string(w, '\0'));
      TxtClose(d.get(), kCloseNormal);
    });
  }
}

// The index engines delete a record of a variable file by its own length: the records after it stay.
TEST(TxtDeleteCurrent, VariableRecordZeroesOnlyTheRecordAndItsTerminator) {
  ScratchDir dir;
  InTask([&](RecordTask&) {
    std::string path = dir / "var.txt";
    WriteWholeFile(path, "abc\r\ndefgh\r\nij\r\n");
    auto d = OpenData(path, {.fixed = false, .recordLength = 100, .openFlags = kOpenAskCrLf});
    ASSERT_TRUE(d);
    // The first record takes 5 bytes with its CR LF, so position 5 is the start of defgh. Its 5
    // characters and the 2 terminator bytes give the 7 zero bytes expected below, and ij stays
    // readable behind them.
    d->TargetPosition = 5;
    d->RecordLength = 5;  // the caller names the record at hand
    ASSERT_EQ(TxtDeleteCurrent(d.get()), 0);
    EXPECT_EQ(ReadWholeFile(path), std::string("abc\r\n") + std::string(7, '\0') + "ij\r\n");
    TxtClose(d.get(), kCloseNormal);
  });
}

// Each case must be refused before a byte changes. The variable file is refused even for record 0,
// which exists, because a variable file has no deletion by number. The read-only descriptor is
// refused for a record that would otherwise be valid.
TEST(TxtDelete, Refusals) {
  ScratchDir dir;
  InTask([&](RecordTask&) {
    std::string fixedPath = dir / "f.txt";
    WriteWholeFile(fixedPath, "aaaa\r\nbbbb\r\n");
    auto fixed = OpenData(fixedPath, {.fixed = true, .recordLength = 4});
    std::string varPath = dir / "v.txt";
    WriteWholeFile(varPath, "aaaa\r\n");
    auto var = OpenData(varPath, {.recordLength = 4});
    auto readOnly = OpenData(fixedPath, {.fixed = true, .recordLength = 4, .openFlags = kOpenModeReadOnly});
    ASSERT_TRUE(fixed && var && readOnly);
    struct Case {
      DataFileDesc* d;
      // 1 asks for the record read last, 0 for the one given by number.
      uint8_t lastRead;
      uint64_t record;
      const char* result;
    };
    const Case cases[] = {
        {var.get(), 0, 0, "I66"},
        {fixed.get(), 0, kRecCurrent, "I68"},
        {fixed.get(), 0, kRecEnd, "I68"},
        {fixed.get(), 0, 2, "I68"},                        // at end of file
        {fixed.get(), 0, 0x4000000000000000ull, "I68"},    // offset past 2^63
        {fixed.get(), 0, static_cast<uint64_t>(-5), "I68"},  // negative, not a special number
        {fixed.get(), 1, 0, "I68"},                        // nothing read yet
        {readOnly.get(), 0, 0, "I26"},
    };
    for (const Case& c : cases)
      EXPECT_EQ(FormatErrorCode(TxtDelete(c.d, c.lastRead, c.record)), c.result) << c.record;
    // Both fixed descriptors refer to this path, so one comparison covers the refusals of either.
    EXPECT_EQ(ReadWholeFile(fixedPath), "aaaa\r\nbbbb\r\n");
    TxtClose(fixed.get(), kCloseNormal);
    TxtClose(var.get(), kCloseNormal);
    TxtClose(readOnly.get(), kCloseNormal);
  });
}

// An end beyond the data changes the descriptor's EndOfFile but not the file: record 9 gives 54
// while the file keeps its 30 bytes. An end inside the data cuts the file, so record 2 leaves 12
// bytes.
TEST(TxtSetEof, CutsOrOnlyMovesTheKnownEnd) {
  ScratchDir dir;
  InTask([&](RecordTask&) {
    std::string path = dir / "eof.txt";
    std::string five;
    for (int i = 0; i < 5; ++i) five += "rec" + std::to_string(i) + "\r\n";
    WriteWholeFile(path, five);
    auto d = OpenData(path, {.fixed = true, .recordLength = 4});
    ASSERT_TRUE(d);
    ASSERT_EQ(TxtSetEof(d.get(), 9), 0);
    EXPECT_EQ(d->EndOfFile, 9u * 6);
    EXPECT_EQ(ReadWholeFile(path), five);
    ASSERT_EQ(TxtSetEof(d.get(), 2), 0);
    EXPECT_EQ(ReadWholeFile(path), five.substr(0, 12));
    EXPECT_EQ(d->EndOfFile, 12u);
    // At the current position: after reading record 0 the position is at its end.
    std::string got;
    ASSERT_EQ(ReadAt(d.get(), 0, &got), 0);
    // Reading record 0 leaves the position at byte 6, so the cut keeps exactly that record.
    ASSERT_EQ(TxtSetEof(d.get(), kRecCurrent), 0);
    EXPECT_EQ(ReadWholeFile(path), "rec0\r\n");
    TxtClose(d.get(), kCloseNormal);
  });
}

TEST(TxtRead, SpecialRecordNumbers) {
  ScratchDir dir;
  InTask([&](RecordTask& task) {
    std::string path = dir / "seq.txt";
    WriteWholeFile(path, "one\r\ntwo\r\nthree\r\n");
    auto d = OpenData(path, {.recordLength = 20});
    ASSERT_TRUE(d);
    std::string got;
    uint8_t* cond = task.state.ConditionBytes;
    struct Step {
      uint64_t record;
      const char* text;
      // Expected value of condition byte 3, which reports the end of file. The read itself still
      // returns 0, so a caller has to look at this byte.
      uint8_t end;
    };
    const Step steps[] = {
        {kRecCurrent, "one", 0}, {kRecPrevious, "", 1},   // before the first record: nothing
        {kRecCurrent, "two", 0}, {kRecCurrent2, "three", 0},
        {kRecPrevious, "two", 0}, {kRecCurrent, "three", 0},
        {kRecEnd, "", 1},           {kRecPrevious, "three", 0},
        {0x4000000000000000ull, "", 1},  // offset past 2^63 reads as end of file
    };
    ASSERT_EQ(TxtReposition(d.get(), 0, 0), 0);
    for (const Step& s : steps) {
      cond[3] = 0;
      ASSERT_EQ(ReadAt(d.get(), s.record, &got), 0) << s.text;
      EXPECT_EQ(got, s.text) << static_cast<int64_t>(s.record);
      EXPECT_EQ(cond[3], s.end) << s.text;
    }
    // Writes refuse a record number past 2^63 and negatives that are not special.
    EXPECT_EQ(FormatErrorCode(WriteAt(d.get(), 0x4000000000000000ull, "x")), "I12");
    EXPECT_EQ(FormatErrorCode(WriteAt(d.get(), static_cast<uint64_t>(-7), "x")), "I12");
    EXPECT_EQ(ReadWholeFile(path), "one\r\ntwo\r\nthree\r\n");
    TxtClose(d.get(), kCloseNormal);
  });
}

// An update may not change the length of a record, because the next one follows directly. The old
// length, 4 for beta, decides: BE gets 2 blanks and LONGER is cut to LONG. The second update needs
// no new read, as the record read last stays the target.
TEST(TxtUpdate, RewritesTheRecordLastRead) {
  ScratchDir dir;
  InTask([&](RecordTask&) {
    std::string path = dir / "upd.txt";
    WriteWholeFile(path, "alpha\nbeta\ngamma\n");
    auto d = OpenData(path, {.recordLength = 20, .openFlags = kOpenAskLf});
    ASSERT_TRUE(d);
    // Nothing has been read yet, so there is no record to update.
    EXPECT_EQ(FormatErrorCode(TxtUpdate(d.get(), Items("X"), 1)), "I34");
    std::string got;
    ASSERT_EQ(ReadAt(d.get(), kRecCurrent, &got), 0);
    ASSERT_EQ(ReadAt(d.get(), kRecCurrent, &got), 0);
    ASSERT_EQ(got, "beta");
    // A shorter variable record is blank-filled up to its old terminator; a longer one stops there.
    ASSERT_EQ(TxtUpdate(d.get(), Items("BE"), 1), 0);
    EXPECT_EQ(ReadWholeFile(path), "alpha\nBE  \ngamma\n");
    ASSERT_EQ(TxtUpdate(d.get(), Items("LONGER"), 1), 0);
    EXPECT_EQ(ReadWholeFile(path), "alpha\nLONG\ngamma\n");
    TxtClose(d.get(), kCloseNormal);

    // A space-compressed file is never updated in place.
    auto c = OpenData(path, {.recordLength = 20, .openFlags = kOpenAskLf});
    // The flag is set by hand on a plain file. It alone causes the refusal, even though a record
    // has been read.
    c->FlagsA |= kFlagASpaceCompressedFile;
    ASSERT_EQ(ReadAt(c.get(), 0, &got), 0);
    EXPECT_EQ(FormatErrorCode(TxtUpdate(c.get(), Items("x"), 1)), "I35");
    TxtClose(c.get(), kCloseNormal);
  });
}

// Ends the written fields as the wire's field lists do: an update other than mode 1 ends without the terminator.
ErrorCode WriteAsFieldList(DataFileDesc* d, ItemListRef items) {
  for (size_t i = 0; i < items.size; ++i) {
    ErrorCode rc = TxtPutChar(d, items.data[i]);
    if (rc) return rc;
  }
  // Ending with 0 leaves the rest of the old record as it is, so BE over beta gives BEta. Ending
  // with 1 blanks the rest.
  return TxtEndRecord(d, (d->FlagsD & kFlagDUpdateModeOther) ? 0 : 1);
}

// An update may write fewer characters than the record holds, yet the next sequential read must
// start behind the old terminator. In the first case beta starts at byte 6 and BE ends at 8, but
// the read has to continue at 11, where gamma begins.
TEST(TxtUpdate, NextSequentialReadReturnsTheNextRecord) {
  struct Case {
    uint8_t mode;
    uint32_t openFlags;
    bool fixed;
    const char* file;
    const char* after;
  };
  const Case cases[] = {
      {1, kOpenAskLf, false, "alpha\nbeta\ngamma\ndelta\n", "alpha\nBE  \ngamma\ndelta\n"},
      {0, kOpenAskLf, false, "alpha\nbeta\ngamma\ndelta\n", "alpha\nBEta\ngamma\ndelta\n"},
      {2, kOpenAskLf, false, "alpha\nbeta\ngamma\ndelta\n", "alpha\nBEta\ngamma\ndelta\n"},
      {1, kOpenAskCrLf, false, "alpha\r\nbeta\r\ngamma\r\ndelta\r\n", "alpha\r\nBE  \r\ngamma\r\ndelta\r\n"},
      {0, kOpenAskCrLf, false, "alpha\r\nbeta\r\ngamma\r\ndelta\r\n", "alpha\r\nBEta\r\ngamma\r\ndelta\r\n"},
      {1, kOpenAskLf, true, "alpha\nbeta \ngamma\ndelta\n", "alpha\nBE   \ngamma\ndelta\n"},
      {0, kOpenAskLf, true, "alpha\nbeta \ngamma\ndelta\n", "alpha\nBEta \ngamma\ndelta\n"},
  };
  for (uint32_t share : {0u, 1u}) {
    for (const Case& c : cases) {
      ScratchDir dir;
      InTask([&](RecordTask& task) {
        task.context.Callbacks.WriteList = WriteAsFieldList;
        std::string path = dir / "next.txt";
        WriteWholeFile(path, c.file);
        uint32_t flags = c.openFlags | (share ? kOpenModeShared : kOpenModeExclusive);
        // Fixed records of 5 characters and LF match the 6-byte lines of the fixed cases, in which
        // beta is stored with a trailing blank.
        uint16_t length = c.fixed ? 5 : 20;
        auto d = OpenData(path, {.fixed = c.fixed, .recordLength = length, .openFlags = flags});
        ASSERT_TRUE(d);
        std::string got;
        ASSERT_EQ(ReadAt(d.get(), kRecCurrent, &got), 0);
        ASSERT_EQ(ReadAt(d.get(), kRecCurrent, &got), 0);
        ASSERT_EQ(got.substr(0, 4), "beta");
        ASSERT_EQ(TxtUpdate(d.get(), Items("BE"), c.mode), 0);
        // Two reads are made because the first alone would not show a position that is wrong after
        // it.
        for (const char* next : {"gamma", "delta"}) {
          ASSERT_EQ(ReadAt(d.get(), kRecCurrent, &got), 0);
          EXPECT_EQ(got, next) << "mode " << int(c.mode) << " fixed " << c.fixed << " shared " << share;
        }
        TxtClose(d.get(), kCloseNormal);
        EXPECT_EQ(ReadWholeFile(path), c.after) << "mode " << int(c.mode) << " fixed " << c.fixed;
      });
    }
  }
}

// When the length counts the terminator, a record of 8 has room for 6 characters, so the long text
// is cut to ABCDEF and CR LF. A short record gets its terminator right after the text, and zero
// bytes, not blanks, fill the window.
TEST(TxtWrite, IncludedTerminatorNeverRunsIntoTheNextRecord) {
  ScratchDir dir;
  InTask([&](RecordTask& task) {
    task.state.RecordLengthHasTerminator = 1;
    std::string path = dir / "incl.txt";
    WriteWholeFile(path, "");
    auto d = OpenData(path, {.fixed = true, .recordLength = 6});
    ASSERT_TRUE(d);
    ASSERT_EQ(d->RecordLength, 8);
    ASSERT_EQ(WriteAt(d.get(), 0, "ABCDEFGHIJKL"), 0);
    ASSERT_EQ(WriteAt(d.get(), 1, "xy"), 0);
    EXPECT_EQ(ReadWholeFile(path), std::string("ABCDEF\r\n") + "xy\r\n" + std::string(4, '\0'));
    TxtClose(d.get(), kCloseNormal);
  });
}

// The parameter is the flagsF value that both descriptors are opened with.
class TwoTasksAppending : public ::testing::TestWithParam<uint8_t> {};

// Finding the end and writing there must be one step for other tasks. If both tasks took the same
// end position, one record would overwrite the other and lines would be missing or damaged.
TEST_P(TwoTasksAppending, AllRecordsOfBothArePresent) {
  ScratchDir dir;
  std::string path = dir / "append.txt";
  WriteWholeFile(path, "");
  constexpr int kRecords = 1000;
  auto appender = [&](char tag) {
    // Each thread binds its own task and opens its own descriptor, so the two share nothing but
    // the file.
    RecordTask task;
    auto d = OpenData(path, {.recordLength = 16, .openFlags = kOpenAskLf, .flagsF = GetParam()});
    ASSERT_TRUE(d);
    for (int i = 0; i < kRecords; ++i) {
      std::string text = std::string(1, tag) + std::to_string(i);
      ASSERT_EQ(WriteAt(d.get(), kRecEnd, text), 0);
    }
    TxtClose(d.get(), kCloseNormal);
  };
  std::thread a(appender, 'a');
  std::thread b(appender, 'b');
  a.join();
  b.join();
  std::string content = ReadWholeFile(path);
  std::set<std::string> seen;
  size_t start = 0;
  for (size_t pos; (pos = content.find('\n', start)) != std::string::npos; start = pos + 1)
    seen.insert(content.substr(start, pos - start));
  // After the loop, start is just behind the last LF. If it equals the size, no unfinished record
  // is left at the end.
  EXPECT_EQ(start, content.size());
  // The tag and the counter make each text unique, so 2000 different lines mean that no append was
  // lost.
  EXPECT_EQ(seen.size(), 2u * kRecords);
  EXPECT_TRUE(seen.count("a999") && seen.count("b0"));
}

// Without record locking the update lock guards each append, with record locking the lock byte.
INSTANTIATE_TEST_SUITE_P(LockKinds, TwoTasksAppending, ::testing::Values(0, kFlagFRecordLocking));

// In a variable file the record length does not limit the data: 21 characters are stored and read
// back whole although the length is 8. Both open modes must give the same bytes.
TEST(TxtWrite, VariableRecordsLongerThanTheWindow) {
  ScratchDir dir;
  for (uint32_t mode : {kOpenModeShared, kOpenModeExclusive}) {
    InTask([&](RecordTask&) {
      std::string path = dir / "long.txt";
      WriteWholeFile(path, "short\r\n");
      auto d = OpenData(path, {.recordLength = 8, .openFlags = kOpenAskCrLf | mode});
      ASSERT_TRUE(d);
      const std::string longer = "ABCDEFGHIJKLMNOPQRSTU";  // a terminator that straddles two windows follows
      ASSERT_EQ(WriteAt(d.get(), kRecEnd, longer), 0);
      ASSERT_EQ(WriteAt(d.get(), kRecEnd, "tail"), 0);
      // The file is examined while the descriptor is open, so pending output has to be written out
      // first.
      ASSERT_EQ(TxtFlush(d.get()), 0);
      EXPECT_EQ(ReadWholeFile(path), "short\r\n" + longer + "\r\ntail\r\n");
      ASSERT_EQ(TxtReposition(d.get(), 0, 0), 0);
      std::string got;
      for (const std::string& expected : {std::string("short"), longer, std::string("tail")}) {
        ASSERT_EQ(ReadAt(d.get(), kRecCurrent, &got), 0);
        EXPECT_EQ(got, expected);
      }
    });
  }
}

// Mode 2 counts in records and mode 0 in bytes, with windows of 4 bytes here. After r2 is read,
// mode 2 still names that record, 2, while the byte position is already behind it at 12.
TEST(TxtPositions, GetAndReposition) {
  ScratchDir dir;
  InTask([&](RecordTask& task) {
    std::string path = dir / "pos.txt";
    WriteWholeFile(path, "r0\r\nr1\r\nr2\r\n");
    auto d = OpenData(path, {.fixed = true, .recordLength = 2});
    ASSERT_TRUE(d);
    ASSERT_EQ(TxtReposition(d.get(), 2, 2), 0);  // record number 2
    std::string got;
    ASSERT_EQ(ReadAt(d.get(), kRecCurrent, &got), 0);
    EXPECT_EQ(got, "r2");
    uint64_t pos = 0, off = 0;
    ASSERT_EQ(TxtGetPosition(d.get(), 2, &pos, nullptr), 0);
    EXPECT_EQ(pos, 2u);
    ASSERT_EQ(TxtGetPosition(d.get(), 0, &pos, nullptr), 0);
    EXPECT_EQ(pos, 12u);
    // With a second output the same position is split by the window: 12 bytes are 3 whole windows,
    // and the offset at the start of a window is given as 1.
    ASSERT_EQ(TxtGetPosition(d.get(), 0, &pos, &off), 0);
    EXPECT_EQ(pos, 3u);
    EXPECT_EQ(off, 1u);
    // Byte 12 is exactly the end of the data and sets condition byte 3; position 20 lies beyond it
    // and sets condition byte 0 instead.
    ASSERT_EQ(TxtReposition(d.get(), 12, 0), 0);
    EXPECT_EQ(task.state.ConditionBytes[3], 1);
    ASSERT_EQ(TxtReposition(d.get(), 20, 0), 0);
    EXPECT_EQ(task.state.ConditionBytes[0], 1);
    ASSERT_EQ(TxtPositionEof(d.get()), 0);
    EXPECT_EQ(d->CurrentPosition, 12u);
    TxtClose(d.get(), kCloseNormal);
  });
}

// A thread that no task is bound to gets a clear error from every call that needs the task's state, and the call
// changes neither the file, the descriptor's record nor the state of the task that opened it.
TEST(TxtUnbound, EveryCallThatNeedsTheTaskStateIsRefused) {
  ScratchDir dir;
  std::string path = dir / "data.txt";
  WriteWholeFile(path, "AAAA\r\nBBBB\r\n");
  // Bound to the test's own thread, not through InTask, so that the thread started below has no
  // task while this one stays alive.
  RecordTask task;
  auto d = OpenData(path, {.fixed = true, .recordLength = 4, .openFlags = kOpenAskCrLf | kOpenModeExclusive});
  ASSERT_TRUE(d);
  std::string text;
  ASSERT_EQ(ReadAt(d.get(), 0, &text), 0);
  ASSERT_EQ(text, "AAAA");
  // Cleared so that a refused call that records its descriptor here would be noticed.
  task.state.ErrorDesc = nullptr;
  DataFileDesc* desc = d.get();
  struct Call {
    const char* name;
    // The results are converted to int because TxtGetChar returns an int, which carries either a
    // character or a code above 255.
    std::function<int()> call;
  };
  const Call calls[] = {
      {"TxtRead", [&] { return static_cast<int>(TxtRead(desc, Items(""), 0)); }},
      {"TxtReadNext", [&] { return static_cast<int>(TxtReadNext(desc, Items(""))); }},
      {"TxtReadCore", [&] { return static_cast<int>(TxtReadCore(desc, Items(""))); }},
      {"TxtWrite", [&] { return static_cast<int>(TxtWrite(desc, Items("XXXX"))); }},
      {"TxtWriteInto", [&] { return static_cast<int>(TxtWriteInto(desc, Items("XXXX"))); }},
      {"TxtUpdate", [&] { return static_cast<int>(TxtUpdate(desc, Items("XXXX"), 0)); }},
      {"TxtDelete", [&] { return static_cast<int>(TxtDelete(desc, 0, 1)); }},
      {"TxtSetEof", [&] { return static_cast<int>(TxtSetEof(desc, 1)); }},
      {"TxtPositionEof", [&] { return static_cast<int>(TxtPositionEof(desc)); }},
      {"TxtReposition", [&] { return static_cast<int>(TxtReposition(desc, 0, 0)); }},
      {"TxtStoreRecordEx", [&] { return static_cast<int>(TxtStoreRecordEx(desc, Items("XXXX"), 1, 1)); }},
      {"TxtBuildRecord", [&] { return static_cast<int>(TxtBuildRecord(desc, Items("XXXX"))); }},
      {"TxtFillBuffer", [&] { return static_cast<int>(TxtFillBuffer(desc)); }},
      {"TxtWriteBuffer", [&] { return static_cast<int>(TxtWriteBuffer(desc)); }},
      {"TxtGetChar", [&] { return TxtGetChar(desc); }},
      {"TxtPutChar", [&] { return static_cast<int>(TxtPutChar(desc, 'X')); }},
      {"TxtSkipChar", [&] { return static_cast<int>(TxtSkipChar(desc)); }},
      {"TxtEndRecord", [&] { return static_cast<int>(TxtEndRecord(desc, 1)); }},
  };
  const int kUnbound = 0x4905;
  std::thread([&] {
    for (const Call& c : calls) EXPECT_EQ(c.call(), kUnbound) << c.name;
    // This call gives a yes or no and cannot return a code, so without a task it answers no.
    EXPECT_FALSE(TxtAtTerminator(desc, 4));
  }).join();
  EXPECT_EQ(task.state.ErrorDesc, nullptr);
  // The owning task can go on reading, which shows that the refused calls did not spoil the
  // descriptor's buffer or position.
  ASSERT_EQ(ReadAt(d.get(), 1, &text), 0);
  EXPECT_EQ(text, "BBBB");
  ASSERT_EQ(TxtClose(d.get(), kCloseNormal), 0);
  // Compared after the close, so that a changed byte left in the buffer by a refused write would
  // show up as well.
  EXPECT_EQ(ReadWholeFile(path), "AAAA\r\nBBBB\r\n");
}

TEST(TextHelpers, StringsAndByteOrder) {
  // PathToSlashes and LowerCaseStr change the text in place, so they are given arrays, not
  // literals.
  char path[] = "a\\b\\c";
  PathToSlashes(path);
  EXPECT_STREQ(path, "a/b/c");
  EXPECT_EQ(CompareIgnoreCase("abc", "ABC"), 0);
  EXPECT_LT(CompareIgnoreCase("abc", "abd"), 0);
  char text[] = "MiXeD";
  LowerCaseStr(text);
  EXPECT_STREQ(text, "mixed");
  uint8_t w16[2] = {1, 2}, w32[4] = {1, 2, 3, 4};
  SwapWord16(w16);
  SwapWord32(w32);
  EXPECT_EQ(w16[0], 2);
  EXPECT_EQ(w32[0], 4);
  EXPECT_EQ(w32[1], 3);
  const uint8_t be[8] = {0, 0, 0, 0, 0, 0, 1, 2};
  // SwapWord64 returns the value and leaves its input alone, unlike the two shorter swaps, which
  // reverse the bytes in place. The last two bytes, 1 and 2, give 1 * 256 + 2 = 0x102.
  EXPECT_EQ(SwapWord64(be), 0x102u);
}

}  // namespace
}  // namespace talfm
