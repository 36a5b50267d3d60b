// The admin main task end to end: start-up from the configuration, log lines from many tasks through the admin
// queue, levels per task, and the data set's items and fields through the queue.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "admin/admin_task.h"
#include "admin/tests/admin_test_support.h"
#include "core/task_locals.h"

namespace talfm {
namespace {

using testing::FileExists;
using testing::LogLineOf;
using testing::ReadFile;
using testing::ScratchDir;
using testing::UseFakeClock;

// Starts the real admin main task from environment variables and checks what comes out of it: the
// log file, read after a stop, and the replies to queries sent through its queue. The fixture
// clears the keys listed here, works in a scratch directory and fixes the clock, so that log lines
// can be compared character by character. Threads play the client children: they take a slot, fill
// their task locals and post. A query hook turns the data set into text that the tests search.
const char* kConfigKeys[] = {"ADMIN_SUPPORT", "FM_LOGNAME",     "FM_LOGFILE",    "ADMIN_HOSTNAME", "ADMIN_PORTNUM",
                             "ADMIN_LOGLEVEL", "ADMIN_LOGCHILD", "ADMIN_DATASET", "ADMIN_DATACLR",  "FM_LOGMAX",
                             "FM_DEFAULTCWD", "ADMIN_MAINLOGON", "ADMIN_KEYFILE", "ADMIN_IPFILE",   "ADMIN_SRVNAME"};

// Puts the data set on one line: both slot lists, four counters and a peak, then the fields and
// items of the slot's record. Where there is no record the line ends after the peak. Each number
// is followed by a separator, so a search for "idle=1 " cannot match idle=10.
std::string Describe(const AdminDataSet& set, uint32_t slot) {
  std::string out = "clients=";
  for (uint32_t s : set.ListSlots(AdminList::kClient)) out += std::to_string(s) + ",";
  out += " admins=";
  for (uint32_t s : set.ListSlots(AdminList::kAdmin)) out += std::to_string(s) + ",";
  const AdminCounters& c = set.Counters();
  out += " counts=" + std::to_string(c.clientChildrenStarted) + "/" + std::to_string(c.adminChildrenStarted) + "/" +
         std::to_string(c.mainPortConnections) + "/" + std::to_string(c.adminPortConnections) +
         " peak120=" + std::to_string(c.peaks[3]);
  if (const AdminTaskRecord* r = set.Record(slot)) {
    // Field 23 is held in the first element of numeric: a value of 99 set with AdmSetField(23, 99)
    // shows here as n23=99.
    out += " task=" + std::to_string(r->taskId) + " handle=" + std::to_string(r->taskHandle) +
           " ver=" + std::to_string(r->clientVersion) + " sock=" + std::to_string(r->socket) +
           " run=" + std::to_string(r->runType) + " sent=" + std::to_string(r->bytesSent) +
           " recv=" + std::to_string(r->bytesReceived) + " idle=" + std::to_string(r->idleMinutes) +
           " n23=" + std::to_string(r->numeric[0]) + " items=";
    for (const AdminItem& item : r->items) out += std::to_string(item.number) + ":" + item.text + "|";
  }
  return out;
}

// Answers a query with the description of the selected slot's record.
void DescribeQuery(AdminDataSet& set, const QueueRecord& message) {
  // The slot that Query passes to AdmQuery arrives as the first four bytes of the message data.
  uint32_t selector = 0;
  ByteView(message.data.data(), message.length).GetU32(0, selector);
  std::string text = Describe(set, selector);
  // The reply goes to the address carried by the query message, which leads it back to the waiting
  // task.
  AdmQueueReply(message.address, kAdmMsgQueryReply, text.c_str(), 0);
}

// Asks the main task to describe a slot and waits for the answer. The text is copied out before
// the reply record is freed, which is the caller's duty. Tests also use it as a barrier: what the
// same task posted earlier has to be in the data set by the time the description is made.
std::string Query(uint32_t slot) {
  QueueRecord* reply = AdmQuery(slot, 0, nullptr, 0, "", 0);
  if (!reply) return "no reply";
  std::string text(reinterpret_cast<const char*>(reply->data.data()));
  AdmQueueFree(reply);
  return text;
}

// Runs each test with one main task at most. Environment, working directory, clock and hooks
// belong to the whole process, so SetUp puts them in a known state and TearDown resets them. A
// test sets its configuration keys before Start, as they are read at start-up.
class AdminTaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* key : kConfigKeys) unsetenv(key);
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
    UseFakeClock();
    // 20 seconds, so that a stop can wait for a long queue such as the 2400 lines of the busiest
    // test.
    SetAdmStopWaitMs(20000);
    AdminTaskHooks hooks;
    hooks.runQuery = DescribeQuery;
    AdmSetTaskHooks(hooks);
    // Slot 0 makes this thread count as the main task: its lines are stamped 0000.
    Task().AdminSlot = 0;
  }
  void TearDown() override {
    // Some tests leave the stop to this line. It comes before the hooks are reset because the
    // running task calls them.
    if (AdmMainRunning()) AdmStop();
    EXPECT_FALSE(AdmMainRunning());
    for (const char* key : kConfigKeys) unsetenv(key);
    AdmSetTaskHooks(AdminTaskHooks());
    SetAdminClock(nullptr);
    SetAdmStopWaitMs(1000);
    // Leaves the scratch directory before the destructor of dir_ removes it.
    ASSERT_EQ(chdir("/"), 0);
  }
  void Start(const char* logName = "srv.log") {
    // Relative to the scratch directory, the working directory of the test: an append-mode name begins with '#'.
    if (logName) setenv("FM_LOGNAME", logName, 1);
    // AdmStartup also gives 1 when the configuration starts no task, so the second check is the
    // one that proves the task runs.
    ASSERT_EQ(AdmStartup(10, "FM", 9106), 1);
    ASSERT_TRUE(AdmMainRunning());
  }
  // Stops first and reads second, because lines still waiting in the queue reach the file only
  // while the task works them off.
  std::string StopAndRead(const char* logName = "srv.log") {
    AdmStop();
    EXPECT_FALSE(AdmMainRunning());
    return ReadFile(dir_.File(logName));
  }
  // Runs body on a task of its own that holds a client slot.
  template <typename Body>
  void AsClientChild(Body body) {
    // Task() gives each thread its own locals, so the slot set here leaves the test's own
    // AdminSlot at 0. The join keeps the captured references valid and makes results stored by
    // body visible to the test. A failed ASSERT_ leaves only the lambda, so body is then not run.
    std::thread task([&] {
      Task().AdminSlot = AdmAllocSlot(kClientChildSlot);
      ASSERT_NE(Task().AdminSlot, 0u);
      body(Task().AdminSlot);
    });
    task.join();
  }
  ScratchDir dir_;
};

