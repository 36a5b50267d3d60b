// Shared parts of the ISI and AAM request handlers.
#include "services/index_request_support.h"

#include <cstdio>
#include <cstring>

#include "core/task_locals.h"
#include "fileio/bytes.h"
#include "fileio/txt_open.h"
#include "server/request_buffers.h"
#include "services/open_files.h"

namespace talfm {

namespace {

constexpr uint32_t kIndexOpenReplyLength = 24;

MutableByteView Reply() {
  // The pointer and size are read anew at each call, so a view must be fetched after the message
  // buffer has taken its final size.
  std::vector<uint8_t>& m = Task().MessageBuffer;
  return MutableByteView(m.data(), m.size());
}

}  // namespace

bool RequestSwapped() { return Task().ByteSwap != 0; }

OpenFileEntry* FindFileListHead(uint32_t id) { return FlistFindFromId(id); }

void DropIndexEntry(OpenFileEntry* e, bool unlink) {
  DataFileDesc& d = e->desc;
  // The descriptor lives inside the entry, so what it still owns has to go before
  // FreeOpenFileEntry deletes the entry.
  if (d.Handle.valid() || d.Name || d.RecordBuffer) TxtReleaseFd(&d);
  if (unlink) UnlinkOpenFileEntry(e);
  FreeOpenFileEntry(e);
}

void BuildIndexOpenReply(uint32_t code, const OpenFileEntry& entry) {
  BuildShortReply(kIndexOpenReplyLength, code);
  MutableByteView reply = Reply();
  reply.PutU32(12, entry.id);
  reply.PutU32(16, entry.desc.RecordLength);
  reply.PutU8(20, entry.desc.Terminator);
  Task().ReplyStandard = 0;
}

bool ReadIndexOpenOptions(const RequestView& request, size_t offset, IndexOpenOptions& o) {
  // The order of this table is the order of the bytes in the request: with offset 336, the
  // terminator (index 4) is read from byte 340.
  uint8_t* fields[] = {&o.compressed, &o.storedAtEnd,   &o.upperCase,    &o.indexOption,
                       &o.terminator, &o.fileType,      &o.fixed,        &o.recordLocking,
                       &o.wait,       &o.readReleases,  &o.singleLock};
  for (size_t i = 0; i < std::size(fields); ++i)
    if (!request.U8(offset + i, *fields[i])) return false;
  return true;
}

void ApplyIndexOpenOptions(const IndexOpenOptions& o, DataFileDesc& d) {
  // Flags are only switched on here: an option of 0 leaves a flag that is already set. Just bit 0
  // counts, so 3 sets the flag and 2 does not.
  if (o.compressed & 1) d.FlagsA |= kFlagASpaceCompressedFile;
  if (o.storedAtEnd & 1) d.FlagsA |= kFlagAAppend;
  if (o.upperCase & 1) d.FlagsD |= kFlagDIsiCreate20;
  if (o.indexOption & 1) d.FlagsD |= kFlagDIsiCreate08;
  d.Terminator = o.terminator;
  d.ClientFileType = o.fileType;
  if (o.fixed & 1) d.FlagsA |= kFlagAFixedRecords;
  if (o.recordLocking & 1) d.FlagsF |= kFlagFRecordLocking;
  if (o.wait & 1) d.FlagsG |= kFlagGWaitWhenLocked;
  if (o.readReleases & 1) d.FlagsG |= kFlagGReadReleasesLock;
  if (o.singleLock & 1) d.FlagsG |= kFlagGSingleLock;
}

void ApplyListRole(uint8_t role, DataFileDesc& d) {
  // Low bits of 0 or 3 set neither flag.
  if ((role & 3) == 1) d.FlagsC |= kFlagCListHead;
  if ((role & 3) == 2) d.FlagsC |= kFlagCListMember;
}

bool CopyKeyTextToKeyBuffer(const RequestView& request, size_t offset, uint32_t length, const char*& out) {
  TaskLocals& task = Task();
  // A length equal to the buffer size is refused too, because the NUL needs one byte.
  if (length >= kKeyBufferSize) return false;
  // Testing offset first keeps the subtraction from wrapping. In a request of 100 bytes, offset 90
  // leaves 10, so a length of 11 is refused.
  if (offset > request.length() || request.length() - offset < length) return false;
  if (task.KeyBuffer.size() < kKeyBufferSize) task.KeyBuffer.assign(kKeyBufferSize, 0);
  const uint8_t* from = task.MessageBuffer.data() + offset;
  std::memcpy(task.KeyBuffer.data(), from, length);
  task.KeyBuffer[length] = 0;
  out = reinterpret_cast<const char*>(task.KeyBuffer.data());
  return true;
}

}  // namespace talfm
