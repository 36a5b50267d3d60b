/*
 * Applies queued messages to a table of task records, two lists of running tasks and a set of
 * server counters. Apply splits the message type, decodes the data and calls the operation behind
 * it, with the sender's slot number as the index of the record. List links are slot numbers too,
 * so StartRecord and EndRecord have to keep links, heads and the list mark in step. Reset comes
 * first, because it gives the table its size; until then a lookup by slot finds no record.
 */
#include "admin/admin_data_set.h"

#include <sys/socket.h>

#include <algorithm>

#include "admin/admin_slots.h"
#include "core/task_layer.h"

namespace talfm {

namespace {

// The NUL-terminated text at offset; the rest of the data when no NUL ends it.
std::string TextAt(ByteView data, size_t offset) {
  if (offset >= data.size()) return std::string();
  size_t length = 0;
  if (!data.TextLength(offset, length)) length = data.size() - offset;
  return std::string(reinterpret_cast<const char*>(data.data() + offset), length);
}

}  // namespace

// AddItem puts new items in front, so the first match is the newest one. The pointer goes into the
// items vector and may be stale after the next change of the items.
const AdminItem* AdminTaskRecord::FindItem(uint32_t number) const {
  for (const AdminItem& item : items)
    if (item.number == number) return &item;
  return nullptr;
}

void AdminDataSet::Reset(uint32_t maxConnections, uint32_t now) {
  max_ = std::min(maxConnections, kAdminMaxConnections);
  // Slots 0 to 100 come on top of the client slots: a maximum of 200 gives 301 records, the last
  // one for slot 300.
  records_.assign(max_ + kFirstClientSlot, AdminTaskRecord());
  clientHead_ = adminHead_ = kNoRecord;
  counters_ = AdminCounters();
  records_[0].startTime = now;
  records_[1].startTime = now;
  records_[1].slot = 1;
}

std::vector<uint32_t> AdminDataSet::ListSlots(AdminList list) const {
  std::vector<uint32_t> slots;
  uint32_t at = list == AdminList::kClient ? clientHead_ : adminHead_;
  while (at != kNoRecord && at < records_.size() && slots.size() < records_.size()) {
    slots.push_back(at);
    at = records_[at].next;
  }
  return slots;
}

bool AdminDataSet::Apply(uint32_t sender, uint32_t type, ByteView data, uint32_t now) {
  // The upper half names the item operation and the lower half the item number: 0x2000A is
  // kAdmMsgSetItem for item 10.
  uint32_t kind = type & 0xFFFF0000u;
  uint32_t number = type & 0xFFFFu;
  if (kind == kAdmMsgAddItem || kind == kAdmMsgSetItem || kind == kAdmMsgRemoveItem) {
    std::string text = TextAt(data, 0);
    if (kind == kAdmMsgAddItem) AddItem(sender, number, text);
    else if (kind == kAdmMsgSetItem) SetItem(sender, number, text);
    else RemoveItem(sender, number, text);
    return true;
  }
  if (kind != 0) return false;
  ByteReader in(data);
  switch (type) {
    case kAdmMsgChildStarted:
    case kAdmMsgAdminStarted: {
      if (type == kAdmMsgChildStarted) ++counters_.clientChildrenStarted;
      else ++counters_.adminChildrenStarted;
      // The order matches the words that AdmTaskStarted writes; a socket of -1 arrives as
      // 0xFFFFFFFF and is cast back below.
      uint32_t taskId = in.U32(), version = in.U32(), handle = in.U32(), socket = in.U32(), runType = in.U32();
      if (!in.ok()) return true;
      std::string address = TextAt(data, 20);
      if (address.size() >= kStartNoticeAddressSize) address.resize(kStartNoticeAddressSize - 1);
      StartRecord(sender, type == kAdmMsgChildStarted ? AdminList::kClient : AdminList::kAdmin, taskId, version,
                  handle, static_cast<int32_t>(socket), runType, address, now);
      return true;
    }
    case kAdmMsgChildEnded:
    case kAdmMsgAdminEnded:
      EndRecord(sender);
      return true;
    case kAdmMsgTraffic: {
      uint32_t sent = in.U32(), received = in.U32();
      AdminTaskRecord* record = Record(sender);
      // Both words must have been read before either is stored, so a short message leaves the old
      // pair whole. The figures replace the earlier ones and are not added to them.
      if (in.ok() && record) {
        record->bytesSent = sent;
        record->bytesReceived = received;
      }
      return true;
    }
    case kAdmMsgCountConnection:
      CountConnection(sender);
      return true;
    case kAdmMsgSetField: {
      uint32_t field = in.U32(), value = in.U32();
      if (in.ok()) SetField(sender, field, value);
      return true;
    }
    case kAdmMsgResizeTable: {
      uint32_t max = in.U32();
      if (in.ok()) Resize(max);
      return true;
    }
    case kAdmMsgSetSocket: {
      uint32_t socket = in.U32();
      AdminTaskRecord* record = Record(sender);
      if (in.ok() && record) record->socket = static_cast<int32_t>(socket);
      return true;
    }
    default:
      return false;
  }
}

void AdminDataSet::StartRecord(uint32_t slot, AdminList list, uint32_t taskId, uint32_t clientVersion,
                               uint32_t taskHandle, int32_t socket, uint32_t runType, const std::string& address,
                               uint32_t now) {
  // Records 0 and 1 stand for the main task and the admin logon listener and are never linked.
  if (slot < kFirstAdminChildSlot || slot >= records_.size() || list == AdminList::kNone) return;
  AdminTaskRecord& record = records_[slot];
  // A slot can be taken again while its old record is still linked, or holds items that came after
  // its end. Without this step the assignment below would wipe the links while neighbours still
  // point here.
  if (record.list != AdminList::kNone || !record.items.empty()) EndRecord(slot);
  record = AdminTaskRecord();
  record.slot = slot;
  record.taskId = taskId;
  record.startTime = now;
  record.clientVersion = clientVersion;
  record.taskHandle = taskHandle;
  record.socket = socket;
  record.runType = runType;
  uint32_t& head = Head(list);
  record.next = head;
  record.previous = kNoRecord;
  if (head != kNoRecord) records_[head].previous = slot;
  head = slot;
  record.list = list;
  AddItem(slot, kItemAddress, address);
}

// Closes the gap in the list and does nothing for a record in no list, so a second end is
// harmless. With 105, 103, 101 in a list, taking out 103 sets the next of 105 to 101 and the
// previous of 101 to 105.
void AdminDataSet::Unlink(AdminTaskRecord& record) {
  if (record.list == AdminList::kNone) return;
  uint32_t& head = Head(record.list);
  if (record.previous != kNoRecord) records_[record.previous].next = record.next;
  else head = record.next;
  if (record.next != kNoRecord) records_[record.next].previous = record.previous;
  record.next = record.previous = kNoRecord;
  record.list = AdminList::kNone;
}

void AdminDataSet::EndRecord(uint32_t slot) {
  if (slot < kFirstAdminChildSlot || slot >= records_.size()) return;
  AdminTaskRecord& record = records_[slot];
  record.items.clear();
  Unlink(record);
}

void AdminDataSet::AddItem(uint32_t slot, uint32_t number, const std::string& text) {
  AdminTaskRecord* record = Record(slot);
  if (!record) return;
  AdminItem item;
  item.number = number;
  item.capacity = static_cast<uint32_t>(text.size());
  item.text = text;
  record->items.insert(record->items.begin(), std::move(item));
}

// Replaces the first item of the number, or adds one. An item made for 9 characters takes texts of
// up to 9 in place and keeps its position; a text of 12 removes it and goes to the front with
// capacity 12.
void AdminDataSet::SetItem(uint32_t slot, uint32_t number, const std::string& text) {
  AdminTaskRecord* record = Record(slot);
  if (!record) return;
  for (auto it = record->items.begin(); it != record->items.end(); ++it) {
    if (it->number != number) continue;
    if (text.size() <= it->capacity) {
      it->text = text;
      return;
    }
    record->items.erase(it);
    break;
  }
  AddItem(slot, number, text);
}

void AdminDataSet::RemoveItem(uint32_t slot, uint32_t number, const std::string& text) {
  AdminTaskRecord* record = Record(slot);
  if (!record) return;
  // Names are matched exactly: a file name may hold the characters of a wildcard pattern.
  for (auto it = record->items.begin(); it != record->items.end(); ++it) {
    // One match goes per call: a text added twice needs two removals.
    if (it->number == number && it->text == text) {
      record->items.erase(it);
      return;
    }
  }
}

void AdminDataSet::SetField(uint32_t slot, uint32_t field, uint32_t value) {
  // Peaks belong to the server and not to a record, so the sender's slot plays no part here. Field
  // 120 lands on index 3.
  if (field >= kFieldFirstPeak && field <= kFieldLastPeak) {
    uint32_t& peak = counters_.peaks[field - kFieldFirstPeak];
    if (value > peak) peak = value;
    return;
  }
  AdminTaskRecord* record = Record(slot);
  if (!record) return;
  switch (field) {
    case kFieldRunType: record->runType = value; break;
    case kFieldIdleMinutes: record->idleMinutes = value; break;
    case kFieldNumeric23: record->numeric[0] = value; break;
    case kFieldNumeric24: record->numeric[1] = value; break;
    case kFieldNumeric25: record->numeric[2] = value; break;
    default: break;
  }
}

void AdminDataSet::CountConnection(uint32_t sender) {
  if (sender == 0) ++counters_.mainPortConnections;
  else ++counters_.adminPortConnections;
}

void AdminDataSet::Resize(uint32_t maxConnections) {
  uint32_t max = std::min(maxConnections, kAdminMaxConnections);
  if (max <= max_) return;
  // Links are slot numbers, so they stay valid when the table grows.
  records_.resize(max + kFirstClientSlot);
  max_ = max;
  // Comes after the table has grown: from here on AdmAllocSlot can hand out the new slots, and
  // their records are there.
  SetAdmMaxConnections(max);
}

void AdmHardTerminate(AdminTaskRecord& record) {
  // Only a task that still holds its slot is stopped: once it has cleared its word its socket number may already
  // belong to another connection.
  if (record.slot >= kFirstAdminChildSlot && (SlotControlWord(record.slot) & kSlotInUse)) {
    // The bits go in before the wake-up, so that a task roused by the shutdown or the signal finds
    // the stop request in its word.
    SetSlotControlBits(record.slot, kSlotHardStop | kSlotSoftStop);
    // A task that is a process of its own is told by a signal: the socket number is not one of this process.
    if (CurrentTaskLayer().stopTask) {
      if (record.taskId != 0) CurrentTaskLayer().stopTask(record.taskId);
    } else if (record.socket >= 0) {
      ::shutdown(record.socket, SHUT_RDWR);
    }
  }
  record.taskHandle = 0;
  // With -1 here a later call does not shut down a socket number that may have been reused.
  record.socket = -1;
}

}  // namespace talfm
