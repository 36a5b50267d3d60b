/*
 * Keeps this server's files equal to the primary's by applying its journal entries and by fetching
 * what the local copies lack. A batch goes into the journal ring and is applied slot by slot:
 * straight to the files, or, in transactional mode, into a pending list that waits for the commit
 * of the poster. A file whose apply fails goes on the error-copy list, and the idle pass later
 * tries to recover it over the same connection. Recovery compares block digests and fetches only
 * differing blocks and the tail. Requests and answers share the primary's one buffer, so whatever
 * must outlive an exchange is copied first. The pending list and batch data are globals without a
 * lock, so these functions must not run at the same time.
 */
#include "replication/rep_secondary.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <new>
#include <thread>
#include <utility>
#include <vector>

#include "core/process_state.h"
#include "replication/rep_catalogue.h"
#include "replication/rep_control.h"
#include "replication/rep_file_io.h"
#include "replication/rep_journal.h"
#include "replication/rep_report.h"
#include "server/md5.h"

namespace talfm {

namespace {

// Only whole blocks of this size are compared by digest; the bytes after the last whole block are
// fetched as the tail.
constexpr size_t kBlock = 1024;
constexpr uint32_t kDigestsPerRequest = 100;
// The block request has three arrays of 60 numbers, so a longer list of pieces must be split, as
// CompareStretch does.
constexpr uint32_t kPiecesPerRequest = 60;
constexpr uint32_t kTailPiece = 65536;
// The lock phase gives up once the clock difference exceeds this value, not when it reaches it.
constexpr uint32_t kLockGiveUpSeconds = 3;
constexpr int kTakeOverApplyRounds = 3;  // lock phases of the apply at take-over, each of kLockGiveUpSeconds
constexpr uint32_t kSlotMask = kRepJournalSlots - 1;

// An operation held until its commit. Data is its own copy, because g_batchData is replaced by the
// next batch; it stays empty for entries that carry no file data.
struct PendingOp {
  RepJournalEntry Entry;
  bool Committed = false;
  std::vector<uint8_t> Data;
};

// The pending list: files (by id) with operations held until their commit, in the order they joined the list.
std::vector<std::pair<uint32_t, std::deque<PendingOp>>> g_pending;
// Time of the last idle pass; RepResetSecondary sets it to the current time, so that the first
// pass comes a full idle period later.
uint32_t g_lastIdlePass = 0;

// The data of the batch being applied.
std::vector<uint8_t> g_batchData;
// Offset in g_batchData of the next write entry's data. The entries hold only their lengths, so
// this must advance over every write entry, applied or not.
size_t g_consumed = 0;


// Joins the two halves of a size: SizeHigh 1 and SizeLow 0 give 4294967296 bytes.
uint64_t SizeOf(const RepFileInfo& info) { return (static_cast<uint64_t>(info.SizeHigh) << 32) | info.SizeLow; }

// The pointer is good only until a file joins or leaves g_pending, since the vector then moves its
// elements.
std::deque<PendingOp>* PendingOf(uint32_t id) {
  for (auto& [fileId, ops] : g_pending) {
    if (fileId == id) return &ops;
  }
  return nullptr;
}

bool AttributesApplied() { return !(Rep().Header.Flags & kRepCtlNoFileAttributes); }

// State 6 also ends RepQueueFullTransfer, which tests it before each file.
void LostConnection() { Process().replicationState.store(6); }

// Sends the message in the primary's buffer and receives the answer: 0, 19 or 20 (the connection is lost then).
int Exchange(RepCommEntry& primary, uint32_t sent, uint32_t expected) {
  // The answer is received into the same entry as the request, so after this call the request is
  // gone and any view of an earlier answer shows new bytes.
  if (!RepSend(primary)) {
    RepReport(19, nullptr, sent);
    LostConnection();
    return 19;
  }
  if (!RepRecv(primary)) {
    RepReport(20, nullptr, expected);
    LostConnection();
    return 20;
  }
  return 0;
}

// The answer is a status message: the file is gone on the primary (40: marked deleted, 37) or another error (37);
// -1 when the answer is not a status.
int StatusAnswer(RepCommEntry& primary, RepFileRecord& file, uint32_t request) {
  if (primary.MsgCode() != kMsgRepStatus) return -1;
  uint32_t status = 0;
  primary.Msg().GetU32(8, status);
  if (status == kRepStatusGone) {
    RepCloseFile(file, false);
    file.Flags |= kRepFileDeleted;
    RepDropPending(file);
    return 37;
  }
  // The primary still has the file but could not serve the request, so the file is kept for a
  // later try by RepIdleClose instead of being marked deleted.
  RepReport(37, &file, request, status);
  RepMarkFileError(file);
  return 37;
}

// An answer of the wrong kind or shape counts as a lost connection, because later answers could no
// longer be matched to their requests.
int Unexpected(uint32_t code) {
  RepReport(15, nullptr, code);
  LostConnection();
  return 15;
}

// Reads the local file's information into local: 0, or 21 (the file goes on the error-copy list).
int LocalInfo(RepFileRecord& file, RepFindEntry& local) {
  if (RepStatFile(file, local) != 0) {
    RepReport(21, &file);
    RepMarkFileError(file);
    return 21;
  }
  // The record carries the primary's attributes; they are combined with those of the local file,
  // which can be read only now that it is open.
  file.Info.Attributes = RepConvertAttr(file.Info.Attributes, local.Info.Attributes);
  return 0;
}

// Tries a plain open first and creates the file only when that fails, then opens again. A record
// without a directory gives -1, as there is no path to create it in.
int OpenOrCreate(RepFileRecord& file) {
  if (RepOpenCreate(file) >= 0) return 0;
  if (!file.Dir || RepCreateFile(file.Dir->Path, file.Name) != 0 || RepOpenCreate(file) < 0) return -1;
  return 0;
}

// The source of the control information at the primary: 0x6007 for the first chunk, 0x6008 for each next one.
class PrimarySource : public RepControlSource {
 public:
  explicit PrimarySource(RepCommEntry& primary) : primary_(primary) {}
  // Returns the chunk's byte count, or -1 with error set to 19, 20 or 15. Unlike Exchange it
  // leaves the replication state alone, so the reader of the control information must act on the
  // error.
  int64_t NextChunk(uint8_t* buffer, size_t capacity, int& error) override {
    uint32_t code = first_ ? kMsgRepControlRestart : kMsgRepControlNext;
    first_ = false;
    if (!RepSendShort(primary_, code)) {
      RepReport(19, nullptr, code);
      error = 19;
      return -1;
    }
    if (!RepRecv(primary_)) {
      RepReport(20, nullptr, kMsgRepControlChunk);
      error = 20;
      return -1;
    }
    uint32_t n = 0;
    ByteView in = primary_.Msg();
    // The count at byte 8 comes from the message, so it must fit both the caller's buffer and the
    // bytes received before the copy from byte 12.
    if (primary_.MsgCode() != kMsgRepControlChunk || !in.GetU32(8, n) || n > capacity || !in.Fits(12, n)) {
      RepReport(15, nullptr, kMsgRepControlChunk);
      error = 15;
      return -1;
    }
    std::memcpy(buffer, in.data() + 12, n);
    return n;
  }
  bool FromPrimary() const override { return true; }
  // Once the host list has been read, the connection table is rebuilt and this server looks for
  // its own peer id again, since its place in the list may have changed. Own index 0 needs no such
  // step, and with a dynamic slot in use the index stays as it is. The search starts at host 1;
  // finding nothing is error 45.
  int HostsRead() override {
    RepContext& rep = Rep();
    RepCommTable& table = RepComm();
    if (rep.OwnHostIndex == 0) return 0;
    if (RepMakeCommTable(false) != 0) {
      RepReport(44, nullptr);
      return 44;
    }
    if (table.DynamicSlotInUse) return 0;
    char own[kRepPeerIdLength];
    RepOwnPeerId(own);
    for (uint32_t i = 1; i < rep.HostCount && i < kRepMaxHosts; ++i) {
      if (std::memcmp(rep.Hosts[i].PeerId, own, kRepPeerIdLength) == 0) {
        rep.OwnHostIndex = i;
        return 0;
      }
    }
    RepReport(45, nullptr);
    return 45;
  }

