// The secondary's side of replication: the control information read from the primary, the batches applied to the
// local copies (at once, or held per file until their poster's commit in transactional mode), the error-copy list
// and the recovery of files and directories by block digests.
#pragma once

#include <cstdint>

#include "replication/rep_comm.h"
#include "replication/rep_types.h"

namespace talfm {

// Control information from the primary (0x6007, then 0x6008 per chunk). 0 or the result number.
int RepReadControlFromPrimary(RepCommEntry& primary);

// Batches.
void RepReceiveBatch(RepCommEntry& primary);
void RepApplyEntries(RepCommEntry& primary, uint32_t first, uint32_t end);
int RepApplyWrite(RepFileRecord& file, const RepJournalEntry& entry, const uint8_t* data);
int RepApplyEof(RepFileRecord& file, const RepJournalEntry& entry);
int RepEnsureOpen(RepFileRecord& file);

// Transactional mode.
void RepHoldPending(RepFileRecord& file, const RepJournalEntry& entry, const uint8_t* data);
void RepCommitThread(const RepJournalEntry& commit);
void RepApplyCommitted();
void RepDropPending(RepFileRecord& file);
void RepDropAllPending();
// Number of operations held for a file (for tests and the idle pass).
size_t RepPendingCount(const RepFileRecord& file);

// The error-copy list.
void RepMarkFileError(RepFileRecord& file);
void RepUnmarkFileError(RepFileRecord& file);
void RepFlushErrorList();
void RepIdleClose(bool all);

// Recovery from the primary.
int RepRecoverFile(RepCommEntry& primary, RepFileRecord& file, const RepFindEntry* local, bool announce);
int RepRecoverDir(RepCommEntry& primary, uint32_t id, bool announce);
int RepFetchFileInfo(RepCommEntry& primary, uint32_t id, RepFileRecord* file, RepFileRecord*& out,
                     RepJournalEntry& last);
int RepRecoverById(RepCommEntry& primary, const RepJournalEntry* entry, RepFileRecord* file, bool announce);
void RepQueueFullTransfer(RepCommEntry& primary);

// Forgets every pending operation and the error-copy list (a new secondary start).
void RepResetSecondary();

}  // namespace talfm
