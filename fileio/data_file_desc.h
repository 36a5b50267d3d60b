// The descriptor of an open data file: text file handle, resolved name, open mode, record geometry, positions,
// record buffer, lock state and the link to an ISI or AAM descriptor over it.
#pragma once

#include <cstdint>

#include "fileio/file_handle.h"

namespace talfm {

struct RecordLock;      // a held record lock (record-lock engine)
struct FileListRecord;  // allocated record of a file list (file-list engine)

// Terminator kinds: 0 CR, 1 CR LF, 2 LF, 3 LF CR.
enum TerminatorKind : uint8_t { kTermCr = 0, kTermCrLf = 1, kTermLf = 2, kTermLfCr = 3 };

// Bits of the open flags word of a request.
constexpr uint32_t kOpenAskCr = 0x1;
constexpr uint32_t kOpenAskCrLf = 0x2;
constexpr uint32_t kOpenAskLf = 0x4;
constexpr uint32_t kOpenAskLfCr = 0x8;
constexpr uint32_t kOpenModeMask = 0x70;
constexpr uint32_t kOpenModeShared = 0x00;
constexpr uint32_t kOpenModeExclusive = 0x10;
constexpr uint32_t kOpenModeShareNF = 0x20;
constexpr uint32_t kOpenModeReadOnly = 0x40;
constexpr uint32_t kOpenNoTransaction = 0x1000;

// Open mode bits of the descriptor.
constexpr uint8_t kModeExclusive = 1;
constexpr uint8_t kModeShared = 2;
constexpr uint8_t kModeReadOnly = 4;
constexpr uint8_t kModeShareNF = 8;
constexpr uint8_t kModeSuspended = 16;

// Flag byte A.
constexpr uint8_t kFlagAUpdateLockFilepi = 0x01;
constexpr uint8_t kFlagASpaceCompressedFile = 0x02;
constexpr uint8_t kFlagASpaceCompressionOn = 0x04;
constexpr uint8_t kFlagAAppend = 0x10;
constexpr uint8_t kFlagAFixedRecords = 0x20;
constexpr uint8_t kFlagASequentialBegun = 0x40;
constexpr uint8_t kFlagAWriteBuffer = 0x80;
// Flag byte B.
constexpr uint8_t kFlagBAtEof = 0x02;
constexpr uint8_t kFlagBEndOfRecord = 0x04;
constexpr uint8_t kFlagBBufferHoldsRecord = 0x08;
constexpr uint8_t kFlagBBufferChanged = 0x10;
constexpr uint8_t kFlagBNewRecord = 0x20;
constexpr uint8_t kFlagBKeyPositioned = 0x40;
constexpr uint8_t kFlagBCurrentRecord = 0x80;
// Flag byte C.
constexpr uint8_t kFlagCOpened = 0x01;
constexpr uint8_t kFlagCPreparedUntouched = 0x02;
constexpr uint8_t kFlagCKindMask = 0x1C;
constexpr uint8_t kFlagCKindTxt = 0x00;
constexpr uint8_t kFlagCKindIsi = 0x04;
constexpr uint8_t kFlagCKindAam = 0x08;
constexpr uint8_t kFlagCKindPrint = 0x0C;
constexpr uint8_t kFlagCListHead = 0x20;
constexpr uint8_t kFlagCListMember = 0x40;
constexpr uint8_t kFlagCKeyInserted = 0x80;
// Flag byte D.
constexpr uint8_t kFlagDRecordWritten = 0x01;
constexpr uint8_t kFlagDEndedByEor = 0x02;
constexpr uint8_t kFlagDUpdateModeOther = 0x04;
constexpr uint8_t kFlagDIsiCreate08 = 0x08;
constexpr uint8_t kFlagDIsiBaseName = 0x10;
constexpr uint8_t kFlagDIsiCreate20 = 0x20;
constexpr uint8_t kFlagDUpperCaseRead = 0x40;
constexpr uint8_t kFlagDRecordStartIsReadPos = 0x80;
// Flag byte E.
constexpr uint8_t kFlagEUpdateLockHeld = 0x01;
constexpr uint8_t kFlagEDetectPending = 0x02;
constexpr uint8_t kFlagEDeletedRecord = 0x08;
constexpr uint8_t kFlagEReadHoldsLock = 0x10;
constexpr uint8_t kFlagEStopAtTerminator = 0x20;
// Flag byte F.
constexpr uint8_t kFlagFNoTransaction = 0x02;
constexpr uint8_t kFlagFJoined = 0x04;
constexpr uint8_t kFlagFIndex8x = 0x20;
constexpr uint8_t kFlagFRecordLocking = 0x40;
constexpr uint8_t kFlagFLockForOperation = 0x80;
// Flag byte G.
constexpr uint8_t kFlagGLockTakenForRead = 0x01;
constexpr uint8_t kFlagGReadReleasesLock = 0x04;
constexpr uint8_t kFlagGSingleLock = 0x08;
constexpr uint8_t kFlagGWaitWhenLocked = 0x10;
constexpr uint8_t kFlagGLockByteFilepi = 0x80;

constexpr uint16_t kDefaultRecordLength = 256;
constexpr uint8_t kClientFileTypeNoDetect = 6;

struct DataFileDesc {
  FileHandle Handle;             // the text file (empty when none)
  void* PrintStream = nullptr;   // a print file's spool stream; its Handle stays empty
  char* Name = nullptr;          // resolved path, from the Alloc slot
  uint16_t NameLength = 0;       // including the NUL
  uint8_t OpenMode = 0;          // kMode* bits
  uint8_t CreatedByOpen = 0;     // the open made the file: an untouched PREPARE may remove it again
  uint8_t Reserved1[4] = {};
  void* IndexDesc = nullptr;     // ISI or AAM descriptor over this file; kept by a release
  uint8_t* RecordData = nullptr;  // RecordBuffer + 2
  uint8_t* RecordBuffer = nullptr;
  uint64_t RecordNumber = 0;      // of the current request
  uint32_t RecordBufferSize = 0;
  // Identity of the open file (device and full inode), to see that two descriptors name one file.
  uint64_t Inode = 0;
  uint64_t Device = 0;
  uint8_t FlagsA = 0;
  uint8_t FlagsB = 0;
  uint8_t FlagsC = 0;
  uint8_t FlagsD = 0;
  uint8_t FlagsE = 0;
  uint8_t FlagsF = 0;
  uint8_t FlagsG = 0;
  uint32_t LockTimeout = 0;  // seconds; 0 one try, 0xFFFFFFFF without end
  RecordLock* HeldLocks = nullptr;
  uint64_t ReadLockPosition = 0;      // record locked at read time
  uint64_t ReadLockHeldPosition = 0;  // position whose lock the read holds
  uint64_t Reserved64 = 0;
  uint64_t LastReadPosition = 0;  // where the last successful read began; -1 none
  uint64_t RecordStart = 0;
  uint64_t CurrentPosition = 0;
  uint64_t OpenClearedWord = 0;
  uint64_t BufferPosition = 0;  // file offset of the buffer's first byte
  uint64_t TargetPosition = 0;
  uint64_t EndOfFile = 0;
  uint64_t LockClearedWord = 0;
  // Lock geometry (from the task defaults at open).
  uint64_t LockRegionStart = 0;
  uint64_t LockRegionLength = 0;
  uint64_t LockBytePosition = 0;
  uint64_t RecordLockBase = 0;
  uint16_t WindowLength = 0;
  uint16_t BufferValid = 0;
  uint16_t FirstChanged = 0;  // 0xFFFF none
  uint16_t RecordLength = 0;
  uint16_t BufferOffset = 0;
  uint16_t RecordChars = 0;
  uint8_t Terminator = 0;  // TerminatorKind
  uint8_t TerminatorLength = 0;
  uint8_t TerminatorByte1 = 0;
  uint8_t TerminatorByte2 = 0;
  uint8_t Reserved2 = 0;
  uint8_t ReadLockState = 0;  // 0 none, 1 released after the read, 2 already locked
  uint8_t UpdateMode = 0;
  uint8_t ClientFileType = 0;
  // File-list fields.
  uint16_t FlistBufferSize = 0;
  uint16_t FlistBufferUsed = 0;
  uint8_t* FlistBuffer = nullptr;  // allocated; freed at release
  DataFileDesc* FlistNext = nullptr;
  DataFileDesc* FlistOther = nullptr;
  uint32_t FlistWord = 0;
  uint32_t Reserved3 = 0;
  DataFileDesc* TxNext = nullptr;      // BEGIN chain and the task's joined files
  DataFileDesc* FilepiNext = nullptr;  // the task's FILEPI chain
  FileListRecord* ListRecord = nullptr;
};

// Puts back the value state of a descriptor from a copy taken earlier (positions, counters, flag bytes, geometry)
// and keeps its live links: handle, name, buffers, index descriptor, record locks, file-list, transaction and FILEPI
// links. Every restore of a descriptor copy goes through here.
inline void RestoreDescValueState(DataFileDesc* d, const DataFileDesc& saved) {
  DataFileDesc live = *d;
  *d = saved;
  d->Handle = live.Handle;
  d->PrintStream = live.PrintStream;
  d->Name = live.Name;
  d->NameLength = live.NameLength;
  d->IndexDesc = live.IndexDesc;
  d->RecordData = live.RecordData;
  d->RecordBuffer = live.RecordBuffer;
  d->RecordBufferSize = live.RecordBufferSize;
  d->HeldLocks = live.HeldLocks;
  d->FlistBuffer = live.FlistBuffer;
  d->FlistNext = live.FlistNext;
  d->FlistOther = live.FlistOther;
  d->TxNext = live.TxNext;
  d->FilepiNext = live.FilepiNext;
  d->ListRecord = live.ListRecord;
}

}  // namespace talfm
