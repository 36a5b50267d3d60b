// Request handlers of file lists.
#include "services/file_list_requests.h"

#include "core/task_locals.h"
#include "index/file_lists.h"
#include "services/open_files.h"
#include "services/request_view.h"
#include "services/txt_requests.h"

namespace talfm {

namespace {

constexpr uint8_t kListRoles = kFlagCListHead | kFlagCListMember;

void SetRole(DataFileDesc* d, uint8_t role) { d->FlagsC = static_cast<uint8_t>((d->FlagsC & ~kListRoles) | role); }

bool InList(const DataFileDesc* head, const DataFileDesc* d) {
  for (const DataFileDesc* c = head; c; c = c->FlistNext)
    if (c == d) return true;
  return false;
}

// Links the files of the n ids from offset (the head first) into a list; the head, or null with I05 in rc when an
// id is not found (the list then stays as built so far). An id named again is linked once.
DataFileDesc* FlistChain(const RequestView& request, size_t offset, uint32_t n, ErrorCode& rc) {
  rc = 0;
  uint32_t id = 0;
  request.U32(offset, id);
  OpenFileEntry* first = FlistFindFromId(id);
  if (!first) {
    rc = kErrUnknownFile;
    return nullptr;
  }
  DataFileDesc* head = &first->desc;
  SetRole(head, kFlagCListHead);
  head->FlistOther = nullptr;
  head->FlistNext = nullptr;
  DataFileDesc* previous = head;
  for (uint32_t i = 1; i < n; ++i) {
    request.U32(offset + 4 * static_cast<size_t>(i), id);
    OpenFileEntry* e = FlistFindFromId(id);
    if (!e) {
      rc = kErrUnknownFile;
      return nullptr;
    }
    DataFileDesc* d = &e->desc;
    if (InList(head, d)) continue;  // linking it again would close the list into a ring
    SetRole(d, kFlagCListMember);
    d->FlistNext = nullptr;
    d->FlistOther = head;
    previous->FlistNext = d;
    previous = d;
  }
  return head;
}

bool IdsFit(const RequestView& request, size_t offset, uint32_t n) {
  return n > 0 && offset + 4 * static_cast<uint64_t>(n) <= request.length();
}

ErrorCode WriteOrUpdate(bool write) {
  RequestView request;
  uint32_t n = 0, words = 0;
  if (!request.U32(12, n) || !request.U32(16, words) || !IdsFit(request, 20, n)) return RequestView::Refuse();
  size_t itemsAt = 20 + 4 * static_cast<size_t>(n);
  ItemListRef items;
  if (!request.Items(itemsAt, words, true, Task().ByteSwap != 0, items)) return RequestView::Refuse();
  ErrorCode rc = 0;
  DataFileDesc* head = FlistChain(request, 20, n, rc);
  if (!head) return rc;
  return write ? FlistWrite(head, items) : FlistUpdate(head, items);
}

}  // namespace

ErrorCode FlistCmdWrite() { return WriteOrUpdate(true); }
ErrorCode FlistCmdUpdate() { return WriteOrUpdate(false); }

ErrorCode FlistCmdDelete() {
  RequestView request;
  uint32_t n = 0;
  if (!request.U32(12, n) || !IdsFit(request, 16, n)) return RequestView::Refuse();
  ErrorCode rc = 0;
  DataFileDesc* head = FlistChain(request, 16, n, rc);
  if (!head) return rc;
  return FlistDelete(head);
}

}  // namespace talfm
