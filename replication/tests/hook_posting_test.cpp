// The file layer's change hooks meeting a full replicator queue: a writer that waits for room in the queue must not
// hold the file's mutex, which the replicator takes to read the file for a secondary; and the hooks of one file
// still reach the queue in the order the changes reached the disk.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/process_state.h"
#include "core/task_locals.h"
#include "core/task_queue.h"
#include "fileio/bytes.h"
#include "fileio/file_change_hooks.h"
#include "fileio/file_handle.h"
#include "replication/hooks.h"

namespace talfm {
namespace {

constexpr uint32_t kFileId = 7;

void IdleReplicator() {}

uint32_t OpenAsReplicated(const char*) { return kFileId; }
void PostWrite(uint32_t id, uint64_t offset, uint32_t length, const uint8_t* data) {
  RepHookWrite(id, static_cast<uint32_t>(offset), static_cast<uint32_t>(offset >> 32), length, data);
}
void PostTruncate(uint32_t id, uint64_t size) {
  RepHookTruncate(id, static_cast<uint32_t>(size), static_cast<uint32_t>(size >> 32));
}

uint64_t SizeOnDisk(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

class HookPostingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetRepQueueStartDelay(0);
    ASSERT_EQ(RepQueueCreate(IdleReplicator), 0);
    FileChangeHooks hooks;
    hooks.Open = OpenAsReplicated;
    hooks.Write = PostWrite;
    hooks.Truncate = PostTruncate;
    InstallFileChangeHooks(hooks);
    SetFileOpenOnce(true);
    char dir[] = "/tmp/talfm-hookpost-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    path_ = dir_ + "/data.dat";
    int fd = ::open(path_.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "0123456789abcdef", 16), 16);
    ::close(fd);
  }
  void TearDown() override {
    while (QueueRecord* r = RepQueueGet()) RepQueueFree(r);
    InstallFileChangeHooks(FileChangeHooks{});
    RepQueueDestroy();
    ::unlink(path_.c_str());
    ::rmdir(dir_.c_str());
  }
  std::string dir_, path_;
};

struct BlockedChange {
  const char* name;
  bool truncate;
  uint64_t sizeAfter;
};

// The queue holds its limit; a client changes the file and waits for room; the replicator then opens the file to
// answer a secondary. The replicator must get the file (and so go on to drain the queue).
TEST_F(HookPostingTest, ReplicatorOpensTheFileWhileAWriterWaitsForTheQueue) {
  const BlockedChange cases[] = {{"write", false, 26}, {"truncate", true, 4}};
  for (const BlockedChange& c : cases) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < kReplicatorQueueLimit; ++i) ASSERT_EQ(RepQueuePost(99, "x", 0, nullptr, 0), 0);
    FileHandle h = FileOpenPath(path_.c_str(), O_RDWR, 0666);
    ASSERT_NE(h, kNoFileHandle);
    std::thread writer([&] {
      if (c.truncate) {
        EXPECT_EQ(FileTruncate(h, 4), 0);
      } else {
        FileSeek(h, 16, SEEK_SET);
        EXPECT_EQ(FileWrite(h, "ABCDEFGHIJ", 10), 10);
      }
    });
    while (SizeOnDisk(path_) != c.sizeAfter) std::this_thread::yield();
    std::future<int> opened = std::async(std::launch::async, [&] {
      SharedFile* sf = nullptr;
      int fd = SharedFileOpenHeld(path_.c_str(), 0, &sf);
      if (fd >= 0) SharedFileReleaseHeld(sf);
      return fd;
    });
    bool got = opened.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    EXPECT_TRUE(got) << "the replicator's open waited for the file mutex held by a writer blocked on the queue";
    // Draining the queue releases the writer in every case, so the test ends either way.
    std::vector<uint32_t> types;
    while (types.size() < kReplicatorQueueLimit + 1u) {
      if (QueueRecord* r = RepQueueGet()) {
        types.push_back(r->type);
        RepQueueFree(r);
      } else {
        std::this_thread::yield();
      }
    }
    writer.join();
    EXPECT_GE(opened.get(), 0);
    EXPECT_EQ(types.back(), c.truncate ? static_cast<uint32_t>(kRepRecTruncate) : static_cast<uint32_t>(kRepRecWrite));
    EXPECT_EQ(FileClose(h), 0);
    int fd = ::open(path_.c_str(), O_RDWR | O_TRUNC);
    ASSERT_EQ(::write(fd, "0123456789abcdef", 16), 16);
    ::close(fd);
  }
}

// Two clients write the same bytes of one file at once: the last write record posted carries what the file holds.
TEST_F(HookPostingTest, WritesOfOneFileArePostedInDiskOrder) {
  std::atomic<bool> done{false};
  std::vector<uint8_t> last;
  std::thread drain([&] {
    for (;;) {
      QueueRecord* r = RepQueueGet();
      if (!r) {
        if (done.load()) return;
        std::this_thread::yield();
        continue;
      }
      if (r->type == kRepRecWrite) last.assign(r->data.begin() + 16, r->data.begin() + r->length);
      RepQueueFree(r);
    }
  });
  auto writeMany = [&](char fill) {
    FileHandle h = FileOpenPath(path_.c_str(), O_RDWR, 0666);
    ASSERT_NE(h, kNoFileHandle);
    std::string bytes(8, fill);
    for (int i = 0; i < 300; ++i) {
      FileSeek(h, 0, SEEK_SET);
      ASSERT_EQ(FileWrite(h, bytes.data(), bytes.size()), 8);
    }
    FileClose(h);
  };
  std::thread a(writeMany, 'A'), b(writeMany, 'B');
  a.join();
  b.join();
  done.store(true);
  drain.join();
  char onDisk[8] = {};
  int fd = ::open(path_.c_str(), O_RDONLY);
  ASSERT_EQ(::read(fd, onDisk, 8), 8);
  ::close(fd);
  ASSERT_EQ(last.size(), 8u);
  EXPECT_EQ(std::string(onDisk, 8), std::string(last.begin(), last.end()));
}

// A private descriptor opened with O_APPEND writes at the end of the file whatever its position says: the record
// carries the offset the bytes really went to.
TEST_F(HookPostingTest, AppendingPrivateHandlePostsTheRealOffset) {
  FileHandle h = PrivateFileOpen(path_.c_str(), O_WRONLY | O_APPEND, 0666);
  ASSERT_NE(h, kNoFileHandle);
  ASSERT_EQ(FileWrite(h, "tail", 4), 4);
  FileClose(h);
  QueueRecord* r = RepQueueGet();
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(r->type, static_cast<uint32_t>(kRepRecWrite));
  uint32_t low = 0, high = 0, length = 0;
  ByteView v(r->data.data(), r->length);
  ASSERT_TRUE(v.GetU32(4, low) && v.GetU32(8, high) && v.GetU32(12, length));
  EXPECT_EQ(low, 16u);
  EXPECT_EQ(high, 0u);
  EXPECT_EQ(length, 4u);
  RepQueueFree(r);
}

}  // namespace
}  // namespace talfm
