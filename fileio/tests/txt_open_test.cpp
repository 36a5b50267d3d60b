/*
 * Runs the open, detect and close calls of text files against real files in a scratch directory
 * and checks return codes, descriptor fields and what is left on disk. Each test does its work in
 * a thread of its own that builds a TxtTask first, so option and state changes stay with that
 * task. The mode test nests a second thread to have two tasks on one file at once. Codes are
 * compared in their printed form, such as I19, through FormatErrorCode.
 */
#include "fileio/txt_open.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include "fileio/file_handler_state.h"
#include "fileio/tests/test_support.h"

namespace talfm {
namespace {

using testing::BoundTask;
using testing::ScratchDir;
using testing::WriteWholeFile;

// A task that detects terminators, with the child's lock geometry.
struct TxtTask : BoundTask {
  // Index 6 switches detection on for the tests below; TailsOfFiles sets it back to 0 for its last
  // part.
  TxtTask() {
    context.ClientOptionBytes[67 - 61] = 1;  // detect terminators
    context.ClientOptionBytes[64 - 61] = 1;  // a plain shared open is not shareNF
  }
};

bool Exists(const std::string& p) { return access(p.c_str(), F_OK) == 0; }

// The detector gets a 100-byte scratch area, so files with longer tails show whether it goes on
// past the last 100 bytes. An ASSERT that fails inside the lambda leaves just the lambda, and the
// thread is still joined.
TEST(TxtDetectTerminator, TailsOfFiles) {
  ScratchDir dir;
  struct Case {
    std::string contents;
    uint32_t flags;
    // A mismatch with the asked kind gives -2, and the descriptor then holds the kind found in the
    // file, not the asked one.
    int result;
    int kind;
  };
  // In the case with 98 and 99 filler bytes the file has 199 bytes, so its last 100 start at
  // offset 99. That is the LF, and its CR at offset 98 lies just outside them.
  const Case cases[] = {
      {"a\r\nb\r\n", 0, 0, kTermCrLf},
      {"a\nb\n", 0, 0, kTermLf},
      {"a\rb\r", 0, 0, kTermCr},
      {"a\n\rb\n\r", 0, 0, kTermLfCr},
      {"rec\r\n   \x1a", 0, 0, kTermCrLf},  // trailing blanks and Ctrl-Z are passed over
      {"\n", 0, 0, kTermLf},                 // the file's first byte
      {"\r", 0, 0, kTermCr},
      {"      ", kOpenAskCrLf, 0, kTermCrLf},  // no terminator: the asked kind stays
      {"      ", 0, 0, kTermLfCr},              // ... or the task default (3 here)
      {"", kOpenAskCr, 0, kTermCr},
      {"x\r\n" + std::string(250, 'y'), 0, 0, kTermCrLf},  // found a few steps back
      {std::string(98, 'y') + "\r\n" + std::string(99, 'z'), 0, 0, kTermCrLf},  // CR LF across a step border
      {"a\r\n", kOpenAskLf, -2, kTermCrLf},
      {"a\n", kOpenAskLf, 0, kTermLf},
  };
  std::thread([&] {
    TxtTask task;
    // Two of the cases expect LF CR; for the others a detector that merely fell back to the
    // default would fail.
    task.context.OptDefaultTerminator = kTermLfCr;
    for (size_t i = 0; i < std::size(cases); ++i) {
      const Case& c = cases[i];
      std::string path = dir / ("t" + std::to_string(i));
      WriteWholeFile(path, c.contents);
      DataFileDesc desc;
      desc.Handle = FileOpenPath(path.c_str(), O_RDONLY, 0666);
      ASSERT_TRUE(desc.Handle);
      uint8_t scratch[100];
      EXPECT_EQ(TxtDetectTerminator(&desc, scratch, sizeof scratch, c.flags), c.result) << i;
      EXPECT_EQ(desc.Terminator, c.kind) << i;
      FileClose(desc.Handle);
    }
    // Without detection the asked kind is taken without looking.
    task.context.ClientOptionBytes[67 - 61] = 0;
    // With detection on, this pair of CR LF contents and asked LF gives -2, as in the table. Here
    // it must give 0 and record LF although the file says otherwise.
    WriteWholeFile(dir / "nodetect", "a\r\n");
    DataFileDesc desc;
    desc.Handle = FileOpenPath((dir / "nodetect").c_str(), O_RDONLY, 0666);
    uint8_t scratch[100];
    EXPECT_EQ(TxtDetectTerminator(&desc, scratch, sizeof scratch, kOpenAskLf), 0);
    EXPECT_EQ(desc.Terminator, kTermLf);
    FileClose(desc.Handle);
  }).join();
}

// The file ends in CR LF, so the terminator has two bytes in each of the fixed-record cases.
TEST(TxtOpenPrep, TerminatorMismatchAndFixedGeometry) {
  ScratchDir dir;
  WriteWholeFile(dir / "crlf.txt", "rec\r\n");
  std::thread([&] {
    TxtTask task;
    DataFileDesc desc;
    // The handle is gone after the refused open, but the task state must still point to the
    // descriptor and carry the path, so that the error can be reported with its file.
    EXPECT_EQ(FormatErrorCode(TxtOpenPrep(&desc, (dir / "crlf.txt").c_str(), kOpenAskLf, 0)), "I19");
    EXPECT_EQ(task.errnoValue, EROFS);
    EXPECT_FALSE(desc.Handle);  // released
    EXPECT_EQ(task.state.ErrorDesc, &desc);
    EXPECT_STREQ(task.state.ErrorName, (dir / "crlf.txt").c_str());

    DataFileDesc fixed;
    fixed.FlagsA = kFlagAFixedRecords;
    fixed.RecordLength = 80;
    ASSERT_EQ(TxtOpenPrep(&fixed, (dir / "crlf.txt").c_str(), 0, 0), 0);
    // 80 data bytes and CR LF make 82. The open has already laid out the buffer: blanks up to
    // index 79, then the terminator at 80 and 81.
    EXPECT_EQ(fixed.WindowLength, 82);
    EXPECT_EQ(fixed.RecordLength, 80);
    EXPECT_EQ(fixed.RecordData[80], '\r');
    EXPECT_EQ(fixed.RecordData[81], '\n');
    EXPECT_EQ(fixed.RecordData[79], ' ');
    EXPECT_EQ(TxtClose(&fixed, kCloseNormal), 0);

    // With this switch on, the record length itself counts the terminator and grows from 80 to 82,
    // while the window stays at 82. It goes back to 0 because the same task performs the next
    // open.
    task.state.RecordLengthHasTerminator = 1;
    DataFileDesc grown;
    grown.FlagsA = kFlagAFixedRecords;
    grown.RecordLength = 80;
    ASSERT_EQ(TxtOpenPrep(&grown, (dir / "crlf.txt").c_str(), 0, 0), 0);
    EXPECT_EQ(grown.WindowLength, 82);
    EXPECT_EQ(grown.RecordLength, 82);
    EXPECT_EQ(TxtClose(&grown, kCloseNormal), 0);
    task.state.RecordLengthHasTerminator = 0;

    // A window that cannot hold a record and its terminator is refused before any record I/O.
    DataFileDesc huge;
    huge.FlagsA = kFlagAFixedRecords;
    // 65535 data bytes and two terminator bytes make 65537, more than a 16-bit count can hold.
    huge.RecordLength = 0xFFFF;
    EXPECT_NE(TxtOpenPrep(&huge, (dir / "crlf.txt").c_str(), 0, 0), 0);
    EXPECT_FALSE(huge.Handle);
    EXPECT_EQ(huge.RecordBuffer, nullptr);
  }).join();
}

// The order of the two opens matters: shared after exclusive gives I10, exclusive after shared
// gives I25. The inner thread is joined before the first file is closed, so both opens really
// overlap.
TEST(TxtOpenPrep, OpenModesBetweenTwoTasks) {
  ScratchDir dir;
  std::string path = dir / "modes.txt";
  WriteWholeFile(path, "rec\n");
  struct Case {
    uint32_t first, second;
    const char* expected;  // empty: the second open succeeds
  };
  const Case cases[] = {
      {kOpenModeExclusive, kOpenModeExclusive, "I25"}, {kOpenModeShared, kOpenModeExclusive, "I25"},
      {kOpenModeExclusive, kOpenModeShared, "I10"},    {kOpenModeShared, kOpenModeShared, ""},
      {kOpenModeShared, kOpenModeShareNF, ""},      {kOpenModeExclusive, kOpenModeReadOnly, ""},
      {kOpenModeReadOnly, kOpenModeExclusive, ""},
  };
  for (const Case& c : cases) {
    std::thread([&] {
      TxtTask a;
      DataFileDesc first;
      ASSERT_EQ(TxtOpenPrep(&first, path.c_str(), c.first, 0), 0);
      // A start value other than 0, so that an inner thread that ended before the assignment
      // cannot pass for a successful open.
      ErrorCode second = 0xFFFF;
      std::thread([&] {
        TxtTask b;
        DataFileDesc other;
        second = TxtOpenPrep(&other, path.c_str(), c.second, 0);
        if (second == 0) EXPECT_EQ(TxtClose(&other, kCloseNormal), 0);
      }).join();
      EXPECT_EQ(FormatErrorCode(second), c.expected) << c.first << " then " << c.second;
      EXPECT_EQ(TxtClose(&first, kCloseNormal), 0);
    }).join();
  }
}

TEST(TxtClose, PrepareDeleteAndSuspendModes) {
  ScratchDir dir;
  std::thread([&] {
    TxtTask task;
    // PREPARE then CLOSE with nothing in between deletes the file the PREPARE made, never one that existed.
    for (bool existed : {false, true}) {
      std::string path = dir / (existed ? "old.txt" : "new.txt");
      if (existed) WriteWholeFile(path, "kept\n");
      DataFileDesc desc;
      ASSERT_EQ(TxtOpenPrep(&desc, path.c_str(), 0, 1), 0);
      // The mark is set just when the PREPARE created the file. An existing file lacks it, which
      // is why the same close leaves that file in place.
      EXPECT_EQ((desc.FlagsC & kFlagCPreparedUntouched) != 0, !existed);
      EXPECT_TRUE(Exists(path));
      EXPECT_EQ(TxtClose(&desc, kCloseNormal), 0);
      EXPECT_EQ(Exists(path), existed) << existed;
    }
    // Once touched, the prepared file stays.
    DataFileDesc used;
    std::string usedPath = dir / "used.txt";
    ASSERT_EQ(TxtOpenPrep(&used, usedPath.c_str(), 0, 1), 0);
    used.FlagsC &= static_cast<uint8_t>(~kFlagCPreparedUntouched);  // what the first record operation does
    EXPECT_EQ(TxtClose(&used, kCloseNormal), 0);
    EXPECT_TRUE(Exists(usedPath));

    // Mode 2 deletes an exclusive file and closes a shared one normally.
    std::string ex = dir / "ex.txt", sh = dir / "sh.txt";
    WriteWholeFile(ex, "x\n");
    WriteWholeFile(sh, "x\n");
    DataFileDesc exclusive, shared;
    ASSERT_EQ(TxtOpenPrep(&exclusive, ex.c_str(), kOpenModeExclusive, 0), 0);
    ASSERT_EQ(TxtOpenPrep(&shared, sh.c_str(), kOpenModeShared, 0), 0);
    EXPECT_EQ(TxtClose(&exclusive, kCloseDelete), 0);
    EXPECT_EQ(TxtClose(&shared, kCloseDelete), 0);
    EXPECT_FALSE(Exists(ex));
    EXPECT_TRUE(Exists(sh));
    EXPECT_EQ(shared.Name, nullptr);  // released

    // A suspending close closes the OS file and keeps name and options.
    DataFileDesc suspended;
    suspended.RecordLength = 40;
    ASSERT_EQ(TxtOpenPrep(&suspended, sh.c_str(), kOpenModeShared, 0), 0);
    // Set around this one close, since the state belongs to the task and would turn later closes
    // into suspending ones too.
    task.state.SuspendClose = 1;
    EXPECT_EQ(TxtClose(&suspended, kCloseNormal), 0);
    task.state.SuspendClose = 0;
    EXPECT_FALSE(suspended.Handle);
    EXPECT_TRUE(suspended.OpenMode & kModeSuspended);
    EXPECT_STREQ(suspended.Name, sh.c_str());
    EXPECT_EQ(suspended.RecordLength, 40);
    // The suspended descriptor still holds its name; this call gives it up, which shows as a null
    // Name.
    TxtReleaseFd(&suspended);
    EXPECT_EQ(suspended.Name, nullptr);
  }).join();
}

// A failed open must leave no record buffer behind, and the path it tried has to be found in the
// task state.
TEST(TxtOpenPrep, MissingFileNamesThePathTried) {
  ScratchDir dir;
  std::thread([&] {
    TxtTask task;
    DataFileDesc desc;
    std::string path = dir / "absent.txt";
    EXPECT_EQ(FormatErrorCode(TxtOpenPrep(&desc, path.c_str(), 0, 0)), "I03");
    EXPECT_EQ(task.errnoValue, ENOENT);
    EXPECT_STREQ(task.state.ErrorName, path.c_str());
    EXPECT_EQ(desc.RecordBuffer, nullptr);
  }).join();
}

}  // namespace
}  // namespace talfm
