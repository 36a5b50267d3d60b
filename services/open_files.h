// Open-file entries of the client: allocation, file ids and lookup by id.
//
// A FileId is a 32-bit token that the task hands out when an entry is made: non-zero and unique among the task's
// live entries. It is never interpreted; a lookup walks the task's lists and compares, so an id the task never
// issued, or one whose entry is gone, is not found.
#pragma once

#include "core/open_file_lists.h"

namespace talfm {

// A zeroed entry of the kind with a fresh id, not yet in a list; null when no memory is available.
OpenFileEntry* NewOpenFileEntry(OpenFileKind kind);
// Puts the entry at the head of its kind's list.
void PushOpenFileEntry(OpenFileEntry* entry);
// Takes the entry out of its list; false when no list holds it.
bool UnlinkOpenFileEntry(OpenFileEntry* entry);
// Frees an entry that no list holds (with its index descriptor).
void FreeOpenFileEntry(OpenFileEntry* entry);

// Lookups. TxtFindFromId walks the TXT, then the ISI, then the AAM list; FlistFindFromId the same lists in the
// same order; the others their own list only. Each returns the entry or null.
OpenFileEntry* TxtFindFromId(FileId id);
OpenFileEntry* IsiFindFromId(FileId id);
OpenFileEntry* AamFindFromId(FileId id);
OpenFileEntry* SplFindFromId(FileId id);
OpenFileEntry* FlistFindFromId(FileId id);

// Number of entries in the task's lists (tests and statistics).
size_t OpenFileCount();

}  // namespace talfm
