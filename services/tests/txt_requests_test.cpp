// End-to-end tests of the text data file requests: a real talfm on a loopback port, driven by the test client.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <filesystem>
#include <string>
#include <vector>

#include "server/tests/support/test_client.h"
#include "services/tests/support/request_suite.h"

namespace talfm {
namespace {

using namespace services_test;  // the client, the server, the fixtures, message helpers, kOk and kError
// Code of the frame that comes back in place of a large reply. It carries the proposed size at
// byte 12, and the real reply follows once the client has answered kOk;
// LargeReplyHandshakeAcceptedAndRefused goes through both answers.
constexpr uint32_t kBufferSize = 0x5104;

// Open flags and option bytes of the open layout.
constexpr uint32_t kAskLf = 0x4;
constexpr uint32_t kAskCrLf = 0x2;
// Combined with one of the line-end flags by OR. SessionEndClosesOpenFiles relies on it to tell
// whether the locks of an ended session are gone.
constexpr uint32_t kExclusive = 0x10;
// Record numbers travel as 64 bits, so these negative values are sent as two's complement in both
// halves. kEnd appends a record after the last one.
constexpr uint64_t kEnd = static_cast<uint64_t>(-3);
// Stands for the record at the current position, so repeated reads with it walk through the file
// in sequence.
constexpr uint64_t kCurrent = static_cast<uint64_t>(-1);

// The defaults describe a variable-length LF file, opened shared and without record locks. The
// flag and the terminator byte are set separately: a test that wants CR LF changes both, kAskCrLf
// and 1.
struct OpenOptions {
  uint16_t recordLength = 0;
  uint32_t flags = kAskLf;
  bool fixed = false;
  bool recordLocking = false;
  uint8_t terminator = 2;  // LF
};

// The builders lay out raw frames by byte offset and the short wrappers send them through Ask. A
// wrapper given no client passes nullptr on to Ask; tests that need a second session pass their
// own client.
class TxtRequests : public services_test::ClientSuite {
 protected:
  // The open frame has a fixed size of 346 bytes with the name at byte 36. The copy checks no
  // length and adds no NUL, so a name must stay well below the 303 bytes that lie before the
  // terminator byte at 339.
  static std::vector<uint8_t> OpenMessage(uint32_t code, const std::string& name, const OpenOptions& o) {
    std::vector<uint8_t> m = Message(346, code);
    PutU32(m, 12, o.recordLength);
    PutU32(m, 20, o.flags);
    std::memcpy(m.data() + 36, name.data(), name.size());
    m[339] = o.terminator;
    m[341] = o.fixed;
    m[342] = o.recordLocking;
    return m;
  }

  // Open (or prepare) and the new id; 0 on failure.
  uint32_t Open(const std::string& name, const OpenOptions& o = {}, bool prepare = true, TestClient* c = nullptr) {
    // Prepare and open share one layout and differ in the request code and in the code of a good
    // answer: 0x505C is answered by 0x5153, 0x5050 by 0x5150. Any other answer becomes id 0, which
    // is why callers test the id before they use it.
    auto r = Ask(OpenMessage(prepare ? 0x505C : 0x5050, name, o), c);
    if (GetU32(r, 4) != (prepare ? 0x5153u : 0x5150u)) return 0;
    EXPECT_EQ(GetU32(r, 0), 24u);
    return GetU32(r, 12);
  }

