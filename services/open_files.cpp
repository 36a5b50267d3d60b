// Open-file entries, file ids and their lookup.
#include "services/open_files.h"

#include <new>

#include "fileio/filepi.h"
#include "server/request_buffers.h"

namespace talfm {

namespace {

OpenFileEntry*& Head(OpenFileKind kind) {
  OpenFileLists& lists = TaskOpenFiles();
  switch (kind) {
    case OpenFileKind::kIsi:
      return lists.isi;
    case OpenFileKind::kAam:
      return lists.aam;
    case OpenFileKind::kSpool:
      return lists.spool;
    case OpenFileKind::kTxt:
    default:
      return lists.txt;
  }
}

OpenFileEntry* FindIn(OpenFileEntry* head, FileId id) {
  if (id == 0) return nullptr;
  for (OpenFileEntry* e = head; e; e = e->next)
    if (e->id == id) return e;
  return nullptr;
}

bool IdInUse(FileId id) {
  OpenFileLists& lists = TaskOpenFiles();
  for (OpenFileEntry* head : {lists.txt, lists.isi, lists.aam, lists.spool})
    if (FindIn(head, id)) return true;
  return false;
}

// The trace a finder leaves in the child's debug entry: its search, then the name it found.
void TraceSearch(const char* text, bool listNotEmpty) {
  if (listNotEmpty) SetChildStatusText(text);
}
void TraceFound(const OpenFileEntry* e) {
  if (e && e->desc.Name) SetChildStatusText(e->desc.Name);
}

}  // namespace

OpenFileEntry* NewOpenFileEntry(OpenFileKind kind) {
  OpenFileEntry* e = new (std::nothrow) OpenFileEntry();
  if (!e) return nullptr;
  e->kind = kind;
  OpenFileLists& lists = TaskOpenFiles();
  // The next token that is non-zero and not held by a live entry. The counter runs on, so a closed entry's id is
  // only met again after 2^32 opens of the task.
  do {
    ++lists.nextId;
  } while (lists.nextId == 0 || IdInUse(lists.nextId));
  e->id = lists.nextId;
  return e;
}

void PushOpenFileEntry(OpenFileEntry* e) {
  OpenFileEntry*& head = Head(e->kind);
  e->next = head;
  head = e;
}

bool UnlinkOpenFileEntry(OpenFileEntry* e) {
  for (OpenFileEntry** p = &Head(e->kind); *p; p = &(*p)->next) {
    if (*p == e) {
      *p = e->next;
      e->next = nullptr;
      return true;
    }
  }
  return false;
}

void FreeOpenFileEntry(OpenFileEntry* e) {
  if (!e) return;
  // Whatever path closed the file, its descriptor must not stay in the task's multi-file lock chain.
  FilepiRemove(&e->desc);
  if (e->indexDesc && e->releaseIndex) e->releaseIndex(e->indexDesc);
  delete e;
}

OpenFileEntry* TxtFindFromId(FileId id) {
  OpenFileLists& lists = TaskOpenFiles();
  SetChildStatusText("TxtFindFromId Searching!");
  OpenFileEntry* e = FindIn(lists.txt, id);
  if (!e) e = FindIn(lists.isi, id);
  if (!e) e = FindIn(lists.aam, id);
  TraceFound(e);
  return e;
}

OpenFileEntry* IsiFindFromId(FileId id) {
  OpenFileLists& lists = TaskOpenFiles();
  TraceSearch("IsiFindFromId Searching!", lists.isi != nullptr);
  OpenFileEntry* e = FindIn(lists.isi, id);
  TraceFound(e);
  return e;
}

OpenFileEntry* AamFindFromId(FileId id) {
  OpenFileLists& lists = TaskOpenFiles();
  TraceSearch("AamFindFromId Searching!", lists.aam != nullptr);
  OpenFileEntry* e = FindIn(lists.aam, id);
  TraceFound(e);
  return e;
}

OpenFileEntry* SplFindFromId(FileId id) {
  OpenFileLists& lists = TaskOpenFiles();
  TraceSearch("SplFindFromId Searching!", lists.spool != nullptr);
  OpenFileEntry* e = FindIn(lists.spool, id);
  TraceFound(e);
  return e;
}

OpenFileEntry* FlistFindFromId(FileId id) {
  OpenFileLists& lists = TaskOpenFiles();
  OpenFileEntry* e = FindIn(lists.txt, id);
  if (!e) e = FindIn(lists.isi, id);
  if (!e) e = FindIn(lists.aam, id);
  return e;
}

size_t OpenFileCount() {
  OpenFileLists& lists = TaskOpenFiles();
  size_t n = 0;
  for (OpenFileEntry* head : {lists.txt, lists.isi, lists.aam, lists.spool})
    for (OpenFileEntry* e = head; e; e = e->next) ++n;
  return n;
}

}  // namespace talfm
