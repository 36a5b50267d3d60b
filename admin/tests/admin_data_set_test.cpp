// The task data set: records and their lists, items, fields, counters, table growth and the hard stop.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <vector>

#include "admin/admin_data_set.h"
#include "admin/admin_slots.h"
#include "admin/wildcard_match.h"

namespace talfm {
namespace {

// Each test starts with an empty data set for 10 connections, reset at time 1000.
class DataSetTest : public ::testing::Test {
 protected:
  void SetUp() override { set_.Reset(10, 1000); }
  // Derives the values from the slot so that a mixed-up record shows: slot 105 gets task number
  // 1050 and socket 105. The start time 2000 differs from the reset time 1000.
  void Start(uint32_t slot, AdminList list, const char* address = "10.0.0.1") {
    set_.StartRecord(slot, list, slot * 10, 0x20003, slot * 10, static_cast<int32_t>(slot), 5, address, 2000);
  }
  // Gives the items as "number:text" in list order. New items go to the head, so the address item
  // added by a start comes last until something replaces it.
  std::vector<std::string> Items(uint32_t slot) {
    std::vector<std::string> out;
    for (const AdminItem& item : set_.Record(slot)->items) out.push_back(std::to_string(item.number) + ":" + item.text);
    return out;
  }
  AdminDataSet set_;
};

TEST_F(DataSetTest, ResetGivesRecordsForMaxPlus101AndStartTimes) {
  // 10 connections plus 101 further records.
  EXPECT_EQ(set_.RecordCount(), 111u);
  EXPECT_EQ(set_.Record(0)->startTime, 1000u);
  EXPECT_EQ(set_.Record(1)->startTime, 1000u);
  EXPECT_EQ(set_.ClientHead(), kNoRecord);
  // A request above the limit is cut to 2500, not refused.
  set_.Reset(9000, 5);
  EXPECT_EQ(set_.MaxConnections(), 2500u);
}

TEST_F(DataSetTest, StartLinksAtTheHeadAndEndUnlinks) {
  Start(101, AdminList::kClient);
  Start(105, AdminList::kClient);
  Start(103, AdminList::kClient);
  Start(2, AdminList::kAdmin);
  // The newest start comes first, whatever the slot numbers: 101, 105, 103 were started and 103
  // leads.
  EXPECT_EQ(set_.ListSlots(AdminList::kClient), (std::vector<uint32_t>{103, 105, 101}));
  EXPECT_EQ(set_.ListSlots(AdminList::kAdmin), (std::vector<uint32_t>{2}));
  const AdminTaskRecord* r = set_.Record(105);
  EXPECT_EQ(r->slot, 105u);
  EXPECT_EQ(r->taskId, 1050u);
  EXPECT_EQ(r->startTime, 2000u);
  EXPECT_EQ(r->clientVersion, 0x20003u);
  EXPECT_EQ(r->socket, 105);
  EXPECT_EQ(r->runType, 5u);
  EXPECT_EQ(Items(105), (std::vector<std::string>{"1:10.0.0.1"}));

  set_.EndRecord(105);  // middle
  EXPECT_EQ(set_.ListSlots(AdminList::kClient), (std::vector<uint32_t>{103, 101}));
  set_.EndRecord(103);  // head
  EXPECT_EQ(set_.ListSlots(AdminList::kClient), (std::vector<uint32_t>{101}));
  // Ending a record also drops its items, so the next task in that slot does not inherit them.
  EXPECT_TRUE(set_.Record(103)->items.empty());
  set_.EndRecord(101);
  EXPECT_EQ(set_.ClientHead(), kNoRecord);
  set_.EndRecord(101);  // a second end changes nothing
  EXPECT_EQ(set_.ClientHead(), kNoRecord);
}

TEST_F(DataSetTest, RestartOfALinkedRecordEndsItFirst) {
  Start(101, AdminList::kClient);
  Start(102, AdminList::kClient);
  set_.AddItem(101, kItemIsiFile, "a.isi");
  // Starting 101 again while it is linked must not link it twice. It moves from the tail to the
  // head, and its file item from the earlier start is gone.
  Start(101, AdminList::kClient, "10.9.9.9");
  EXPECT_EQ(set_.ListSlots(AdminList::kClient), (std::vector<uint32_t>{101, 102}));
  EXPECT_EQ(Items(101), (std::vector<std::string>{"1:10.9.9.9"}));
}

TEST_F(DataSetTest, RecordsZeroAndOneAreNeverLinked) {
  // The start is accepted for these two slots, but neither list gets an entry.
  Start(0, AdminList::kClient);
  Start(1, AdminList::kAdmin);
  EXPECT_EQ(set_.ClientHead(), kNoRecord);
  EXPECT_EQ(set_.AdminHead(), kNoRecord);
}

TEST_F(DataSetTest, ItemsAddReplaceRemove) {
  Start(101, AdminList::kClient);
  set_.AddItem(101, kItemIsiFile, "first.isi");
  set_.AddItem(101, kItemIsiFile, "second.isi");
  EXPECT_EQ(Items(101), (std::vector<std::string>{"20:second.isi", "20:first.isi", "1:10.0.0.1"}));
  // A replace that fits is made in place; a longer text makes a new item at the head.
  set_.SetItem(101, kItemAddress, "short");
  EXPECT_EQ(Items(101), (std::vector<std::string>{"20:second.isi", "20:first.isi", "1:short"}));
  // The old address must go when the longer one is added, or the record would hold two items
  // numbered 1.
  set_.SetItem(101, kItemAddress, "a much longer address");
  EXPECT_EQ(Items(101), (std::vector<std::string>{"1:a much longer address", "20:second.isi", "20:first.isi"}));
  set_.SetItem(101, kItemProgramName, "Runtime");  // no item 2 yet: added
  EXPECT_EQ(Items(101).front(), "2:Runtime");
  set_.RemoveItem(101, kItemIsiFile, "first.isi");
  EXPECT_EQ(Items(101), (std::vector<std::string>{"2:Runtime", "1:a much longer address", "20:second.isi"}));
  // These three removals must change nothing: an unknown text, an empty text, and a text that
  // exists only under item number 20.
  set_.RemoveItem(101, kItemIsiFile, "nomatch");
  set_.RemoveItem(101, kItemIsiFile, "");
  set_.RemoveItem(101, kItemAddress, "second.isi");  // the same text under another item number
  EXPECT_EQ(Items(101).size(), 3u);
}

// A close removes the item of exactly the file it names, whatever characters of a wildcard pattern the names hold.
TEST_F(DataSetTest, RemoveItemMatchesNamesExactly) {
  // The left column lists what remains, newest first, so in the reverse order of the adds below.
  struct Case {
    const char* removed;
    std::vector<std::string> left;
  };
  const Case cases[] = {
      {"h#1.txt", {"20:abc.txt", "20:ab*.txt", "20:h?1.txt"}},
      {"ab*.txt", {"20:abc.txt", "20:h?1.txt", "20:h#1.txt"}},
      {"abc.txt", {"20:ab*.txt", "20:h?1.txt", "20:h#1.txt"}},
      {"*", {"20:abc.txt", "20:ab*.txt", "20:h?1.txt", "20:h#1.txt"}},
      {"ABC.TXT", {"20:abc.txt", "20:ab*.txt", "20:h?1.txt", "20:h#1.txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.removed);
    Start(101, AdminList::kClient);
    // abc.txt is added last and stands at the head. Were "ab*.txt" taken as a pattern, the search
    // would meet abc.txt first and remove the wrong item.
    for (const char* name : {"h#1.txt", "h?1.txt", "ab*.txt", "abc.txt"}) set_.AddItem(101, kItemIsiFile, name);
    set_.RemoveItem(101, kItemIsiFile, c.removed);
    std::vector<std::string> items = Items(101);
    items.pop_back();  // the address item of the start
    EXPECT_EQ(items, c.left);
    set_.EndRecord(101);
  }
}

TEST_F(DataSetTest, FieldsAndPeaks) {
  Start(101, AdminList::kClient);
  struct Case {
    uint32_t field, value;
  } fields[] = {{kFieldRunType, 3}, {kFieldIdleMinutes, 7}, {23, 11}, {24, 12}, {25, 13}, {99, 5}};
  // Fields 23 to 25 land in numeric[0] to numeric[2]. Field 99 has no member checked here and must
  // not disturb the others.
  for (const Case& c : fields) set_.SetField(101, c.field, c.value);
  const AdminTaskRecord* r = set_.Record(101);
  EXPECT_EQ(r->runType, 3u);
  EXPECT_EQ(r->idleMinutes, 7u);
  EXPECT_EQ(r->numeric[0], 11u);
  EXPECT_EQ(r->numeric[1], 12u);
  EXPECT_EQ(r->numeric[2], 13u);
  set_.SetField(101, 120, 5);
  // A peak only rises: 3 after 5 leaves 5. The index is the field number less 117, so field 120 is
  // peaks[3].
  set_.SetField(101, 120, 3);
  set_.SetField(101, 117, 9);
  EXPECT_EQ(set_.Counters().peaks[3], 5u);
  EXPECT_EQ(set_.Counters().peaks[0], 9u);
}

TEST_F(DataSetTest, ApplyDecodesMessages) {
  // The start notice is built by hand at fixed offsets: five 32-bit values, then the address text
  // from byte 20. The zeroed bytes after the address must not become part of the item.
  uint8_t notice[kStartNoticeSize] = {};
  MutableByteView view(notice, sizeof notice);
  view.PutU32(0, 77);
  view.PutU32(4, 0x10005);
  view.PutU32(8, 77);
  view.PutU32(12, 9);
  view.PutU32(16, 4);
  view.PutBytes(20, "192.168.1.20", 12);
  EXPECT_TRUE(set_.Apply(104, kAdmMsgChildStarted, ByteView(notice, sizeof notice), 3000));
  // The same notice serves both kinds: the message type picks the list and the counter, and the
  // sender's slot picks the record.
  EXPECT_TRUE(set_.Apply(3, kAdmMsgAdminStarted, ByteView(notice, sizeof notice), 3000));
  EXPECT_EQ(set_.ListSlots(AdminList::kClient), (std::vector<uint32_t>{104}));
  EXPECT_EQ(set_.ListSlots(AdminList::kAdmin), (std::vector<uint32_t>{3}));
  EXPECT_EQ(set_.Counters().clientChildrenStarted, 1u);
  EXPECT_EQ(set_.Counters().adminChildrenStarted, 1u);
  EXPECT_EQ(Items(104), (std::vector<std::string>{"1:192.168.1.20"}));

  uint8_t words[8];
  // A traffic message holds the bytes sent at offset 0 and the bytes received at offset 4.
  MutableByteView(words, 8).PutU32(0, 500);
  MutableByteView(words, 8).PutU32(4, 600);
  EXPECT_TRUE(set_.Apply(104, kAdmMsgTraffic, ByteView(words, 8), 0));
  EXPECT_EQ(set_.Record(104)->bytesSent, 500u);
  EXPECT_EQ(set_.Record(104)->bytesReceived, 600u);
  // Only the first word is passed, so the socket becomes 500.
  EXPECT_TRUE(set_.Apply(104, kAdmMsgSetSocket, ByteView(words, 4), 0));
  EXPECT_EQ(set_.Record(104)->socket, 500);
  const char text[] = "x.dat%y\0";
  // The item number travels in the message type, here the base plus 22. The 9 bytes are 7
  // characters and two NULs, and the item text stops at the first NUL.
  EXPECT_TRUE(set_.Apply(104, kAdmMsgAddItem + kItemDataFile, ByteView(reinterpret_cast<const uint8_t*>(text), 9), 0));
  EXPECT_EQ(Items(104).front(), "22:x.dat%y");
  // The sender's slot decides the counter: 0 counts for the main port, 5 for the admin port.
  EXPECT_TRUE(set_.Apply(0, kAdmMsgCountConnection, ByteView(), 0));
  EXPECT_TRUE(set_.Apply(5, kAdmMsgCountConnection, ByteView(), 0));
  EXPECT_TRUE(set_.Apply(5, kAdmMsgCountConnection, ByteView(), 0));
  EXPECT_EQ(set_.Counters().mainPortConnections, 1u);
  EXPECT_EQ(set_.Counters().adminPortConnections, 2u);
  // Short data changes nothing; a sender beyond the table changes nothing.
  EXPECT_TRUE(set_.Apply(104, kAdmMsgTraffic, ByteView(words, 6), 0));
  EXPECT_EQ(set_.Record(104)->bytesSent, 500u);
  // The result tells whether the type is known, not whether anything changed, so a sender out of
  // range still gives true.
  EXPECT_TRUE(set_.Apply(5000, kAdmMsgSetField, ByteView(words, 8), 0));
  EXPECT_TRUE(set_.Apply(104, kAdmMsgChildEnded, ByteView(), 0));
  EXPECT_EQ(set_.ClientHead(), kNoRecord);
  // False is kept for message types the data set does not handle.
  EXPECT_FALSE(set_.Apply(104, 99, ByteView(), 0));
  EXPECT_FALSE(set_.Apply(104, 0x40001, ByteView(), 0));
}

TEST_F(DataSetTest, ResizeGrowsOnlyAndKeepsLinks) {
  Start(101, AdminList::kClient);
  Start(110, AdminList::kClient);
  // A size equal to or below the present one is ignored, so the table never shrinks under linked
  // records.
  set_.Resize(10);
  set_.Resize(4);
  EXPECT_EQ(set_.RecordCount(), 111u);
  // 3000 is cut to 2500, which gives 2500 + 101 = 2601 records; slot 2600, started below, is the
  // last one.
  set_.Resize(3000);
  EXPECT_EQ(set_.MaxConnections(), 2500u);
  EXPECT_EQ(set_.RecordCount(), 2601u);
  EXPECT_EQ(AdmMaxConnections(), 2500u);
  // The links must survive the growth of the table in their old order.
  EXPECT_EQ(set_.ListSlots(AdminList::kClient), (std::vector<uint32_t>{110, 101}));
  Start(2600, AdminList::kClient);
  EXPECT_EQ(set_.ListSlots(AdminList::kClient), (std::vector<uint32_t>{2600, 110, 101}));
}

TEST(HardTerminateTest, SetsStopBitsAndShutsTheSocketDownWithoutClosingIt) {
  // The slot table is shared by the whole process, so the test makes it here and takes it away at
  // its end.
  AdmSlotTableReset(true);
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  SetSlotControlWord(120, kSlotInUse);
  AdminTaskRecord record;
  record.slot = 120;
  record.taskHandle = 42;
  record.socket = sv[0];
  AdmHardTerminate(record);
  // The in-use bit stays: the stop only asks, and the slot remains taken until the task itself
  // gives it up.
  EXPECT_EQ(SlotControlWord(120), kSlotInUse | kSlotHardStop | kSlotSoftStop);
  // The record forgets the task and its socket, although the descriptor itself is still open.
  EXPECT_EQ(record.taskHandle, 0u);
  EXPECT_EQ(record.socket, -1);
  char byte;
  // A result of 0 is end of stream; a socket that was not shut down would block here.
  EXPECT_EQ(recv(sv[0], &byte, 1, 0), 0);       // the task's wait ends
  EXPECT_NE(fcntl(sv[0], F_GETFD), -1);          // its descriptor is still its own
  EXPECT_EQ(recv(sv[1], &byte, 1, 0), 0);        // the peer sees the end too

  // A task that has already given up its slot is left alone.
  int other[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, other), 0);
  SetSlotControlWord(121, 0);
  AdminTaskRecord gone;
  gone.slot = 121;
  gone.taskHandle = 43;
  gone.socket = other[0];
  AdmHardTerminate(gone);
  EXPECT_EQ(SlotControlWord(121), 0u);
  // A byte still passes from end to end, so this pair was not shut down. MSG_NOSIGNAL turns a
  // broken pipe into a failed check instead of a signal that ends the test program.
  EXPECT_EQ(send(other[1], "x", 1, MSG_NOSIGNAL), 1);
  EXPECT_EQ(recv(other[0], &byte, 1, 0), 1);
  // The hard stop closes no descriptor, so all four are closed here.
  for (int fd : {sv[0], sv[1], other[0], other[1]}) close(fd);
  AdmSlotTableReset(false);
}

// '*' stands for any run of characters, even none, '?' for exactly one, and '#' makes the next
// character literal unless it ends the pattern. Trailing blanks are ignored on both sides, and an
// empty pattern matches everything. "abcbd" against "a*b?" needs a second try: the first b leaves
// "bd" over, the second one fits.
TEST(WildcardMatchTest, Patterns) {
  struct Case {
    const char* value;
    const char* pattern;
    // False ignores upper and lower case: "runtime" then matches "Run*".
    bool exact;
    bool match;
  } cases[] = {
      {"Runtime", "Run*", true, true},  {"runtime", "Run*", true, false}, {"runtime", "Run*", false, true},
      {"*x", "#*x", true, true},        {"ax", "#*x", true, false},       {"abc", "a?c", true, true},
      {"ac", "a?c", true, false},       {"a#", "a#", true, true},         {"name  ", "name", true, true},
      {"name", "name   ", true, true},  {"", "", true, true},             {"anything", "", true, true},
      {"abcbd", "a*b?", true, true},    {"abcbd", "a*c", true, false},    {"x", "***", true, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(WildcardMatch(c.value, strlen(c.value), c.pattern, strlen(c.pattern), c.exact), c.match)
        << c.value << " / " << c.pattern;
}

}  // namespace
}  // namespace talfm