 private:
  RepCommEntry& primary_;
  bool first_ = true;
};

// The pending list and the error list refer to the record, so it leaves both before RepRemoveFile
// takes it out of its directory.
void RemoveFileRecord(RepFileRecord& file) {
  RepDropPending(file);
  RepUnmarkFileError(file);
  if (file.Dir) RepRemoveFile(file.Dir, &file, false);
}

// RepQueueFullTransfer compares these two values with the saved record to tell whether a file has
// changed since.
void SetLastEntry(RepFileRecord& file, const RepJournalEntry& entry) {
  file.LastSequence = entry.Sequence;
  file.LastPoster = entry.Poster;
}

void ApplyAttributes(RepFileRecord& file, uint32_t word) {
  file.Info.Attributes = RepConvertAttr(word, file.Info.Attributes);
  // While the file is open for applying, only the record changes; the later close in RepIdleClose
  // is given AttributesApplied() and deals with the file itself.
  if (AttributesApplied() && !(file.Flags & kRepFileApplying) && file.Dir) {
    RepChmodFile(file.Dir->Path, file.Name, file.Info);
  }
}

// A time entry reuses the position fields: PosLow is the modify time and PosHigh the access time,
// where 0 means that the access time stays as it was.
void ApplyTimes(RepFileRecord& file, const RepJournalEntry& entry) {
  file.Info.ModifyTime = entry.PosLow;
  if (entry.PosHigh != 0) file.Info.AccessTime = entry.PosHigh;
}

}  // namespace

int RepReadControlFromPrimary(RepCommEntry& primary) {
  // Each call makes a new source, so reading starts again from the first chunk.
  PrimarySource source(primary);
  return RepReadControlFrom(source);
}

// ----- apply -----

int RepEnsureOpen(RepFileRecord& file) {
  // The flag means that the file is already open and stays open across entries, until
  // RepIdleClose, an error or a removal closes it. Failure puts the file on the error-copy list,
  // which also drops its held operations.
  if (file.Flags & kRepFileApplying) return 0;
  if (RepOpenCreate(file) < 0) {
    RepReport(11, &file);
    RepMarkFileError(file);
    return 11;
  }
  file.Flags |= kRepFileApplying;
  return 0;
}

// Returns 0, 11 (not open), 12 (seek) or 13 (write). After each of these errors the file is on the
// error-copy list, and its last sequence and poster still name the last entry that was applied.
int RepApplyWrite(RepFileRecord& file, const RepJournalEntry& entry, const uint8_t* data) {
  if (int r = RepEnsureOpen(file); r != 0) return r;
  if (Rep().DebugIo) RepLog("Replicator transactioned write at: %d for %d", static_cast<int>(entry.PosLow), entry.Size);
  if (RepSeekFile(file, entry.PosHigh, entry.PosLow, false) != 0) {
    RepMarkFileError(file);
    return 12;
  }
  size_t length = static_cast<size_t>(entry.Size);
  // A short write counts as a failure, since the rest of the entry's data would be missing from
  // the file.
  if (RepWriteFile(file, data, length) != static_cast<int64_t>(length)) {
    RepMarkFileError(file);
    return 13;
  }
  // RepIdleClose measures a file's idle time from here.
  file.LastApply = RepNow();
  SetLastEntry(file, entry);
  return 0;
}

int RepApplyEof(RepFileRecord& file, const RepJournalEntry& entry) {
  if (int r = RepEnsureOpen(file); r != 0) return r;
  if (Rep().DebugIo) RepLog("Replicator EOF set at: %d", static_cast<int>(entry.PosLow));
  // The last argument makes the position the new end of the file instead of only moving there.
  if (RepSeekFile(file, entry.PosHigh, entry.PosLow, true) != 0) {
    RepMarkFileError(file);
    return 12;
  }
  file.LastApply = RepNow();
  SetLastEntry(file, entry);
  return 0;
}

void RepReceiveBatch(RepCommEntry& primary) {
  RepBatch batch;
  if (!RepParseBatch(primary.Msg(), batch)) {
    RepReport(15, nullptr, kMsgRepBatch);
    LostConnection();
    return;
  }
  // Applying an entry can start a recovery, whose exchanges overwrite the primary's buffer; the
  // batch data is therefore copied out before the first entry is applied.
  g_batchData.assign(batch.Data.data(), batch.Data.data() + batch.Data.size());
  g_consumed = 0;
  RepLog("Replicator now procesing %d transactions.", static_cast<int>(batch.Entries.size()));
  RepMasterHeader& header = Rep().Header;
  for (size_t i = 0; i < batch.Entries.size(); ++i) header.Ring[batch.FirstSlot + i] = batch.Entries[i];
  RepApplyEntries(primary, batch.FirstSlot, batch.FirstSlot + static_cast<uint32_t>(batch.Entries.size()));
}

// Applies the slots from first up to, but not including, end. The range does not wrap: slots
// beyond the ring's last one are not visited.
void RepApplyEntries(RepCommEntry& primary, uint32_t first, uint32_t end) {
  RepContext& rep = Rep();
  bool transactional = RepComm().TransactionalApply;
  for (uint32_t slot = first; slot < end && slot < kRepJournalSlots; ++slot) {
    const RepJournalEntry e = rep.Header.Ring[slot];
    // In these three operations File holds a directory id or a poster, not a file id, so a lookup
    // could return an unrelated file.
    RepFileRecord* file = e.Size == kRepOpDirCreated || e.Size == kRepOpDirRemoved || e.Size == kRepOpCommit
                              ? nullptr
                              : RepFindFileById(e.File);
    // A file marked deleted keeps its record, but later writes, size, attribute and time changes
    // to it are ignored. An id without a record is another case: writes, full updates and size
    // changes then fetch the whole file.
    bool live = file && !(file->Flags & kRepFileDeleted);
    if (e.Size > 0) {
      RepLog("Replicator now procesing file write operation.");
      size_t length = static_cast<size_t>(e.Size);
      if (!file) {
        RepRecoverById(primary, &e, nullptr, true);
      } else if (g_consumed + length > g_batchData.size()) {
        // The entry claims more data than the batch has left. The file goes on the error-copy
        // list, to be recovered from the primary as a whole.
        RepReport(16, file);
        RepMarkFileError(*file);
      } else if (live) {
        const uint8_t* data = g_batchData.data() + g_consumed;
        if (transactional) {
          RepHoldPending(*file, e, data);
        } else if (RepApplyWrite(*file, e, data) == 11) {
          RepRecoverById(primary, &e, file, true);
        }
      }
      // Skipped entries count too: with writes of 100 and 200 bytes, the second one's data starts
      // at 100 even if the first one's file is unknown or deleted.
      g_consumed += length;
    } else {
      switch (e.Size) {
        case kRepOpNewFile:
          RepLog("Replicator now procesing new file operation.");
          RepRecoverById(primary, &e, file, false);
          break;
        case kRepOpFullUpdate:
          RepLog("Replicator now procesing file full update operation.");
          if (live) {
            // RepRecoverFile takes the target size from the record, so the new size must be there
            // before the call.
            file->Info.SizeLow = e.PosLow;
            file->Info.SizeHigh = e.PosHigh;
            if (RepRecoverFile(primary, *file, nullptr, false) == 0) SetLastEntry(*file, e);
          } else if (!file) {
            RepRecoverById(primary, &e, nullptr, true);
          }
          break;
        case kRepOpDelete:
          RepLog("Replicator now procesing file delete operation.");
          if (file) {
            // The path comes from the record, so the file is closed, freed of held operations and
            // deleted on disk before the record goes.
            RepCloseFile(*file, false);
            RepDropPending(*file);
            if (file->Dir) RepDeleteFile(file->Dir->Path, file->Name);
            RemoveFileRecord(*file);
          }
          break;
        case kRepOpDirCreated:
          RepLog("Replicator now procesing directory create operation.");
          RepRecoverDir(primary, e.File, false);
          break;
        case kRepOpDirRemoved:
          RepLog("Replicator now procesing directory delete operation.");
          // Applies what is committed and closes the files that have nothing pending, before the
          // directory is renamed under them.
          RepIdleClose(true);
          if (RepDirRecord* dir = RepFindDirById(e.File)) {
            RepRenameDir(dir->Path);
            // The error list links the file records themselves, so they must leave it before the
            // directory is removed with its files.
            for (RepFileRecord* f = dir->Files; f; f = f->Next) RepUnmarkFileError(*f);
            RepRemoveDir(dir);
          }
          break;
        case kRepOpSetEof:
          RepLog("Replicator now procesing file EOF update operation.");
          if (live) {
            if (transactional) {
              RepHoldPending(*file, e, nullptr);
            } else {
              file->Info.SizeLow = e.PosLow;
              file->Info.SizeHigh = e.PosHigh;
              if (RepApplyEof(*file, e) == 11) RepRecoverById(primary, &e, file, true);
            }
          } else if (!file) {
            RepRecoverById(primary, &e, nullptr, true);
          }
          break;
        case kRepOpAttributes:
          RepLog("Replicator now procesing file attribute change operation.");
          if (live) {
            // With older operations still held, this change must queue behind them, or it would
            // overtake them; otherwise it takes effect at once, in transactional mode too.
            if (RepPendingCount(*file) > 0) {
              RepHoldPending(*file, e, nullptr);
            } else {
              ApplyAttributes(*file, e.PosLow);
            }
          }
          break;
        case kRepOpTimes:
          RepLog("Replicator now procesing file time change operation.");
          if (live) {
            if (RepPendingCount(*file) > 0) {
              RepHoldPending(*file, e, nullptr);
            } else {
              ApplyTimes(*file, e);
            }
          }
          break;
        case kRepOpCommit:
          RepLog("Replicator now procesing file pending I/O purge (%d).", static_cast<int>(e.File));
          RepCommitThread(e);
          break;
        default:
          RepReport(14, nullptr, e.Size, e.File);
          break;
      }
    }
    // The sequence advances even when an entry failed or is only held: a failed file is repaired
    // through the error-copy list, not by applying the entry again.
    rep.Header.SequenceLow = e.Sequence;
  }
}

// ----- transactional mode -----

size_t RepPendingCount(const RepFileRecord& file) {
  const std::deque<PendingOp>* ops = PendingOf(file.Id);
  return ops ? ops->size() : 0;
}

void RepHoldPending(RepFileRecord& file, const RepJournalEntry& entry, const uint8_t* data) {
  // A file on the error-copy list is to be recovered as a whole from the primary, so its single
  // operations are not collected.
  if (file.OnErrorList) return;
  // This comes before the lookup below, because a failed open drops the file's list and would
  // leave the pointer dangling.
  if (RepEnsureOpen(file) != 0) return;
  std::deque<PendingOp>* ops = PendingOf(file.Id);
  try {
    if (!ops) {
      g_pending.emplace_back(file.Id, std::deque<PendingOp>());
      ops = &g_pending.back().second;
    }
    PendingOp op;
    op.Entry = entry;
    // Attribute and time changes wait for no commit; they are held only to keep their place behind
    // earlier operations.
    op.Committed = entry.Size == kRepOpAttributes || entry.Size == kRepOpTimes;
    if (entry.Size > 0 && data) op.Data.assign(data, data + entry.Size);
    ops->push_back(std::move(op));
  } catch (const std::bad_alloc&) {
    RepReport(5, nullptr, 400, entry.Size > 0 ? entry.Size : 0);
    RepMarkFileError(file);
  }
}

// Marks the poster's operations in all files, then applies what is ready. Order within a file is
// kept: with operations of poster 5 and then 7 in one file, the commit of 7 marks the second but
// applies nothing, as the first still stands in front; the commit of 5 then applies both.
void RepCommitThread(const RepJournalEntry& commit) {
  for (auto& [id, ops] : g_pending) {
    for (PendingOp& op : ops) {
      if (op.Entry.Poster == commit.File) op.Committed = true;
    }
  }
  RepApplyCommitted();
}

void RepApplyCommitted() {
  // Lock phase: every file whose first operation is committed is locked before anything is written.
  uint32_t start = RepNow();
  std::vector<RepFileRecord*> locked;
  for (;;) {
    bool any = false, refused = false;
    for (auto& [id, ops] : g_pending) {
      RepFileRecord* file = RepFindFileById(id);
      // Only the front operation counts, since nothing may overtake an uncommitted one.
      if (!file || ops.empty() || !ops.front().Committed) continue;
      any = true;
      if (file->Flags & kRepFileLocked) continue;
      if (RepEnsureOpen(*file) != 0) continue;
      if (!RepLockFile(*file)) {
        refused = true;
        break;
      }
      locked.push_back(file);
    }
    if (!any) return;
    if (!refused) break;
    // One refused lock gives back all those taken in this round, so that no file stays locked
    // while this waits for another.
    for (RepFileRecord* f : locked) RepUnlockFile(*f);
    locked.clear();
    // Nothing has been written yet at this point, so leaving here loses no operation.
    if (RepNow() - start > kLockGiveUpSeconds) return;  // they stay pending for the next call
    RepSleepMs(10);
  }
  // Apply phase.
  for (size_t i = 0; i < g_pending.size(); ++i) {
    uint32_t id = g_pending[i].first;
    RepFileRecord* file = RepFindFileById(id);
    if (!file || !(file->Flags & kRepFileLocked)) continue;
    while (true) {
      std::deque<PendingOp>* ops = PendingOf(id);
      if (!ops || ops->empty() || !ops->front().Committed) break;
      // The operation is moved out before it is applied, because a failing apply drops the file's
      // whole list, and a reference into it would dangle.
      PendingOp op = std::move(ops->front());
      ops->pop_front();
      const RepJournalEntry& e = op.Entry;
      int r = 0;
      if (e.Size > 0) {
        r = RepApplyWrite(*file, e, op.Data.data());
      } else if (e.Size == kRepOpSetEof) {
        // The record's size follows only when the change is applied, not when it is held, so until
        // the commit it matches the file.
        file->Info.SizeLow = e.PosLow;
        file->Info.SizeHigh = e.PosHigh;
        r = RepApplyEof(*file, e);
      } else if (e.Size == kRepOpAttributes) {
        ApplyAttributes(*file, e.PosLow);
      } else if (e.Size == kRepOpTimes) {
        ApplyTimes(*file, e);
      }
      if (r != 0) break;  // the file went to the error-copy list with its operations
    }
  }
  // Release phase.
  for (RepFileRecord* f : locked) {
    if (RepFindFileById(f->Id) == f && (f->Flags & kRepFileLocked)) RepUnlockFile(*f);
  }
  // Files whose operations were all applied leave the list; those with uncommitted operations stay
  // for a later commit.
  g_pending.erase(std::remove_if(g_pending.begin(), g_pending.end(), [](const auto& p) { return p.second.empty(); }),
                  g_pending.end());
}

// Discards the file's held operations unapplied and releases its lock if it has one. A file has at
// most one list, so the search ends at the first match.
void RepDropPending(RepFileRecord& file) {
  for (auto it = g_pending.begin(); it != g_pending.end(); ++it) {
    if (it->first != file.Id) continue;
    if (file.Flags & kRepFileLocked) RepUnlockFile(file);
    g_pending.erase(it);
    return;
  }
}

void RepDropAllPending() {
  // The primary answered its clients once this server had their changes: the sessions that made the pending
  // operations ended with the primary, which commits them, so they are applied rather than lost. Only what cannot
  // be applied (a client of this server holding a file's lock byte throughout) is dropped.
  for (auto& [id, ops] : g_pending) {
    for (PendingOp& op : ops) op.Committed = true;
  }
  // Each round can wait a few seconds for locks, so the number of rounds limits how long the
  // take-over is delayed.
  for (int round = 0; round < kTakeOverApplyRounds && !g_pending.empty(); ++round) RepApplyCommitted();
  // Each pass removes the front list, whether or not its file still has a record, so the loop
  // ends.
  while (!g_pending.empty()) {
    RepFileRecord* file = RepFindFileById(g_pending.front().first);
    if (file) {
      RepReport(60, file);
      RepDropPending(*file);
    } else {
      g_pending.erase(g_pending.begin());
    }
  }
}

// ----- the error-copy list -----

void RepMarkFileError(RepFileRecord& file) {
  // A second error changes nothing. The first one drops the held operations while the file is
  // still open, then closes it if it was open for applying.
  if (file.OnErrorList) return;
  RepDropPending(file);
  RepErrorListAdd(&file);
  if (file.Flags & kRepFileApplying) RepCloseFile(file, false);
}

void RepUnmarkFileError(RepFileRecord& file) { RepErrorListRemove(&file); }

// Empties the list without another try at recovery; each file left on it is reported with number
// 41.
void RepFlushErrorList() {
  while (RepFileRecord* file = Rep().ErrorList) {
    RepReport(41, file);
    RepErrorListRemove(file);
  }
}

// With all set, applies the committed operations and closes every file that has none pending.
// Otherwise it does work only once per idle period: it retries the error-copy list while the
// primary is attached, then closes the files idle for longer than the period.
void RepIdleClose(bool all) {
  RepContext& rep = Rep();
  RepCommTable& table = RepComm();
  uint32_t idle = rep.Header.IdleClose ? rep.Header.IdleClose : 120;
  uint32_t now = RepNow();
  if (all) {
    RepApplyCommitted();
  } else {
    // The period must be exceeded: with the default of 120 and a last pass at 1000, the next one
    // runs from 1121.
    if (now - g_lastIdlePass <= idle) return;
    if (table.Primary && (table.Primary->Flags & kRepCommAttached)) {
      // Recovery changes the error list and can remove records, so the ids are collected first and
      // each record is looked up again.
      std::vector<uint32_t> retry;
      for (RepFileRecord* f = rep.ErrorList; f; f = f->ErrorNext) {
        if (!(f->Flags & kRepFileDeleted)) retry.push_back(f->Id);
      }
      for (uint32_t id : retry) {
        RepFileRecord* f = RepFindFileById(id);
        if (!f) continue;
        // The file leaves the list before the try, so that an error during recovery can register
        // it anew; RepMarkFileError ignores a file that is still listed.
        RepErrorListRemove(f);
        if (RepRecoverById(*table.Primary, nullptr, f, true) != 0 && RepFindFileById(id) == f &&
            !(f->Flags & kRepFileDeleted)) {
          RepErrorListAdd(f);
        }
      }
    }
  }
  g_lastIdlePass = now;
  for (RepDirRecord* d = rep.Live.Dirs; d; d = d->Next) {
    for (RepFileRecord* f = d->Files; f; f = f->Next) {
      // A file with held operations stays open, as they are still to be written to it.
      if (!(f->Flags & kRepFileApplying) || RepPendingCount(*f) > 0) continue;
      if (!all && now - f->LastApply <= idle) continue;
      RepCloseFile(*f, AttributesApplied());
    }
  }
}

// ----- recovery -----

namespace {

// Fetches the pieces (offset, length) of a file into the open copy: 0 or the result number.
int FetchPieces(RepCommEntry& primary, RepFileRecord& file, const std::vector<std::pair<uint64_t, uint32_t>>& pieces,
                uint32_t* firstCount) {
  // The request is 736 bytes: a 16-byte head, then three arrays of 60 four-byte numbers at 16, 256
  // and 496 for the low offsets, high offsets and lengths. Callers must pass at most 60 pieces, or
  // the arrays would run into each other.
  MutableByteView out = primary.Buffer();
  out.Fill(0, 0, 736);
  out.PutU32(0, 736);
  out.PutU32(4, kMsgRepBlockRequest);
  out.PutU32(8, file.Id);
  out.PutU32(12, static_cast<uint32_t>(pieces.size()));
  for (size_t i = 0; i < pieces.size(); ++i) {
    out.PutU32(16 + 4 * i, static_cast<uint32_t>(pieces[i].first));
    out.PutU32(256 + 4 * i, static_cast<uint32_t>(pieces[i].first >> 32));
    out.PutU32(496 + 4 * i, pieces[i].second);
  }
  if (int r = Exchange(primary, kMsgRepBlockRequest, kMsgRepBlockData); r != 0) return r;
  if (int r = StatusAnswer(primary, file, kMsgRepBlockRequest); r >= 0) return r;
  if (primary.MsgCode() != kMsgRepBlockData) return Unexpected(kMsgRepBlockData);
  ByteView in = primary.Msg();
  // The answer has 60 counts from byte 8, and 8 + 4 * 60 = 248 is where the data begins, packed in
  // the order of the pieces.
  size_t at = 248;
  for (size_t i = 0; i < pieces.size(); ++i) {
    uint32_t count = 0;
    in.GetU32(8 + 4 * i, count);
    if (i == 0 && firstCount) *firstCount = count;
    // This count stands for a piece without data. It is an error only for the tail, whose caller
    // passes firstCount; a differing block is just skipped.
    if (count == 0xFFFFFFFFu) {
      if (firstCount) {
        RepReport(39, &file);
        RepMarkFileError(file);
        return 39;
      }
      continue;
    }
    if (count == 0) continue;
    // No more than was asked for, and all of it inside the message.
    if (count > pieces[i].second || !in.Fits(at, count)) return Unexpected(kMsgRepBlockData);
    if (RepSeekFile(file, static_cast<uint32_t>(pieces[i].first >> 32), static_cast<uint32_t>(pieces[i].first),
                    false) != 0) {
      RepReport(12, &file);
      RepMarkFileError(file);
    } else if (RepWriteFile(file, in.data() + at, count) != static_cast<int64_t>(count)) {
      RepReport(13, &file);
      RepMarkFileError(file);
    }
    // The data is packed by the counts received, not the lengths asked for, so the next piece
    // starts right after this one.
    at += count;
  }
  return 0;
}

// Compares one stretch of digests and fetches the blocks that differ.
int CompareStretch(RepCommEntry& primary, RepFileRecord& file, uint64_t offset, uint32_t count,
                   const std::vector<uint8_t>& local) {
  ByteView in = primary.Msg();
  uint32_t theirs = 0, ours = 0;
  in.GetU32(8, theirs);
  ByteView(local.data(), local.size()).GetU32(0, ours);
  std::vector<std::pair<uint64_t, uint32_t>> pieces;
  for (uint32_t b = 0; b < count; ++b) {
    // Their digests start at byte 12 of the message, ours at byte 4 of the local buffer. A block
    // that either side has no digest for counts as different and is fetched.
    bool same = b < theirs && b < ours && in.Fits(12 + 16 * b, 16) &&
                std::memcmp(in.data() + 12 + 16 * b, local.data() + 4 + 16 * b, 16) == 0;
    // In the stretch at offset 102400, for example, a difference in block 3 gives the piece 105472
    // with length 1024.
    if (!same) pieces.emplace_back(offset + static_cast<uint64_t>(b) * kBlock, static_cast<uint32_t>(kBlock));
  }
  // The digest answer is in the buffer that the fetches reuse: the pieces were taken first.
  for (size_t i = 0; i < pieces.size(); i += kPiecesPerRequest) {
    std::vector<std::pair<uint64_t, uint32_t>> part(pieces.begin() + static_cast<std::ptrdiff_t>(i),
                                                    pieces.begin() + static_cast<std::ptrdiff_t>(
                                                                         std::min(pieces.size(), i + kPiecesPerRequest)));
    if (int r = FetchPieces(primary, file, part, nullptr); r != 0) return r;
  }
  return 0;
}

}  // namespace

// Brings the local copy to the size in file.Info, which the caller must have set to the primary's.
// For 150000 bytes there and 200000 here, the file is cut to 150000, its 146 whole blocks are
// compared in stretches of 100 and 46, and the last 496 bytes from offset 149504 are fetched as
// the tail. A new, empty file has no blocks to compare, so all of it comes as tail pieces. With
// localIn given, the file must already be open.
int RepRecoverFile(RepCommEntry& primary, RepFileRecord& file, const RepFindEntry* localIn, bool announce) {
  if (announce) RepLog("Replication is trying to recover file id %d.", static_cast<int>(file.Id));
  bool opened = false;
  RepFindEntry local;
  if (localIn) {
    local = *localIn;
  } else {
    if (!(file.Flags & kRepFileApplying)) {
      if (OpenOrCreate(file) != 0) {
        RepReport(22, &file);
        RepMarkFileError(file);
        return 22;
      }
      opened = true;
    }
    if (int r = LocalInfo(file, local); r != 0) return r;
  }
  // Closes the file only if this call opened it; a file that was already open stays so for its
  // owner.
  auto finish = [&](int result) {
    if (opened) RepCloseFile(file, AttributesApplied());
    return result;
  };
  uint64_t primarySize = SizeOf(file.Info);
  uint64_t localSize = SizeOf(local.Info);
  if (localSize > primarySize) {
    // Cutting first means that the digests cover only bytes the primary has too.
    if (RepSeekFile(file, static_cast<uint32_t>(primarySize >> 32), static_cast<uint32_t>(primarySize), true) != 0) {
      RepMarkFileError(file);
      return finish(12);
    }
    localSize = primarySize;
  }
  uint64_t blocks = localSize / kBlock;
  uint64_t done = 0;
  std::vector<uint8_t> digests(4 + 16 * kDigestsPerRequest);
  while (done < blocks) {
    uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(kDigestsPerRequest, blocks - done));
    uint64_t offset = done * kBlock;
    if (RepSeekFile(file, static_cast<uint32_t>(offset >> 32), static_cast<uint32_t>(offset), false) != 0) {
      RepMarkFileError(file);
      return finish(12);
    }
    // Clears the digests of the previous stretch, so that they cannot be taken for those of this
    // one.
    std::fill(digests.begin(), digests.end(), 0);
    RepDigestBlocks(MutableByteView(digests.data(), digests.size()), file, count);
    MutableByteView out = primary.Buffer();
    out.PutU32(0, 24);
    out.PutU32(4, kMsgRepDigestRequest);
    out.PutU32(8, file.Id);
    out.PutU32(12, static_cast<uint32_t>(offset));
    out.PutU32(16, static_cast<uint32_t>(offset >> 32));
    out.PutU32(20, count);
    if (int r = Exchange(primary, kMsgRepDigestRequest, kMsgRepDigests); r != 0) return finish(r);
    if (int r = StatusAnswer(primary, file, kMsgRepDigestRequest); r >= 0) return finish(r);
    if (primary.MsgCode() != kMsgRepDigests) return finish(Unexpected(kMsgRepDigests));
    if (int r = CompareStretch(primary, file, offset, count, digests); r != 0) return finish(r);
    done += count;
  }
  // The tail, in pieces of at most 64 KB.
  for (uint64_t at = done * kBlock; at < primarySize;) {
    uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(kTailPiece, primarySize - at));
    uint32_t got = 0;
    if (int r = FetchPieces(primary, file, {{at, want}}, &got); r != 0) return finish(r);
    // The primary had less than its recorded size. Stopping here also covers a count of 0, with
    // which the offset would never advance.
    if (got < want) break;
    at += got;
  }
  if (announce) RepLog("Replication has recovered file id %d.", static_cast<int>(file.Id));
  return finish(0);
}