const char* kMainStamp = "2026-03-04 05:06:07 0000 0";

TEST_F(AdminTaskTest, LinesOfTheMainTaskReachTheLogInOrder) {
  Start();
  LogPrintf(kLogLevel0, "File Manager Version: '%s' is Started", "1.0.0");
  ServerLog("dropped: level 1 is off", kLogLevel1);
  ServerLog("dropped: level 2 is off", kLogLevel2);
  // Written although levels 1 and 2 are off; its number becomes the last digit of the stamp.
  ServerLog("unfiltered level", 7);
  ServerLog(kLogEndLine, kLogLevel0);
  std::string expected = LogLineOf(kMainStamp, "File Manager Version: '1.0.0' is Started") +
                         LogLineOf("2026-03-04 05:06:07 0000 7", "unfiltered level") +
                         LogLineOf(kMainStamp, kLogEndLine);
  EXPECT_EQ(StopAndRead(), expected);
  // After the stop nothing is posted any more.
  EXPECT_EQ(AdmSetField(23, 1), 1);
  EXPECT_FALSE(AdmSlotTableExists());
}

TEST_F(AdminTaskTest, MainTaskLevelsFollowAdminLogLevel) {
  // 1 turns on level 1 but not level 2; the next test sets 2, which lets both through.
  setenv("ADMIN_LOGLEVEL", "1", 1);
  Start();
  ServerLog("level one", kLogLevel1);
  ServerLog("level two", kLogLevel2);
  EXPECT_EQ(StopAndRead(), LogLineOf("2026-03-04 05:06:07 0000 1", "level one"));
}