  // Shared by reads and writes: a 32-byte header followed by the item list. The flag at byte 16
  // carries the lock request of a read; writes leave it 0.
  static std::vector<uint8_t> RecordMessage(uint32_t code, uint32_t id, uint64_t record, const Items& items,
                                            uint8_t flag = 0) {
    std::vector<uint8_t> m = Message(32, code, id);
    m[16] = flag;
    // The record number goes out low half first. kEnd, for example, becomes 0xFFFFFFFD at byte 20
    // and 0xFFFFFFFF at byte 24.
    PutU32(m, 20, uint32_t(record));
    PutU32(m, 24, uint32_t(record >> 32));
    // The list is counted in words here, not in bytes. RequestsThatDoNotFitTheFrame overwrites
    // this field to make a count that the frame cannot hold.
    PutU32(m, 28, items.words());
    m.insert(m.end(), items.bytes.begin(), items.bytes.end());
    // Message was given the bare header size, so the length is set again once the items are
    // appended.
    PutU32(m, 0, uint32_t(m.size()));
    return m;
  }
  std::vector<uint8_t> Write(uint32_t id, uint64_t record, const Items& items, TestClient* c = nullptr) {
    return Ask(RecordMessage(0x5053, id, record, items), c);
  }
  std::vector<uint8_t> Read(uint32_t id, uint64_t record, const Items& items, uint8_t lock = 0,
                            TestClient* c = nullptr) {
    return Ask(RecordMessage(0x5052, id, record, items, lock), c);
  }
  // Returns 0 for success and the result code of the error otherwise, the reverse of Open, where 0
  // means failure. A suspend of 1 closes the file but keeps the id valid for a later close.
  uint32_t Close(uint32_t id, uint8_t suspend = 0, uint32_t mode = 0) {
    std::vector<uint8_t> m = Message(24, 0x5051, id);
    PutU32(m, 16, mode);
    m[20] = suspend;
    auto r = Ask(m);
    return GetU32(r, 4) == kOk ? 0 : GetU32(r, 12);
  }

