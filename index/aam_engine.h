// The associative index engine: the descriptor of an open index file, its sector layer, the group and candidate
// scans and the verification of candidate records against the data file's text.
//
// A search ANDs the slot map of a group with the bit sectors of every hash the query produces; the bits left are
// candidate slots, whose records are read from the data file and verified against the query keys. The index holds
// no key text: a candidate that does not match is simply passed over.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fileio/data_file_desc.h"
#include "fileio/error_code.h"
#include "fileio/file_handle.h"
#include "index/aam_format.h"
#include "index/aam_hash.h"

namespace talfm {

// State flags of the descriptor.
constexpr uint8_t kAamStateFold = 0x01;
constexpr uint8_t kAamStateSlotAfterWrite = 0x02;  // variable, compressed or append file
constexpr uint8_t kAamStateBeginReached = 0x04;    // a backward scan has reached the beginning
constexpr uint8_t kAamStateOldForm = 0x40;         // the file has the 8.x header

// The candidate pointer of a forward scan that ran out: past the last byte of the last group.
constexpr uint16_t kAamPastLastByte = 256;

// Query state.
constexpr uint8_t kAamQueryNone = 0;
constexpr uint8_t kAamQueryParsed = 1;
constexpr uint8_t kAamQueryHashed = 2;

// Bits of the hash flag array.
constexpr uint8_t kAamHashNew = 0x01;
constexpr uint8_t kAamHashOld = 0x02;
constexpr uint8_t kAamHashQuery = 0x80;

// Query key types.
constexpr uint16_t kAamKeyFree = 0;
constexpr uint16_t kAamKeyLeft = 1;
constexpr uint16_t kAamKeyRight = 2;
constexpr uint16_t kAamKeyExact = 3;
constexpr uint16_t kAamKeyEnd = 255;
constexpr int kAamMaxQueryKeys = 95;

// One parsed query key. The text lives in the descriptor's saved key list, named by its offset there.
struct AamQueryKey {
  uint16_t Type = kAamKeyEnd;
  uint32_t TextOffset = 0;
  uint16_t Position = 0;  // column of the field (or of the text, for R keys)
  uint16_t Length = 0;    // text length
  uint16_t Tail = 0;      // X: field length - text length; F: start positions to try; L, R: 0
  uint16_t FieldStart = 0;  // column of the field
};

constexpr uint64_t kAamNoPosition = ~uint64_t{0};

struct AamDescriptor {
  FileHandle Handle;
  char* Name = nullptr;  // resolved name, from the task's Alloc hook
  uint16_t NameLength = 0;
  uint8_t OpenMode = 0;
  uint8_t State = 0;
  uint8_t HeaderSectors = kAamHeaderSectors;
  uint8_t QueryState = kAamQueryNone;
  uint8_t SlotByte = 0;  // current slot: byte index and bit mask
  uint8_t SlotMask = 0;
  uint16_t CandByte = 0;  // candidate byte index 0..255 (the candidate pointer); kAamPastLastByte at the end
  uint16_t CandBit = 0;   // candidate bit number 0..7
  uint64_t GroupBase = 0;  // sector number of the current group (g x 256)
  // The groups below this group base have no free slot, as the writes of this descriptor know them while it holds
  // the file exclusively outside transactions (a cleared slot bit lowers it).
  uint64_t FullBelow = 0;
  uint64_t CachedPosition = kAamNoPosition;
  // Walk pointer inside the record buffer during the walk of a slot: an offset from the buffer's start (the
  // headroom included), 0 = none.
  uint32_t SpanOffset = 0;
  uint64_t SlotPosition = 0;  // data position of the slot whose text the buffer holds
  // The record found or positioned on: offset in the record buffer and its length before the terminator.
  uint32_t RecordOffset = 0;
  uint32_t RecordLen = 0;
  bool RecordLoaded = false;  // the buffer holds the record at CachedPosition
  uint8_t* RecordBuffer = nullptr;  // shared with the data descriptor: 2 bytes of headroom, then the text
  uint32_t RecordBufferSize = 0;
  uint32_t SlotSize = 0;  // record length + terminator length
  AamHeader Header;
  AamTextRules Rules;
  uint8_t Candidates[256] = {};
  uint8_t HashFlags[256] = {};
  AamQueryKey Keys[kAamMaxQueryKeys + 1];
  // The key list of the last query (NUL-terminated), its capacity and recorded size (text length + 1; 0 when the
  // text was supplied by the caller's pointer).
  uint8_t* SavedKeys = nullptr;
  uint32_t SavedKeysCapacity = 0;
  uint32_t SavedKeySize = 0;

