// Queries and commands on a task data set of their own (no admin main task runs).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "admin/admin_slots.h"
#include "admin/tests/admin_test_support.h"
#include "adminwire/admin_query.h"

namespace talfm {
namespace {

using testing::ScratchDir;

constexpr uint32_t kNow = 5000;

class AdminQueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AdmSlotTableReset(true);
    SetAdmMaxConnections(200);
    set_.Reset(200, 1000);
    facts_.now = kNow;
    facts_.maxConnections = 200;
    facts_.activeChildren = 3;
  }
  void TearDown() override { AdmSlotTableReset(false); }

  // A client child (list kClient) or an admin child in the slot, started at kNow - age, its slot marked in use.
  void Start(uint32_t slot, const std::string& program, uint32_t age, AdminList list = AdminList::kClient) {
    set_.StartRecord(slot, list, slot * 10, 0x20003, slot * 10, -1, 5, "10.0.0.1", kNow - age);
    if (!program.empty()) set_.SetItem(slot, kItemProgramName, program);
    SetSlotControlWord(slot, kSlotInUse);
  }
  std::string Query(uint32_t selector, int32_t field, const std::string& filter = "", const std::string& list = "",
                    const ServerLogFile* log = nullptr) {
    return AdmQueryText(set_, log, facts_, selector, field, filter, list);
  }
  void Command(uint32_t command, uint32_t field, const std::string& filter, const std::string& argument = "",
               uint32_t sender = 2, ServerLogFile* log = nullptr) {
    AdmDoCommand(set_, log, sender, command, field, filter, argument, !argument.empty());
  }

  AdminDataSet set_;
  AdminServerFacts facts_;
};

TEST_F(AdminQueryTest, FieldListsGroupValuesPerRecordNewestFirst) {
  Start(150, "Payroll", 7);
  Start(220, "Runtime", 9);
  // Slot, item 2 and seconds since start per client child; records joined by ';'.
  EXPECT_EQ(Query(0, kAdmQueryFieldList, "", "0, 2, 4"), "220,Runtime,9;150,Payroll,7");
  // Another first field: the slot leads, then the first field's values, then the others.
  EXPECT_EQ(Query(0, kAdmQueryFieldList, "", "2,4"), "220,Runtime,9;150,Payroll,7");
  // One slot: no slot number.
  EXPECT_EQ(Query(150, kAdmQueryFieldList, "", "2, 6, 8"), "Payroll,3," + std::to_string(0x20003));
  // A field without a value gives an empty one; the first field's item missing means no match at all.
  EXPECT_EQ(Query(0, kAdmQueryFieldList, "", "2,17"), "220,Runtime,;150,Payroll,");
  EXPECT_EQ(Query(0, 17), "");
  // Several items of a number are several values.
  set_.AddItem(150, kItemDataFile, "/data/a.txt");
  set_.AddItem(150, kItemIsiFile, "/data/b.isi");
  EXPECT_EQ(Query(150, 3), "/data/b.isi,/data/a.txt");
  EXPECT_EQ(Query(0, 3, "*a.txt"), "150,/data/a.txt");
  // A free slot and a slot beyond the table.
  EXPECT_EQ(Query(160, 0), "");
  EXPECT_EQ(Query(5000, 0), "");
  // A field list of more than 40 numbers is cut at 40.
  std::string many;
  for (int i = 0; i < 45; ++i) many += "0,";
  EXPECT_EQ(ParseFieldList(many.c_str()).size(), kMaxQueryFields);
  EXPECT_EQ(ParseFieldList(" 12 , x, 7,").size(), 2u);
}