// Fetches a directory's definition and adds it, returning 0 as well when the id is already known.
// The answer holds the base id at byte 8, the length of the text at 12 and the text from 13.
int RepRecoverDir(RepCommEntry& primary, uint32_t id, bool announce) {
  if (announce) RepReport(23, nullptr, id);
  MutableByteView out = primary.Buffer();
  out.PutU32(0, 12);
  out.PutU32(4, kMsgRepDirInfoRequest);
  out.PutU32(8, id);
  if (int r = Exchange(primary, kMsgRepDirInfoRequest, kMsgRepDirInfo); r != 0) return r;
  if (primary.MsgCode() == kMsgRepStatus) {
    uint32_t status = 0;
    primary.Msg().GetU32(8, status);
    RepReport(37, nullptr, kMsgRepDirInfoRequest, status);
    return 37;
  }
  if (primary.MsgCode() != kMsgRepDirInfo) return Unexpected(kMsgRepDirInfo);
  ByteView in = primary.Msg();
  uint32_t base = 0;
  uint8_t n = 0;
  if (!in.GetU32(8, base) || !in.GetU8(12, n) || !in.Fits(13, n)) return Unexpected(kMsgRepDirInfo);
  if (RepFindDirById(id)) return 0;
  RepMasterHeader& header = Rep().Header;
  // Keeps the next free id above every id taken over from the primary: id 500 with NextId 480
  // makes it 501.
  if (id >= header.NextId) header.NextId = id + 1;
  RepDirDef def;
  def.BaseId = base;
  def.Id = id;
  def.Text.assign(reinterpret_cast<const char*>(in.data() + 13), n);
  if (!RepAddDir(def, false)) {
    RepReport(28, nullptr, def.Text);
    return 28;
  }
  if (announce) RepLog("Replication has recovered dir id %d.", static_cast<int>(id));
  return 0;
}

