// The per-task lists of the files a client has open.
//
// A client never holds a server file handle. Every file it opens becomes an OpenFileEntry in one of its child
// task's lists, and the client names the file by the 32-bit FileId that the open reply gave it. An id is an
// opaque token: it is only compared with the ids of the entries while a list is walked, so an id that is stale,
// invented or belongs to another list is simply not found and never touches memory.
//
// The lists belong to one task and are touched only by it; the request services (services/open_files.h) fill and
// search them, the engine callbacks of the server walk them to find an open data file.
#pragma once

#include <cstdint>

#include "fileio/data_file_desc.h"

namespace talfm {

using FileId = uint32_t;

// Which list an entry belongs to.
enum class OpenFileKind : uint8_t { kTxt = 0, kIsi = 1, kAam = 2, kSpool = 3 };

struct OpenFileEntry {
  OpenFileEntry* next = nullptr;  // next entry of the same list
  FileId id = 0;                  // non-zero, unique among the task's live entries
  OpenFileKind kind = OpenFileKind::kTxt;
  DataFileDesc desc;              // the data file (for an ISI or AAM entry: the index's data file)
  // ISI entries: the index descriptor; AAM entries: the associative index descriptor; none for TXT and spool
  // entries. desc.IndexDesc points at it. Released with the entry through releaseIndex.
  void* indexDesc = nullptr;
  void (*releaseIndex)(void* indexDesc) = nullptr;
};

// Heads of the task's lists, each holding the newest entry first, and the source of new file ids.
struct OpenFileLists {
  OpenFileEntry* txt = nullptr;
  OpenFileEntry* isi = nullptr;
  OpenFileEntry* aam = nullptr;
  OpenFileEntry* spool = nullptr;
  uint32_t nextId = 0;  // the last id handed out
};

// The calling task's lists.
OpenFileLists& TaskOpenFiles();

}  // namespace talfm
