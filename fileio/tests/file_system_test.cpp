/*
 * Tests FileSystemInit, which ties a context and a state record to the calling thread after
 * checking the version number and the context pointer. Successful calls run in short-lived
 * threads, so the test runner's own thread stays unbound.
 */
#include <gtest/gtest.h>

#include <thread>

#include "fileio/file_handler_state.h"
#include "fileio/task_context.h"

namespace talfm {
namespace {

TEST(FileSystemInit, RefusesOtherVersionsAndMissingContext) {
  TaskContext context;
  FileHandlerState state;
  EXPECT_EQ(FileSystemInit(52, &context, &state), 1);
  EXPECT_EQ(FileSystemInit(54, &context, &state), 1);
  EXPECT_EQ(FileSystemInit(53, nullptr, &state), 2);
}

TEST(FileSystemInit, InstallsAllocatorPairAndDefaults) {
  std::thread([] {
    TaskContext context;
    FileHandlerState state;
    // Half a pair must not survive: memory from one allocator would otherwise reach the other's
    // Free. This Alloc returns null, so the non-null result below proves the replacement.
    context.Callbacks.Alloc = [](size_t) -> void* { return nullptr; };  // Free left empty: both are replaced
    ASSERT_EQ(FileSystemInit(53, &context, &state), 0);
    void* p = context.Callbacks.Alloc(16);
    ASSERT_NE(p, nullptr);
    context.Callbacks.Free(p);
    EXPECT_NE(context.Callbacks.Log, nullptr);
    EXPECT_EQ(context.FilepiYieldCount, 1u);
    EXPECT_EQ(context.SectorBufferPtr, context.SectorBuffer);
    EXPECT_EQ(CurrentTaskContext(), &context);
    EXPECT_EQ(CurrentFileHandlerState(), &state);
    // The caller gives back the host and user names, through the Free installed in the same
    // context.
    context.Callbacks.Free(const_cast<char*>(context.HostName));
    context.Callbacks.Free(const_cast<char*>(context.UserName));
  }).join();
}

TEST(FileSystemInit, EachTaskSeesItsOwnRecords) {
  TaskContext a, b;
  FileHandlerState sa, sb;
  TaskContext* seenA = nullptr;
  TaskContext* seenB = nullptr;
  std::thread ta([&] {
    FileSystemInit(53, &a, &sa);
    seenA = CurrentTaskContext();
  });
  std::thread tb([&] {
    FileSystemInit(53, &b, &sb);
    seenB = CurrentTaskContext();
  });
  ta.join();
  tb.join();
  // Read only after both joins, so the threads' writes are complete.
  EXPECT_EQ(seenA, &a);
  EXPECT_EQ(seenB, &b);
  for (TaskContext* c : {&a, &b}) {
    c->Callbacks.Free(const_cast<char*>(c->HostName));
    c->Callbacks.Free(const_cast<char*>(c->UserName));
  }
}

}  // namespace
}  // namespace talfm
