/*
 * Answers the file layer's questions about an index file from the descriptor attached to its data
 * file descriptor, and opens the index file again when it has no open handle. The kind bits in
 * FlagsC decide whether IndexDesc is read as an ISI or an AAM descriptor; two typed accessors make
 * that choice and yield null for the other kind. The functions are handed out as a table of hooks.
 * Queries leave the ownership of the descriptor alone, while a failed reopen frees it and clears
 * IndexDesc.
 */
#include "index/index_info.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "fileio/data_file_desc.h"
#include "fileio/file_handle.h"
#include "index/aam_engine.h"
#include "index/isi_fd.h"
#include "index/isi_records.h"

namespace talfm {

namespace {

// IndexDesc carries no type of its own, so the kind bits must match before the cast. The result
// can still be null for an ISI file whose descriptor was released.
IsiFd* IsiDesc(const DataFileDesc* desc) {
  if (!desc || (desc->FlagsC & kFlagCKindMask) != kFlagCKindIsi) return nullptr;
  return static_cast<IsiFd*>(desc->IndexDesc);
}

AamDescriptor* AamDesc(const DataFileDesc* desc) {
  if (!desc || (desc->FlagsC & kFlagCKindMask) != kFlagCKindAam) return nullptr;
  return static_cast<AamDescriptor*>(desc->IndexDesc);
}

const char* IndexFileName(const DataFileDesc* desc) {
  if (IsiFd* fd = IsiDesc(desc)) return fd->FileName.empty() ? nullptr : fd->FileName.c_str();
  if (AamDescriptor* aam = AamDesc(desc)) return aam->Name;
  return nullptr;
}

int IsiControlArea(DataFileDesc* desc, bool reread, uint8_t* out, size_t size) {
  IsiFd* fd = IsiDesc(desc);
  if (!fd || !out) return -1;
  // Changes not yet written back make the copy in memory the newer one: reading the file then would lose them.
  const bool dirty = (fd->Flags1 & (kIsiHeaderDirty | kIsiRootDirty | kIsiDdrDirty)) != 0;
  if (reread && !dirty) {
    if (!fd->IsiHandle) return -1;
    if (IcheckOpen(*fd, kIsiControlSize) != 0) return -1;
  }
  // A short buffer gets the leading bytes and a longer one is zeroed past kIsiControlSize, so on
  // success every byte of out is defined.
  const size_t n = size < kIsiControlSize ? size : kIsiControlSize;
  std::memcpy(out, fd->Control, n);
  if (size > n) std::memset(out + n, 0, size - n);
  return 0;
}

int IndexFormatBits(const DataFileDesc* desc) {
  if (IsiFd* fd = IsiDesc(desc)) {
    int bits = 0;
    if (fd->OldFormat()) bits |= kIndexFormatOld;
    if (fd->NumberMode()) bits |= kIndexFormatOption;
    return bits;
  }
  if (AamDescriptor* aam = AamDesc(desc)) {
    int bits = 0;
    if (aam->State & kAamStateOldForm) bits |= kIndexFormatOld;
    if (aam->Fold()) bits |= kIndexFormatOption;
    return bits;
  }
  return -1;
}

const char* AamStoredText(const DataFileDesc* desc) {
  AamDescriptor* aam = AamDesc(desc);
  if (!aam || !aam->SavedKeys || aam->SavedKeysCapacity == 0) return nullptr;
  // Without a zero byte inside the capacity, a caller treating the result as a C string would read
  // past the buffer.
  if (!std::memchr(aam->SavedKeys, 0, aam->SavedKeysCapacity)) return nullptr;
  return reinterpret_cast<const char*>(aam->SavedKeys);
}

int64_t AamExtensionSize(const DataFileDesc* desc) {
  AamDescriptor* aam = AamDesc(desc);
  // Size 0 is a valid answer, so -1 marks a file that is not AAM.
  return aam ? static_cast<int64_t>(aam->SavedKeySize) : -1;
}

// A failed reopen frees the index descriptor and unlinks it from the data descriptor, keeping errno.
int ReopenFailed(DataFileDesc* desc, int error) {
  if (IsiFd* fd = IsiDesc(desc)) FhFreeI(*fd);
  if (AamDescriptor* aam = AamDesc(desc)) {
    aam->RecordBuffer = nullptr;  // the data descriptor's, released with it
    AamFreeDescriptor(*aam);
  }
  desc->IndexDesc = nullptr;
  errno = error;
  return -1;
}

// Failures of a known index kind go through ReopenFailed, so after -1 the caller must not use an
// index descriptor pointer it kept.
int ReopenIndex(DataFileDesc* desc) {
  if (IsiFd* fd = IsiDesc(desc)) {
    if (fd->IsiHandle) return 0;  // still open: nothing to do
    if (fd->FileName.empty()) return ReopenFailed(desc, ENOENT);
    const bool readOnly = (fd->OpenMode & kIsiModeRead) != 0;
    FileHandle handle = FileOpen(fd->FileName.c_str(), readOnly ? O_RDONLY : O_RDWR, 0, 0666);
    // EIO stands in when the open left errno at 0, so a failure carries a nonzero error.
    if (!handle) return ReopenFailed(desc, errno ? errno : EIO);
    FileEnableHeaderCache(handle, false);
    fd->IsiHandle = handle;
    return 0;
  }
  if (AamDescriptor* aam = AamDesc(desc)) {
    if (aam->Handle.valid()) return 0;
    if (!aam->Name || !*aam->Name) return ReopenFailed(desc, ENOENT);
    const bool readOnly = (aam->OpenMode & kModeReadOnly) != 0;
    FileHandle handle = FileOpenPath(aam->Name, readOnly ? O_RDONLY : O_RDWR, 0);
    if (!handle.valid()) return ReopenFailed(desc, errno ? errno : EIO);
    FileControl(handle, F_SETFD, FD_CLOEXEC);
    aam->Handle = handle;
    return 0;
  }
  errno = EBADF;
  return -1;
}

}  // namespace

IndexInfoHooks IndexEngineInfoHooks() {
  IndexInfoHooks hooks;
  hooks.IndexFileName = IndexFileName;
  hooks.IsiControlArea = IsiControlArea;
  hooks.IndexFormatBits = IndexFormatBits;
  hooks.AamStoredText = AamStoredText;
  hooks.AamExtensionSize = AamExtensionSize;
  hooks.ReopenIndex = ReopenIndex;
  return hooks;
}

}  // namespace talfm