TEST_F(AdminQueryTest, NumericAndTextFilters) {
  Start(150, "Runtime", 1);
  Start(220, "runtime", 1);
  Start(201, "Other", 1);
  struct Case {
    int32_t field;
    const char* filter;
    const char* expected;
  } cases[] = {
      {0, ">=200", "201;220"},
      {0, ">200", "201;220"},
      {0, "<201", "150"},
      {0, "<=201", "201;150"},
      {0, "=220", "220"},
      {0, "<>220", "201;150"},
      {0, "2?0", "220"},  // not a comparison: the digits as a pattern
      {0, "", "201;220;150"},
      {2, "Run*", "150,Runtime"},
      {2, "*time", "220,runtime;150,Runtime"},
      {2, "#*x", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Query(0, c.field, c.filter), c.expected) << c.field << " " << c.filter;
  set_.SetItem(201, kItemProgramName, "*x");
  EXPECT_EQ(Query(0, 2, "#*x"), "201,*x");
  // Comparisons are of signed 32-bit numbers.
  EXPECT_TRUE(AdmFilterMatch("4294967295", true, "<0"));
  EXPECT_FALSE(AdmFilterMatch("5", true, ">=6"));
  EXPECT_TRUE(AdmFilterMatch("5", false, "5"));
  EXPECT_FALSE(AdmFilterMatch(">=5", false, ">=6"));
}

TEST_F(AdminQueryTest, ServerFieldsOfBothSides) {
  Start(2, "", 1, AdminList::kAdmin);
  Start(3, "", 1, AdminList::kAdmin);
  Start(150, "Runtime", 1);
  facts_.serverName = "Main";
  EXPECT_EQ(Query(1, 109), "100");
  EXPECT_EQ(Query(0, 109), "200");
  EXPECT_EQ(Query(2, 109), "200");  // one slot: the client side, as a value of its record
  EXPECT_EQ(Query(0, kAdmQueryFieldList, "ignored", "100, 103, 104, 108, 114"), "9106,4000,2,3,Main");
  EXPECT_EQ(Query(1, kAdmQueryFieldList, "", "108,110,113"), "2,0");  // no log lines on the admin side
}

TEST_F(AdminQueryTest, LogLinesOfARecordModeLog) {
  ScratchDir dir;
  ServerLogFile log;
  ASSERT_EQ(log.Open(true, 0, dir.File("q.log").c_str()), 1);
  for (const char* text : {"line zero", "line one", "line two", "line three"}) log.Write(0, 0, text, nullptr);
  std::string lines = Query(0, 113, "1,3", "", &log);
  ASSERT_EQ(std::count(lines.begin(), lines.end(), ';'), 2) << lines;
  EXPECT_NE(lines.find("line zero;"), std::string::npos);
  EXPECT_NE(lines.find("line two"), std::string::npos);
  EXPECT_EQ(lines.find("line three"), std::string::npos);
  EXPECT_NE(lines.back(), ';');
  EXPECT_NE(lines.back(), ' ');
  // The default: the newest line.
  std::string newest = Query(0, 113, "", "", &log);
  EXPECT_NE(newest.find("line three"), std::string::npos);
  EXPECT_EQ(newest.find(';'), std::string::npos);
  // Beyond the end: nothing.
  EXPECT_EQ(Query(0, 113, "90 2", "", &log), "");
  EXPECT_EQ(Query(0, 113, "1,3"), "");  // no log open
}

// After a wrap the default line is the newest one written, also when the next line has just gone back to the wrap
// line (the newest line is then the log's last).
TEST_F(AdminQueryTest, LogLinesAfterAWrapStartAtTheNewest) {
  struct Case {
    int childLines;
    const char* newest;
  };
  // Three start-up lines stay; the child lines wrap over lines 3 to 19.
  const Case cases[] = {{10, "child 9"}, {17, "child 16"}, {20, "child 19"}, {34, "child 33"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.childLines);
    ScratchDir dir;
    ServerLogFile log;
    ASSERT_EQ(log.Open(true, 20, dir.File("w.log").c_str()), 1);
    for (int i = 0; i < 3; ++i) log.Write(0, 0, ("startup " + std::to_string(i)).c_str(), nullptr);
    for (int i = 0; i < c.childLines; ++i) log.Write(101, 0, ("child " + std::to_string(i)).c_str(), nullptr);
    std::string newest = Query(0, 113, "", "", &log);
    EXPECT_NE(newest.find(c.newest), std::string::npos) << newest;
    EXPECT_EQ(newest.find("startup"), std::string::npos) << newest;
  }
}

// In append mode the line numbers are those of the file, earlier runs included: the default is this run's newest
// line, and line 1 is the file's first.
TEST_F(AdminQueryTest, LogLinesOfAnAppendModeLogCountFromTheFilesStart) {
  ScratchDir dir;
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  {
    ServerLogFile first;
    ASSERT_EQ(first.Open(true, 0, "#a.log"), 1);
    for (int i = 0; i < 5; ++i) first.Write(0, 0, ("run one " + std::to_string(i)).c_str(), nullptr);
  }
  ServerLogFile log;
  ASSERT_EQ(log.Open(true, 0, "#a.log"), 1);
  EXPECT_EQ(log.NextLine(), 7u);  // BEGIN and five lines of the first run, this run's BEGIN
  log.Write(0, 0, "run two", nullptr);
  EXPECT_NE(Query(0, 113, "", "", &log).find("run two"), std::string::npos);
  std::string all = Query(0, 113, "1,9", "", &log);
  EXPECT_EQ(std::count(all.begin(), all.end(), ';'), 7) << all;
  EXPECT_NE(all.find("run one 0;"), std::string::npos);
  EXPECT_NE(all.substr(all.rfind(';') + 1).find("run two"), std::string::npos);
  ASSERT_EQ(chdir("/"), 0);
}

// One query returns at most 1000 lines.
TEST_F(AdminQueryTest, LogLinesOfOneQueryAreCapped) {
  ScratchDir dir;
  ServerLogFile log;
  ASSERT_EQ(log.Open(true, 0, dir.File("big.log").c_str()), 1);
  for (int i = 0; i < 1100; ++i) log.Write(0, 0, ("line " + std::to_string(i)).c_str(), nullptr);
  std::string lines = Query(0, 113, "1,5000", "", &log);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), ';'), 999);
  EXPECT_NE(lines.find("line 999"), std::string::npos);
  EXPECT_EQ(lines.find("line 1000"), std::string::npos);
}

