// The task data set: one AdminTaskRecord per admin slot with the facts that admin clients query.
//
// The data set belongs to the admin main task alone: every other task reaches it by posting to the admin queue
// (admin_task.h), and the admin main task applies the messages one by one through AdminDataSet::Apply.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fileio/bytes.h"

namespace talfm {

// Admin queue message types.
enum AdminMessageType : uint32_t {
  kAdmMsgStop = 1,
  kAdmMsgOpenLog = 2,
  kAdmMsgLogLine = 3,
  kAdmMsgChildStarted = 4,
  kAdmMsgChildEnded = 5,
  kAdmMsgAdminStarted = 6,
  kAdmMsgAdminEnded = 7,
  kAdmMsgQuery = 11,
  kAdmMsgQueryReply = 12,
  kAdmMsgCommand = 13,
  kAdmMsgTraffic = 14,
  kAdmMsgCountConnection = 15,
  kAdmMsgSetField = 16,
  kAdmMsgResizeTable = 17,
  kAdmMsgSetSocket = 18,
  kAdmMsgAddItem = 0x10000,     // + item number
  kAdmMsgSetItem = 0x20000,     // + item number
  kAdmMsgRemoveItem = 0x30000,  // + item number
};

// Item numbers of the data set.
enum AdminItemNumber : uint32_t {
  kItemAddress = 1,
  kItemProgramName = 2,
  kItemUserName = 10,
  kItemClientUser = 16,
  kItemClientComputer = 17,
  kItemAamFile = 19,
  kItemIsiFile = 20,
  kItemPrintFile = 21,
  kItemDataFile = 22,
};

// Field numbers with a record word or a counter behind them.
enum AdminFieldNumber : uint32_t {
  kFieldBytesSent = 12,
  kFieldBytesReceived = 13,
  kFieldRunType = 14,
  kFieldIdleMinutes = 15,
  kFieldNumeric23 = 23,
  kFieldNumeric24 = 24,
  kFieldNumeric25 = 25,
  kFieldConnections = 102,
  kFieldFirstPeak = 117,
  kFieldLastPeak = 120,  // the highest number of active client children
};

// Size of a start notice: five words and the address text (up to 32 bytes with its NUL).
constexpr size_t kStartNoticeSize = 52;
constexpr size_t kStartNoticeAddressSize = 32;

constexpr uint32_t kNoRecord = 0xFFFFFFFFu;

struct AdminItem {
  uint32_t number = 0;
  uint32_t capacity = 0;  // the length of the text it was made for
  std::string text;
};

enum class AdminList : uint8_t { kNone = 0, kClient = 1, kAdmin = 2 };

struct AdminTaskRecord {
  uint32_t next = kNoRecord;      // next record in its list (a slot number)
  uint32_t previous = kNoRecord;  // previous record in its list
  uint32_t slot = 0;
  uint32_t taskId = 0;
  uint32_t startTime = 0;
  uint32_t clientVersion = 0;
  uint32_t taskHandle = 0;  // task number of the task (the hard stop finds its slot by it)
  int32_t socket = -1;      // the task's socket (replaced after a reconnection)
  uint32_t bytesSent = 0;
  uint32_t bytesReceived = 0;
  uint32_t idleMinutes = 0;
  uint32_t runType = 0;
  uint32_t numeric[3] = {};       // fields 23, 24, 25
  std::vector<AdminItem> items;   // head first
  AdminList list = AdminList::kNone;

  // Text of the first item n, or null.
  const AdminItem* FindItem(uint32_t number) const;
};

struct AdminCounters {
  uint32_t clientChildrenStarted = 0;
  uint32_t adminChildrenStarted = 0;
  uint32_t mainPortConnections = 0;
  uint32_t adminPortConnections = 0;
  uint32_t peaks[4] = {};  // fields 117 to 120
};

class AdminDataSet {
 public:
  // Makes an empty data set for max client connections (at most 2500): records 0 and 1 get the start time now.
  void Reset(uint32_t maxConnections, uint32_t now);

  uint32_t MaxConnections() const { return max_; }
  size_t RecordCount() const { return records_.size(); }
  AdminTaskRecord* Record(uint32_t slot) { return slot < records_.size() ? &records_[slot] : nullptr; }
  const AdminTaskRecord* Record(uint32_t slot) const { return slot < records_.size() ? &records_[slot] : nullptr; }
  uint32_t ClientHead() const { return clientHead_; }
  uint32_t AdminHead() const { return adminHead_; }
  const AdminCounters& Counters() const { return counters_; }
  // Slots of a list, head first.
  std::vector<uint32_t> ListSlots(AdminList list) const;

  // Applies one queue message of the data set (types 4 to 7, 14 to 18 and the item types) from the task of slot
  // sender. Result false for a type that is not one of these. A message whose data is too short, or whose sender
  // has no record, changes nothing.
  bool Apply(uint32_t sender, uint32_t type, ByteView data, uint32_t now);

  // The operations behind the messages.
  void StartRecord(uint32_t slot, AdminList list, uint32_t taskId, uint32_t clientVersion, uint32_t taskHandle,
                   int32_t socket, uint32_t runType, const std::string& address, uint32_t now);
  void EndRecord(uint32_t slot);
  void AddItem(uint32_t slot, uint32_t number, const std::string& text);
  void SetItem(uint32_t slot, uint32_t number, const std::string& text);
  // Removes the first item n whose text matches the pattern (an empty pattern matches any text).
  void RemoveItem(uint32_t slot, uint32_t number, const std::string& text);  // the item of exactly that text
  void SetField(uint32_t slot, uint32_t field, uint32_t value);
  void CountConnection(uint32_t sender);
  // Grows the table to min(max, 2500) client connections; a value at or below the current maximum changes nothing.
  void Resize(uint32_t maxConnections);

 private:
  void Unlink(AdminTaskRecord& record);
  uint32_t& Head(AdminList list) { return list == AdminList::kClient ? clientHead_ : adminHead_; }

  std::vector<AdminTaskRecord> records_;
  uint32_t max_ = 0;
  uint32_t clientHead_ = kNoRecord;
  uint32_t adminHead_ = kNoRecord;
  AdminCounters counters_;
};

// Hard stop of the task of a record: the task's hard and soft stop bits are set in its control word and its socket
// is shut down (never closed here: the descriptor belongs to the task), so that the task wakes, releases its locks
// and files and ends itself. The record's task and socket words are cleared.
void AdmHardTerminate(AdminTaskRecord& record);

}  // namespace talfm
