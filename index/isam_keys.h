// ISAM key operations on an open ISI descriptor: key search, forward and backward steps in key order, insert
// with sector splits, delete with successor replacement and sector release, duplicate ids, and the list of
// deleted data record numbers (DDR list) from which new records take their number.
//
// Before a call the caller sets Prev.key (and for inserts Prev.qDataRecordNo and Prev.cRecordLength). Results:
// 0, -1 (not found, end or start), another negative internal code, or an ErrorCode of the sector layer.
#pragma once

#include <cstdint>

#include "fileio/data_file_desc.h"
#include "index/isi_fd.h"

namespace talfm {

// Insert modes.
constexpr int kIwriteAllocate = 6;  // the record number comes from AllocateDRN
constexpr int kIwriteErase = 7;     // after the insert the record number leaves the DDR list

int CompareKey(const IsiFd& fd, const uint8_t* a, const uint8_t* b);

// Entry points: shared-file re-check, header counters and the flush after a change.
int Iread(DataFileDesc* dataDesc, IsiFd& fd);
int IreadSeq(DataFileDesc* dataDesc, IsiFd& fd);
int IreadPrior(DataFileDesc* dataDesc, IsiFd& fd);
int Idelete(DataFileDesc* dataDesc, IsiFd& fd);
int Idelete_Read(DataFileDesc* dataDesc, IsiFd& fd);
int Idelete_Key(DataFileDesc* dataDesc, IsiFd& fd);
// Deletes the entry with Prev.key and the record number Prev.qDataRecordNo (-1 when it is not there). The
// record number, not the duplicate id, names the entry: ids are renumbered when an earlier duplicate goes.
int IverifyDelete(DataFileDesc* dataDesc, IsiFd& fd);
int Idelete_ByKeyAndPosition(DataFileDesc* dataDesc, IsiFd& fd);
int Iwrite(DataFileDesc* dataDesc, IsiFd& fd, int mode);
int Iwrite_Direct(DataFileDesc* dataDesc, IsiFd& fd, int mode, bool recheck);

// Record numbers.
int64_t AllocateDRN(IsiFd& fd);
int AppendDDR(IsiFd& fd);
int EraseDRN(IsiFd& fd, uint32_t drn);
int CheckDRN(IsiFd& fd, uint32_t drn, bool onlyWalk);
// Gives back the record number that the last insert took (after a failure of the insert or of the record
// write that followed it).
void GiveBackDRN(IsiFd& fd);
// Repairs at open a DDR list whose head is empty while DDRSector names a full block: the block becomes the head.
int IsiRepairDdrHead(IsiFd& fd);

// The tree operations under the entry points.
int IsamReadKey(IsiFd& fd);
int IsamReadSeq(IsiFd& fd, bool copy);
int IsamReadPrior(IsiFd& fd);
int IsamReadWithDID(IsiFd& fd, bool copy);
int IsamReadByKeyAndPosition(IsiFd& fd, bool copy);
int IsamWrite(IsiFd& fd, int mode);
int IsamKeyDelete(IsiFd& fd);

}  // namespace talfm
