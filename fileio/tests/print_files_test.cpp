#include "fileio/print_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "fileio/file_names.h"
#include "fileio/tests/record_test_support.h"

namespace talfm {
namespace {

using testing::ReadWholeFile;
using testing::RecordTask;
using testing::ScratchDir;
using testing::TaskThread;
using testing::WriteWholeFile;

// A print descriptor as the spool open request makes it: zeroed, with its name from the Alloc slot.
DataFileDesc* NewSpool(const std::string& name) {
  auto* d = new DataFileDesc();
  d->Name = static_cast<char*>(HookAlloc(name.size() + 1));
  std::memcpy(d->Name, name.c_str(), name.size() + 1);
  return d;
}

// A print open without waiting whose descriptor is dropped at once: its result.
ErrorCode OpenOnce(const std::string& name) {
  DataFileDesc* d = NewSpool(name);
  ErrorCode rc = SplOpen(d, 0, 0, 1, 1, 0);
  if (rc == 0) SplTerminate(d, 1, 0);
  else HookFree(d->Name);
  delete d;
  return rc;
}

ErrorCode Put(DataFileDesc* d, const std::string& text) {
  for (unsigned char c : text) {
    if (ErrorCode rc = SplPutChar(d, c)) return rc;
  }
  return 0;
}

void Close(DataFileDesc* d) {
  EXPECT_EQ(SplTerminate(d, 1, 0), 0);
  delete d;
}

// Printer control sequences, form feeds and every other byte go to the spool file as they were written.
const std::string kControl = std::string("\x1b" "E\x1b&l1O") + "Line 1\r\n" + std::string(1, '\0') + "\t\x0c" +
                             "\x1b(s3B" + "\xff\x80" + "last";

TEST(PrintFiles, SpoolsEveryByteBufferedOrNot) {
  ScratchDir dir;
  TaskThread me;
  for (uint16_t buffering : {uint16_t{0}, uint16_t{1}}) {
    std::string path = dir / ("p" + std::to_string(buffering) + ".prn");
    me.Run([&](RecordTask&) {
      DataFileDesc* d = NewSpool(path);
      ASSERT_EQ(SplOpen(d, 1, 66, buffering, 1, 0), 0);
      EXPECT_EQ(d->FlagsC & kFlagCKindMask, kFlagCKindPrint);
      EXPECT_EQ(d->WindowLength, buffering);
      EXPECT_EQ(d->BufferValid, 66);
      EXPECT_FALSE(d->Handle);
      EXPECT_EQ(buffering == 0, d->RecordBuffer != nullptr);
      ASSERT_EQ(Put(d, kControl), 0);
      // Line-buffered: the unfinished last line waits for a flush; unbuffered: it is there at once.
      EXPECT_EQ(ReadWholeFile(path), buffering == 0 ? kControl.substr(0, kControl.rfind('\n') + 1) : kControl);
      EXPECT_EQ(SplFlush(d), 0);
      EXPECT_EQ(ReadWholeFile(path), kControl);
      Close(d);
    });
    EXPECT_EQ(ReadWholeFile(path), kControl);
  }
}

TEST(PrintFiles, NewReplacesAppendFollows) {
  ScratchDir dir;
  std::string path = dir / "out.prn";
  TaskThread me;
  me.Run([&](RecordTask&) {
    for (const char* text : {"first\n", "second\n"}) {
      DataFileDesc* d = NewSpool(path);
      ASSERT_EQ(SplOpen(d, 1, 0, 0, 1, 0), 0);
      Put(d, text);
      Close(d);
    }
    EXPECT_EQ(ReadWholeFile(path), "second\n");
    DataFileDesc* d = NewSpool(path);
    ASSERT_EQ(SplOpen(d, 0, 0, 0, 1, 0), 0);
    Put(d, "third\n");
    Close(d);
    EXPECT_EQ(ReadWholeFile(path), "second\nthird\n");
  });
}

TEST(PrintFiles, LockRegionKeepsWritersApart) {
  ScratchDir dir;
  std::string path = dir / "busy.prn";
  TaskThread a, b;
  DataFileDesc* first = nullptr;
  a.Run([&](RecordTask&) {
    first = NewSpool(path);
    ASSERT_EQ(SplOpen(first, 1, 0, 1, 1, 0), 0);
    Put(first, "A-output\n");
  });
  // Without waiting: S01, and the file that the other task writes is not emptied by the new open.
  b.Run([&](RecordTask&) {
    DataFileDesc* d = NewSpool(path);
    EXPECT_EQ(SplOpen(d, 1, 0, 1, 1, 0), kSplLockBusy);
    EXPECT_EQ(d->PrintStream, nullptr);
    HookFree(d->Name);
    delete d;
  });
  EXPECT_EQ(ReadWholeFile(path), "A-output\n");
  // Waiting: the open completes once the other task has closed.
  std::atomic<bool> opened{false};
  DataFileDesc* second = nullptr;
  auto waiting = b.Post([&](RecordTask&) {
    second = NewSpool(path);
    EXPECT_EQ(SplOpen(second, 0, 0, 1, 0, 0), 0);
    opened = true;
    Put(second, "B-output\n");
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_FALSE(opened.load());
  a.Run([&](RecordTask&) { Close(first); });
  waiting.get();
  EXPECT_TRUE(opened.load());
  b.Run([&](RecordTask&) { Close(second); });
  EXPECT_EQ(ReadWholeFile(path), "A-output\nB-output\n");
}

void OnSignal(int) {}

TEST(PrintFiles, InterruptedLockWaitGivesOne) {
  ScratchDir dir;
  std::string path = dir / "intr.prn";
  struct sigaction action, old;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = OnSignal;  // no SA_RESTART: the wait is interrupted
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR2, &action, &old), 0);
  TaskThread a;
  DataFileDesc* holder = nullptr;
  a.Run([&](RecordTask&) {
    holder = NewSpool(path);
    ASSERT_EQ(SplOpen(holder, 1, 0, 1, 1, 0), 0);
  });
  std::atomic<pthread_t> waiter{};
  std::atomic<bool> started{false};
  ErrorCode result = 0;
  std::thread t([&] {
    RecordTask task;
    waiter = pthread_self();
    started = true;
    DataFileDesc* d = NewSpool(path);
    result = SplOpen(d, 0, 0, 1, 0, 0);
    HookFree(d->Name);
    delete d;
  });
  while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  pthread_kill(waiter.load(), SIGUSR2);
  t.join();
  EXPECT_EQ(result, kSplInterrupted);
  a.Run([&](RecordTask&) { Close(holder); });
  sigaction(SIGUSR2, &old, nullptr);
}

TEST(PrintFiles, SuspendKeepsTheDescriptorAndReopenAppends) {
  ScratchDir dir;
  std::string path = dir / "susp.prn";
  TaskThread me;
  me.Run([&](RecordTask& t) {
    DataFileDesc* d = NewSpool(path);
    ASSERT_EQ(SplOpen(d, 1, 12, 0, 1, 0), 0);
    Put(d, "page 1\n");
    t.state.SuspendClose = 1;
    EXPECT_EQ(SplTerminate(d, 1, 0), 0);
    t.state.SuspendClose = 0;
    EXPECT_TRUE(d->OpenMode & kModeSuspended);
    EXPECT_EQ(d->PrintStream, nullptr);
    EXPECT_STREQ(d->Name, path.c_str());
    EXPECT_EQ(d->BufferValid, 12);
    EXPECT_EQ(ReadWholeFile(path), "page 1\n");
    EXPECT_EQ(SplPutChar(d, 'x'), 0);  // no stream: nothing happens
    ASSERT_EQ(SplReopen(d, 1), 0);
    EXPECT_FALSE(d->OpenMode & kModeSuspended);
    EXPECT_EQ(d->BufferValid, 12);
    EXPECT_EQ(d->WindowLength, 0);
    Put(d, "page 2\n");
    Close(d);
    EXPECT_EQ(ReadWholeFile(path), "page 1\npage 2\n");
  });
}

TEST(PrintFiles, ResultCodes) {
  ScratchDir dir;
  TaskThread me;
  me.Run([&](RecordTask&) {
    // A spool file that cannot be opened.
    DataFileDesc* d = NewSpool(dir / "nodir/x.prn");
    EXPECT_EQ(SplOpen(d, 1, 0, 0, 1, 0), kSplOpenFailed);
    HookFree(d->Name);
    delete d;

    // Not a print descriptor.
    d = NewSpool(dir / "k.prn");
    ASSERT_EQ(SplOpen(d, 1, 0, 0, 1, 0), 0);
    d->FlagsC = static_cast<uint8_t>((d->FlagsC & ~kFlagCKindMask) | kFlagCKindTxt);
    EXPECT_EQ(SplPutChar(d, 'a'), kSplNotPrintFile);
    EXPECT_EQ(SplFlush(d), kSplNotPrintFile);
    EXPECT_EQ(SplTerminate(d, 1, 0), kSplNotPrintFile);
    EXPECT_EQ(SplReopen(d, 1), kSplNotPrintFile);
    d->FlagsC = static_cast<uint8_t>((d->FlagsC & ~kFlagCKindMask) | kFlagCKindPrint);
    // A close that keeps its buffer leaves it with the descriptor.
    uint8_t* buffer = d->RecordBuffer;
    EXPECT_EQ(SplTerminate(d, 0, 0), 0);
    EXPECT_EQ(d->RecordBuffer, buffer);
    EXPECT_EQ(d->Name, nullptr);
    EXPECT_EQ(SplTerminate(d, 1, 0), 0);  // no stream any more
    HookFree(d->RecordBuffer);
    delete d;

    // A write that fails: the device is full.
    if (access("/dev/full", W_OK) == 0) {
      d = NewSpool("/dev/full");
      ASSERT_EQ(SplOpen(d, 0, 0, 1, 1, 0), 0);
      EXPECT_EQ(SplPutChar(d, 'a'), kSplWriteFailed);
      SplTerminate(d, 1, 0);
      delete d;
    }
  });
}

// Threads of this process.
size_t ThreadCount() {
  size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) n += entry.is_directory();
  return n;
}

TEST(PrintFiles, OpenThatDoesNotCompleteInTimeFails) {
  ScratchDir dir;
  std::string fifo = dir / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
  SetSpoolOpenLimit(100);
  TaskThread me;
  size_t threadsBefore = ThreadCount();
  auto started = std::chrono::steady_clock::now();
  me.Run([&](RecordTask&) { EXPECT_EQ(OpenOnce(fifo), kSplOpenFailed); });
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  // Many attempts on the FIFO that never gets a reader: the helper thread of each ends on its own. Wait for that
  // (bounded), not for a time.
  SetSpoolOpenLimit(20);
  me.Run([&](RecordTask&) {
    for (int i = 0; i < 20; ++i) EXPECT_EQ(OpenOnce(fifo), kSplOpenFailed);
  });
  auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (ThreadCount() > threadsBefore && std::chrono::steady_clock::now() < giveUp)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_LE(ThreadCount(), threadsBefore);
  SetSpoolOpenLimit(kDefaultSpoolOpenLimitMillis);
  // A reader lets the abandoned open finish; it closes what it got.
  int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  close(reader);
}

TEST(PrintFiles, NameGoesThroughTheNameRules) {
  ScratchDir dir;
  testing::FakeConfig()["KOBENV_FCSPOOL"] = dir.path();
  TaskThread me;
  me.Run([&](RecordTask&) {
    DataFileDesc* d = NewSpool("$FCSPOOL/named.prn");
    ASSERT_EQ(SplOpen(d, 1, 0, 1, 1, 0), 0);
    Put(d, "ok");
    Close(d);
  });
  testing::FakeConfig().erase("KOBENV_FCSPOOL");
  EXPECT_EQ(ReadWholeFile(dir / "named.prn"), "ok");
}

}  // namespace
}  // namespace talfm