  bool Fold() const { return (State & kAamStateFold) != 0; }
  bool Fixed() const { return !Header.Variable(); }
  // The text area of the record buffer.
  uint8_t* Text() const { return RecordBuffer + 2; }
  // The span of the current slot: where the text of a slot ends in the buffer.
  uint32_t SpanEnd() const { return 2 + (Fixed() ? SlotSize : 2 * SlotSize); }
};

// The index descriptor of a data descriptor (null when it has none).
inline AamDescriptor* AamOf(DataFileDesc& data) { return static_cast<AamDescriptor*>(data.IndexDesc); }

// Failure codes of the engine.
constexpr ErrorCode kAamErrNoDescriptor = MakeError('I', 0x05);
constexpr ErrorCode kAamErrReadOnly = MakeError('I', 0x26);
constexpr ErrorCode kAamErrFileList = MakeError('I', 0x23);
constexpr ErrorCode kAamErrTransaction = MakeError('I', 0x27);
constexpr ErrorCode kAamErrNoCurrent = MakeError('I', 0x40);
constexpr ErrorCode kAamErrKeyNumber = MakeError('I', 0x43);
constexpr ErrorCode kAamErrTooManyKeys = MakeError('I', 0x54);
constexpr ErrorCode kAamErrKeyType = MakeError('I', 0x42);
constexpr ErrorCode kAamErrNoHash = MakeError('I', 0x46);
constexpr ErrorCode kAamErrNoLastRecord = MakeError('I', 0x38);
constexpr ErrorCode kAamErrOtherFile = MakeError('I', 0x39);
constexpr ErrorCode kAamErrInsertLength = MakeError('I', 0x47);
constexpr ErrorCode kAamErrBitWrite = MakeError('I', 0x45);
constexpr ErrorCode kAamErrState = MakeError('I', 0x29);
constexpr ErrorCode kAamErrByteOrder = MakeError('I', 0x15);
constexpr ErrorCode kAamErrOsType = MakeError('I', 0x20);
constexpr ErrorCode kAamErrHeader = MakeError('I', 0x80);
constexpr ErrorCode kAamErrTerminator = MakeError('I', 0x19);
constexpr ErrorCode kAamErrSameFile = MakeError('I', 0x11);
constexpr ErrorCode kAamErrName = MakeError('I', 0x07);
constexpr ErrorCode kAamErrCreateLock = MakeError('I', 0x01);
constexpr ErrorCode kAamErrNoMemory = MakeError('U', 0x09);
constexpr ErrorCode kAamErrLockPool = MakeError('U', 0x33);

// Stores the extended error number through the task's errno slot.
void AamSetExtended(int extended);

// Sector layer: 0 on success, non-zero when the seek, read or write failed or moved fewer bytes.
int AamReadByte(AamDescriptor& aam, uint64_t offset, uint8_t* byte);
int AamWriteByte(AamDescriptor& aam, uint64_t offset, const uint8_t* byte);
int AamReadSector(AamDescriptor& aam, uint64_t sector, uint8_t* buffer);
int AamWriteSector(AamDescriptor& aam, uint64_t sector, const uint8_t* buffer);
// Writes buffer[slot byte index] to its place in the sector.
int AamWriteSectorByte(AamDescriptor& aam, uint64_t sector, const uint8_t* buffer);
// Read-modify-write of the slot's byte in the sector of hash h of the current group (h = 0: the slot map). The bits
// of one record's change are read in one transfer of the group's slot bytes and written back in runs of changed
// sectors (one byte a transfer inside a transaction); the file's bytes are the same as if each bit were read and
// written on its own.
ErrorCode AamSetBit(AamDescriptor& aam, int h);
void AamClearBit(AamDescriptor& aam, int h);
ErrorCode AamSetBits(AamDescriptor& aam, uint8_t mask, uint8_t value);
void AamClearBits(AamDescriptor& aam, uint8_t mask, uint8_t value, bool keepSlotBit);
// The slot-map bit and the hash bits of AamSetBits (mask, value) in one change of the group's sectors.
ErrorCode AamSetSlotAndBits(AamDescriptor& aam, uint8_t mask, uint8_t value);
// ANDs the sector of hash h of the current group into the candidate bitmap (an unreadable sector counts as
// zero): true when any candidate is left.
bool AamAndSector(AamDescriptor& aam, int h);
// Loads the slot map of the current group into the candidate bitmap, appending zero groups to the file when
// the group is not there yet. 0, I45, or I27 inside a transaction.
ErrorCode AamExtendGroup(DataFileDesc& data, AamDescriptor& aam);
// Takes the given data position as the current slot (mask, byte index, group base).
void AamSetSlot(AamDescriptor& aam, uint64_t position);
// Takes the data descriptor's current record as the descriptor's slot and loads the record. I40 without one.
ErrorCode AamPositionRecord(DataFileDesc& data, AamDescriptor& aam);

// Hashing of the record in the buffer (the record found or positioned on).
void AamHashRecord(DataFileDesc& data, AamDescriptor& aam, uint8_t bit);
// The key bits of an update of the record in the buffer. AamHashOldKeys, before the change: marks the hash bits
// the old record holds as old (only a fixed record that the selection let in has bits to take away; the bits of a
// variable record stay and its selection is checked again at every match). AamReplaceKeys, with the new record
// in the buffer at position: sets the bits of every key of the new record when it passes the selection and, in a
// fixed file, clears the old bits the new record no longer has.
void AamHashOldKeys(DataFileDesc& data, AamDescriptor& aam);
ErrorCode AamReplaceKeys(DataFileDesc& data, AamDescriptor& aam, uint64_t position);

// Scans. Groups: 0 found, 1 no more groups (end-of-file condition byte set). Candidates: 1 found, 0 none.
int AamNextGroup(AamDescriptor& aam);
int AamPriorGroup(AamDescriptor& aam);
int AamNextCandidate(AamDescriptor& aam);
int AamPriorCandidate(AamDescriptor& aam);
// Reads the text of the current candidate slot into the record buffer; the walk starts before the slot
// (forward) or at its end (backward).
int AamReadSpan(DataFileDesc& data, AamDescriptor& aam, bool forward);
// Next (previous) record of the slot that passes verification: 1 found (RecordOffset, RecordLen and
// CachedPosition set), 0 none left in the slot.
int AamNextInSpan(DataFileDesc& data, AamDescriptor& aam);
int AamPriorInSpan(DataFileDesc& data, AamDescriptor& aam);
// While a scope lives, AamReadSpan reads the spans of nearby candidates of the group in batches (one transfer, in
// file order) and takes each slot's text from there; a scope is opened by a scan that holds the data file's read
// lock, and AamSpanBatchForget drops what was read when the scan lets the lock go. Inside a transaction nothing is
// batched.
class AamSpanBatchScope {
 public:
  AamSpanBatchScope(const AamDescriptor& aam, FileHandle data);
  ~AamSpanBatchScope();
  AamSpanBatchScope(const AamSpanBatchScope&) = delete;
  AamSpanBatchScope& operator=(const AamSpanBatchScope&) = delete;

