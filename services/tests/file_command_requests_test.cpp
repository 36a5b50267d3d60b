// End-to-end tests of the file settings, information, reopen, file-level command and block channel requests: a real
// talfm on a loopback port, driven by a test client.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "server/tests/support/test_client.h"
#include "services/tests/support/request_suite.h"

namespace talfm {
namespace {

using namespace services_test;  // the client, the server, the fixtures, message helpers, kOk and kError

constexpr uint32_t kUnknownFile = 0x4905;
constexpr uint32_t kDoesNotFit = 0x4981;
constexpr uint32_t kBlockError = 0x4972;

class FileCommandRequests : public services_test::ClientSuite {
 protected:
  static uint32_t Result(const std::vector<uint8_t>& r) {
    uint32_t code = GetU32(r, 4);
    if (code == kOk) return 0;
    return code == kError ? GetU32(r, 12) : code;
  }

  uint32_t Open(const std::string& name, uint16_t recordLength = 0) {
    std::vector<uint8_t> m = Message(346, 0x5050);
    PutU32(m, 12, recordLength);
    PutU32(m, 20, 0x4);
    std::memcpy(m.data() + 36, name.data(), name.size());
    m[339] = 2;
    auto r = Ask(m);
    return GetU32(r, 4) == 0x5150u ? GetU32(r, 12) : 0;
  }
  uint32_t Close(uint32_t id, uint8_t suspend = 0) {
    std::vector<uint8_t> m = Message(24, 0x5051, id);
    m[20] = suspend;
    return Result(Ask(m));
  }
  std::vector<uint8_t> Info(uint32_t id, uint32_t item) {
    std::vector<uint8_t> m = Message(20, 0x5061, id);
    PutU32(m, 16, item);
    return Ask(m);
  }

