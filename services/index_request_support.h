// What the request handlers of index files (ISI and AAM) share: the replies of open and read, the file-list head
// of a read, the option bytes of the open and prepare layouts and the key text of a read.
#pragma once

#include <new>

#include <cstddef>
#include <cstdint>

#include "core/open_file_lists.h"
#include "fileio/data_file_desc.h"
#include "fileio/error_code.h"
#include "fileio/task_context.h"
#include "services/open_files.h"
#include "services/request_view.h"

namespace talfm {

// A fresh ISI or AAM entry whose data descriptor links to a new index descriptor of type Desc (released with
// release); null when no memory is left.
template <typename Desc>
OpenFileEntry* NewIndexEntry(OpenFileKind kind, void (*release)(void*), uint8_t kindFlag) {
  OpenFileEntry* e = NewOpenFileEntry(kind);
  if (!e) return nullptr;
  auto* index = new (std::nothrow) Desc();
  if (!index) {
    FreeOpenFileEntry(e);
    return nullptr;
  }
  e->indexDesc = index;
  e->releaseIndex = release;
  e->desc.IndexDesc = index;
  e->desc.FlagsC = static_cast<uint8_t>((e->desc.FlagsC & ~kFlagCKindMask) | kindFlag | kFlagCOpened);
  return e;
}

// The open and prepare reply: word 3 the entry's id, word 4 the record length, byte 20 the terminator kind.
void BuildIndexOpenReply(uint32_t code, const OpenFileEntry& entry);

// What is left of an index pair's entry after its open failed (unlinked: false) or after its close: the data
// descriptor's handle, name and record buffer where the engine did not release them, and the entry itself.
void DropIndexEntry(OpenFileEntry* e, bool unlink);

// The option bytes of the open and prepare layouts, in their order.
struct IndexOpenOptions {
  uint8_t compressed = 0;
  uint8_t storedAtEnd = 0;
  uint8_t upperCase = 0;
  uint8_t indexOption = 0;
  uint8_t terminator = 0;
  uint8_t fileType = 0;
  uint8_t fixed = 0;
  uint8_t recordLocking = 0;
  uint8_t wait = 0;
  uint8_t readReleases = 0;
  uint8_t singleLock = 0;
};
// Reads the eleven option bytes from offset on; false when they do not lie inside the request.
bool ReadIndexOpenOptions(const RequestView& request, size_t offset, IndexOpenOptions& out);
// Copies the options into the data file descriptor (each by its bit 0, the terminator kind and file type whole).
void ApplyIndexOpenOptions(const IndexOpenOptions& o, DataFileDesc& d);
// The list role byte: 1 file-list head, 2 member (low two bits).
void ApplyListRole(uint8_t role, DataFileDesc& d);

// Runs a read with the file-list head that the request names (id 0: none). The head is looked up in the TXT, ISI
// and AAM lists; an id that is not found gives I05. The head is linked to the descriptor for the read only, so that
// no link outlives a head that the client closes later.
template <typename Read>
ErrorCode WithFileListHead(uint32_t headId, DataFileDesc& d, Read read);

// The key text of a request: `length` characters at offset, copied with a NUL into the task's KeyBuffer. False
// when the text does not lie inside the request or does not fit the buffer (at most 2047 characters).
bool CopyKeyTextToKeyBuffer(const RequestView& request, size_t offset, uint32_t length, const char*& out);

// The client's byte order differs from ours.
bool RequestSwapped();

// --- inline parts ---

OpenFileEntry* FindFileListHead(uint32_t id);

template <typename Read>
ErrorCode WithFileListHead(uint32_t headId, DataFileDesc& d, Read read) {
  if (headId == 0) return read();
  OpenFileEntry* head = FindFileListHead(headId);
  if (!head) return MakeError('I', 0x05);
  DataFileDesc* before = d.FlistOther;
  d.FlistOther = &head->desc;
  ErrorCode rc = read();
  d.FlistOther = before;
  return rc;
}

}  // namespace talfm