TEST_F(AdminTaskTest, ChildLevelsFollowTheirControlWord) {
  setenv("ADMIN_LOGLEVEL", "2", 1);
  Start();
  std::string expected;
  AsClientChild([&](uint32_t slot) {
    char stamp[32];
    // Pads the slot to four digits, so slot 101 gives "0101"; the level digit is added for each
    // line.
    std::snprintf(stamp, sizeof stamp, "2026-03-04 05:06:07 %.4u ", slot);
    ServerLog("child zero", kLogLevel0);
    ServerLog("child one", kLogLevel1);
    ServerLog("child two", kLogLevel2);
    expected = LogLineOf(std::string(stamp) + "0", "child zero") + LogLineOf(std::string(stamp) + "1", "child one") +
               LogLineOf(std::string(stamp) + "2", "child two");
    // An admin command that turns level 2 off takes effect from the next post.
    ClearSlotControlBits(slot, kSlotLogLevel2);
    ServerLog("child two again", kLogLevel2);
    // Logging off: nothing at any level.
    SetSlotControlBits(slot, kSlotLogOff);
    ServerLog("off zero", kLogLevel0);
    ServerLog("off one", kLogLevel1);
    AdmChildEnded();
  });
  EXPECT_EQ(StopAndRead(), expected);
}

TEST_F(AdminTaskTest, LogChildOffSilencesEveryChild) {
  setenv("ADMIN_LOGCHILD", "Off", 1);
  Start();
  ServerLog("main", kLogLevel0);
  // Level 0 gets through for a child in the test before, so it is the setting that keeps this line
  // out.
  AsClientChild([](uint32_t) { ServerLog("child", kLogLevel0); });
  EXPECT_EQ(StopAndRead(), LogLineOf(kMainStamp, "main"));
}

TEST_F(AdminTaskTest, ManyTasksLoggingAtOnceLoseAndMixNothing) {
  Start();
  constexpr int kTasks = 8, kLines = 300;
  std::vector<std::thread> tasks;
  for (int t = 0; t < kTasks; ++t)
    tasks.emplace_back([t] {
      // The text has 48 characters, 18 for words and numbers and 30 for the repeated letter. That
      // is below the 52 of a log line, so each post makes exactly one line of 80 bytes and the
      // size check can count them.
      for (int i = 0; i < kLines; ++i) LogPrintf(kLogLevel0, "task %02d line %04d %s", t, i, std::string(30, 'a' + t).c_str());
    });
  for (auto& task : tasks) task.join();
  std::string text = StopAndRead();
  ASSERT_EQ(text.size(), static_cast<size_t>(kTasks) * kLines * 80);
  // Lines of different tasks may interleave in any way, so each task has its own counter for the
  // number its next line must carry.
  int next[kTasks] = {};
  for (size_t at = 0; at < text.size(); at += 80) {
    std::string line = text.substr(at, 80);
    // The text starts at column 27, and the two digits of the task number follow the five
    // characters of "task ".
    int t = std::stoi(line.substr(27 + 5, 2));
    ASSERT_GE(t, 0);
    ASSERT_LT(t, kTasks);
    char body[64];
    std::snprintf(body, sizeof body, "task %02d line %04d %s", t, next[t], std::string(30, 'a' + t).c_str());
    // Each task's lines arrive whole and in the order it posted them.
    ASSERT_EQ(line, LogLineOf(kMainStamp, body)) << "at line " << at / 80;
    ++next[t];
  }
  for (int t = 0; t < kTasks; ++t) EXPECT_EQ(next[t], kLines);
}

TEST_F(AdminTaskTest, AppendModeWritesBeginLineAndKeepsEarlierRuns) {
  Start("#app.log");
  ServerLog("run one", kLogLevel0);
  // The '#' stays part of the file name, so the log is read back under the same name.
  std::string first = StopAndRead("#app.log");
  EXPECT_EQ(first, LogLineOf(kMainStamp, kLogBeginLine) + LogLineOf(kMainStamp, "run one"));
  Start("#app.log");
  ServerLog("run two", kLogLevel0);
  // The second run keeps the first one's text in front and adds a begin line of its own.
  EXPECT_EQ(StopAndRead("#app.log"), first + LogLineOf(kMainStamp, kLogBeginLine) + LogLineOf(kMainStamp, "run two"));
}

TEST_F(AdminTaskTest, LogMaxFromTheConfigurationWrapsTheRecordLog) {
  setenv("FM_LOGMAX", "5", 1);  // raised to 20
  Start();
  for (int i = 0; i < 25; ++i) LogPrintf(kLogLevel0, "line %d", i);
  std::string text = StopAndRead();
  ASSERT_EQ(text.size(), 20u * 80);
  // No child has written, so the wrap starts at line 0.
  EXPECT_EQ(text.substr(27, 8), "line 20 ");
  EXPECT_EQ(text.substr(5 * 80 + 27, 8), "line 5  ");
}