// With a file given, its record is refreshed and the name and directory in the answer are not
// used; without one, a new record is added to the directory, which must already be known (else
// 23). The record's size is then the target for RepRecoverFile. On every error outFile stays null.
int RepFetchFileInfo(RepCommEntry& primary, uint32_t id, RepFileRecord* file, RepFileRecord*& outFile,
                     RepJournalEntry& last) {
  outFile = nullptr;
  MutableByteView out = primary.Buffer();
  out.PutU32(0, 12);
  out.PutU32(4, kMsgRepFileInfoRequest);
  out.PutU32(8, id);
  if (int r = Exchange(primary, kMsgRepFileInfoRequest, kMsgRepFileInfo); r != 0) return r;
  if (primary.MsgCode() == kMsgRepStatus) {
    uint32_t status = 0;
    primary.Msg().GetU32(8, status);
    RepReport(37, file, kMsgRepFileInfoRequest, status);
    return 37;
  }
  if (primary.MsgCode() != kMsgRepFileInfo) return Unexpected(kMsgRepFileInfo);
  ByteView in = primary.Msg();
  uint32_t dirId = 0;
  RepFileInfo info;
  uint8_t deleted = 0, n = 0;
  if (!in.GetU32(8, dirId) || !in.GetU32(12, info.SizeLow) || !in.GetU32(16, info.SizeHigh) ||
      !in.GetU32(20, info.ModifyTime) || !in.GetU32(24, info.ChangeTime) || !in.GetU32(28, info.AccessTime) ||
      !in.GetU32(32, info.Attributes) || !in.GetU32(36, last.Sequence) || !in.GetU32(40, last.Poster) ||
      !in.GetU8(44, deleted) || !in.GetU8(45, n) || !in.Fits(46, n)) {
    return Unexpected(kMsgRepFileInfo);
  }
  std::string name(reinterpret_cast<const char*>(in.data() + 46), n);
  if (file) {
    uint32_t attributes = RepConvertAttr(info.Attributes, file->Info.Attributes);
    file->Info = info;
    file->Info.Attributes = attributes;
    // The mark is cleared as well as set, so a record marked deleted becomes live again when the
    // primary has the file.
    file->Flags = deleted ? (file->Flags | kRepFileDeleted) : (file->Flags & ~kRepFileDeleted);
    outFile = file;
    return 0;
  }
  RepDirRecord* dir = RepFindDirById(dirId);
  if (!dir) {
    RepReport(23, nullptr, dirId);
    return 23;
  }
  RepMasterHeader& header = Rep().Header;
  if (id >= header.NextId) header.NextId = id + 1;
  RepFileDef def;
  def.Id = id;
  def.Info = info;
  def.Name = name;
  RepFileRecord* added = RepAddFile(dir, def);
  if (!added) {
    RepReport(38, nullptr, name);
    return 38;
  }
  if (deleted) added->Flags |= kRepFileDeleted;
  outFile = added;
  return 0;
}

