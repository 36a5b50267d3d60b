// The primary's journal: a ring of 256 entries kept in the master header of the control file, shipped to each
// attached secondary in batches at that secondary's own pace; the primary's service of its secondaries and its
// answers to their requests; the primary role's start-up and main loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "fileio/bytes.h"
#include "replication/rep_comm.h"
#include "replication/rep_types.h"

namespace talfm {

struct QueueRecord;

constexpr size_t kRepBatchMaxEntries = 100;
constexpr size_t kRepBatchDataOffset = 2412;
constexpr size_t kRepBatchOverhead = 2416;  // the length word counts 4 bytes beyond the data
constexpr size_t kRepBatchMaxData = 65536;
constexpr size_t kRepWriteDataOffset = 16;  // data of a type-4 record, after {file id, offset low, offset high, length}
constexpr uint32_t kRepServiceQuietSeconds = 10;
constexpr uint32_t kRepSilentSeconds = 300;
// A synchronised secondary asks for more at once after each answer; one that has not asked for this long after an
// answer is taken as lost when VALIDATE_ADDR can tell whether this server still has its network. It is well below
// the secondary's own receive time-out plus FAIL_TIME, so that a primary that lost its network stops serving before
// a secondary takes over.
constexpr uint32_t kRepOwedRequestSeconds = 10;

// Status numbers of 0x600A.
enum RepStatusNumber : uint32_t {
  kRepStatusUnknownFile = 1,
  kRepStatusCannotOpen = 11,
  kRepStatusCannotPosition = 12,
  kRepStatusUnknownDir = 29,
  kRepStatusGone = 40,
};

// The words of an entry that the caller gives; the journal adds the sequence and the poster.
struct RepJournalWords {
  uint32_t File = 0;
  uint32_t PosLow = 0;
  uint32_t PosHigh = 0;
  int32_t Size = 0;
};

// Head index: the slot the next entry takes.
uint32_t RepJournalHead();
// Appends one entry. holder: the type-4 record whose data (from byte 16 of its data) a write carries; the journal
// keeps a copy of the data and frees the record.
void RepJournalAppend(RepFileRecord* file, const RepJournalWords& words, QueueRecord* holder, uint32_t poster);
// The data kept for a slot (empty when none).
ByteView RepJournalData(uint32_t slot);
// Frees every data holder.
void RepJournalReset();
// Makes the catalogue's directory scan append its entries to the journal (poster 0).
void RepJournalConnectScan();

// One batch as the secondary reads it.
struct RepBatch {
  std::vector<RepJournalEntry> Entries;
  ByteView Data;        // the data of the write entries, in entry order
  uint32_t FirstSlot = 0;
};
// Builds the batch for a secondary at position into out (at least 2416 + 65536 bytes): the entry count; more is set
// when entries remain that this batch could not carry.
uint32_t RepBuildBatch(uint32_t position, MutableByteView out, bool& more);
// Reads a received batch: false when its count, lengths or ring slots do not fit.
bool RepParseBatch(ByteView message, RepBatch& batch);

// A client task's wait record (type 38, a u32 token): answered with type 39 and the token once every synchronised
// secondary (not a backup) has acknowledged the journal as it is now, at once when none is attached; every wait
// ends when the last such secondary is lost or leaves a batch unacknowledged for the receive time-out, and when the
// primary stops or is forced down. The record is freed.
void RepAwaitSecondaries(QueueRecord* record);
size_t RepAwaitingCount();

int RepSendBatch(RepCommEntry& entry);
int RepServeSecondaries(bool force);
void RepLogoffSecondaries(uint32_t code);

int RepSendStatus(RepCommEntry& entry, uint32_t number);
int RepSendControlChunk(RepCommEntry& entry);
// Digests of up to count whole 1024-byte blocks from the file's current position into out: out[0..3] the number
// of digests, then 16 bytes each.
void RepDigestBlocks(MutableByteView out, RepFileRecord& file, uint32_t count);
int RepSendDigests(RepCommEntry& entry);
int RepSendBlocks(RepCommEntry& entry);
int RepSendFileInfo(RepCommEntry& entry);
int RepSendDirInfo(RepCommEntry& entry);

// Handlers of the hook records of a running primary (types 6, 20, 4, 18, 19, 37): set by the replicator's
// file-change handling. The handler frees the record, except a type-4 record that it hands to the journal.
using RepRecordHandler = void (*)(QueueRecord* record);
void SetRepHookRecordHandler(RepRecordHandler handler);

// Poster of the last stop request (the addressee of the replicator's final reply).
uint32_t RepStopPoster();

void RepPrimaryStart(bool bypass);
void RepPrimaryLoop();

}  // namespace talfm
