/*
 * Opens, prepares and closes text data files, keeping everything about one file in its
 * DataFileDesc. An open resolves the client's name, gets a handle, sets up the record buffer,
 * takes the lock of the open mode, and then settles the line terminator, because the window length
 * of fixed records depends on it. A close writes changed data first, gives up locks and
 * transaction membership, then closes the handle and wipes the descriptor unless the task suspends
 * closes. Names travel through the task context's buffers, and failures leave a file name and
 * descriptor in the task's file handler state. A name held by the descriptor has to be recorded
 * before the release that frees it.
 */
#include "fileio/txt_open.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "fileio/file_handler_state.h"
#include "fileio/file_info.h"
#include "fileio/file_locks.h"
#include "fileio/file_names.h"
#include "fileio/filepi.h"
#include "fileio/index_hooks.h"
#include "fileio/pending_passthrough.h"
#include "fileio/record_locks.h"
#include "fileio/task_context.h"
#include "fileio/text_records.h"
#include "fileio/transactions.h"

namespace talfm {

namespace {

constexpr ErrorCode kErrNoMemory = MakeError('U', 0x09);
constexpr ErrorCode kErrExclusiveRefused = MakeError('I', 0x25);
constexpr ErrorCode kErrSharedRefused = MakeError('I', 0x10);
constexpr ErrorCode kErrTerminator = MakeError('I', 0x19);
// Replaces the mapped errno when closing a read-only file fails.
constexpr ErrorCode kErrReadOnlyClose = MakeError('I', 0x00);
constexpr ErrorCode kErrBadName = MakeError('I', 0x11);
constexpr ErrorCode kErrBadGeometry = MakeError('I', 0x80);

// Keeps only a pointer. TxtReleaseFd wipes a descriptor but does not free the structure itself, so
// reporting it after a release still points at the caller's storage.
void NameInErrorReport(DataFileDesc* desc) {
  FileHandlerState* state = CurrentFileHandlerState();
  if (state) state->ErrorDesc = desc;
}

// Kind that the open flags ask for, or -1.
int AskedKind(uint32_t openFlags) {
  // The low four bits are compared as one value, not tested as separate flags.
  switch (openFlags & 15) {
    case kOpenAskCr: return kTermCr;
    case kOpenAskCrLf: return kTermCrLf;
    case kOpenAskLf: return kTermLf;
    case kOpenAskLfCr: return kTermLfCr;
    default: return -1;
  }
}

// The handle is emptied even when the close fails, so a following TxtReleaseFd does not close it a
// second time.
int CloseHandle(DataFileDesc* desc) {
  int rc = FileClose(desc->Handle);
  desc->Handle = kNoFileHandle;
  return rc;
}

}  // namespace

void SetErrorFileName(const DataFileDesc* desc, const char* name, bool nameOnly) {
  FileHandlerState* state = CurrentFileHandlerState();
  if (!state) return;
  // The descriptor's own name wins unless nameOnly is set or it has none, as after a release.
  const char* shown = (!nameOnly && desc && desc->Name) ? desc->Name : name;
  if (!shown || !*shown) {
    state->ErrorNameMarker = 0;
    state->ErrorNameLength = 0;
    state->ErrorName[0] = 0;
    return;
  }
  size_t n = std::strlen(shown);
  // Longer names are cut. The zero byte can then land at index kErrorNameCapacity, so the array
  // needs one byte more than the capacity.
  if (n > kErrorNameCapacity) n = kErrorNameCapacity;
  std::memcpy(state->ErrorName, shown, n);
  state->ErrorName[n] = 0;
  state->ErrorNameLength = static_cast<uint32_t>(n);
  state->ErrorNameMarker = ' ';
  state->ErrorNameOnly = nameOnly ? 1 : 0;
}

void SetDefaultLockAttrs(DataFileDesc* desc) {
  TaskContext* context = CurrentTaskContext();
  desc->LockClearedWord = 0;
  desc->LockRegionStart = context ? context->DefaultLockGeometry[0] : 0;
  desc->LockRegionLength = context ? context->DefaultLockGeometry[1] : 0;
  desc->LockBytePosition = context ? context->DefaultLockGeometry[2] : 0;
  desc->RecordLockBase = context ? context->DefaultLockGeometry[3] : 0;
}

// Turns the terminator kind into its bytes and length, so the kind must be settled first. An
// unknown kind is rewritten to LF, which keeps the kind and the bytes in agreement.
void TxtSetTerminator(DataFileDesc* desc) {
  switch (desc->Terminator) {
    case kTermCr: desc->TerminatorByte1 = 13, desc->TerminatorByte2 = 0, desc->TerminatorLength = 1; break;
    case kTermCrLf: desc->TerminatorByte1 = 13, desc->TerminatorByte2 = 10, desc->TerminatorLength = 2; break;
    case kTermLfCr: desc->TerminatorByte1 = 10, desc->TerminatorByte2 = 13, desc->TerminatorLength = 2; break;
    default:
      desc->Terminator = kTermLf;
      desc->TerminatorByte1 = 10, desc->TerminatorByte2 = 0, desc->TerminatorLength = 1;
      break;
  }
}

int TxtTerminatorMatches(const DataFileDesc* desc, uint32_t openFlags) {
  int asked = AskedKind(openFlags);
  // -2 means the caller asked for a kind other than the descriptor's; asking for none fits every
  // kind.
  return (asked >= 0 && asked != desc->Terminator) ? -2 : 0;
}

// Finds the last CR or LF by reading the file backwards in blocks, and judges the kind from that
// byte and the one before it. Returns 0 when settled, -1 on a failed seek or read, and -2 when the
// file contradicts the kind asked for.
int TxtDetectTerminator(DataFileDesc* desc, uint8_t* scratch, size_t scratchSize, uint32_t openFlags) {
  desc->FirstChanged = 0xFFFF;
  TaskContext* context = CurrentTaskContext();
  int asked = AskedKind(openFlags);
  // This is the answer when detection is off or the file holds no CR or LF.
  desc->Terminator = static_cast<uint8_t>(asked >= 0 ? asked : (context ? context->OptDefaultTerminator : 0));
  if (!context || context->OptDetectTerminator() == 0 || desc->ClientFileType == kClientFileTypeNoDetect) return 0;
  // One byte of scratch would make the step 0, and the loop below would never move towards the
  // start of the file.
  if (!scratch || scratchSize < 2) return -1;
  int64_t size = FileSeek(desc->Handle, 0, SEEK_END);
  if (size < 0) return -1;
  uint64_t step = scratchSize - 1;  // each step is read with the byte before it
  uint64_t end = static_cast<uint64_t>(size);
  while (end > 0) {
    // With 100 bytes of scratch and a 250-byte file, the blocks read are 150-249, 51-150 and 0-51.
    // The first byte of a block that does not begin the file serves only as the byte before, and
    // is examined itself in the next round. A CR LF pair split between two blocks is therefore
    // still seen whole.
    uint64_t start = end > step ? end - step : 0;
    uint64_t from = start > 0 ? start - 1 : 0;
    uint64_t count = end - from;
    if (FileSeek(desc->Handle, from, SEEK_SET) != static_cast<int64_t>(from)) return -1;
    if (FileRead(desc->Handle, scratch, count) != static_cast<int64_t>(count)) return -1;
    for (uint64_t i = count; i > start - from; --i) {
      uint8_t c = scratch[i - 1];
      if (c != 10 && c != 13) continue;
      // False only for the very first byte of the file.
      bool hasBefore = i - 1 > 0;
      uint8_t before = hasBefore ? scratch[i - 2] : 0;
      if (c == 10) {
        desc->Terminator = (hasBefore && before == 13) ? kTermCrLf : kTermLf;
      } else {
        desc->Terminator = (hasBefore && before == 10) ? kTermLfCr : kTermCr;
      }
      return TxtTerminatorMatches(desc, openFlags);
    }
    end = start;
  }
  return 0;
}

int TxtSetupTerminator(DataFileDesc* desc, uint32_t openFlags) {
  int result;
  // The pending flag is cleared whatever the scan returns, so a failed scan is not repeated by the
  // next call.
  if (desc->FlagsE & kFlagEDetectPending) {
    uint8_t scratch[100];
    result = TxtDetectTerminator(desc, scratch, sizeof scratch, openFlags);
    desc->FlagsE &= static_cast<uint8_t>(~kFlagEDetectPending);
  } else {
    result = TxtTerminatorMatches(desc, openFlags);
  }
  TxtSetTerminator(desc);
  return result;
}

int TxtReleaseFd(DataFileDesc* desc) {
  if (!desc) return 0;
  // Callers map errno to an error code after this cleanup, so the closing and freeing here must
  // not change it.
  int savedErrno = errno;
  TaskContext* context = CurrentTaskContext();
  FileHandlerState* state = CurrentFileHandlerState();
  // The wiped descriptor must not stay the current one, unless bit 0 of EngineOptions asks to keep
  // it.
  if (state && state->AamCurrentDesc == desc && !(context && (context->EngineOptions & 0x1))) {
    state->AamCurrentDesc = nullptr;
  }
  int result = desc->Handle ? FileClose(desc->Handle) : 0;
  HookFree(desc->Name);
  HookFree(desc->RecordBuffer);
  HookFree(desc->FlistBuffer);
  PassThroughFreeFileListRecord(desc);
  // The index descriptor is not freed here; its pointer is carried across the wipe.
  void* index = desc->IndexDesc;
  *desc = DataFileDesc{};
  desc->IndexDesc = index;
  errno = savedErrno;
  return result;
}

ErrorCode TxtTakeOpenModeLock(DataFileDesc* desc) {
  if (desc->OpenMode & kModeExclusive) {
    // F_SETLK does not wait: a conflicting lock refuses the open at once. TxtOpen has set
    // CurrentPosition to 0 by then, so the lock starts at the beginning of the file.
    if (FileLockExclusive(desc, F_SETLK, desc->CurrentPosition, SEEK_SET) != 0) return kErrExclusiveRefused;
  } else if (desc->OpenMode & (kModeShared | kModeShareNF)) {
    if (FileLockShared(desc, F_SETLK, desc->CurrentPosition, SEEK_SET) != 0) return kErrSharedRefused;
  }
  return 0;
}

ErrorCode TxtLockByOpenMode(DataFileDesc* desc) {
  ErrorCode refused = TxtTakeOpenModeLock(desc);
  if (refused != 0) TxtReleaseFd(desc);
  return refused;
}

int TxtOpenFile(DataFileDesc* desc, const char* path, uint32_t, int osFlags) {
  // An existing file is looked for first, so that the descriptor knows whether this open made the file.
  int existing = osFlags & ~O_CREAT;
  // Even a read-only descriptor tries for read and write access first, and settles for reading
  // only when that fails.
  FileHandle h = OpenWithSearch(desc, path, existing | O_RDWR, kNameModeDescriptor);
  if (!h && (desc->OpenMode & kModeReadOnly)) h = OpenWithSearch(desc, path, existing, kNameModeDescriptor);
  desc->CreatedByOpen = 0;
  if (!h && (osFlags & O_CREAT) && errno == ENOENT) {
    // O_EXCL makes success proof that this open created the file. TxtClose may later delete the
    // file on the strength of CreatedByOpen, so a plain O_CREAT would not do.
    h = OpenWithSearch(desc, path, osFlags | O_RDWR | O_EXCL, kNameModeDescriptor);
    if (h) {
      desc->CreatedByOpen = 1;
    } else if (errno == EEXIST) {
      // Made by another task meanwhile.
      h = OpenWithSearch(desc, path, existing | O_RDWR, kNameModeDescriptor);
    }
  }
  if (!h) return -1;
  desc->Handle = h;
  // Keeps the handle from passing to programs the process starts with exec.
  FileControl(h, F_SETFD, FD_CLOEXEC);
  struct stat st;
  if (FileStat(h, &st) == 0) {
    desc->Inode = static_cast<uint64_t>(st.st_ino);
    desc->Device = static_cast<uint64_t>(st.st_dev);
  }
  return 0;
}

ErrorCode TxtOpen(DataFileDesc* desc, const char* path, uint32_t openFlags, int osFlags) {
  TaskContext* context = CurrentTaskContext();
  if (openFlags & kOpenNoTransaction) {
    desc->FlagsF |= kFlagFNoTransaction;
  } else {
    desc->FlagsF &= static_cast<uint8_t>(~kFlagFNoTransaction);
  }
  desc->FlagsD |= kFlagDRecordStartIsReadPos;
  uint32_t mode = openFlags & kOpenModeMask;
  // The first matching bit decides: read-only, then exclusive, then ShareNF, otherwise shared.
  if (mode & kOpenModeReadOnly) {
    desc->OpenMode = kModeReadOnly;
  } else if (mode & kOpenModeExclusive) {
    desc->OpenMode = kModeExclusive;
  } else if (mode & kOpenModeShareNF) {
    desc->OpenMode = kModeShared | kModeShareNF;
  } else {
    desc->OpenMode = kModeShared;
    if (!context || context->OptShareExclusive() == 0) desc->OpenMode |= kModeShareNF;
  }
  // The record length comes first, because an unset window takes its value.
  if (desc->RecordLength == 0) desc->RecordLength = kDefaultRecordLength;
  if (desc->WindowLength == 0) desc->WindowLength = desc->RecordLength;
  if (TxtOpenFile(desc, path, openFlags, osFlags) != 0) {
    ErrorCode code = MapErrno();
    TxtReleaseFd(desc);
    return code;
  }
  // Measured through the transaction layer, so the size includes pieces not yet written to disk.
  int64_t end = TxSeek(desc->Handle, 0, SEEK_END);
  desc->EndOfFile = end > 0 ? static_cast<uint64_t>(end) : 0;
  TxSeek(desc->Handle, 0, SEEK_SET);
  if (!desc->RecordBuffer) {
    // Two bytes lie before RecordData and two remain after the window. A window of 80 gives 84
    // bytes, or 170 for AAM with variable records.
    uint32_t size = static_cast<uint32_t>(desc->WindowLength) + 4;
    bool aam = (desc->FlagsC & kFlagCKindMask) == kFlagCKindAam;
    if (aam && !(desc->FlagsA & kFlagAFixedRecords)) size = size * 2 + 2;
    desc->RecordBuffer = static_cast<uint8_t*>(HookAlloc(size));
    if (!desc->RecordBuffer) {
      TxtReleaseFd(desc);
      return kErrNoMemory;
    }
    std::memset(desc->RecordBuffer, 0, size);
    desc->RecordBufferSize = size;
    desc->RecordData = desc->RecordBuffer + 2;
  }
  // This must come before the lock, which starts at CurrentPosition.
  desc->TargetPosition = desc->BufferPosition = desc->RecordStart = desc->CurrentPosition = 0;
  desc->BufferValid = desc->BufferOffset = desc->RecordChars = 0;
  desc->FirstChanged = 0xFFFF;
  return TxtLockByOpenMode(desc);
}

ErrorCode TxtFlushChanges(DataFileDesc* desc) {
  ErrorCode result = 0;
  if (desc->FlagsB & kFlagBBufferChanged) result = TxtFlushBuffer(desc);
  // The index is flushed even when the data flush failed, but the first failure is the one
  // returned. An index result of -5 becomes 0x4905.
  if ((desc->FlagsC & kFlagCKindMask) == kFlagCKindIsi && desc->IndexDesc) {
    int isam = IndexHookFlushBuffers(desc);
    if (isam < 0 && result == 0) result = static_cast<ErrorCode>(0x4900 + (-isam & 0xFF));
  }
  return result;
}

ErrorCode TxtFlushUnlock(DataFileDesc* desc, uint8_t) {
  ErrorCode result = TxtFlushChanges(desc);
  // The lock goes even after a failed flush, and a failed unlock then hides the flush's code.
  if (desc->FlagsE & kFlagEUpdateLockHeld) {
    desc->FlagsE &= static_cast<uint8_t>(~kFlagEUpdateLockHeld);
    if (FileUnlockRegion(desc, 0, SEEK_CUR) != 0) return MapErrno();
  }
  return result;
}

ErrorCode TxtOpenPrep(DataFileDesc* desc, const char* clientName, uint32_t openFlags, int create) {
  TaskContext* context = CurrentTaskContext();
  FileHandlerState* state = CurrentFileHandlerState();
  if (!context) return kErrBadName;
  desc->LastReadPosition = UINT64_MAX;
  desc->Reserved64 = 0;
  if (openFlags & kOpenNoTransaction) desc->FlagsF |= kFlagFNoTransaction;
  ErrorCode code;
  // Either way the resolved name is expected in NameBuffer, which TxtOpen reads.
  if (context->Callbacks.ResolveName) {
    code = context->Callbacks.ResolveName(desc, clientName, 0, 0, create, 1);
  } else {
    code = CompleteFileName(clientName, nullptr, 1, context->NameBuffer, sizeof context->NameBuffer) ? 0 : kErrBadName;
  }
  if (code != 0) return code;
  SetDefaultLockAttrs(desc);
  code = TxtOpen(desc, context->NameBuffer, openFlags, create ? O_CREAT : 0);
  // TxtOpen has already released the descriptor on each of its failures, so the name comes from
  // PathBuffer.
  if (code != 0) {
    SetErrorFileName(desc, context->PathBuffer);
    NameInErrorReport(desc);
    return code;
  }
  uint8_t scratch[100];
  int detect = TxtDetectTerminator(desc, scratch, sizeof scratch, openFlags);
  if (detect == -2) {
    SetErrorFileName(desc, context->PathBuffer);
    TxtReleaseFd(desc);
    SetTaskErrno(EROFS);
    NameInErrorReport(desc);
    return kErrTerminator;
  }
  if (detect == -1) {
    SetErrorFileName(desc, context->PathBuffer);
    TxtReleaseFd(desc);
    NameInErrorReport(desc);
    return MapErrno();
  }
  TxtSetTerminator(desc);
  if (desc->FlagsA & kFlagAFixedRecords) {
    // The window holds a record and its terminator; it must fit its 16 bits and never be empty.
    uint32_t window = static_cast<uint32_t>(desc->WindowLength) + desc->TerminatorLength;
    uint32_t record = static_cast<uint32_t>(desc->RecordLength) + desc->TerminatorLength;
    bool grow = state && state->RecordLengthHasTerminator;
    // The last test makes sure that window and terminator fit behind RecordData. A window of 80
    // with CR LF grows to 82, and 86 against 84 + 2 just passes. A buffer that was already there
    // and is too small is refused.
    if (window > 0xFFFF || (grow && record > 0xFFFF) || window + 4 > desc->RecordBufferSize + 2) {
      SetErrorFileName(desc, context->PathBuffer);
      TxtReleaseFd(desc);
      SetTaskErrno(EINVAL);
      NameInErrorReport(desc);
      return kErrBadGeometry;
    }
    desc->WindowLength = static_cast<uint16_t>(window);
    if (grow) desc->RecordLength = static_cast<uint16_t>(record);
  }
  if (desc->WindowLength == 0) {
    TxtReleaseFd(desc);
    SetTaskErrno(EINVAL);
    NameInErrorReport(desc);
    return kErrBadGeometry;
  }
  // While this flag stays set, TxtClose removes the file again, so it is given only to a file this
  // very open created.
  if (create && desc->CreatedByOpen) desc->FlagsC |= kFlagCPreparedUntouched;
  desc->FlagsC |= kFlagCOpened;
  ErrorCode result = 0;
  if ((desc->OpenMode & kModeShared) && !UnderFilepi(desc)) {
    result = TxtFlushUnlock(desc, 0);
    if (result != 0) {
      SetErrorFileName(desc, context->PathBuffer);
      TxtReleaseFd(desc);
      NameInErrorReport(desc);
      return result;
    }
  }
  if (!(state && state->RecordLengthHasTerminator)) {
    // Blanks over the record length, for fixed records followed by the terminator; never past the buffer.
    size_t room = desc->RecordBufferSize > 2 ? desc->RecordBufferSize - 2 : 0;
    size_t blanks = desc->RecordLength < room ? desc->RecordLength : room;
    std::memset(desc->RecordData, ' ', blanks);
    // For a record length of 80, CR LF and an 84-byte buffer, room is 82: blanks fill 0 to 79 and
    // the terminator takes 80 and 81.
    if ((desc->FlagsA & kFlagAFixedRecords) && blanks + desc->TerminatorLength <= room) {
      desc->RecordData[blanks] = desc->TerminatorByte1;
      if (desc->TerminatorLength == 2) desc->RecordData[blanks + 1] = desc->TerminatorByte2;
    }
  }
  desc->OpenClearedWord = 0;
  return 0;
}

ErrorCode TxtClose(DataFileDesc* desc, int mode) {
  if (!desc || !desc->Handle) return 0;
  FileHandlerState* state = CurrentFileHandlerState();
  bool suspend = state && state->SuspendClose;
  ErrorCode result = 0;
  // Changed data must reach the file before its locks are given up and it leaves the transaction.
  if (desc->FlagsB & kFlagBBufferChanged) result = TxtFlushBuffer(desc);
  RecUnlockAll(desc);   // its record locks go back to the task's pool
  TxForgetFile(desc);   // a joined file leaves the transaction; its pieces are discarded
  if (mode == 4) mode = kCloseNormal;
  // A descriptor that is released leaves the task's FILEPI chain on every path, so the chain never names freed
  // memory.
  bool underFilepi = UnderFilepi(desc);
  if (underFilepi && !suspend) FilepiRemove(desc);
  bool failed = false;
  // A delete close of a file not opened exclusively falls through to the branches below.
  if (mode == kCloseDelete && (desc->OpenMode & kModeExclusive)) {
    if (FileUnlockRegion(desc, 0, SEEK_CUR) != 0) {
      ErrorCode code = MapErrno();
      SetErrorFileName(desc, nullptr);
      NameInErrorReport(desc);
      return code;
    }
    if (desc->Name) FileUnlink(desc->Name);
    if (CloseHandle(desc) != 0) {
      failed = true;
      result = MapErrno();
    }
  } else if (!suspend && (desc->FlagsC & kFlagCPreparedUntouched) && !FileHeldElsewhere(desc->Handle)) {
    // Output-open semantics: a PREPARE that made the file and that nothing used leaves no file behind, unless
    // another open holds the file meanwhile.
    if (desc->Name) FileUnlink(desc->Name);
    if (CloseHandle(desc) != 0) {
      failed = true;
      result = MapErrno();
    }
  } else if (!(desc->OpenMode & kModeReadOnly) || underFilepi) {
    FileUnlockRegion(desc, 0, SEEK_CUR);
    if (CloseHandle(desc) != 0) {
      failed = true;
      result = MapErrno();
    } else if (suspend) {
      // A suspended descriptor keeps its name and buffers but has no handle.
      desc->OpenMode |= kModeSuspended;
    }
  } else {
    if (CloseHandle(desc) != 0) {
      failed = true;
      result = kErrReadOnlyClose;
    } else if (suspend) {
      desc->OpenMode |= kModeSuspended;
    }
  }
  if (!suspend) {
    if (failed) {
      // Recorded before the release, which frees the name.
      SetErrorFileName(desc, nullptr);
      NameInErrorReport(desc);
    }
    // CloseHandle has emptied the handle, so this only frees the buffers and wipes the descriptor.
    TxtReleaseFd(desc);
  }
  return result;
}

}  // namespace talfm