 private:
  const AamDescriptor* previous_;
  FileHandle previousData_;
};
// Inside a batching scan of a fixed file whose data file the file table keeps in memory: takes off the candidates of
// the group just loaded whose records do not pass the query's keys (as the scan would pass over them one by one).
void AamPrefilterCandidates(AamDescriptor& aam);
void AamSpanBatchForget();
// The task's buffer of one group's bytes (kAamGroupBytes; null without memory), shared by the bit changes and the
// scans' batches: taking it drops what a scan read ahead into it.
uint8_t* AamGroupBuffer();
// Reads the current slot's text again (after the data file changed under a walk), keeping the walk pointer.
void AamRefreshSpan(DataFileDesc& data, AamDescriptor& aam);
// Reads the record found again from the file and verifies it once more (after a wait for its record lock).
bool AamRecheckRecord(DataFileDesc& data, AamDescriptor& aam);
// Verification of the record at record[0..available) against the selection (variable files) and every query key.
bool AamVerifyKeys(const AamDescriptor& aam, const uint8_t* record, size_t available);
// Text comparison of key text against record text from the given column (TAB arithmetic).
bool AamMatchText(const uint8_t* key, const uint8_t* record, size_t available, uint32_t textLength,
                  uint32_t tailLength, uint32_t column, int dontCare, bool fold, const AamTextRules& rules);
bool AamSelectMatch(const uint8_t* value, const uint8_t* record, size_t available, uint8_t op, uint32_t length,
                    uint32_t column, const AamTextRules& rules);
// Selection test of a record being indexed: true = index it.
bool AamSelect(const AamDescriptor& aam, const uint8_t* record, size_t available);

// Frees what the descriptor owns (closing its handle) and zeroes it; keeps errno. The close result.
int AamFreeDescriptor(AamDescriptor& aam);

}  // namespace talfm