TEST_F(AdminQueryTest, CommandTargets) {
  Start(150, "Runtime", 1);
  Start(220, "Other", 1);
  Start(2, "", 1, AdminList::kAdmin);
  EXPECT_EQ(AdmCommandTargets(set_, 0, "0"), (std::vector<uint32_t>{220, 150}));
  EXPECT_EQ(AdmCommandTargets(set_, 0, "1"), (std::vector<uint32_t>{2}));
  EXPECT_EQ(AdmCommandTargets(set_, 0, "150"), (std::vector<uint32_t>{150}));
  EXPECT_EQ(AdmCommandTargets(set_, 0, "9999"), (std::vector<uint32_t>{}));
  EXPECT_EQ(AdmCommandTargets(set_, 0, ">=200"), (std::vector<uint32_t>{220}));
  EXPECT_EQ(AdmCommandTargets(set_, 0, ""), (std::vector<uint32_t>{220, 150}));
  // Leading digits with more after them: the whole filter is a pattern, never a wider selection.
  EXPECT_EQ(AdmCommandTargets(set_, 0, "15*"), (std::vector<uint32_t>{150}));
  EXPECT_EQ(AdmCommandTargets(set_, 2, "Run*"), (std::vector<uint32_t>{150}));
  EXPECT_EQ(AdmCommandTargets(set_, 17, ""), (std::vector<uint32_t>{}));
}

