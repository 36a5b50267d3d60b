// The admin main task: owner of the server log, the slot table and the task data set.
//
// Every other task reaches the admin main task only through the admin queue: the posting operations below each post
// one message and return at once (a post while the admin queue does not run does nothing, result 1). The admin
// main task applies the messages one by one, in the order of posting.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "admin/admin_data_set.h"
#include "admin/admin_slots.h"
#include "admin/server_log.h"
#include "core/task_queue.h"

namespace talfm {

// Starts the admin interface (settings, slot table, admin main task, server log, admin logon listener). 1 on
// success or when the admin interface is not configured, 0 when the admin main task could not be started.
int AdmStartup(uint32_t maxConnections, const char* keyPrefix, uint32_t serverType);

// Asks the admin main task to end, and waits for it to do so (at most AdmStopWaitMs, one second by default).
void AdmStop();
void SetAdmStopWaitMs(unsigned milliseconds);

// Makes the slot table for max client connections (at most 2500) and starts the admin main task as a detached
// thread. 0 or the thread library's error (EBUSY when an admin main task already runs).
int AdmMainStart(uint32_t maxConnections);
// True from AdmMainStart until the admin main task has ended.
bool AdmMainRunning();

// The parts of the admin interface that the admin main task calls but that live beside it: the admin logon listener
// and the query and command handlers. A hook left null is not called: without a query handler a query is answered
// with an empty reply, without a command handler a command is dropped, without a logon start the listener is
// reported as not started.
struct AdminTaskHooks {
  int (*logonStart)() = nullptr;                                    // 0 or an error number
  void (*logonStop)() = nullptr;                                    // stops the listener if it runs
  void (*runQuery)(AdminDataSet& dataSet, const QueueRecord& message) = nullptr;    // type 11: replies type 12
  void (*runCommand)(AdminDataSet& dataSet, const QueueRecord& message) = nullptr;  // type 13
  void (*prepareMainPortLogon)() = nullptr;  // at the start, on the main task: the main port's admin logon keys
};
void AdmSetTaskHooks(const AdminTaskHooks& hooks);
// The fault handling of the admin main task's thread: install runs first on it, release last (either may be null).
void AdmSetMainTaskFaultHooks(void (*install)(), void (*release)());

// The admin main task's own data set and log; for the query and command handlers (they run on the admin main task).
AdminDataSet& AdmMainDataSet();
ServerLogFile& AdmMainLog();

// Posting operations. Results: 0 posted, 1 not posted (queue not running, no memory); a post that the data set
// selection skips gives 0.

// Start notice of the calling task (kind kClientChildSlot or kAdminChildSlot): its task number, client version
// (TaskLocals::ClientVersion) and address text (TaskLocals::ClientAddress), with its socket and run type.
int AdmTaskStarted(int kind, int socket, uint32_t runType);
// The start notice of a client child; nothing when the task has no slot.
int AdmChildStarted(int socket, uint32_t runType);
// End of a client child (type 5, only with a slot) or of an admin child (type 7); then the task's control word is
// cleared, which frees its slot.
void AdmChildEnded();
void AdmAdminChildEnded();

// Admin commands.
enum AdminCommand : uint32_t {
  kAdmCmdSoftTerm = 1,
  kAdmCmdHardTerm = 2,
  kAdmCmdLogOff = 3,
  kAdmCmdLogOn = 4,
  kAdmCmdLogLevel = 5,
  kAdmCmdUserValue = 6,
  kAdmCmdLogonStop = 7,
  kAdmCmdLog0 = 8,
  kAdmCmdLog1 = 9,
  kAdmCmdLog2 = 10,
};

int AdmSetItem(uint32_t number, const char* text);
// second (or null) is joined to text by '%'.
int AdmAddItem(uint32_t number, const char* text, const char* second);
int AdmRemoveItem(uint32_t number, const char* text, const char* second);
int AdmSetField(uint32_t field, uint32_t value);
// The task's admin byte totals, when field 12 or 13 is collected and more than 4 seconds have passed since the
// task's last traffic post.
int AdmPostTraffic();
// Idle time of a task that waits for its client: start 1 when the wait begins, 0 while it goes on (posts field 15 in
// whole minutes, at most once a minute).
int AdmPostIdleTime(int start);
int AdmPostWord(int socket);
int AdmResizeTable(uint32_t maxConnections);
int AdmCountConnection();
// Posts a query (field kAdmQueryFieldList when a field list is given) and waits for its reply; the reply record
// (text from data byte 0; release it with AdmQueueFree), or null when the post failed. Message data: u32 selector,
// u32 field, the filter text and its NUL, the field list text and its NUL (only when given).
constexpr int32_t kAdmQueryFieldList = -2;
QueueRecord* AdmQuery(uint32_t selector, int32_t field, const char* fieldList, size_t fieldListLength,
                      const char* filter, size_t filterLength);
// Message data: u32 command, u32 field, u32 filter length, u32 argument length, the filter text and a NUL, the
// argument text and a NUL (only when it is not empty).
int AdmPostCommand(uint32_t command, uint32_t field, const char* filter, size_t filterLength, const char* argument,
                   size_t argumentLength);

// How a user key is shown in the log and in the data set: "User_" and the last four digits of the key in upper-case
// hexadecimal (fewer when the key has fewer). The key itself never appears.
std::string UserKeyDisplayName(uint64_t userKey);

}  // namespace talfm