TEST_F(AdminTaskTest, AdminSupportOffOrNotConfiguredStartsNothing) {
  setenv("ADMIN_SUPPORT", "off", 1);
  // A log name alone would start the task, as Start relies on; here the "off" has to win over it.
  setenv("FM_LOGNAME", dir_.File("never.log").c_str(), 1);
  EXPECT_EQ(AdmStartup(10, "FM", 9106), 1);
  EXPECT_FALSE(AdmMainRunning());
  // Neither the post nor the stop has a task to reach, and both must simply return.
  ServerLog("nowhere", kLogLevel0);
  AdmStop();
  EXPECT_FALSE(FileExists(dir_.File("never.log")));

  for (const char* key : kConfigKeys) unsetenv(key);
  EXPECT_EQ(AdmStartup(10, "FM", 9106), 1);
  EXPECT_FALSE(AdmMainRunning());

  // ADMIN_SUPPORT on starts the task without a log.
  setenv("ADMIN_SUPPORT", "On", 1);
  EXPECT_EQ(AdmStartup(10, "FM", 9106), 1);
  EXPECT_TRUE(AdmMainRunning());
  AdmStop();
  EXPECT_FALSE(AdmMainRunning());
  EXPECT_FALSE(FileExists(dir_.File("never.log")));
}

TEST_F(AdminTaskTest, LogonListenerThatCannotStartIsLogged) {
  setenv("ADMIN_HOSTNAME", "127.0.0.1", 1);
  setenv("ADMIN_PORTNUM", "52101", 1);
  // Setting hooks replaces the whole set, so runQuery is given again along with the failing logon
  // start.
  AdminTaskHooks hooks;
  hooks.runQuery = DescribeQuery;
  hooks.logonStart = [] { return 11; };
  AdmSetTaskHooks(hooks);
  Start();
  // The 11 returned by the hook appears in brackets. The main task goes on without the listener,
  // or Start would have failed.
  EXPECT_EQ(StopAndRead(), LogLineOf(kMainStamp, "Unable to start Admin Logon Task (11)"));
}

TEST_F(AdminTaskTest, DataSetItemsAndFieldsThroughTheQueue) {
  Start();
  std::string afterStart, afterEnd;
  uint32_t childSlot = 0;
  AsClientChild([&](uint32_t slot) {
    childSlot = slot;
    TaskLocals& task = Task();
    // Address and version are filled in before AdmChildStarted, which takes them along: the
    // address comes back as item 1, the version as ver=.
    std::snprintf(task.ClientAddress, sizeof task.ClientAddress, "10.1.2.3");
    // 0x30007 is 196615, the ver= value expected below. In the log line @V shows only its low 16
    // bits, 7.
    task.ClientVersion = 0x30007;
    ASSERT_EQ(AdmChildStarted(33, 5), 0);
    EXPECT_EQ(AdmSetItem(kItemProgramName, "Runtime"), 0);
    EXPECT_EQ(AdmAddItem(kItemDataFile, "cust.dat", "shared"), 0);
    EXPECT_EQ(AdmAddItem(kItemIsiFile, "cust.isi", nullptr), 0);
    // After this removal cust.isi must be missing from the items. Those left come newest first,
    // with the two parts of the data file joined by '%'.
    EXPECT_EQ(AdmRemoveItem(kItemIsiFile, "cust.isi", nullptr), 0);
    EXPECT_EQ(AdmSetField(kFieldRunType, 4), 0);
    EXPECT_EQ(AdmSetField(23, 99), 0);
    EXPECT_EQ(AdmSetField(kFieldLastPeak, 6), 0);
    // A peak keeps its highest value, so the later 2 leaves it at 6.
    EXPECT_EQ(AdmSetField(kFieldLastPeak, 2), 0);
    EXPECT_EQ(AdmPostWord(44), 0);
    // From a client slot this raises the last of the four counters; the later call from slot 0
    // raises the third.
    EXPECT_EQ(AdmCountConnection(), 0);
    // The escapes are filled from the poster's record, so the program name and run type must have
    // been posted before this line: "Runtime", 4 and 7.
    LogPrintf(kLogLevel0, "@cChild Start...... @P @R @V");
    afterStart = Query(slot);
    AdmChildEnded();
    EXPECT_EQ(SlotControlWord(slot), 0u);
    // The record can still be read after the child has ended. Its item list is empty and the slot
    // is gone from the client list, while the count of started children keeps its 1.
    afterEnd = Query(slot);
  });
  AdmCountConnection();  // from the main task: the main port counter
  uint32_t number = 0;
  std::string expectedStart = "clients=" + std::to_string(childSlot) + ", admins= counts=1/0/0/1 peak120=6";
  EXPECT_EQ(afterStart.substr(0, expectedStart.size()), expectedStart);
  // The task number differs from run to run, so it is cut out of the text, 6 characters after the
  // start of " task=", and must appear again as the handle.
  size_t task = afterStart.find(" task=");
  ASSERT_NE(task, std::string::npos);
  number = static_cast<uint32_t>(std::stoul(afterStart.substr(task + 6)));
  EXPECT_NE(number, 0u);
  EXPECT_NE(afterStart.find(" handle=" + std::to_string(number) + " ver=196615 sock=44 run=4 sent=0 recv=0 idle=0 "
                            "n23=99 items=22:cust.dat%shared|2:Runtime|1:10.1.2.3|"),
            std::string::npos)
      << afterStart;
  EXPECT_NE(afterEnd.find("clients= admins= counts=1/0/0/1"), std::string::npos) << afterEnd;
  EXPECT_EQ(afterEnd.substr(afterEnd.size() - 7), " items=") << afterEnd;
  EXPECT_EQ(Query(0).substr(0, 32), "clients= admins= counts=1/0/1/1 ");
  EXPECT_EQ(StopAndRead(), LogLineOf("", "Child Start...... Runtime 4 7"));
}