  // A message with a name (NUL-ended) at offset.
  static std::vector<uint8_t> Named(uint32_t code, size_t at, const std::string& name) {
    std::vector<uint8_t> m = Message(static_cast<uint32_t>(at + name.size() + 1), code);
    std::memcpy(m.data() + at, name.data(), name.size());
    return m;
  }
  static std::vector<uint8_t> TwoNames(uint32_t code, const std::string& a, const std::string& b) {
    std::vector<uint8_t> m = Message(static_cast<uint32_t>(16 + a.size() + 1 + b.size() + 1), code,
                                     static_cast<uint32_t>(a.size() + 1));
    std::memcpy(m.data() + 16, a.data(), a.size());
    std::memcpy(m.data() + 16 + a.size() + 1, b.data(), b.size());
    return m;
  }
  uint32_t Erase(const std::string& name, uint8_t flags) {
    std::vector<uint8_t> m = Named(0x5064, 13, name);
    m[12] = flags;
    return Result(Ask(m));
  }
  uint32_t BlockOpen(const std::string& name, uint32_t size, bool create) {
    std::vector<uint8_t> m = Named(0x5091, 17, name);
    PutU32(m, 12, size);
    m[16] = create;
    return Result(Ask(m));
  }
  uint32_t BlockWrite(const std::string& data) {
    std::vector<uint8_t> m = Message(static_cast<uint32_t>(16 + data.size()), 0x5093,
                                     static_cast<uint32_t>(data.size()));
    std::memcpy(m.data() + 16, data.data(), data.size());
    return Result(Ask(m));
  }
};

TEST_F(FileCommandRequests, InformationItemsAndTerminator) {
  server_->Write("info.txt", "abc\n");
  uint32_t id = Open("info.txt", 12);
  ASSERT_NE(id, 0u);

  auto length = Info(id, 258);
  ASSERT_EQ(GetU32(length, 4), 0x5160u);
  EXPECT_EQ(GetU32(length, 0), 16u);
  EXPECT_EQ(GetU32(length, 12), 12u);

  auto name = Info(id, 263);
  ASSERT_EQ(GetU32(name, 4), 0x5161u);
  std::string text = testing_support::GetText(name, 16, 1000);
  EXPECT_NE(text.find("info.txt"), std::string::npos) << text;
  EXPECT_EQ(GetU32(name, 0), text.size() + 16);

  // An item outside the table answers the value 0.
  auto outside = Info(id, 400);
  ASSERT_EQ(GetU32(outside, 4), 0x5160u);
  EXPECT_EQ(GetU32(outside, 12), 0u);
  EXPECT_EQ(Result(Info(0x9999, 258)), kUnknownFile);

  // The terminator set by request is what the information item reports.
  std::vector<uint8_t> set = Message(20, 0x5060, id);
  PutU32(set, 16, 1);
  EXPECT_EQ(Result(Ask(set)), 0u);
  EXPECT_EQ(GetU32(Info(id, 259), 12), 1u);
  EXPECT_EQ(Close(id), 0u);
}

TEST_F(FileCommandRequests, ReopenOfASuspendedFile) {
  server_->Write("reopen.txt", "one\n");
  uint32_t id = Open("reopen.txt");
  ASSERT_NE(id, 0u);
  EXPECT_EQ(Close(id, 1), 0u);
  EXPECT_EQ(Result(Ask(Message(16, 0x5079, id))), 0u);
  // Open again: the end of file is found.
  auto eof = Ask(Message(16, 0x5057, id));
  ASSERT_EQ(GetU32(eof, 4), 0x5154u);
  EXPECT_EQ(GetU32(eof, 12), 4u);
  // A reopen of a file that is open already changes nothing.
  EXPECT_EQ(Result(Ask(Message(16, 0x5079, id))), 0u);
  EXPECT_EQ(Close(id), 0u);
  EXPECT_EQ(Result(Ask(Message(16, 0x5079, id))), kUnknownFile);
}

TEST_F(FileCommandRequests, EraseRenameCopyAndDirectoryEntry) {
  server_->Write("cmd-a.lst", "alpha\n");
  server_->Write("cmd-taken.lst", "taken\n");

  EXPECT_EQ(Result(Ask(TwoNames(0x5090, "cmd-a.lst", "cmd-copy.lst"))), 0u);
  EXPECT_EQ(FileText("cmd-copy.lst"), "alpha\n");
  EXPECT_EQ(Result(Ask(TwoNames(0x5090, "cmd-missing.lst", "cmd-x.lst"))), kBlockError);

  EXPECT_EQ(Result(Ask(TwoNames(0x5065, "cmd-copy.lst", "cmd-moved.lst"))), 0u);
  EXPECT_FALSE(Exists("cmd-copy.lst"));
  EXPECT_EQ(FileText("cmd-moved.lst"), "alpha\n");
  // A rename onto an existing name fails and keeps both files.
  EXPECT_EQ(Result(Ask(TwoNames(0x5065, "cmd-moved.lst", "cmd-taken.lst"))), 0x4931u);
  EXPECT_EQ(FileText("cmd-taken.lst"), "taken\n");

  // The directory entry of a pattern: the name field holds the entry's name.
  std::vector<uint8_t> list = Named(0x5066, 16, "cmd-mov*.lst");
  PutU32(list, 12, 0x04);
  auto entry = Ask(list);
  ASSERT_EQ(GetU32(entry, 4), 0x5162u);
  uint32_t n = GetU32(entry, 12);
  ASSERT_GT(n, 0u);
  EXPECT_EQ(GetU32(entry, 0), n + 20);
  std::string record(entry.begin() + 16, entry.begin() + 16 + n);
  EXPECT_NE(record.find("cmd-moved.lst"), std::string::npos);
  std::vector<uint8_t> none = Named(0x5066, 16, "cmd-none*.zzz");
  PutU32(none, 12, 0x04);
  auto nothing = Ask(none);
  ASSERT_EQ(GetU32(nothing, 4), 0x5162u);
  EXPECT_EQ(GetU32(nothing, 0), 20u);
  EXPECT_EQ(GetU32(nothing, 12), 0xFFFFFFFFu);

  EXPECT_EQ(Erase("cmd-moved.lst", 0), 0u);
  EXPECT_FALSE(Exists("cmd-moved.lst"));
  EXPECT_EQ(Erase("cmd-moved.lst", 0), 0u);       // missing, and that is not asked to be an error
  EXPECT_EQ(Erase("cmd-moved.lst", 1), 0x4930u);  // missing is an error
}

// A directory entry record with long names and both directory fields is longer than the task's name buffer: it
// is answered in full, not as "nothing found".
TEST_F(FileCommandRequests, LongDirectoryEntryRecordIsAnswered) {
  std::string directory = std::string(120, 'd') + "/" + std::string(120, 'e');
  std::filesystem::create_directories(server_->dir() / directory);
  std::string name(250, 'n');
  server_->Write(directory + "/" + name + ".lst", "x\n");
  std::vector<uint8_t> list = Named(0x5066, 16, directory + "/" + std::string(150, 'n') + "*.lst");
  PutU32(list, 12, 0x7F);  // every field
  auto entry = Ask(list);
  ASSERT_EQ(GetU32(entry, 4), 0x5162u);
  uint32_t n = GetU32(entry, 12);
  ASSERT_NE(n, 0xFFFFFFFFu) << "answered as nothing found";
  EXPECT_GT(n, 1000u);
  ASSERT_EQ(GetU32(entry, 0), n + 20);
  std::string record(entry.begin() + 16, entry.begin() + 16 + n);
  EXPECT_NE(record.find(name + ".lst"), std::string::npos);
  EXPECT_EQ(record.substr(n - 4), std::string(4, '\0'));
}

TEST_F(FileCommandRequests, BlockChannelWritesAndReadsAFile) {
  ASSERT_EQ(BlockOpen("blk.bin", 64, true), 0u);
  EXPECT_EQ(BlockWrite("hello "), 0u);
  EXPECT_EQ(BlockWrite("world"), 0u);
  EXPECT_EQ(Result(Ask(Message(12, 0x5094))), 0u);
  EXPECT_EQ(FileText("blk.bin"), "hello world");

  // Blocks of 5: 5, 5, 1 and then 0 bytes; the length word is 20 for 0 and 1 byte, count + 19 otherwise.
  ASSERT_EQ(BlockOpen("blk.bin", 5, false), 0u);
  struct Expect {
    uint32_t count, length;
    std::string data;
  } blocks[] = {{5, 24, "hello"}, {5, 24, " worl"}, {1, 20, "d"}, {0, 20, ""}};
  for (const Expect& b : blocks) {
    SCOPED_TRACE(b.data);
    auto r = Ask(Message(12, 0x5092));
    ASSERT_EQ(GetU32(r, 4), 0x5190u);
    EXPECT_EQ(GetU32(r, 12), b.count);
    EXPECT_EQ(GetU32(r, 0), b.length);
    ASSERT_GE(r.size(), 16 + b.count);
    EXPECT_EQ(std::string(r.begin() + 16, r.begin() + 16 + b.count), b.data);
  }
  // A new open closes the old block file first; a missing file is refused.
  EXPECT_EQ(BlockOpen("blk-missing.bin", 5, false), kBlockError);
  EXPECT_EQ(Result(Ask(Message(12, 0x5092))), kBlockError);  // nothing open to read
  EXPECT_EQ(BlockWrite("ignored"), 0u);                       // nothing open: nothing written
  EXPECT_EQ(Result(Ask(Message(12, 0x5094))), 0u);
  // A block that the message buffer cannot hold is refused.
  EXPECT_EQ(BlockOpen("blk.bin", 0x00FFFFFF, false), kBlockError);
  EXPECT_EQ(FileText("blk.bin"), "hello world");

  // Backslashes name directories.
  std::filesystem::create_directories(PathOf("blkdir"));
  ASSERT_EQ(BlockOpen("blkdir\\inner.bin", 16, true), 0u);
  EXPECT_EQ(BlockWrite("x"), 0u);
  EXPECT_EQ(Result(Ask(Message(12, 0x5094))), 0u);
  EXPECT_EQ(FileText("blkdir/inner.bin"), "x");
}

// Nothing empties or removes a file that another client holds: a PREPARE that did not make the file, or whose file
// another client opened meanwhile, leaves it at its close; creating opens and COPY refuse a held destination.
TEST_F(FileCommandRequests, HeldFilesAreNeitherEmptiedNorRemoved) {
  auto prepare = [&](const std::string& name, TestClient* c = nullptr) {
    std::vector<uint8_t> m = Message(346, 0x505C);
    PutU32(m, 20, 0x4);
    std::memcpy(m.data() + 36, name.data(), name.size());
    m[339] = 2;
    auto r = Ask(m, c);
    return GetU32(r, 4) == 0x5153u ? GetU32(r, 12) : 0u;
  };
  TestClient other;
  ASSERT_TRUE(other.Open(server_->port()));
  auto openBy = [&](TestClient& c, const std::string& name) {
    std::vector<uint8_t> m = Message(346, 0x5050);
    PutU32(m, 20, 0x4);
    std::memcpy(m.data() + 36, name.data(), name.size());
    m[339] = 2;
    auto r = Ask(m, &c);
    return GetU32(r, 4) == 0x5150u ? GetU32(r, 12) : 0u;
  };
  auto closeBy = [&](TestClient& c, uint32_t id) { return Result(Ask(Message(24, 0x5051, id), &c)); };

  // A PREPARE that made the file and was never used removes it; one of an existing file keeps it.
  uint32_t id = prepare("prep-new.txt");
  ASSERT_NE(id, 0u);
  EXPECT_EQ(Close(id), 0u);
  EXPECT_FALSE(Exists("prep-new.txt"));
  server_->Write("prep-old.txt", "kept\n");
  id = prepare("prep-old.txt");
  ASSERT_NE(id, 0u);
  EXPECT_EQ(Close(id), 0u);
  EXPECT_EQ(FileText("prep-old.txt"), "kept\n");
  // A file made by a PREPARE that another client opened meanwhile stays.
  id = prepare("prep-shared.txt");
  ASSERT_NE(id, 0u);
  uint32_t held = openBy(other, "prep-shared.txt");
  ASSERT_NE(held, 0u);
  EXPECT_EQ(Close(id), 0u);
  EXPECT_TRUE(Exists("prep-shared.txt"));
  EXPECT_EQ(closeBy(other, held), 0u);

  // Opens that empty their file, and COPY onto a file, refuse a file that another client holds.
  struct Case {
    const char* name;
    std::function<bool()> refused;  // runs the request on "held.txt"
  };
  auto rawCreate = [&]() {
    std::vector<uint8_t> m = Named(0x5400, 16, "held.txt");
    PutU32(m, 12, 1);  // create
    auto r = Ask(m);
    if (GetU32(r, 16) != 0xFFFFFFFFu) {
      Ask(Message(16, 0x5404, GetU32(r, 16)));
      return false;
    }
    EXPECT_EQ(GetU32(r, 12), 13u);  // the lock refusal's errno
    return true;
  };
  const Case cases[] = {
      {"raw create", rawCreate},
      {"block open with create", [&] { return BlockOpen("held.txt", 16, true) == kBlockError; }},
      {"copy", [&] {
         server_->Write("copy-src.txt", "new\n");
         return Result(Ask(TwoNames(0x5090, "copy-src.txt", "held.txt"))) != 0;
       }},
  };
  for (const Case& c : cases) {
    server_->Write("held.txt", "precious\n");
    held = openBy(other, "held.txt");
    ASSERT_NE(held, 0u);
    EXPECT_TRUE(c.refused()) << c.name;
    EXPECT_EQ(FileText("held.txt"), "precious\n") << c.name;
    EXPECT_EQ(closeBy(other, held), 0u);
    // Nobody holds it now: the same request empties (or replaces) it.
    EXPECT_FALSE(c.refused()) << c.name;
    EXPECT_NE(FileText("held.txt"), "precious\n") << c.name;
    Ask(Message(12, 0x5094));  // closes a block channel left open
  }
}

TEST_F(FileCommandRequests, RawFileOpenSeekReadWriteClose) {
  server_->Write("raw.bin", "0123456789");
  std::vector<uint8_t> open = Named(0x5400, 16, "raw.bin");
  auto opened = Ask(open);
  ASSERT_EQ(GetU32(opened, 4), 0x5450u);
  EXPECT_EQ(GetU32(opened, 12), 0u);  // errno
  uint32_t h = GetU32(opened, 16);
  ASSERT_NE(h, 0xFFFFFFFFu);
  EXPECT_EQ(GetU32(opened, 20), 10u);  // size
  std::string name = testing_support::GetText(opened, 28, 1000);
  EXPECT_NE(name.find("raw.bin"), std::string::npos);
  EXPECT_EQ(GetU32(opened, 0), 32 + name.size());

  auto seek = [&](uint32_t whence, uint32_t offset) {
    std::vector<uint8_t> m = Message(24, 0x5401, h);
    PutU32(m, 16, whence);
    PutU32(m, 20, offset);
    auto r = Ask(m);
    EXPECT_EQ(GetU32(r, 4), 0x5451u);
    EXPECT_EQ(GetU32(r, 0), 24u);
    return GetU32(r, 16);
  };
  auto read = [&](uint32_t handle, uint32_t position, uint32_t mode, uint32_t count) {
    std::vector<uint8_t> m = Message(28, 0x5402, handle);
    PutU32(m, 16, position);
    PutU32(m, 20, mode);
    PutU32(m, 24, count);
    return Ask(m);
  };
  EXPECT_EQ(seek(0, 3), 3u);
  // At the current position, then from a given position.
  auto r = read(h, 0, 0xFFFFFFFF, 4);
  ASSERT_EQ(GetU32(r, 4), 0x5452u);
  EXPECT_EQ(GetU32(r, 16), 4u);
  EXPECT_EQ(GetU32(r, 0), 28u);
  EXPECT_EQ(std::string(r.begin() + 20, r.begin() + 24), "3456");
  r = read(h, 8, 0, 10);
  EXPECT_EQ(GetU32(r, 16), 2u);
  EXPECT_EQ(std::string(r.begin() + 20, r.begin() + 22), "89");
  r = read(h, 0, 0xFFFFFFFF, 4);  // at the end
  EXPECT_EQ(GetU32(r, 16), 0u);
  EXPECT_EQ(GetU32(r, 0), 24u);

  std::vector<uint8_t> write = Message(28, 0x5403, h);
  PutU32(write, 16, 2);
  PutU32(write, 20, 0);
  PutU32(write, 24, 3);
  write.insert(write.end(), {'a', 'b', 'c', 0});
  auto w = Ask(write);
  ASSERT_EQ(GetU32(w, 4), 0x5453u);
  EXPECT_EQ(GetU32(w, 0), 20u);
  EXPECT_EQ(GetU32(w, 16), 3u);

  auto closed = Ask(Message(16, 0x5404, h));
  ASSERT_EQ(GetU32(closed, 4), 0x5455u);
  EXPECT_EQ(GetU32(closed, 16), 0u);
  EXPECT_EQ(FileText("raw.bin"), "01abc56789");

  // A handle that is not open: errno 9 and -1 in the reply, the request itself succeeds.
  r = read(h, 0, 0xFFFFFFFF, 4);
  ASSERT_EQ(GetU32(r, 4), 0x5452u);
  EXPECT_EQ(GetU32(r, 12), 9u);
  EXPECT_EQ(GetU32(r, 16), 0xFFFFFFFFu);
  auto again = Ask(Message(16, 0x5404, h));
  EXPECT_EQ(GetU32(again, 12), 9u);
  // A missing file without create: no handle.
  auto missing = Ask(Named(0x5400, 16, "raw-missing.bin"));
  ASSERT_EQ(GetU32(missing, 4), 0x5450u);
  EXPECT_NE(GetU32(missing, 12), 0u);
  EXPECT_EQ(GetU32(missing, 16), 0xFFFFFFFFu);
  EXPECT_EQ(GetU32(missing, 0), 32u);
  // A write whose count runs past the frame.
  std::vector<uint8_t> lying = Message(28, 0x5403, h);
  PutU32(lying, 20, 0xFFFFFFFF);
  PutU32(lying, 24, 1000);
  auto refused = Ask(lying);
  EXPECT_EQ(GetU32(refused, 12), kDoesNotFit);
  EXPECT_EQ(GetU32(refused, 16), 22u);
}

TEST_F(FileCommandRequests, PrintFileOpenWriteFlushCloseAndSessionEnd) {
  auto open = [&](const std::string& name, uint16_t buffering) {
    std::vector<uint8_t> m = Named(0x5080, 23, name);
    m[16] = uint8_t(buffering);
    m[22] = 1;  // a new file
    return Ask(m);
  };
  auto write = [&](uint32_t id, const std::string& text) {
    std::vector<uint8_t> m = Message(static_cast<uint32_t>(20 + text.size()), 0x5082, id);
    PutU32(m, 16, static_cast<uint32_t>(text.size()));
    std::memcpy(m.data() + 20, text.data(), text.size());
    return Result(Ask(m));
  };
  auto opened = open("print.lst", 0);
  ASSERT_EQ(GetU32(opened, 4), 0x5180u) << std::hex << Result(opened);
  EXPECT_EQ(GetU32(opened, 0), 16u);
  uint32_t id = GetU32(opened, 12);
  EXPECT_EQ(write(id, "line one\npart"), 0u);
  EXPECT_EQ(write(id, ""), 0u);  // count 0 flushes
  EXPECT_EQ(FileText("print.lst"), "line one\npart");
  std::vector<uint8_t> close = Message(18, 0x5081, id);
  EXPECT_EQ(Result(Ask(close)), 0u);
  EXPECT_EQ(Result(Ask(close)), 0x5316u);  // the id is gone
  EXPECT_EQ(write(0x1234, "x"), 0x5316u);

  // A print file still open at the end of the session is closed with its output.
  TestClient other;
  ASSERT_TRUE(other.Open(server_->port()));
  std::vector<uint8_t> m = Named(0x5080, 23, "print2.lst");
  m[16] = 1;  // unbuffered
  m[22] = 1;
  auto second = other.Request(m);
  ASSERT_TRUE(second && GetU32(*second, 4) == 0x5180u);
  std::vector<uint8_t> w = Message(21, 0x5082, GetU32(*second, 12));
  PutU32(w, 16, 1);
  w[20] = 'Z';
  ASSERT_TRUE(other.Request(w));
  other.Logoff();
  EXPECT_EQ(FileText("print2.lst"), "Z");
}

TEST_F(FileCommandRequests, RequestsThatDoNotFitAreRefused) {
  server_->Write("fit.txt", "");
  uint32_t id = Open("fit.txt");
  ASSERT_NE(id, 0u);
  std::vector<uint8_t> pastTheEnd = TwoNames(0x5065, "fit.txt", "other.txt");
  PutU32(pastTheEnd, 12, 5000);
  std::vector<uint8_t> noNul = Named(0x5064, 13, "fit.txt");
  noNul.back() = 'x';
  std::vector<uint8_t> shortWrite = Message(20, 0x5093, 100);
  std::vector<uint8_t> hugeOffset = TwoNames(0x5090, "fit.txt", "copy.txt");
  PutU32(hugeOffset, 12, 0xFFFFFFF0u);
  struct Case {
    const char* name;
    std::vector<uint8_t> message;
  } cases[] = {
      {"second name past the frame", pastTheEnd},
      {"name without its NUL", noNul},
      {"block write count past the frame", shortWrite},
      {"second name offset that wraps", hugeOffset},
      {"information request without its item", Message(16, 0x5061, id)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Ask(c.message);
    ASSERT_EQ(GetU32(r, 4), kError);
    EXPECT_EQ(GetU32(r, 12), kDoesNotFit);
    EXPECT_EQ(GetU32(r, 16), 22u);
  }
  EXPECT_TRUE(Exists("fit.txt"));
  EXPECT_FALSE(Exists("copy.txt"));
  EXPECT_EQ(Close(id), 0u);
}

}  // namespace
}  // namespace talfm