TEST_F(AdminQueryTest, CommandsChangeTheControlWordsOfTheirTargets) {
  Start(150, "Runtime", 1);
  Start(220, "Other", 1);
  Command(kAdmCmdSoftTerm, 0, "150");
  EXPECT_EQ(SlotControlWord(150), kSlotInUse | kSlotSoftStop);
  EXPECT_EQ(SlotControlWord(220), kSlotInUse);
  Command(kAdmCmdLogOff, 0, "0");
  EXPECT_TRUE(SlotControlWord(220) & kSlotLogOff);
  Command(kAdmCmdLogOn, 0, "220");
  EXPECT_FALSE(SlotControlWord(220) & kSlotLogOff);

  struct Case {
    const char* argument;
    uint32_t levelBits;
  } levels[] = {{"2", kSlotLogLevel1 | kSlotLogLevel2}, {"3", kSlotLogLevel1 | kSlotLogLevel2},
                {"1", kSlotLogLevel1},                  {"", 0}};
  for (const Case& c : levels) {
    Command(kAdmCmdLogLevel, 0, "220", c.argument);
    EXPECT_EQ(SlotControlWord(220) & (kSlotLogLevel1 | kSlotLogLevel2), c.levelBits) << c.argument;
  }
  Command(kAdmCmdUserValue, 0, "220", "70000");
  EXPECT_EQ(SlotControlWord(220), kSlotInUse | (70000 % 65536));
  Command(kAdmCmdUserValue, 0, "220", "3");
  EXPECT_EQ(SlotControlWord(220), kSlotInUse | 3);

  // A slot that is not in use is skipped.
  set_.StartRecord(180, AdminList::kClient, 1, 1, 1, -1, 0, "", kNow);
  Command(kAdmCmdSoftTerm, 0, "180");
  EXPECT_EQ(SlotControlWord(180), 0u);

  // The hard stop is cooperative: stop bits set, the word stays in use, the record stays for the task to end.
  Command(kAdmCmdHardTerm, 0, "220");
  EXPECT_EQ(SlotControlWord(220) & (kSlotInUse | kSlotHardStop | kSlotSoftStop),
            kSlotInUse | kSlotHardStop | kSlotSoftStop);
  EXPECT_EQ(set_.Record(220)->list, AdminList::kClient);
  EXPECT_EQ(set_.Record(220)->socket, -1);
}

TEST_F(AdminQueryTest, ListenerStopWithoutARunningListenerDoesNothing) {
  Command(kAdmCmdLogonStop, 0, "");
  EXPECT_EQ(SlotControlWord(1), 0u);
}

TEST_F(AdminQueryTest, LogCommandsNeedTheSendersLevel) {
  ScratchDir dir;
  ServerLogFile log;
  ASSERT_EQ(log.Open(true, 0, dir.File("c.log").c_str()), 1);
  Start(2, "", 1, AdminList::kAdmin);
  Command(kAdmCmdLog0, 0, "", "zero allowed", 2, &log);
  Command(kAdmCmdLog1, 0, "", "one refused", 2, &log);
  Command(kAdmCmdLog0, 0, "", "", 2, &log);  // no argument: nothing
  Command(kAdmCmdLog0, 0, "", "from slot zero", 0, &log);
  SetSlotControlBits(2, kSlotLogLevel1);
  Command(kAdmCmdLog1, 0, "", "one allowed", 2, &log);
  Command(kAdmCmdLog2, 0, "", "two refused", 2, &log);
  SetSlotControlBits(2, kSlotLogOff);
  Command(kAdmCmdLog0, 0, "", "zero muted", 2, &log);
  std::string text = testing::ReadFile(log.FileName());
  EXPECT_NE(text.find("zero allowed"), std::string::npos);
  EXPECT_NE(text.find("one allowed"), std::string::npos);
  for (const char* absent : {"one refused", "from slot zero", "two refused", "zero muted"})
    EXPECT_EQ(text.find(absent), std::string::npos) << absent;
}

}  // namespace
}  // namespace talfm
