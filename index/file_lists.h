// File lists: several ISI and AAM indexes over one data file that change together.
//
// A list is a head (the file through which the record itself is written, updated or deleted) and members (further
// open ISI or AAM files over the same data file). The caller that builds the list sets flag byte C 0x20 on the
// head and 0x40 on each member (before their open), links head.FlistNext -> first member -> ... -> null, and sets
// member.FlistOther to the head. Every ISI and AAM read names itself the task's last-read file through
// FlistResetState; an update or delete acts on the record of that file when it is one of the list's (its head's
// FlistOther names it for the operation), else on the head's.
//
// FlistWrite, FlistUpdate and FlistDelete change the record and every index of the list, all or nothing: when a
// member fails, what the members before it (and the head) did is undone, and the failing member is the task's
// error-report descriptor. Results are ErrorCodes; extended errors go through the task's errno slot.
#pragma once

#include <cstdint>

#include "fileio/data_file_desc.h"
#include "fileio/error_code.h"
#include "fileio/record_locks.h"
#include "fileio/task_context.h"

namespace talfm {

// Flag byte F: the file-list record (the saved current record) is valid.
constexpr uint8_t kFlagFListRecordValid = 0x10;

// The saved current record of a file of a list, allocated on first use in one block with its copy (freed with the
// descriptor).
struct FileListRecord {
  uint64_t BufferPosition = 0;
  uint64_t RecordStart = 0;
  uint8_t* Copy = nullptr;    // the record buffer's contents, inside the same block
  uint32_t CopySize = 0;      // bytes the copy has room for
  uint32_t CopyLength = 0;    // bytes saved
};

// The changing operations (requests 0x5070, 0x5071, 0x5072). head is the head of the list.
ErrorCode FlistWrite(DataFileDesc* head, ItemListRef items);
ErrorCode FlistUpdate(DataFileDesc* head, ItemListRef items);
ErrorCode FlistDelete(DataFileDesc* head);

// Called by the ISI and AAM reads: a head forgets its current member, a member becomes its head's current member.
void FlistResetState(DataFileDesc* file);
// Saves the current record of a file (before a sequential read moves it): 0 or U09.
ErrorCode FlistSaveKey(DataFileDesc* file);

// The steps of the operations.
ErrorCode FlistValidate(DataFileDesc* head, bool changeRecord, bool growthCheck);
ErrorCode FlistLoadHead(DataFileDesc* head, bool deletedCheck);
ErrorCode FlistPositionMember(DataFileDesc* file);
ErrorCode FlistVerifyRecord(DataFileDesc* file, DataFileDesc* head, bool deletedCheck);
// The head's locks for the operation, by the policy of every index writer (TakeIndexChangeLocks); with record
// locking the operation locks its record too.
ErrorCode FlistLock(DataFileDesc* head, IndexChangeLocks& held);
ErrorCode FlistUnlock(DataFileDesc* head);
// The length of the record in the file's record buffer: the bytes before its terminator.
uint16_t FlistRecordLength(DataFileDesc* file);

}  // namespace talfm
