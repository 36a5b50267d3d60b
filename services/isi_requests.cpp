// Request handlers of ISI files.
#include "services/isi_requests.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "admin/admin_task.h"
#include "core/task_locals.h"
#include "fileio/bytes.h"
#include "fileio/task_context.h"
#include "fileio/txt_open.h"
#include "index/isi_fd.h"
#include "index/isi_format.h"
#include "index/isi_records.h"
#include "server/request_buffers.h"
#include "services/index_request_support.h"
#include "services/open_files.h"
#include "services/request_view.h"
#include "services/txt_requests.h"

namespace talfm {

namespace {

// The name field takes bytes 36 to 335, the eleven option bytes follow at 336 to 346, and the list
// role is the byte after them.
constexpr size_t kIsiOpenNameOffset = 36;
constexpr size_t kIsiOpenNameFieldEnd = 336;
constexpr size_t kIsiOpenOptionsOffset = 336;
constexpr size_t kIsiOpenListRoleOffset = 347;

// The prepare layouts.
constexpr int kPrepSelections = 10;
// Each segment takes a 4-byte slot in two tables of 31: the starts fill bytes 80 to 203, the
// lengths 204 to 327.
constexpr int kPrepSegments = 31;
// In the fixed layout both names have fields of 300 bytes, 328 to 627 and 628 to 927.
constexpr size_t kPrepIsiNameOffset = 328;
constexpr size_t kPrepDataNameOffset = 628;
constexpr size_t kPrepNamesEnd = 928;
// In the packed layout the texts begin here, and the offsets given in the request count from this
// byte.
constexpr size_t kPrepExTexts = 374;

// The delete option of the request that keeps the data record.
constexpr uint8_t kRequestDeleteKeyOnly = 0x02;

// The cast is unchecked: it holds only for descriptors whose IndexDesc was made by NewIsiEntry,
// which is why the handlers look files up in the ISI list alone.
IsiFd* IsiOf(DataFileDesc& d) { return static_cast<IsiFd*>(d.IndexDesc); }

// FreeOpenFileEntry calls this through the entry's releaseIndex pointer. The object must be
// deleted as the IsiFd it was created as, since deleting a void pointer would not run its
// destructor.
void ReleaseIsiDescriptor(void* p) {
  auto* fd = static_cast<IsiFd*>(p);
  if (fd->IsiHandle.valid()) FhFreeI(*fd);
  delete fd;
}

OpenFileEntry* NewIsiEntry() {
  return NewIndexEntry<IsiFd>(OpenFileKind::kIsi, ReleaseIsiDescriptor, kFlagCKindIsi);
}

// Must run before the entry is freed; otherwise the task's ErrorDesc would keep pointing at a
// deleted descriptor.
void ForgetDescriptor(const DataFileDesc* d) {
  FileHandlerState& state = Task().FileState;
  if (state.ErrorDesc == d) state.ErrorDesc = nullptr;
}

// Null when there is no index descriptor or its name is empty, so callers can use the result as a
// test before handing it to the admin calls.
const char* IndexName(DataFileDesc& d) {
  IsiFd* fd = IsiOf(d);
  return fd && !fd->FileName.empty() ? fd->FileName.c_str() : nullptr;
}

// Steps after the engine's open or create: the record buffer, the admin item, the list and the reply.
ErrorCode FinishOpen(OpenFileEntry* e, ErrorCode rc, uint32_t replyCode) {
  // Takes over the entry whatever rc is: on failure it is freed here, and the caller must not
  // touch it again.
  DataFileDesc& d = e->desc;
  // The record buffer is grown only when it is too small for the record plus 2 bytes. The sum is
  // made in 32 bits, so a record length of 65535 asks for 65537 bytes instead of wrapping to 1.
  if (rc == 0 && RecordBufferCapacity() < static_cast<uint32_t>(d.RecordLength) + 2 &&
      ReallocRecordBuffer(static_cast<uint32_t>(d.RecordLength) + 2, false) == 0) {
    // The engine has opened the pair by now, so it must be closed before the entry goes down the
    // common failure path.
    FhCloseI(&d, kIsiCloseNormal);
    rc = kErrNoMemory;
  }
  if (rc != 0) {
    ForgetDescriptor(&d);
    // The entry is not in any list yet, hence no unlinking.
    DropIndexEntry(e, false);
    return rc;
  }
  if (d.Name && IndexName(d)) AdmAddItem(kItemOpenIsiFile, IndexName(d), d.Name);
  // Linked only after every step that can fail, so no lookup by id ever meets a half-opened pair.
  PushOpenFileEntry(e);
  BuildIndexOpenReply(replyCode, *e);
  return 0;
}

// Closes an ISI entry; with the suspend flag of the close in progress the entry stays, both descriptors kept,
// for a reopen by its id.
ErrorCode CloseIsiEntry(OpenFileEntry* e, uint32_t mode) {
  DataFileDesc& d = e->desc;
  IsiFd* fd = IsiOf(d);
  const bool suspend = Task().FileState.SuspendClose != 0;
  // Done before the engine's close, while the descriptors still hold both names that identify the
  // item.
  if (d.Name && IndexName(d)) AdmRemoveItem(kItemOpenIsiFile, IndexName(d), d.Name);
  ErrorCode rc = 0;
  if ((d.OpenMode & kModeSuspended) && !d.Handle.valid()) {
    // Suspended earlier: both files are closed already. A final close only releases the descriptors.
    if (suspend) return 0;
    if (fd && fd->IsiHandle.valid()) FhFreeI(*fd);
  } else {
    rc = FhCloseI(&d, static_cast<int>(mode));
    // The entry stays in the list with its id, and the engine's result goes back as it is.
    if (suspend) return rc;
  }
  ForgetDescriptor(&d);
  // Runs even when the engine's close returned an error: the id is gone afterwards in either case.
  DropIndexEntry(e, true);
  return rc;
}

template <typename Work>
ErrorCode OnIsiFile(Work work) {
  // Cleared first, so that a handler which builds no data reply does not leave the length of an
  // earlier one.
  Task().ReplyDataLength = 0;
  return OnFileFoundBy(IsiFindFromId, work);
}

// The NUL-ended key text at offset: its bytes and length (0: none).
bool KeyText(const RequestView& request, size_t offset, const uint8_t*& key, uint32_t& length) {
  const char* text = nullptr;
  if (!request.Text(offset, text)) return false;
  length = static_cast<uint32_t>(std::strlen(text));
  // An empty text becomes a null key with length 0, so the engine calls never get a pointer to an
  // empty string.
  key = length ? reinterpret_cast<const uint8_t*>(text) : nullptr;
  return true;
}

// What both prepare layouts carry beside their names.
struct PrepFields {
  // The key length keeps all 32 bits of its request word, so that PrepareEntry can refuse a value
  // such as 65537, which would turn into 1 in 16 bits.
  uint32_t timeout = 0, openFlags = 0, keyLength = 0;
  uint16_t recordLength = 0;
  uint16_t selectPosition[kPrepSelections] = {};
  uint8_t selectKind[kPrepSelections] = {}, selectChar[kPrepSelections] = {};
  uint16_t segmentStart[kPrepSegments] = {}, segmentLength[kPrepSegments] = {};
  IndexOpenOptions options;
  uint8_t listRole = 0, baseName = 0;
};

// The fields up to byte 327 are the same in both layouts; the three offsets place the rest. The
// selection kinds start at a and their characters at a + 10, the option bytes at b with the list
// role at b + 11, and the base name byte is at c. Reading stops at the first field outside the
// request.
bool ReadPrepFields(const RequestView& request, size_t a, size_t b, size_t c, PrepFields& f) {
  bool fits = request.U32(12, f.timeout) && request.U16(28, f.recordLength) && request.U32(32, f.openFlags) &&
              request.U32(36, f.keyLength) && ReadIndexOpenOptions(request, b, f.options) &&
              request.U8(b + 11, f.listRole) && request.U8(c, f.baseName);
  // Each selection position is a 16-bit value in a 4-byte slot: number 3 is read from byte 52.
  for (int i = 0; fits && i < kPrepSelections; ++i)
    fits = request.U16(40 + 4 * static_cast<size_t>(i), f.selectPosition[i]) &&
           request.U8(a + static_cast<size_t>(i), f.selectKind[i]) &&
           request.U8(a + 10 + static_cast<size_t>(i), f.selectChar[i]);
  for (int j = 0; fits && j < kPrepSegments; ++j)
    fits = request.U16(80 + 4 * static_cast<size_t>(j), f.segmentStart[j]) &&
           request.U16(204 + 4 * static_cast<size_t>(j), f.segmentLength[j]);
  return fits;
}

// Makes the entry of a prepare: options into the data descriptor, the tables into the new index's header. The
// tables are checked here, before the engine creates or empties any file.
ErrorCode PrepareEntry(const PrepFields& f, OpenFileEntry*& out) {
  // The caller gets an entry only together with a result of 0; on every error out stays null and
  // nothing is left to free.
  out = nullptr;
  if (f.keyLength > 0xFFFF) {
    Task().Errno = 11;
    return MakeError('I', 0x20);
  }
  OpenFileEntry* e = NewIsiEntry();
  if (!e) return kErrNoMemory;
  DataFileDesc& d = e->desc;
  IsiFd& fd = *IsiOf(d);
  ApplyIndexOpenOptions(f.options, d);
  ApplyListRole(f.listRole, d);
  if (f.baseName & 1) d.FlagsD |= kFlagDIsiBaseName;
  d.RecordLength = f.recordLength;
  d.LockTimeout = f.timeout;
  for (int i = 0; i < kPrepSelections; ++i) {
    // A selection entry in the header is 4 bytes long: the position in the first two, then the
    // kind and the character.
    const size_t off = isih::kSelectEntry + 4 * static_cast<size_t>(i);
    fd.SetH16(off, f.selectPosition[i]);
    fd.HeaderBuffer()[off + 2] = f.selectKind[i];
    fd.HeaderBuffer()[off + 3] = f.selectChar[i];
  }
  for (int j = 0; j < kPrepSegments; ++j) {
    // A key segment is a pair of 16-bit values, the start and then the length; segment 2 begins 8
    // bytes into the table.
    const size_t off = isih::kKeySegment + 4 * static_cast<size_t>(j);
    fd.SetH16(off, f.segmentStart[j]);
    fd.SetH16(off + 2, f.segmentLength[j]);
  }
  // The check sees the record length and key length the create will store.
  uint8_t image[kIsiHeaderSize];
  // The lengths are written to a copy, so the check can see them while the descriptor's own header
  // buffer stays as the tables left it.
  std::memcpy(image, fd.HeaderBuffer(), sizeof image);
  IsiPut16(image, sizeof image, isih::kTxtRecLen, f.recordLength);
  IsiPut16(image, sizeof image, isih::kKeyLength, static_cast<uint16_t>(f.keyLength));
  // Space compression overrides the fixed option: with both set, the header is checked as one for
  // records that are not fixed.
  const bool fixed = (d.FlagsA & kFlagAFixedRecords) && !(d.FlagsA & kFlagASpaceCompressedFile);
  if (int bad = IsiValidateHeader(image, fixed)) {
    // Nothing has been opened for this entry yet, so freeing it is enough and DropIndexEntry is
    // not needed.
    FreeOpenFileEntry(e);
    Task().Errno = bad;
    return MakeError('I', 0x20);
  }
  out = e;
  return 0;
}

// The old-format bit is added to the client's own flags, so it can be requested by either the
// client or the task's option.
uint32_t PrepOpenFlags(uint32_t flags) {
  if (Task().Context.OptionFlags & kOptOldFormats) flags |= kIsiCreateOldFormat;
  return flags;
}

}  // namespace

ErrorCode IsiCmdOpen() {
  TaskLocals& task = Task();
  RequestView request;
  uint16_t recordLength = 0;
  uint32_t timeout = 0, openFlags = 0;
  uint8_t listRole = 0;
  IndexOpenOptions options;
  const char* name = nullptr;
  // The view ends where the name field ends, so a name without a NUL is refused instead of running
  // on into the option bytes.
  RequestView nameField(task.MessageBuffer.data(), std::min(request.length(), kIsiOpenNameFieldEnd));
  if (!request.U32(12, timeout) || !request.U16(28, recordLength) || !request.U32(32, openFlags) ||
      !nameField.Text(kIsiOpenNameOffset, name) || !ReadIndexOpenOptions(request, kIsiOpenOptionsOffset, options) ||
      !request.U8(kIsiOpenListRoleOffset, listRole))
    return RequestView::Refuse();
  // Made only after all fields have been read, so a refused request has no entry to release.
  OpenFileEntry* e = NewIsiEntry();
  if (!e) return kErrNoMemory;
  DataFileDesc& d = e->desc;
  ApplyIndexOpenOptions(options, d);
  ApplyListRole(listRole, d);
  // Options, record length and timeout go into the descriptor before the engine's open, which
  // receives only the descriptor, the name and the flags.
  d.RecordLength = recordLength;
  d.LockTimeout = timeout;
  SetChildStatusText(name);
  ErrorCode rc = FhOpenI(&d, name, openFlags);
  return FinishOpen(e, rc, kMsgIsiOpenReply);
}

ErrorCode IsiCmdPrep() {
  TaskLocals& task = Task();
  RequestView request;
  PrepFields f;
  const char* isiName = nullptr;
  const char* dataName = nullptr;
  // Each name gets a view that ends at its own field; without the limit, an index name lacking its
  // NUL would swallow the data name.
  RequestView isiNameField(task.MessageBuffer.data(), std::min(request.length(), kPrepDataNameOffset));
  RequestView dataNameField(task.MessageBuffer.data(), std::min(request.length(), kPrepNamesEnd));
  // Here the options start at 928 with the list role at 939, the selection kinds at 940, their
  // characters at 950, and the base name byte is 961.
  if (!ReadPrepFields(request, 940, 928, 961, f) || !isiNameField.Text(kPrepIsiNameOffset, isiName) ||
      !dataNameField.Text(kPrepDataNameOffset, dataName))
    return RequestView::Refuse();
  OpenFileEntry* e = nullptr;
  if (ErrorCode rc = PrepareEntry(f, e)) return rc;
  SetChildStatusText(isiName);
  // Narrowing the key length loses nothing, because PrepareEntry has already refused values above
  // 65535.
  ErrorCode rc = FhPrepNoSpecI(&e->desc, dataName, isiName, PrepOpenFlags(f.openFlags),
                               static_cast<uint16_t>(f.keyLength));
  return FinishOpen(e, rc, kMsgIsiPrepReply);
}

ErrorCode IsiCmdPrepEx() {
  RequestView request;
  PrepFields f;
  uint32_t dataAt = 0, keyAt = 0;
  const char* isiName = nullptr;
  const char* dataName = nullptr;
  const char* keyText = nullptr;
  // The index name always stands first among the texts; the other two are found by their offsets.
  // If the index name has 7 characters, it takes 8 bytes with its NUL, and a data name packed
  // right behind it has offset 8, which is byte 382.
  if (!ReadPrepFields(request, 352, 340, 373, f) || !request.U32(328, dataAt) || !request.U32(332, keyAt) ||
      !request.Text(kPrepExTexts, isiName) || !request.Text(kPrepExTexts + size_t{dataAt}, dataName) ||
      !request.Text(kPrepExTexts + size_t{keyAt}, keyText))
    return RequestView::Refuse();
  OpenFileEntry* e = nullptr;
  if (ErrorCode rc = PrepareEntry(f, e)) return rc;
  SetChildStatusText(isiName);
  // Unlike the fixed layout, this one carries a key text, which goes to the engine with its length
  // as the NUL is not counted.
  ErrorCode rc = FhPrepI(&e->desc, dataName, isiName, reinterpret_cast<const uint8_t*>(keyText),
                         static_cast<uint32_t>(std::strlen(keyText)), PrepOpenFlags(f.openFlags),
                         static_cast<uint16_t>(f.keyLength));
  return FinishOpen(e, rc, kMsgIsiPrepReply);
}

ErrorCode IsiCmdClose() {
  RequestView request;
  uint32_t id = 0, mode = 0;
  if (!request.U32(12, id)) return RequestView::Refuse();
  request.U32(16, mode);  // absent: a normal close
  // Only the ISI list is searched, so the id of a TXT or AAM file is answered as unknown.
  OpenFileEntry* e = IsiFindFromId(id);
  if (!e) return kErrUnknownFile;
  return CloseIsiEntry(e, mode);
}

ErrorCode IsiCmdRead() {
  return OnIsiFile([](const RequestView& request, DataFileDesc& d) -> ErrorCode {
    uint64_t record = 0;
    uint8_t sequential = 0, forUpdate = 0;
    uint32_t words = 0, givenLength = 0, headId = 0;
    ItemListRef items;
    if (!request.U64(20, record) || !request.U8(36, sequential) || !request.U8(37, forUpdate) ||
        !request.U32(28, words) || !request.U32(32, givenLength) || !request.U32(16, headId))
      return RequestView::Refuse();
    // The key follows the item words: 3 words put it at byte 52. The product is made in 64 bits,
    // since a count of 0x40000000 would wrap to 0 in 32 bits and pass the length test.
    const uint64_t keyOffset = 40 + uint64_t{words} * 4;
    if (keyOffset > request.length()) return RequestView::Refuse();
    const uint8_t* key = nullptr;
    uint32_t keyLength = 0;
    // A given length of 0 falls back to the NUL-ended form even when the option is on.
    if ((Task().Context.OptionFlags & kOptIsiReadKeyLength) && givenLength != 0) {
      // The client gives the key's length: the key may hold NUL bytes.
      if (request.length() - keyOffset < givenLength) return RequestView::Refuse();
      key = Task().MessageBuffer.data() + keyOffset;
      keyLength = givenLength;
    } else if (!KeyText(request, static_cast<size_t>(keyOffset), key, keyLength)) {
      return RequestView::Refuse();
    }
    if (!request.Items(40, words, false, RequestSwapped(), items)) return RequestView::Refuse();
    // Stored only once the whole request has been accepted, so a refused read leaves the
    // descriptor's record number alone.
    d.RecordNumber = record;
    return WithFileListHead(headId, d, [&]() -> ErrorCode {
      ErrorCode rc = FhReadI(&d, items, sequential != 0, forUpdate != 0, key, keyLength);
      // The reply is built only after a successful read; an error code goes back without one.
      return rc ? rc : BuildRecordReadReply(kMsgIsiReadReply);
    });
  });
}

ErrorCode IsiCmdReadSeq() {
  return OnIsiFile([](const RequestView& request, DataFileDesc& d) -> ErrorCode {
    uint32_t code = 0, words = 0, headId = 0;
    uint8_t forUpdate = 0;
    ItemListRef items;
    if (!request.U32(4, code) || !request.U8(20, forUpdate) || !request.U32(24, words) ||
        !request.U32(16, headId) || !request.Items(28, words, false, RequestSwapped(), items))
      return RequestView::Refuse();
    return WithFileListHead(headId, d, [&]() -> ErrorCode {
      // One handler serves both directions and tells them apart by the message code at byte 4;
      // every code other than the prior one reads forward. Both answer with the same reply code as
      // a read by key.
      ErrorCode rc = code == kMsgIsiReadPrior ? FhReadKP(&d, items, forUpdate != 0)
                                              : FhReadKS(&d, items, forUpdate != 0);
      return rc ? rc : BuildRecordReadReply(kMsgIsiReadReply);
    });
  });
}

ErrorCode IsiCmdWrite() {
  return OnIsiFile([](const RequestView& request, DataFileDesc& d) -> ErrorCode {
    uint32_t words = 0;
    ItemListRef items;
    const uint8_t* key = nullptr;
    uint32_t keyLength = 0;
    if (!request.U32(16, words)) return RequestView::Refuse();
    // The same arrangement as in a read, but the items start at byte 20, so 2 item words put the
    // key at byte 28.
    const uint64_t keyOffset = 20 + uint64_t{words} * 4;
    if (keyOffset > request.length() || !KeyText(request, static_cast<size_t>(keyOffset), key, keyLength) ||
        !request.Items(20, words, true, RequestSwapped(), items))
      return RequestView::Refuse();
    return FhWriteI(&d, key, keyLength, items);
  });
}

ErrorCode IsiCmdUpdate() {
  return OnIsiFile([](const RequestView& request, DataFileDesc& d) -> ErrorCode {
    uint32_t words = 0;
    ItemListRef items;
    if (!request.U32(16, words) || !request.Items(20, words, true, RequestSwapped(), items))
      return RequestView::Refuse();
    // The request carries no key, so which record is meant has to come from the state that earlier
    // calls left in the descriptor.
    return FhUpdateI(&d, items);
  });
}

ErrorCode IsiCmdInsert() {
  return OnIsiFile([](const RequestView& request, DataFileDesc& d) -> ErrorCode {
    const uint8_t* key = nullptr;
    uint32_t keyLength = 0;
    if (!KeyText(request, 16, key, keyLength)) return RequestView::Refuse();
    // Only a key is passed on: this request has no item list and so brings no record data.
    return FhInsertI(&d, key, keyLength);
  });
}

ErrorCode IsiCmdDelete() {
  return OnIsiFile([](const RequestView& request, DataFileDesc& d) -> ErrorCode {
    uint8_t options = 0;
    const uint8_t* key = nullptr;
    uint32_t keyLength = 0;
    // The key text starts right after the single option byte, without padding.
    if (!request.U8(16, options) || !KeyText(request, 17, key, keyLength)) return RequestView::Refuse();
    // Just one bit is translated into the engine's own flag and the others are dropped: 0x03 acts
    // like 0x02, and 0x01 like 0.
    return FhDeleteI(&d, key, keyLength, (options & kRequestDeleteKeyOnly) ? kIsiDeleteKeyOnly : 0);
  });
}

void CloseAllIsiFiles() {
  // Must be cleared before the loop: with the suspend flag set, CloseIsiEntry keeps the entry in
  // the list and the loop would meet the same head forever. Without it each close unlinks the
  // head, whatever the result.
  Task().FileState.SuspendClose = 0;
  while (OpenFileEntry* e = TaskOpenFiles().isi) CloseIsiEntry(e, kIsiCloseNormal);
}

}  // namespace talfm
