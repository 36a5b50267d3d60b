// Request handlers of AAM files.
#include "services/aam_requests.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>

#include "admin/admin_task.h"
#include "core/task_locals.h"
#include "fileio/bytes.h"
#include "fileio/task_context.h"
#include "fileio/txt_open.h"
#include "index/aam_engine.h"
#include "index/aam_ops.h"
#include "server/request_buffers.h"
#include "services/index_request_support.h"
#include "services/open_files.h"
#include "services/request_view.h"
#include "services/txt_requests.h"

namespace talfm {

namespace {

// Turns AAM requests, read at fixed byte offsets in the task's MessageBuffer, into calls of the
// index engine. Open and prepare read all their fields first, then allocate an entry for the
// linked data and index descriptors, call the engine and end in FinishOpen, which either lists the
// entry and builds the reply or releases it. Requests on an open pair find the entry by its id,
// read the rest and work on its data descriptor. Request and reply share one buffer, so request
// values still needed must be taken out before a reply is built.
constexpr size_t kNameOffset = 36;
constexpr size_t kNameFieldEnd = 336;
constexpr size_t kPrepAamNameOffset = 816;
constexpr size_t kPrepDataNameOffset = 1116;
constexpr size_t kPrepNamesEnd = 1416;
constexpr int kPrepKeys = 96;

// Release function handed to NewIndexEntry, hence the untyped pointer. The shared buffer pointer
// must be cleared before AamFreeDescriptor runs, and the object itself goes last.
void ReleaseAamDescriptor(void* p) {
  auto* aam = static_cast<AamDescriptor*>(p);
  aam->RecordBuffer = nullptr;  // the data descriptor's buffer, released with it
  AamFreeDescriptor(*aam);
  delete aam;
}

// A fresh AAM entry whose data descriptor links to its own index descriptor; null when no memory is left.
OpenFileEntry* NewAamEntry() {
  return NewIndexEntry<AamDescriptor>(OpenFileKind::kAam, ReleaseAamDescriptor, kFlagCKindAam);
}

// Clears the task's borrowed pointers to a descriptor about to be released. It runs before
// DropIndexEntry, since afterwards ErrorDesc or AamCurrentDesc would point at freed memory.
void ForgetDescriptor(const DataFileDesc* d) {
  FileHandlerState& state = Task().FileState;
  if (state.ErrorDesc == d) state.ErrorDesc = nullptr;
  if (state.AamCurrentDesc == d) state.AamCurrentDesc = nullptr;
}

// The open mode bytes of the layouts: exclusive, shareNF, shared, read-only.
void ApplyOpenModeBytes(const uint8_t bytes[4], DataFileDesc& d, AamDescriptor& aam) {
  static constexpr uint8_t kBits[4] = {kModeExclusive, kModeShareNF, kModeShared, kModeReadOnly};
  // Only the low bit of each byte counts and the bits add up: 1, 0, 0, 1 sets kModeExclusive and
  // kModeReadOnly, while a byte of 2 sets nothing.
  for (int i = 0; i < 4; ++i)
    if (bytes[i] & 1) d.OpenMode |= kBits[i];
  // Copied whole after the loop, so both descriptors hold the same mode, including bits set before
  // this call.
  aam.OpenMode = d.OpenMode;
}

// Steps after the engine's open or create: the record buffer, the admin item, the list and the reply.
ErrorCode FinishOpen(OpenFileEntry* e, ErrorCode rc, uint32_t replyCode) {
  DataFileDesc& d = e->desc;
  // The length is read from the descriptor after the engine's call. The buffer needs two bytes
  // more than the record: a record length of 512 asks for 514.
  if (rc == 0 && RecordBufferCapacity() < static_cast<uint32_t>(d.RecordLength) + 2 &&
      ReallocRecordBuffer(static_cast<uint32_t>(d.RecordLength) + 2, false) == 0) {
    // The engine has the pair open by now, so it is closed here before the common failure path
    // drops the entry.
    AamCloseFile(d, 0);
    rc = kErrNoMemory;
  }
  if (rc != 0) {
    ForgetDescriptor(&d);
    // False because the entry was not pushed on the open list yet; CloseAamEntry passes true for a
    // listed one.
    DropIndexEntry(e, false);
    return rc;
  }
  AamDescriptor* aam = AamOf(d);
  if (d.Name) AdmAddItem(kItemOpenAamFile, aam->Name, d.Name);
  PushOpenFileEntry(e);
  BuildIndexOpenReply(replyCode, *e);
  return 0;
}

// Closes an AAM entry; with the suspend flag of the close in progress the entry stays, both descriptors kept,
// for a reopen by its id.
ErrorCode CloseAamEntry(OpenFileEntry* e, uint32_t mode) {
  DataFileDesc& d = e->desc;
  AamDescriptor* aam = AamOf(d);
  const bool suspend = Task().FileState.SuspendClose != 0;
  if (d.Name && aam && aam->Name) AdmRemoveItem(kItemOpenAamFile, aam->Name, d.Name);
  ErrorCode rc = 0;
  // A suspended entry without a valid handle has nothing left to close, so AamCloseFile must not
  // run on it again.
  if ((d.OpenMode & kModeSuspended) && !d.Handle.valid()) {
    // Suspended earlier: both files are closed already. A final close only releases the descriptors.
    if (suspend) return 0;
  } else {
    rc = AamCloseFile(d, static_cast<int>(mode));
    // The mode is looked at after AamCloseFile. If the bit is not set then, the entry is released
    // below as in a final close, even though a suspend was asked for.
    if (suspend && (d.OpenMode & kModeSuspended)) return rc;
  }
  // The engine releases both descriptors whatever the close's result; what a failed close still holds goes too.
  ForgetDescriptor(&d);
  DropIndexEntry(e, true);
  return rc;
}

// The entry of a request on an open pair (id in word 3), with the reply data of a read cleared before the lookup.
template <typename Work>
ErrorCode OnAamFile(Work work) {
  Task().ReplyDataLength = 0;
  // The work gets the request view and the data descriptor. AamCmdClose does its own lookup
  // because it needs the whole entry.
  return OnFileFoundBy(AamFindFromId, work);
}

}  // namespace

// Every field is read before the entry is allocated, so a refused request leaves nothing to
// release. From NewAamEntry on, FinishOpen owns the clean-up.
ErrorCode AamCmdOpen() {
  TaskLocals& task = Task();
  RequestView request;
  uint16_t recordLength = 0;
  uint32_t timeout = 0, openFlags = 0;
  uint8_t dontCare = 0, listRole = 0;
  uint8_t modeBytes[4] = {};
  IndexOpenOptions options;
  const char* name = nullptr;
  // This view ends at 336 or at the end of the request, whichever comes first, so the name is read
  // within its 300 bytes from 36 and cannot run on into the byte field at 336.
  RequestView nameField(task.MessageBuffer.data(), std::min(request.length(), kNameFieldEnd));
  if (!request.U16(24, recordLength) || !request.U32(28, timeout) || !request.U32(32, openFlags) ||
      !nameField.Text(kNameOffset, name) || !request.U8(336, dontCare) ||
      !ReadIndexOpenOptions(request, 337, options) || !request.U8(352, listRole))
    return RequestView::Refuse();
  for (int i = 0; i < 4; ++i)
    if (!request.U8(348 + static_cast<size_t>(i), modeBytes[i])) return RequestView::Refuse();

  OpenFileEntry* e = NewAamEntry();
  if (!e) return kErrNoMemory;
  DataFileDesc& d = e->desc;
  ApplyIndexOpenOptions(options, d);
  ApplyListRole(listRole, d);
  d.RecordLength = recordLength;
  d.LockTimeout = timeout;
  ApplyOpenModeBytes(modeBytes, d, *AamOf(d));
  SetChildStatusText(name);
  ErrorCode rc = AamOpenFile(d, name, dontCare, openFlags);
  return FinishOpen(e, rc, kMsgAamOpenReply);
}

// Creates a pair in the same steps as AamCmdOpen, but also fills the index header from the request
// before the engine is called.
ErrorCode AamCmdPrep() {
  TaskLocals& task = Task();
  RequestView request;
  uint16_t dataRecordLength = 0, headerRecordLength = 0, selectPosition = 0;
  uint32_t timeout = 0, openFlags = 0;
  uint8_t fold = 0, listRole = 0, dontCare = 0, selectLength = 0, selectOperator = 0, baseName = 0;
  uint8_t selectValue[8] = {};
  uint8_t modeBytes[4] = {};
  uint16_t keyStart[kPrepKeys] = {}, keyLength[kPrepKeys] = {};
  IndexOpenOptions options;
  const char* aamName = nullptr;
  const char* dataName = nullptr;
  // Each name gets a view that ends where its own field ends: the index name lies in 816 to 1115,
  // the data name in 1116 to 1415.
  RequestView aamNameField(task.MessageBuffer.data(), std::min(request.length(), kPrepDataNameOffset));
  RequestView dataNameField(task.MessageBuffer.data(), std::min(request.length(), kPrepNamesEnd));
  bool fits = request.U16(24, dataRecordLength) && request.U32(28, timeout) && request.U32(32, openFlags) &&
              request.U8(36, fold) && request.U16(40, headerRecordLength) && request.U16(44, selectPosition) &&
              aamNameField.Text(kPrepAamNameOffset, aamName) && dataNameField.Text(kPrepDataNameOffset, dataName) &&
              ReadIndexOpenOptions(request, 1416, options) && request.U8(1431, listRole) &&
              request.U8(1433, dontCare) && request.U8(1434, selectLength) && request.U8(1435, selectOperator) &&
              request.U8(1444, baseName);
  // Two tables of 96 slots, four bytes apart, with the value in the first two bytes of a slot.
  // Starts fill 48 to 431 and lengths 432 to 815, so the last slots are at 428 and 812, right
  // before the index name.
  for (int i = 0; fits && i < kPrepKeys; ++i)
    fits = request.U16(48 + 4 * static_cast<size_t>(i), keyStart[i]) &&
           request.U16(432 + 4 * static_cast<size_t>(i), keyLength[i]);
  for (int i = 0; fits && i < 4; ++i) fits = request.U8(1427 + static_cast<size_t>(i), modeBytes[i]);
  for (int i = 0; fits && i < 8; ++i) fits = request.U8(1436 + static_cast<size_t>(i), selectValue[i]);
  if (!fits) return RequestView::Refuse();
  // The task's option adds to the flags the client sent; it never removes one.
  if (task.Context.OptionFlags & kOptOldFormats) openFlags |= kAamOptOldForm;

  OpenFileEntry* e = NewAamEntry();
  if (!e) return kErrNoMemory;
  DataFileDesc& d = e->desc;
  AamDescriptor& aam = *AamOf(d);
  ApplyIndexOpenOptions(options, d);
  ApplyListRole(listRole, d);
  if (baseName & 1) d.FlagsD |= kFlagDIsiBaseName;
  d.RecordLength = dataRecordLength;
  d.LockTimeout = timeout;
  ApplyOpenModeBytes(modeBytes, d, aam);
  // The header image of the new index. The engine checks it before it creates anything.
  AamHeader& h = aam.Header;
  // The fold setting is kept twice, in the header image and in the state of the open descriptor,
  // and both must agree.
  if (fold & 1) {
    h.Flags |= kAamFlagFold;
    aam.State |= kAamStateFold;
  }
  h.RecordLength = headerRecordLength;
  h.SelectPosition = selectPosition;
  h.SelectLength = selectLength;
  h.SelectOperator = selectOperator;
  std::memcpy(h.SelectValue, selectValue, sizeof h.SelectValue);
  h.DontCare = dontCare;
  for (int i = 0; i < kPrepKeys; ++i) {
    // The unsigned request value is stored as signed, so 65535 becomes -1. All 96 slots are
    // copied, used or not.
    h.KeyStart[i] = static_cast<int16_t>(keyStart[i]);
    h.KeyLength[i] = keyLength[i];
  }
  SetChildStatusText(aamName);
  // The data name comes first here, although the request carries the index name first.
  ErrorCode rc = AamPrepFile(d, dataName, aamName, openFlags);
  return FinishOpen(e, rc, kMsgAamPrepReply);
}

ErrorCode AamCmdClose() {
  RequestView request;
  uint32_t id = 0, mode = 0;
  if (!request.U32(12, id)) return RequestView::Refuse();
  request.U32(16, mode);  // absent: a normal close
  OpenFileEntry* e = AamFindFromId(id);
  if (!e) return kErrUnknownFile;
  return CloseAamEntry(e, mode);
}

ErrorCode AamCmdRead() {
  return OnAamFile([](const RequestView& request, DataFileDesc& d) -> ErrorCode {
    uint64_t start = 0;
    uint8_t sequential = 0, forUpdate = 0;
    uint32_t words = 0, keyLength = 0, headId = 0, direction = 0;
    ItemListRef items;
    const char* key = nullptr;
    // A word count of 0 is refused because the direction at 40 is itself the first counted word,
    // and words - 1 below would wrap around.
    if (!request.U64(20, start) || !request.U8(36, sequential) || !request.U8(37, forUpdate) ||
        !request.U32(28, words) || !request.U32(32, keyLength) || !request.U32(16, headId) || words == 0 ||
        !request.U32(40, direction))
      return RequestView::Refuse();
    // With words = 3 the direction is at 40, two list words are at 44 and 48, and the key text
    // starts at 52. The 64-bit product matters: 0x40000000 words times 4 would be 0 in 32 bits.
    const uint64_t keyOffset = 40 + uint64_t{words} * 4;
    if (keyOffset > request.length() ||
        !CopyKeyTextToKeyBuffer(request, static_cast<size_t>(keyOffset), keyLength, key))
      return RequestView::Refuse();
    if (RequestSwapped()) direction = __builtin_bswap32(direction);
    if (!request.Items(44, words - 1, false, RequestSwapped(), items)) return RequestView::Refuse();
    d.RecordNumber = start;
    return WithFileListHead(headId, d, [&]() -> ErrorCode {
      ErrorCode rc = AamRead(d, direction, items, sequential != 0, forUpdate != 0, key);
      // The record reply is built only after success; an engine error is passed on as it is.
      return rc ? rc : BuildRecordReadReply(kMsgAamReadReply);
    });
  });
}

// Serves next and prior with one layout. The message code at 4 picks the direction, and a code
// other than kMsgAamReadPrior reads forward.
ErrorCode AamCmdReadSeq() {
  return OnAamFile([](const RequestView& request, DataFileDesc& d) -> ErrorCode {
    uint32_t code = 0, words = 0, keyLength = 0, headId = 0;
    uint8_t forUpdate = 0;
    ItemListRef items;
    const char* key = nullptr;
    if (!request.U32(4, code) || !request.U8(29, forUpdate) || !request.U32(20, words) ||
        !request.U32(24, keyLength) || !request.U32(16, headId))
      return RequestView::Refuse();
    // The key text after the list is checked and kept in the KeyBuffer; the search goes on with its own list.
    const uint64_t keyOffset = 32 + uint64_t{words} * 4;
    if (keyOffset > request.length() ||
        !CopyKeyTextToKeyBuffer(request, static_cast<size_t>(keyOffset), keyLength, key) ||
        !request.Items(32, words, false, RequestSwapped(), items))
      return RequestView::Refuse();
    return WithFileListHead(headId, d, [&]() -> ErrorCode {
      ErrorCode rc = code == kMsgAamReadPrior ? AamReadPrior(d, items, forUpdate != 0)
                                              : AamReadNext(d, items, forUpdate != 0);
      return rc ? rc : BuildRecordReadReply(kMsgAamReadReply);
    });
  });
}

namespace {

// Write and update: the list with data at 20 (word 4 words).
template <typename Change>
ErrorCode ChangeWithList(Change change) {
  return OnAamFile([&](const RequestView& request, DataFileDesc& d) -> ErrorCode {
    uint32_t words = 0;
    ItemListRef items;
    if (!request.U32(16, words) || !request.Items(20, words, true, RequestSwapped(), items))
      return RequestView::Refuse();
    return change(d, items);
  });
}

}  // namespace

ErrorCode AamCmdWrite() {
  return ChangeWithList([](DataFileDesc& d, ItemListRef items) { return AamWrite(d, items); });
}

ErrorCode AamCmdUpdate() {
  return ChangeWithList([](DataFileDesc& d, ItemListRef items) { return AamUpdateRecord(d, items); });
}

ErrorCode AamCmdInsert() {
  return OnAamFile([](const RequestView&, DataFileDesc& d) -> ErrorCode { return AamInsert(d); });
}

ErrorCode AamCmdDelete() {
  return OnAamFile([](const RequestView& request, DataFileDesc& d) -> ErrorCode {
    uint8_t deleteText = 0;
    if (!request.U8(16, deleteText)) return RequestView::Refuse();
    return AamDeleteRecord(d, deleteText != 0);
  });
}

ErrorCode AamCmdSaveState() {
  return OnAamFile([](const RequestView& request, DataFileDesc& d) -> ErrorCode {
    uint32_t wanted = 0, word5 = 0;
    if (!request.U32(16, wanted)) return RequestView::Refuse();
    request.U32(20, word5);  // echoed in the reply; absent: 0
    // Keeps the length within the local array below, which has the same limit.
    wanted = std::min(wanted, kAamSaveStateMax);
    TaskLocals& task = Task();
    MutableByteView(task.MessageBuffer.data(), task.MessageBuffer.size()).PutU32(16, wanted);
    // The state is collected outside the MessageBuffer, because the reply is built over the
    // request there.
    std::array<uint8_t, kAamSaveStateMax> state{};
    uint32_t size = wanted;
    if (ErrorCode rc = AamSaveSearch(d, state.data(), &size)) return rc;
    // A larger size reported by the engine is cut, so the copy into the reply stays within what
    // was asked for.
    if (size > wanted) size = wanted;
    // The state starts at 24 and four more bytes follow it: a state of 100 bytes gives a reply
    // length of 128.
    const uint32_t length = size + 28;
    BuildShortReply(length, kMsgAamSaveStateReply);
    MutableByteView reply(task.MessageBuffer.data(), task.MessageBuffer.size());
    reply.PutU32(12, size);
    reply.PutU32(16, wanted);
    reply.PutU32(20, word5);
    reply.PutBytes(24, state.data(), size);
    task.ReplyStandard = 0;
    return 0;
  });
}

ErrorCode AamCmdRestoreState() {
  return OnAamFile([](const RequestView& request, DataFileDesc& d) -> ErrorCode {
    uint32_t stateOffset = 0, stateLength = 0;
    const char* key = nullptr;
    if (!request.U32(16, stateOffset) || !request.U32(20, stateLength) || !request.Text(32, key))
      return RequestView::Refuse();
    // The state offset counts from the key text at 32, not from the start of the request.
    const uint64_t at = 32 + uint64_t{stateOffset};
    // The first test keeps the subtraction from wrapping. In a request of 132 bytes with offset
    // 20, the state starts at 52 and may take up to 80 bytes; 81 is refused.
    if (at > request.length() || request.length() - at < stateLength) return RequestView::Refuse();
    const uint8_t* state = Task().MessageBuffer.data() + at;
    return AamRestoreSearch(d, key, state, stateLength);
  });
}

void CloseAllAamFiles() {
  // Must be cleared first: with the flag set CloseAamEntry can keep an entry in the list, and the
  // loop would meet the same head forever.
  Task().FileState.SuspendClose = 0;
  while (OpenFileEntry* e = TaskOpenFiles().aam) CloseAamEntry(e, 0);
}

}  // namespace talfm
