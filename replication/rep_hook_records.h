// The replicator's handling of the file-change records that the hooks of a running primary post: each record is
// checked against its own length, resolved against the catalogue and turned into its journal entry. Only the
// replicator task runs these, so they touch the catalogue and the journal without a lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "replication/rep_types.h"

namespace talfm {

struct QueueRecord;

// A path of an open or delete record resolved against the catalogue. Dir is none when the path does not lie directly
// in a catalogued directory (or has no valid file name); File is none when the directory holds no such file.
struct RepResolvedPath {
  RepDirRecord* Dir = nullptr;
  RepFileRecord* File = nullptr;
  std::string Name;
};
void RepResolvePath(std::string_view path, RepResolvedPath& out);

// Type 6: registers the file and always answers the poster with a type-7 reply carrying the file id (0: not
// replicated).
void RepOnOpen(const QueueRecord& record);
// Type 20: a delete entry for a catalogued file, which is marked deleted.
void RepOnDelete(const QueueRecord& record);
// Type 4: takes the record; the journal keeps it as the holder of the written data, or it is freed when it is
// malformed or names no catalogued file.
void RepOnWrite(QueueRecord* record);
// Type 18: a set-end-of-file entry.
void RepOnEof(const QueueRecord& record);
// Type 19: stores the size and time of the close and appends a times entry; the file is no longer open by a client.
void RepOnClose(const QueueRecord& record);
// Type 37: the commit entry of the poster's changes.
void RepOnCommit(const QueueRecord& record);

// Dispatches one record of the types above to its handler and frees it (a write record is handed on instead).
void RepHandleHookRecord(QueueRecord* record);

}  // namespace talfm