TEST_F(AdminTaskTest, DataSetSelectionSkipsUncollectedItems) {
  setenv("ADMIN_DATASET", "1-3, 19", 1);
  Start();
  AsClientChild([&](uint32_t slot) {
    ASSERT_EQ(AdmChildStarted(5, 0), 0);
    // Gives 0 although item 22 is not in the list: leaving out an uncollected item is no error for
    // the caller.
    EXPECT_EQ(AdmAddItem(kItemDataFile, "skipped.dat", nullptr), 0);
    EXPECT_EQ(AdmAddItem(kItemAamFile, "kept.aam", nullptr), 0);
    EXPECT_EQ(AdmCountConnection(), 0);  // 102 not collected
    std::string text = Query(slot);
    // The started child is still counted, but the connection is not.
    EXPECT_NE(text.find("counts=1/0/0/0"), std::string::npos) << text;
    EXPECT_NE(text.find("items=19:kept.aam|1:|"), std::string::npos) << text;
    AdmChildEnded();
  });
}

TEST_F(AdminTaskTest, TrafficAndIdleTimeArePostedAtMostAsOftenAsAllowed) {
  Start();
  AsClientChild([&](uint32_t slot) {
    ASSERT_EQ(AdmChildStarted(5, 0), 0);
    TaskLocals& task = Task();
    task.AdminBytesSent = 100;
    task.AdminBytesReceived = 200;
    AdmPostTraffic();
    task.AdminBytesSent = 150;
    AdmPostTraffic();  // within 4 seconds: not posted
    EXPECT_NE(Query(slot).find("sent=100 recv=200"), std::string::npos);
    // 5 seconds after the first post the 4 second limit has passed, so the 150 held back above now
    // goes out.
    testing::FakeNow() += 5;
    AdmPostTraffic();
    EXPECT_NE(Query(slot).find("sent=150 recv=200"), std::string::npos);

    // 1 reports that the client was active and restarts the idle time; 0 reports that it is still
    // silent.
    AdmPostIdleTime(1);
    testing::FakeNow() += 59;
    // 59 seconds are not yet a full minute, so idle stays 0; one second later 60 / 60 gives 1.
    AdmPostIdleTime(0);
    EXPECT_NE(Query(slot).find("idle=0 "), std::string::npos);
    testing::FakeNow() += 1;
    AdmPostIdleTime(0);
    EXPECT_NE(Query(slot).find("idle=1 "), std::string::npos);
    testing::FakeNow() += 100;  // 160 seconds idle: at least 60 more than the 60 posted
    // 160 / 60 gives 2 full minutes.
    AdmPostIdleTime(0);
    EXPECT_NE(Query(slot).find("idle=2 "), std::string::npos);
    AdmPostIdleTime(1);  // the client spoke: idle time back to 0
    EXPECT_NE(Query(slot).find("idle=0 "), std::string::npos);
    AdmChildEnded();
  });
}