  void WriteFile(const std::string& name, const std::string& text) { server_->Write(name, text); }
};

TEST_F(TxtRequests, PrepareWriteReadCloseWithReplyLayouts) {
  OpenOptions o;
  o.recordLength = 10;
  o.fixed = true;
  o.flags = kAskCrLf;
  o.terminator = 1;
  auto r = Ask(OpenMessage(0x505C, "fixed.txt", o));
  ASSERT_EQ(GetU32(r, 4), 0x5153u);
  ASSERT_EQ(GetU32(r, 0), 24u);
  uint32_t id = GetU32(r, 12);
  EXPECT_NE(id, 0u);
  // The reply reports back the record length and the terminator that the open asked for.
  EXPECT_EQ(GetU32(r, 16), 10u);
  EXPECT_EQ(r[20], 1);  // CR LF

  // Record 3 of a fixed file starts at byte 36.
  EXPECT_EQ(GetU32(Write(id, 3, Items().Text("ABC", 10).Word(0)), 4), kOk);
  // The answer to a read has its own code, 0x5151, while a write is answered with plain kOk. The
  // tests therefore check the code before they take the fields apart.
  auto read = Read(id, 3, Items().ReadText(10).Word(0));
  ASSERT_EQ(GetU32(read, 4), 0x5151u);
  // The frame is 18 bytes longer than the count at byte 12. The large reply test arrives at its
  // 3018 bytes in the same way, from 3000 characters and 18 more.
  EXPECT_EQ(GetU32(read, 0), GetU32(read, 12) + 18);
  EXPECT_EQ(Fields(read), std::vector<std::string>{"ABC       "});
  EXPECT_EQ(Close(id), 0u);
  std::string bytes = FileText("fixed.txt");
  // Four records of 10 characters and CR LF make 4 * 12 = 48 bytes, although only record 3 was
  // written: the write also created the space of records 0 to 2.
  ASSERT_EQ(bytes.size(), 48u);
  EXPECT_EQ(bytes.substr(36), "ABC       \r\n");
}

// Field conversions both ways: one table of (items, record bytes).
struct ConversionCase {
  const char* name;
  Items write;        // written as one record of a variable LF file
  std::string record;  // the record's bytes (terminator excluded)
  Items read;          // read from that record
  std::vector<std::string> fields;
};

// A record number far past the end asks for a gap no file system holds: it is refused at once, before a single
// blank is written, and the session and the file go on as they were.
TEST_F(TxtRequests, RecordFarPastTheEndIsRefusedBeforeTheGapIsFilled) {
  OpenOptions o;
  o.recordLength = 10;
  o.fixed = true;
  uint32_t id = Open("far.txt", o);
  ASSERT_NE(id, 0u);
  ASSERT_EQ(GetU32(Write(id, 0, Items().Text("first", 10).Word(0)), 4), kOk);
  // Without the flush, record 0 might still be held in a buffer, and the size taken next would not
  // be a firm base for the comparisons in the loop.
  ASSERT_EQ(GetU32(Ask(Message(16, 0x505A, id)), 4), kOk);  // flush
  const uintmax_t before = std::filesystem::file_size(PathOf("far.txt"));
  // With 11 bytes a record, the first number points about 12 TB into the file and the second about
  // 25 PB. Both byte offsets still fit in 64 bits, so the refusal is about the size of the gap and
  // not about arithmetic overflow.
  for (uint64_t record : {uint64_t(1) << 40, uint64_t(0x7FFFFFFF) << 20}) {
    auto r = Write(id, record, Items().Text("far", 10).Word(0));
    EXPECT_EQ(GetU32(r, 4), kError) << record;
    EXPECT_EQ(std::filesystem::file_size(PathOf("far.txt")), before) << record;
  }
  // A gap that fits is still filled with blanks.
  ASSERT_EQ(GetU32(Write(id, 2, Items().Text("third", 10).Word(0)), 4), kOk);
  EXPECT_EQ(Close(id), 0u);
  // Record 2 starts at byte 22 and record 0 ends at byte 11, so the gap is 11 bytes. It is filled
  // with blanks throughout, including the place where record 1 would have its line feed.
  EXPECT_EQ(FileText("far.txt"), "first     \n" + std::string(11, ' ') + "third     \n");
}

// Each case runs in two independent halves. The write half compares the bytes on disk, and the
// read half starts from a file holding the expected bytes, so an error in one direction cannot
// cancel out the same error in the other.
TEST_F(TxtRequests, FieldConversionsBothWays) {
  // In the overpunch cases the sign moves into the last digit: a negative 2 is written as K, so "
  // -12" becomes "  1K", or "001K" with leading zeros. Reading needs no item for this, whereas the
  // comma and delimiter cases must name their mode in both lists. ReadNumeric takes the width and
  // the index of the decimal point: in "  12.50" the point is at index 4 of 7, and a point equal
  // to the width gives no decimals.
  std::vector<ConversionCase> cases = {
      {"text padded to its width", Items().Text("AB", 5).Word(0), "AB   ", Items().ReadText(5).Word(0), {"AB   "}},
      {"no padding after item 9", Items().Word(9).Text("AB", 5).Word(0), "AB", Items().ReadText(5).Word(0), {"AB"}},
      {"numeric as it is", Items().Numeric("  12.50").Word(0), "  12.50", Items().ReadNumeric(7, 4).Word(0),
       {"  12.50"}},
      {"numeric overpunch", Items().Word(12).Numeric(" -12").Word(0), "  1K", Items().ReadNumeric(4, 4).Word(0),
       {" -12"}},
      {"numeric overpunch with leading zeros", Items().Word(12).Word(11).Numeric(" -12").Word(0), "001K",
       Items().ReadNumeric(4, 4).Word(0), {" -12"}},
      {"leading zeros", Items().Word(11).Numeric(" -12").Word(0), "-012", Items().ReadNumeric(4, 4).Word(0),
       {" -12"}},
      {"comma separated with a quote inside", Items().Word(17).Text("a\"b", 0).Text("c", 0).Word(0),
       "\"a\"\"b\",\"c\"", Items().Word(17).ReadText(10).ReadText(10).Word(0), {"a\"b", "c"}},
      {"delimited", Items().Word(0x101).Word('|').Text("ab", 0).Text("cd", 0).Word(0), "ab|cd",
       Items().Word(0x101).Word('|').ReadText(10).ReadText(10).Word(0), {"ab", "cd"}},
      {"literal and column", Items().Literal("X").Word(0x102).Word(4).Text("Y", 1).Word(0), "X  Y",
       Items().Word(0x102).Word(4).ReadText(1).Word(0), {"Y"}},
      {"raw field", Items().Word(0x601).Word(2).Data("Q\tZZ").Word(0), "Q\t", Items().ReadRaw(2).Word(0),
       {"Q\t"}},
      {"upper case", Items().Word(5).Text("abc", 0).Word(6).Word(0), "ABC", Items().ReadText(3).Word(0), {"ABC"}},
  };
  int n = 0;
  for (const ConversionCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A file of its own for each case, so that nothing written by one case is there for the next.
    std::string name = "conv" + std::to_string(n++) + ".txt";
    uint32_t id = Open(name);
    ASSERT_NE(id, 0u);
    ASSERT_EQ(GetU32(Write(id, kEnd, c.write), 4), kOk);
    // The close comes before the comparison, so that buffered output has reached the file.
    ASSERT_EQ(Close(id), 0u);
    EXPECT_EQ(FileText(name), c.record + "\n");

    WriteFile(name, c.record + "\n");
    id = Open(name, {}, false);
    ASSERT_NE(id, 0u);
    // The file was just opened, so the current record is the first one.
    auto r = Read(id, kCurrent, c.read);
    ASSERT_EQ(GetU32(r, 4), 0x5151u);
    EXPECT_EQ(Fields(r), c.fields);
    EXPECT_EQ(Close(id), 0u);
  }
}

// Blanks after the number are accepted: "  12   " gains its decimals and becomes "  12.00". In the
// second case J is an overpunched negative 1, and a point at 9 lies outside the width of 5, so the
// field "   -1" has no decimals.
TEST_F(TxtRequests, NumericReadEdgeCases) {
  struct Case {
    std::string record;
    uint32_t width, point;
    std::string field;  // empty: F01
  } cases[] = {
      {"  12   ", 7, 4, "  12.00"},
      {"    J", 5, 9, "   -1"},
      {"12.5   ", 7, 4, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record);
    std::string name = "num" + std::to_string(n++) + ".txt";
    WriteFile(name, c.record + "\n");
    uint32_t id = Open(name, {}, false);
    auto r = Read(id, kCurrent, Items().ReadNumeric(c.width, c.point).Word(0));
    if (c.field.empty()) {
      ASSERT_EQ(GetU32(r, 4), kError);
      // The code of the field error is at byte 12 of the error reply.
      EXPECT_EQ(GetU32(r, 12), 0x4601u);
      // The position is put back: the same record reads again with another list.
      auto again = Read(id, kCurrent, Items().ReadText(7).Word(0));
      ASSERT_EQ(GetU32(again, 4), 0x5151u);
      EXPECT_EQ(Fields(again), std::vector<std::string>{c.record});
    } else {
      ASSERT_EQ(GetU32(r, 4), 0x5151u);
      EXPECT_EQ(Fields(r), std::vector<std::string>{c.field});
    }
    Close(id);
  }
}

// Conditions are reported inside successful read replies, not as errors: byte 10 tells of the end
// of the file and byte 9 of a busy record. A caller that looks only at the reply code misses both.
TEST_F(TxtRequests, EndOfFileAndBusyConditionBytes) {
  WriteFile("cond.txt", "one\n");
  uint32_t plain = Open("cond.txt", {}, false);
  ASSERT_NE(plain, 0u);
  auto first = Read(plain, kCurrent, Items().ReadText(3).Word(0));
  ASSERT_EQ(GetU32(first, 4), 0x5151u);
  EXPECT_EQ(first[10], 0);
  auto atEnd = Read(plain, kCurrent, Items().ReadText(3).Word(0));
  ASSERT_EQ(GetU32(atEnd, 4), 0x5151u);
  EXPECT_EQ(atEnd[10], 1);  // the read ended at end of file
  // A read at the end still returns one entry for the requested field, and that entry is empty.
  EXPECT_EQ(Fields(atEnd), std::vector<std::string>{""});
  EXPECT_EQ(Close(plain), 0u);

  OpenOptions o;
  // Both sessions open with record locking, and the lock itself is requested by the flag of the
  // first read.
  o.recordLocking = true;
  // Another client holds record 0 locked for update: the read answers success with the busy byte set.
  TestClient other;
  ASSERT_TRUE(other.Open(server_->port()));
  uint32_t otherId = Open("cond.txt", o, false, &other);
  ASSERT_NE(otherId, 0u);
  auto locked = Read(otherId, 0, Items().ReadText(3).Word(0), 1, &other);
  ASSERT_EQ(GetU32(locked, 4), 0x5151u) << GetU32(locked, 12);
  // The holder of the lock does not see its own record as busy.
  EXPECT_EQ(locked[9], 0);
  uint32_t id = Open("cond.txt", o, false);
  ASSERT_NE(id, 0u);
  auto busy = Read(id, 0, Items().ReadText(3).Word(0));
  ASSERT_EQ(GetU32(busy, 4), 0x5151u);
  EXPECT_EQ(busy[9], 1);
  // The other session has to last until the busy read is answered, because its lock is what sets
  // the byte.
  other.Logoff();
  EXPECT_EQ(Close(id), 0u);
}

TEST_F(TxtRequests, LargeReplyHandshakeAcceptedAndRefused) {
  OpenOptions o;
  o.recordLength = 3000;
  std::string record(3000, 'x');
  WriteFile("big.txt", record + "\n");
  // Each round has its own connection, so the refusal is not tested on a session that has already
  // accepted a large reply.
  for (bool accept : {true, false}) {
    SCOPED_TRACE(accept ? "accepted" : "refused");
    TestClient c;
    ASSERT_TRUE(c.Open(server_->port()));
    uint32_t id = Open("big.txt", o, false, &c);
    ASSERT_NE(id, 0u);
    // Request is called directly so that the size question can be checked as a frame of its own
    // before the client answers it.
    auto ask = c.Request(RecordMessage(0x5052, id, kCurrent, Items().ReadText(3000).Word(0)));
    ASSERT_TRUE(ask);
    ASSERT_EQ(GetU32(*ask, 4), kBufferSize);
    EXPECT_EQ(GetU32(*ask, 12), 3072u);  // 3018 rounded up to 1024
    // The answer is a bare 12-byte frame whose code is the decision. What comes back is the
    // outcome of the earlier read, so the read is not sent again.
    auto r = c.Request(Message(12, accept ? kOk : kError));
    ASSERT_TRUE(r);
    if (accept) {
      ASSERT_EQ(GetU32(*r, 4), 0x5151u);
      EXPECT_EQ(Fields(*r), std::vector<std::string>{record});
    } else {
      ASSERT_EQ(GetU32(*r, 4), kError);
      auto e = testing_support::ParseError(*r);
      EXPECT_EQ(e.result, 0x4981u);
      EXPECT_EQ(e.errnoValue, 1u);
      EXPECT_EQ(e.text, "BufferSize Allocation Error!");
    }
    c.Logoff();
  }
}

// Ids belong to opens and not to files: two opens of the same file get different ids, and closing
// one leaves the other usable.
TEST_F(TxtRequests, UnknownClosedAndSuspendedIds) {
  WriteFile("ids.txt", "a\nb\n");
  uint32_t first = Open("ids.txt", {}, false);
  uint32_t second = Open("ids.txt", {}, false);
  ASSERT_NE(first, 0u);
  ASSERT_NE(second, 0u);
  EXPECT_NE(first, second);

  // An id the task never issued.
  auto r = Read(0x12345678, kCurrent, Items().ReadText(1).Word(0));
  ASSERT_EQ(GetU32(r, 4), kError);
  EXPECT_EQ(GetU32(r, 12), 0x4905u);

  // Closed: the id is gone.
  EXPECT_EQ(Close(first), 0u);
  EXPECT_EQ(GetU32(Read(first, kCurrent, Items().ReadText(1).Word(0)), 12), 0x4905u);
  // Closing an id twice gives the same code as using an id that was never issued.
  EXPECT_EQ(Close(first), 0x4905u);

  // Suspended: the id stays; the final close releases it without closing the file again.
  EXPECT_EQ(Close(second, 1), 0u);
  EXPECT_EQ(Close(second, 1), 0u);
  EXPECT_EQ(Close(second), 0u);
  EXPECT_EQ(Close(second), 0x4905u);
}

TEST_F(TxtRequests, RequestsThatDoNotFitTheFrame) {
  uint32_t id = Open("fit.txt");
  ASSERT_NE(id, 0u);
  // An item count that claims more words than the frame holds.
  std::vector<uint8_t> lying = RecordMessage(0x5052, id, kCurrent, Items().ReadText(3).Word(0));
  // Only the count is changed; the frame length stays true, so the mismatch is between the count
  // and the bytes that arrived.
  PutU32(lying, 28, 1000);
  auto r = Ask(lying);
  ASSERT_EQ(GetU32(r, 4), kError);
  EXPECT_EQ(GetU32(r, 12), 0x4981u);
  EXPECT_EQ(GetU32(r, 16), 22u);
  // A text length that runs past the list.
  Items longText;
  // The item announces 5000 bytes of text but only two follow.
  longText.Word(0x603).Word(5000).Data("AB").Word(0);
  r = Write(id, kEnd, longText);
  EXPECT_EQ(GetU32(r, 12), 0x4981u);
  EXPECT_EQ(GetU32(r, 16), 22u);
  // A literal without its end byte, a numeric read wider than the template.
  Items literal;
  // The word holds four letters A and none of its bytes can end the literal. The list stops there,
  // without the closing 0.
  literal.Word(0x502).Word(0x41414141);
  EXPECT_EQ(GetU32(Write(id, kEnd, literal), 12), 0x4981u);
  EXPECT_EQ(GetU32(Read(id, kCurrent, Items().ReadNumeric(200, 0).Word(0)), 12), 0x4981u);
  // A name without its NUL.
  std::vector<uint8_t> open = OpenMessage(0x5050, "", {});
  // Fills bytes 36 to 335, so no NUL is left in that stretch to end the name.
  std::memset(open.data() + 36, 'n', 300);
  r = Ask(open);
  EXPECT_EQ(GetU32(r, 12), 0x4981u);
  EXPECT_EQ(GetU32(r, 16), 22u);
  // The session goes on.
  EXPECT_EQ(GetU32(Write(id, kEnd, Items().Text("ok", 0).Word(0)), 4), kOk);
  EXPECT_EQ(Close(id), 0u);
  // The file holds the last record and nothing else, which shows that the refused writes left no
  // partial output behind.
  EXPECT_EQ(FileText("fit.txt"), "ok\n");
}

TEST_F(TxtRequests, PositionsEndOfFileUpdateDeleteFlushUnlock) {
  OpenOptions o;
  o.recordLength = 4;
  o.fixed = true;
  o.flags = kAskLf | kExclusive;
  uint32_t id = Open("pos.txt", o);
  ASSERT_NE(id, 0u);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(GetU32(Write(id, i, Items().Text("r" + std::to_string(i), 4).Word(0)), 4), kOk);

  auto eof = Ask(Message(16, 0x5057, id));
  ASSERT_EQ(GetU32(eof, 4), 0x5154u);
  EXPECT_EQ(GetU32(eof, 0), 20u);
  // Three records of 4 characters and a line feed: 3 * 5 = 15 bytes.
  EXPECT_EQ(GetU32(eof, 12), 15u);

  std::vector<uint8_t> repos = Message(28, 0x5059, id);
  PutU32(repos, 16, 2);
  PutU32(repos, 20, 1);
  // The reposition is checked through the two position queries that follow, which must both point
  // at the start of record 1.
  EXPECT_EQ(GetU32(Ask(repos), 4), kOk);
  std::vector<uint8_t> pos = Message(28, 0x5058, id);
  PutU32(pos, 20, 0);
  auto two = Ask(pos);
  ASSERT_EQ(GetU32(two, 4), 0x5152u);
  EXPECT_EQ(GetU32(two, 0), 28u);
  EXPECT_EQ(GetU32(two, 12), 1u);  // record number
  EXPECT_EQ(GetU32(two, 20), 1u);  // offset in the record + 1
  // The same query with byte 24 set answers with a byte position instead: record 1 starts at 1 * 5
  // = 5, and the field at byte 20 is then 0.
  pos[24] = 1;
  auto one = Ask(pos);
  EXPECT_EQ(GetU32(one, 12), 5u);
  EXPECT_EQ(GetU32(one, 20), 0u);

  // Update the record just read, delete record 2, flush, unlock.
  ASSERT_EQ(GetU32(Read(id, 0, Items().ReadText(4).Word(0)), 4), 0x5151u);
  std::vector<uint8_t> update = Message(24, 0x5054, id);
  Items u;
  u.Text("UP", 4).Word(0);
  PutU32(update, 20, u.words());
  update.insert(update.end(), u.bytes.begin(), u.bytes.end());
  EXPECT_EQ(GetU32(Ask(update), 4), kOk);
  std::vector<uint8_t> del = Message(28, 0x5055, id);
  PutU32(del, 16, 2);
  EXPECT_EQ(GetU32(Ask(del), 4), kOk);
  EXPECT_EQ(GetU32(Ask(Message(16, 0x505A, id)), 4), kOk);
  EXPECT_EQ(GetU32(Ask(Message(16, 0x505B, id)), 4), kOk);
  std::vector<uint8_t> setEof = Message(28, 0x5056, id);
  // The end is set at record 2, which is byte 10. Records 0 and 1 stay, and the place of the
  // deleted record 2 is cut off.
  PutU32(setEof, 20, 2);
  EXPECT_EQ(GetU32(Ask(setEof), 4), kOk);
  EXPECT_EQ(Close(id), 0u);
  EXPECT_EQ(FileText("pos.txt"), std::string("UP  \nr1  \n"));
}

// An update works on the record read last and must not move the sequential position: after "beta"
// is updated, the next read has to give "gamma", neither "beta" again nor "delta".
TEST_F(TxtRequests, SequentialReadAfterUpdateGoesOnToTheNextRecord) {
  for (uint8_t mode : {0, 1, 2}) {
    // Written afresh in each round, since the previous mode has changed the second record.
    WriteFile("seq.txt", "alpha\nbeta\ngamma\ndelta\n");
    OpenOptions o;
    o.recordLength = 20;
    uint32_t id = Open("seq.txt", o, false);
    ASSERT_NE(id, 0u);
    ASSERT_EQ(Fields(Read(id, kCurrent, Items().ReadText(20).Word(0))), std::vector<std::string>{"alpha"});
    ASSERT_EQ(Fields(Read(id, kCurrent, Items().ReadText(20).Word(0))), std::vector<std::string>{"beta"});
    std::vector<uint8_t> update = Message(24, 0x5054, id);
    // Mode 1 blanks the part of the record that the items do not cover, so "beta" becomes "BE  ".
    // Modes 0 and 2 leave that part alone and give "BEta". The record keeps its 4 characters
    // either way, so the following records do not shift.
    update[16] = mode;
    Items u;
    u.Text("BE", 2).Word(0);
    PutU32(update, 20, u.words());
    update.insert(update.end(), u.bytes.begin(), u.bytes.end());
    ASSERT_EQ(GetU32(Ask(update), 4), kOk) << int(mode);
    for (const char* next : {"gamma", "delta"})
      EXPECT_EQ(Fields(Read(id, kCurrent, Items().ReadText(20).Word(0))), std::vector<std::string>{next}) << int(mode);
    EXPECT_EQ(Close(id), 0u);
    const char* expected = mode == 1 ? "alpha\nBE  \ngamma\ndelta\n" : "alpha\nBEta\ngamma\ndelta\n";
    EXPECT_EQ(FileText("seq.txt"), expected) << int(mode);
  }
}

TEST_F(TxtRequests, FarRecordNumberPastTwoGigabytesIsRefused) {
  WriteFile("far.txt", "one\n");
  OpenOptions o;
  o.recordLength = 20;
  uint32_t id = Open("far.txt", o, false);
  ASSERT_NE(id, 0u);
  // 0x10000000 records of 20 bytes come to 5 * 2^30 bytes, well past 2^31. Unlike the other
  // far-record test, this one also checks the result code.
  auto r = Write(id, 0x10000000, Items().Text("FAR", 3).Word(0));  // byte 5 GB
  ASSERT_EQ(GetU32(r, 4), kError);
  EXPECT_EQ(GetU32(r, 12), 0x4912u);
  EXPECT_EQ(Close(id), 0u);
  EXPECT_EQ(FileText("far.txt"), "one\n");
}

TEST_F(TxtRequests, SessionEndClosesOpenFiles) {
  {
    TestClient c;
    ASSERT_TRUE(c.Open(server_->port()));
    OpenOptions o;
    o.flags = kAskLf | kExclusive;
    // This file is prepared and then left without a write, while the next one gets a record. The
    // different fate of the two after the logoff is what the test compares.
    ASSERT_NE(Open("left.txt", o, true, &c), 0u);
    ASSERT_EQ(GetU32(Write(Open("left2.txt", o, true, &c), kEnd, Items().Text("kept", 0).Word(0), &c), 4), kOk);
    c.Logoff();
  }
  // The exclusive locks are gone: the files open exclusively again; the untouched prepared file is removed.
  OpenOptions o;
  o.flags = kAskLf | kExclusive;
  uint32_t id = 0;
  // Logoff may return before the server has released the locks, so the open is retried for about
  // two seconds, 100 tries with 20 ms between them, and stops at the first success.
  for (int i = 0; i < 100 && !id; ++i) {
    id = Open("left2.txt", o, false);
    if (!id) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_NE(id, 0u);
  EXPECT_EQ(Close(id), 0u);
  EXPECT_EQ(FileText("left2.txt"), "kept\n");
  EXPECT_FALSE(std::filesystem::exists(PathOf("left.txt")));
}

// A server started under a file-size limit (both programs): a write the limit refuses is answered with an error;
// the server goes on and the file keeps what it had.
TEST(TxtUnderFileSizeLimit, WritePastTheLimitIsAnErrorAndTheServerGoesOn) {
  constexpr rlim_t kLimit = 1 << 20;
  for (const char* binary : {TALFM_BINARY, TALFM_FORK_BINARY}) {
    SCOPED_TRACE(binary);
    // Needs its own server, because a resource limit is inherited when a process starts and cannot
    // be given this way to one that is already running.
    TestServer server(binary);
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit limited = old;
    // Only the soft limit is lowered. The hard limit stays, so an unprivileged test process can
    // raise the soft limit again afterwards.
    limited.rlim_cur = kLimit;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    bool started = server.Start();
    // Restored before the start is asserted; otherwise a failed start would leave the test process
    // itself under the limit. The server keeps the limit it inherited.
    setrlimit(RLIMIT_FSIZE, &old);
    ASSERT_TRUE(started);
    TestClient c;
    ASSERT_TRUE(c.Open(server.port()));
    // Built by hand because this test does not use the fixture. The last argument, 10, is the
    // record length.
    std::vector<uint8_t> open = Message(346, 0x505C, 10);
    PutU32(open, 20, kExclusive | kAskLf);
    std::memcpy(open.data() + 36, "limit.txt", 9);
    open[339] = 2;
    open[341] = 1;  // fixed records of 10
    auto opened = c.Request(open);
    ASSERT_TRUE(opened && GetU32(*opened, 4) == 0x5153u);
    const uint32_t id = GetU32(*opened, 12);
    // Writes one record and, if that is accepted, flushes it, so an error shows up whether it is
    // raised by the write or only when the data goes to disk. Returns the code of the last reply,
    // or 0 if there was none.
    auto write = [&](uint64_t record) {
      Items items;
      items.Text("record", 10).Word(0);
      std::vector<uint8_t> m = Message(32, 0x5053, id);
      PutU32(m, 20, uint32_t(record));
      PutU32(m, 24, uint32_t(record >> 32));
      PutU32(m, 28, items.words());
      m.insert(m.end(), items.bytes.begin(), items.bytes.end());
      PutU32(m, 0, uint32_t(m.size()));
      auto r = c.Request(m);
      if (r && GetU32(*r, 4) == kOk) r = c.Request(Message(16, 0x505A, id));  // flush
      return r ? GetU32(*r, 4) : 0u;
    };
    EXPECT_EQ(write(0), kOk);
    // Record 200000 lies past the limit (11 bytes a record): refused before a blank of its gap is written.
    EXPECT_EQ(write(200000), kError);
    // By default the signal sent for exceeding the file-size limit, SIGXFSZ, ends the process, so
    // that the server is still running is checked on its own.
    EXPECT_FALSE(server.Exited());
    EXPECT_EQ(std::filesystem::file_size(server.dir() / "limit.txt"), 11u);
    // The same open file must still take a write that fits: record 1 ends at byte 22.
    EXPECT_EQ(write(1), kOk);
    auto noop = c.Request(Message(12, 0x500A));
    ASSERT_TRUE(noop);
    EXPECT_EQ(GetU32(*noop, 4), kOk);
    EXPECT_LE(std::filesystem::file_size(server.dir() / "limit.txt"), kLimit);
    c.Logoff();
    // The server is stopped first, because some sanitizer findings, such as leaks, are reported
    // only when the process exits.
    server.Stop();
    ExpectSanitizerClean(server);
  }
}

}  // namespace
}  // namespace talfm