// Refreshes or creates the record first, then brings over the contents. The id comes from the
// entry if there is one, else from the file. A file deleted on the primary gets its record but no
// data, and that counts as success.
int RepRecoverById(RepCommEntry& primary, const RepJournalEntry* entry, RepFileRecord* file, bool announce) {
  uint32_t id = entry ? entry->File : (file ? file->Id : 0);
  if (announce && !file) RepReport(17, nullptr, id);
  RepFileRecord* record = nullptr;
  RepJournalEntry last;
  if (int r = RepFetchFileInfo(primary, id, file, record, last); r != 0) return r;
  if (record && !(record->Flags & kRepFileDeleted)) {
    if (int r = RepRecoverFile(primary, *record, nullptr, false); r != 0) return r;
    // Without a journal entry, as in the retry of RepIdleClose, the last sequence and poster come
    // from the primary's own record.
    SetLastEntry(*record, entry ? *entry : last);
  }
  if (announce) {
    if (file) {
      RepLog("Replication has recovered the file.");
    } else {
      RepLog("Replication has recovered file id %d.", static_cast<int>(id));
    }
  }
  return 0;
}

// Goes through the live tables and transfers each file that is not known to be unchanged, one
// after another within this call. Missing directories are made on the way, and deleted files are
// passed over.
void RepQueueFullTransfer(RepCommEntry& primary) {
  RepContext& rep = Rep();
  for (RepDirRecord* d = rep.Live.Dirs; d; d = d->Next) {
    struct stat st;
    if (stat(d->Path.c_str(), &st) != 0) RepMakeDir(d->Path);
    RepDirRecord* saved = nullptr;
    if (rep.HaveSaved) {
      // Directories and files are matched with the saved tables by id, not by name.
      for (RepDirRecord* s = rep.Saved.Dirs; s && !saved; s = s->Next) {
        if (s->Id == d->Id) saved = s;
      }
    }
    for (RepFileRecord* f = d->Files; f; f = f->Next) {
      if (Process().replicationState.load() == 6) return;
      if (f->Flags & kRepFileDeleted) continue;
      RepFindEntry local;
      bool open = RepOpenCreate(*f) >= 0;
      if (open) {
        if (RepStatFile(*f, local) != 0) {
          RepReport(21, f);
          RepCloseFile(*f, false);
          continue;
        }
        f->Info.Attributes = RepConvertAttr(f->Info.Attributes, local.Info.Attributes);
        const RepFileRecord* old = nullptr;
        if (saved) {
          for (const RepFileRecord* s = saved->Files; s && !old; s = s->Next) {
            if (s->Id == f->Id) old = s;
          }
        }
        // Skips the comparison only if no journal entry has reached the file since the saved
        // state, its size equals the primary's and its modify time is still the saved one. A file
        // changed locally fails the last two tests and is compared block by block.
        if (old && old->LastSequence == f->LastSequence && old->LastPoster == f->LastPoster &&
            SizeOf(local.Info) == SizeOf(f->Info) && local.Info.ModifyTime == old->Info.ModifyTime) {
          RepCloseFile(*f, false);
          // The contents are up to date, but the mode may have changed on the primary; the file is
          // touched only if the mode bits differ.
          if (AttributesApplied() && (f->Info.Attributes & kAttrModeBits) != (local.Info.Attributes & kAttrModeBits)) {
            RepChmodFile(d->Path, f->Name, f->Info);
          }
          continue;
        }
      } else {
        if (RepCreateFile(d->Path, f->Name) != 0 || RepOpenCreate(*f) < 0) {
          RepReport(11, f);
          continue;
        }
        if (RepStatFile(*f, local) != 0) {
          RepReport(21, f);
          RepCloseFile(*f, false);
          continue;
        }
      }
      // The file was opened here and not by RepEnsureOpen, so the flag is set by hand;
      // RepMarkFileError closes only files that carry it.
      f->Flags |= kRepFileApplying;
      // The result is not needed to notice a lost connection: the state test at the next file ends
      // the walk.
      RepRecoverFile(primary, *f, &local, false);
      RepCloseFile(*f, AttributesApplied());
    }
  }
}

// Returns the module to its starting state. Held operations are discarded unapplied, unlike in
// RepDropAllPending, which tries to apply them first.
void RepResetSecondary() {
  g_pending.clear();
  g_batchData.clear();
  g_consumed = 0;
  g_lastIdlePass = RepNow();
  while (RepFileRecord* f = Rep().ErrorList) RepErrorListRemove(f);
}

}  // namespace talfm