TEST_F(AdminTaskTest, UnknownMessageTypeIsLoggedAndDropped) {
  Start();
  AdmQueuePost(99, nullptr, 0, nullptr, 0, nullptr, 0);
  // The type is taken as a whole number: 0x40005 is reported as 262149, not as its low half 5.
  // That this line is logged also shows that the task went on after the first unknown type.
  AdmQueuePost(0x40005, nullptr, 0, nullptr, 0, nullptr, 0);
  EXPECT_EQ(StopAndRead(), LogLineOf(kMainStamp, "Invalid request to Admin Main Task (99)") +
                               LogLineOf(kMainStamp, "Invalid request to Admin Main Task (262149)"));
}

TEST_F(AdminTaskTest, QueryWithoutHandlerGetsAnEmptyReply) {
  // Takes away the query hook set in SetUp, before the task starts.
  AdmSetTaskHooks(AdminTaskHooks());
  Start();
  // The reply is a real record whose first data byte is 0, so the caller can read it as an empty
  // text and must still free it.
  QueueRecord* reply = AdmQuery(0, 109, nullptr, 0, nullptr, 0);
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->type, static_cast<uint32_t>(kAdmMsgQueryReply));
  EXPECT_EQ(reply->data[0], 0);
  AdmQueueFree(reply);
}

TEST_F(AdminTaskTest, AdminAddressFilterCountsOnlyWithItsSection) {
  {
    // The inner block closes both files, and so writes them out, before AdmStartup reads them.
    std::ofstream keys(dir_.File("admin.key"));
    keys << "[user]\nUser_1=1\n[IP_Allowed]\nNAME0=x\n";
    std::ofstream plain(dir_.File("plain.ini"));
    plain << "[user]\nUser_1=1\n";
  }
  setenv("ADMIN_SUPPORT", "on", 1);
  setenv("ADMIN_KEYFILE", dir_.File("admin.key").c_str(), 1);
  setenv("ADMIN_SRVNAME", "a server name longer than twenty", 1);
  // On and off are accepted in upper, lower or mixed case, as the other tests show.
  setenv("ADMIN_MAINLOGON", "OFF", 1);
  ASSERT_EQ(AdmStartup(10, "FM", 9106), 1);
  EXPECT_EQ(AdmSettings().keyFilePath, dir_.File("admin.key"));
  // With no ADMIN_IPFILE the key file also serves as the address filter, because it has an
  // [IP_Allowed] section.
  EXPECT_EQ(AdmSettings().ipFilterPath, dir_.File("admin.key"));
  EXPECT_EQ(AdmSettings().ipFilterBits, 2u);
  // The name is cut after 20 characters.
  EXPECT_EQ(AdmSettings().serverName, "a server name longer");
  EXPECT_EQ(AdmSettings().serverName.size(), 20u);
  EXPECT_FALSE(AdmSettings().mainPortLogon);
  EXPECT_EQ(AdmSettings().serverType, 9106u);
  AdmStop();

  // A filter file without that section turns the filter off; the key file does not step in for it.
  setenv("ADMIN_IPFILE", dir_.File("plain.ini").c_str(), 1);
  ASSERT_EQ(AdmStartup(10, "FM", 9106), 1);
  EXPECT_EQ(AdmSettings().ipFilterPath, "");
  EXPECT_EQ(AdmSettings().ipFilterBits, 0u);
  EXPECT_FALSE(AdmSettings().mainPortLogon);
}

TEST(UserKeyDisplayNameTest, ShowsOnlyTheLastFourDigits) {
  EXPECT_EQ(UserKeyDisplayName(0x0123456789ABCDEFull), "User_CDEF");
  EXPECT_EQ(UserKeyDisplayName(0x1Aull), "User_1A");
  // A short key such as 0x1A is not padded, but this one has five digits, so its last four are
  // shown even though they are all zero.
  EXPECT_EQ(UserKeyDisplayName(0x10000ull), "User_0000");
}

}  // namespace
}  // namespace talfm
