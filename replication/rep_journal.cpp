#include "replication/rep_journal.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

#include "core/config.h"
#include "core/process_state.h"
#include "core/task_queue.h"
#include "replication/hooks.h"
#include "replication/rep_catalogue.h"
#include "replication/rep_control.h"
#include "replication/rep_file_io.h"
#include "replication/rep_hook_records.h"
#include "replication/rep_main.h"
#include "replication/rep_report.h"
#include "server/md5.h"

namespace talfm {

namespace {

constexpr uint32_t kSlotMask = kRepJournalSlots - 1;
constexpr size_t kEntrySize = 24;
constexpr size_t kBlock = 1024;
constexpr size_t kDigestPiece = 10 * kBlock;
constexpr uint32_t kMaxDigests = 100;
constexpr uint32_t kMaxPieces = 60;

// The data of the write entries of the ring slots (in memory only). Each slot keeps its own copy: a record that
// the queue hands over may be the receiver's one buffer, which the next record overwrites (talfm-fork).
std::array<std::vector<uint8_t>, kRepJournalSlots> g_holders{};
RepRecordHandler g_hookHandler = nullptr;
uint32_t g_stopPoster = 0;

// A client task waiting until the synchronised secondaries have received the journal up to Through (the 64-bit
// sequence of the entry after its last change).
struct AwaitingTask {
  uint32_t Poster = 0;
  uint32_t Token = 0;
  uint64_t Through = 0;
};
std::vector<AwaitingTask> g_awaiting;
uint32_t g_lastAwait = 0;  // time of the last wait record: while clients wait, the service looks more often


void FreeHolder(uint32_t slot) { std::vector<uint8_t>().swap(g_holders[slot]); }

void PutEntry(MutableByteView out, size_t offset, const RepJournalEntry& e) {
  out.PutU32(offset, e.Sequence);
  out.PutU32(offset + 4, e.Poster);
  out.PutU32(offset + 8, e.File);
  out.PutU32(offset + 12, e.PosLow);
  out.PutU32(offset + 16, e.PosHigh);
  out.PutU32(offset + 20, static_cast<uint32_t>(e.Size));
}

RepJournalEntry GetEntry(ByteView in, size_t offset) {
  RepJournalEntry e;
  uint32_t size = 0;
  in.GetU32(offset, e.Sequence);
  in.GetU32(offset + 4, e.Poster);
  in.GetU32(offset + 8, e.File);
  in.GetU32(offset + 12, e.PosLow);
  in.GetU32(offset + 16, e.PosHigh);
  in.GetU32(offset + 20, size);
  e.Size = static_cast<int32_t>(size);
  return e;
}

uint32_t Lag(const RepCommEntry& e) { return (RepJournalHead() - e.JournalPosition) & kSlotMask; }

// The 64-bit sequence of the next entry.
uint64_t JournalNext() {
  const RepMasterHeader& header = Rep().Header;
  return (static_cast<uint64_t>(header.SequenceHigh) << 32) | header.SequenceLow;
}

// The secondaries whose acknowledgement a client's answer waits for: synchronised secondaries, not backups.
bool Awaited(const RepCommEntry& e) { return (e.Flags & kRepCommSynced) && (e.Flags & kRepCommPing); }

// How long a secondary that owes a request may stay silent before it is closed (the ping check first).
uint32_t SilentLimit(const RepCommEntry& e) {
  return Awaited(e) && !Rep().Header.ValidateAddr.empty() ? kRepOwedRequestSeconds : kRepSilentSeconds;
}

// A failed VALIDATE_ADDR ping of a lost connection (the server shuts down): the changes its clients wait for may
// never reach a secondary, and their sessions end unanswered.
bool LostNetwork() { return !RepComm().CleanStop; }

// What every awaited secondary has acknowledged; false when clients do not wait (no awaited secondary, the
// primary not in state 'e', or a forced shut-down).
bool AcknowledgedThrough(uint64_t& through) {
  ProcessState& process = Process();
  if (process.replicationState.load() != 101 || process.force.load()) return false;
  bool any = false;
  for (RepCommEntry* e = RepComm().Attached; e; e = e->Next) {
    if (!Awaited(*e)) continue;
    through = any ? std::min(through, e->AckedThrough) : e->AckedThrough;
    any = true;
  }
  return any;
}

void AnswerAwait(const AwaitingTask& task) {
  uint8_t words[8];
  MutableByteView out(words, sizeof words);
  out.PutU32(0, task.Token);
  out.PutU32(4, LostNetwork() ? 1 : 0);
  RepQueueReply(task.Poster, kRepRecAwaitReply, words, sizeof words);
}

// A secondary that leaves a batch unacknowledged for the receive time-out is no longer waited for until it asks
// again; then answers every wait that the acknowledgements cover (every wait when no secondary is awaited) and
// tells the client tasks whether to wait.
void ServeAwaiting() {
  RepCommTable& table = RepComm();
  uint32_t overdue = static_cast<uint32_t>(table.RecvTimeoutMs / 1000);
  for (RepCommEntry* e = table.Attached; e; e = e->Next) {
    if (Awaited(*e) && !(e->Flags & kRepCommReady) && e->SentThrough > e->AckedThrough &&
        RepNow() - e->LastActivity > overdue) {
      e->Flags &= ~kRepCommSynced;
    }
  }
  uint64_t through = 0;
  bool awaited = AcknowledgedThrough(through);
  // Without its network the server still has client tasks wait, for the answer that ends their sessions.
  if (LostNetwork()) awaited = false;
  std::atomic<uint8_t>& synced = Shared().replicationSynced;
  if (!LostNetwork() && synced.load() != (awaited ? 1 : 0)) synced.store(awaited ? 1 : 0);
  size_t kept = 0;
  for (const AwaitingTask& task : g_awaiting) {
    if (!awaited || task.Through <= through) {
      AnswerAwait(task);
    } else {
      g_awaiting[kept++] = task;
    }
  }
  g_awaiting.resize(kept);
}

// A pass that did nothing pauses 10 ms. While clients wait for the secondaries, or did a moment ago, the next
// record of a client is taken sooner: the pause is 100 microseconds, ended early by a secondary's message.
void IdlePause() {
  RepCommTable& table = RepComm();
  if (table.Attached == nullptr || (g_awaiting.empty() && RepNow() - g_lastAwait > 1)) {
    RepSleepMs(10);
    return;
  }
  std::array<pollfd, kRepMaxHosts + 1> fds{};
  nfds_t n = 0;
  for (RepCommEntry* e = table.Attached; e && n < fds.size(); e = e->Next) {
    if (e->Socket >= 0 && !(e->Flags & kRepCommReady)) fds[n++] = pollfd{e->Socket, POLLIN, 0};
  }
  const timespec pause{0, 100 * 1000};
  ::ppoll(fds.data(), n, &pause, nullptr);
}

// A request shorter than its layout: the secondary is closed (the pass reports a receive failure).
int Malformed(RepCommEntry& entry, uint32_t code) {
  RepReport(15, nullptr, code);
  RepCloseConn(entry, 0);
  return 20;
}

int SendAnswer(RepCommEntry& entry, uint32_t code) {
  if (RepSend(entry)) return 0;
  RepReport(19, nullptr, code);
  return 19;
}

bool GoneFromDisk(const RepFileRecord& file) {
  struct stat st;
  return stat(RepFilePath(file).c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

// Finds and opens the file of a digest or block request: 0 with the file open, else the status already sent (or
// the send failure, negated).
int OpenForAnswer(RepCommEntry& entry, uint32_t code, uint32_t id, RepFileRecord*& file) {
  file = RepFindFileById(id);
  if (!file) {
    RepReport(1, nullptr, code, id);
    return RepSendStatus(entry, kRepStatusUnknownFile) ? -19 : static_cast<int>(kRepStatusUnknownFile);
  }
  if (RepOpenFile(*file) < 0) {
    if (GoneFromDisk(*file)) return RepSendStatus(entry, kRepStatusGone) ? -19 : static_cast<int>(kRepStatusGone);
    RepReport(11, file);
    return RepSendStatus(entry, kRepStatusCannotOpen) ? -19 : static_cast<int>(kRepStatusCannotOpen);
  }
  return 0;
}

int PositionFailed(RepCommEntry& entry, RepFileRecord& file) {
  RepCloseFile(file, false);
  RepReport(12, &file);
  return RepSendStatus(entry, kRepStatusCannotPosition) ? 19 : 0;
}

// Handles one request of a secondary: 0, 19 (send failure) or 20 (the connection was closed).
int Answer(RepCommEntry& entry) {
  switch (entry.MsgCode()) {
    case kMsgRepControlRestart:
      RepWriteControl(true);
      // The transfer reads this file to its end even when another secondary's restart writes a new one meanwhile.
      if (entry.ControlCopy >= 0) ::close(entry.ControlCopy);
      entry.ControlCopy = Rep().ControlPath.empty() ? -1 : ::open(Rep().ControlPath.c_str(), O_RDONLY);
      entry.ControlOffset = 0;
      entry.JournalPosition = RepJournalHead();
      // Everything before the position reaches this secondary by its catch-up; it is awaited once it asks for
      // batches.
      entry.SentThrough = entry.AckedThrough = JournalNext();
      entry.Flags &= ~kRepCommSynced;
      return RepSendControlChunk(entry) == 19 ? 19 : 0;
    case kMsgRepControlNext:
      return RepSendControlChunk(entry) == 19 ? 19 : 0;
    case kMsgRepDigestRequest:
      return RepSendDigests(entry);
    case kMsgRepBlockRequest:
      return RepSendBlocks(entry);
    case kMsgRepFileInfoRequest:
      return RepSendFileInfo(entry);
    case kMsgRepDirInfoRequest:
      return RepSendDirInfo(entry);
    case kMsgRepReady:
      // Asking for more acknowledges every batch sent before.
      entry.Flags |= kRepCommReady | kRepCommSynced;
      entry.AckedThrough = entry.SentThrough;
      if (Process().replicationState.load() == 100) Process().replicationState.store(101);
      return 0;
    case kMsgRepLogoff:
      RepLog("Secondary replicator %d logoff.", 1);
      RepCloseConn(entry, 0);
      return 0;
    default:
      return 0;
  }
}

}  // namespace

uint32_t RepJournalHead() { return Rep().Header.SequenceLow & kSlotMask; }

// A wait record (type 38): every earlier change of its poster is in the journal; answered at once when nothing of
// it is left for the secondaries, else once they have acknowledged it.
void RepAwaitSecondaries(QueueRecord* record) {
  AwaitingTask task;
  task.Poster = record->address;
  ByteView(record->data.data(), record->length).GetU32(0, task.Token);
  task.Through = JournalNext();
  RepQueueFree(record);
  g_lastAwait = RepNow();
  uint64_t through = 0;
  if (LostNetwork() || !AcknowledgedThrough(through) || through >= task.Through) return AnswerAwait(task);
  try {
    g_awaiting.push_back(task);
  } catch (const std::bad_alloc&) {
    AnswerAwait(task);
  }
}

size_t RepAwaitingCount() { return g_awaiting.size(); }

void RepJournalAppend(RepFileRecord* file, const RepJournalWords& words, QueueRecord* holder, uint32_t poster) {
  RepContext& rep = Rep();
  RepCommTable& table = RepComm();
  uint32_t window = rep.Header.TransactionWindow ? rep.Header.TransactionWindow : 100;
  // Back-pressure: no secondary may fall further behind than the window.
  for (bool lagging = true; lagging;) {
    lagging = false;
    for (RepCommEntry* e = table.Attached; e; e = e->Next) {
      if (Lag(*e) > window) {
        lagging = true;
        break;
      }
    }
    if (lagging) RepServeSecondaries(true);
  }
  RepMasterHeader& header = rep.Header;
  uint32_t slot = RepJournalHead();
  FreeHolder(slot);
  const RepJournalEntry old = header.Ring[slot];
  if (old.Size == kRepOpDelete) {
    // A deleted file stays catalogued while its delete entry is in the ring.
    RepFileRecord* gone = RepFindFileById(old.File);
    if (gone && gone->Dir && gone->LastSequence == old.Sequence && gone->LastPoster == old.Poster) {
      RepRemoveFile(gone->Dir, gone, false);
    }
  }
  if (words.Size > 0 && holder) {
    size_t need = kRepWriteDataOffset + static_cast<size_t>(words.Size);
    // A record that does not hold the write's data leaves the slot without data.
    if (holder->length >= need && holder->data.size() >= need) {
      try {
        g_holders[slot].assign(holder->data.begin() + kRepWriteDataOffset, holder->data.begin() + need);
      } catch (const std::bad_alloc&) {
        RepReport(5, nullptr, 300, words.Size);
      }
    }
  }
  if (holder) RepQueueFree(holder);
  RepJournalEntry& e = header.Ring[slot];
  e.Sequence = header.SequenceLow;
  e.Poster = poster;
  e.File = words.File;
  e.PosLow = words.PosLow;
  e.PosHigh = words.PosHigh;
  e.Size = words.Size;
  if (file) {
    file->LastSequence = e.Sequence;
    file->LastPoster = poster;
  }
  if (++header.SequenceLow == 0) ++header.SequenceHigh;
}

ByteView RepJournalData(uint32_t slot) {
  slot &= kSlotMask;
  const std::vector<uint8_t>& data = g_holders[slot];
  const RepJournalEntry& e = Rep().Header.Ring[slot];
  if (data.empty() || e.Size <= 0 || data.size() != static_cast<size_t>(e.Size)) return ByteView();
  return ByteView(data.data(), data.size());
}

void RepJournalReset() {
  for (uint32_t slot = 0; slot < kRepJournalSlots; ++slot) FreeHolder(slot);
}

void RepJournalConnectScan() {
  Rep().Journal = [](RepFileRecord* file, const RepJournalEntry& e) {
    RepJournalAppend(file, {e.File, e.PosLow, e.PosHigh, e.Size}, nullptr, 0);
  };
}

uint32_t RepBuildBatch(uint32_t position, MutableByteView out, bool& more) {
  more = false;
  position &= kSlotMask;
  uint32_t head = RepJournalHead();
  uint32_t n;
  if (head >= position) {
    n = head - position;
  } else {
    n = kRepJournalSlots - position;
    more = true;
  }
  if (n > kRepBatchMaxEntries) {
    n = kRepBatchMaxEntries;
    more = true;
  }
  out.Fill(0, 0, kRepBatchDataOffset);
  const RepMasterHeader& header = Rep().Header;
  uint32_t count = 0;
  size_t used = 0;
  for (; count < n; ++count) {
    uint32_t slot = position + count;
    const RepJournalEntry& e = header.Ring[slot];
    if (e.Size > 0) {
      ByteView data = RepJournalData(slot);
      if (data.size() != static_cast<size_t>(e.Size)) {
        // A write whose data was lost travels alone and last, without data: the secondary then finds the data
        // missing and recovers the file from this server, and no later entry takes bytes that are not its own.
        if (count > 0) {
          more = true;
          break;
        }
        PutEntry(out, 12, e);
        count = 1;
        more = more || n > 1;
        break;
      }
      if (used + data.size() > kRepBatchMaxData) {
        more = true;
        break;
      }
      out.PutBytes(kRepBatchDataOffset + used, data.data(), data.size());
      used += data.size();
    }
    PutEntry(out, 12 + kEntrySize * count, e);
  }
  out.PutU32(0, static_cast<uint32_t>(kRepBatchOverhead + used));
  out.PutU32(4, kMsgRepBatch);
  out.PutU32(8, count);
  return count;
}

bool RepParseBatch(ByteView message, RepBatch& batch) {
  batch = RepBatch{};
  uint32_t length = 0, code = 0, count = 0;
  if (!message.GetU32(0, length) || !message.GetU32(4, code) || !message.GetU32(8, count)) return false;
  length &= 0x00FFFFFF;
  if (code != kMsgRepBatch || length < kRepBatchOverhead || count > kRepBatchMaxEntries) return false;
  size_t dataLength = length - kRepBatchOverhead;
  if (dataLength > kRepBatchMaxData || !message.Fits(kRepBatchDataOffset, dataLength)) return false;
  batch.Entries.reserve(count);
  for (uint32_t i = 0; i < count; ++i) batch.Entries.push_back(GetEntry(message, 12 + kEntrySize * i));
  if (count > 0) {
    batch.FirstSlot = batch.Entries[0].Sequence & kSlotMask;
    // The entries take consecutive ring slots and never pass the last one.
    if (batch.FirstSlot + count > kRepJournalSlots) return false;
    for (uint32_t i = 1; i < count; ++i) {
      if (batch.Entries[i].Sequence != batch.Entries[0].Sequence + i) return false;
    }
  }
  batch.Data = message.Sub(kRepBatchDataOffset, dataLength);
  return true;
}

int RepSendBatch(RepCommEntry& entry) {
  bool more = false;
  uint32_t count = RepBuildBatch(entry.JournalPosition, entry.Buffer(), more);
  if (!RepSend(entry)) {
    RepReport(19, nullptr, kMsgRepBatch);
    return 19;
  }
  entry.Flags &= ~kRepCommReady;
  entry.JournalPosition = (entry.JournalPosition + count) & kSlotMask;
  entry.SentThrough = JournalNext() - Lag(entry);
  if (more) {
    entry.Flags |= kRepCommMore;
  } else {
    entry.Flags &= ~kRepCommMore;
  }
  return 0;
}

int RepServeSecondaries(bool force) {
  RepCommTable& table = RepComm();
  bool active = false;
  int result = 0;
  RepCommEntry* next = nullptr;
  for (RepCommEntry* e = table.Attached; e && result == 0; e = next) {
    next = e->Next;
    uint32_t head = RepJournalHead();
    if (e->Flags & kRepCommReady) {
      // Clients waiting for this secondary: what it lacks goes at once.
      bool awaitedNow = Awaited(*e) && !g_awaiting.empty() && e->JournalPosition != head;
      if (!force && !(e->Flags & kRepCommMore) && !awaitedNow) {
        if (RepNow() - e->LastActivity > kRepServiceQuietSeconds) {
          active = true;
          if (e->JournalPosition != head) {
            result = RepSendBatch(*e);
          } else if (!RepSendShort(*e, kMsgRepKeepalive)) {
            RepReport(19, nullptr, kMsgRepKeepalive);
            result = 19;
          } else {
            e->Flags &= ~kRepCommReady;
          }
        }
      } else if (e->JournalPosition != head) {
        active = true;
        result = RepSendBatch(*e);
      } else {
        e->Flags &= ~kRepCommMore;
      }
      continue;
    }
    if (RepPoll(*e)) {
      active = true;
      if (!RepRecv(*e)) {
        RepReport(20, nullptr, kMsgRepReady);
        RepCloseConn(*e, 0);
        result = 20;
        break;
      }
      result = Answer(*e);
    } else if (RepNow() - e->LastActivity > SilentLimit(*e)) {
      RepLog("Secondary replicator %d has stopped communicating.", 1);
      if (e->Flags & kRepCommPing) RepPingVerify();
      RepCloseConn(*e, 0);
    }
  }
  ServeAwaiting();
  if (!active || table.Attached == nullptr) IdlePause();
  return result;
}

void RepLogoffSecondaries(uint32_t code) {
  RepCommTable& table = RepComm();
  RepServeSecondaries(true);
  while (table.Attached) {
    RepCommEntry& first = *table.Attached;
    if ((first.Flags & kRepCommReady) && first.JournalPosition == RepJournalHead()) {
      if (first.Index == 0) Rep().Header.Flags &= ~kRepCtlPrimaryActive;
      RepCloseConn(first, code);
    } else {
      RepServeSecondaries(true);
    }
  }
}

int RepSendStatus(RepCommEntry& entry, uint32_t number) {
  MutableByteView out = entry.Buffer();
  out.PutU32(0, 12);
  out.PutU32(4, kMsgRepStatus);
  out.PutU32(8, number);
  return SendAnswer(entry, kMsgRepStatus);
}

int RepSendControlChunk(RepCommEntry& entry) {
  RepContext& rep = Rep();
  int fd = entry.ControlCopy >= 0 ? entry.ControlCopy : rep.ControlFd;
  if (fd < 0 || RepSeekControl(fd, 0, entry.ControlOffset, false) != 0) {
    RepReport(24, nullptr);
    return 24;
  }
  MutableByteView out = entry.Buffer();
  if (!out.Fits(12, kRepChunkSize)) return 1;
  int64_t n = RepReadControlFile(fd, out.data() + 12, kRepChunkSize);
  if (n < 0) return 1;
  entry.ControlOffset += static_cast<uint32_t>(n);
  if (n < static_cast<int64_t>(kRepChunkSize) && entry.ControlCopy >= 0) {
    ::close(entry.ControlCopy);
    entry.ControlCopy = -1;
  }
  out.PutU32(0, static_cast<uint32_t>(12 + n));
  out.PutU32(4, kMsgRepControlChunk);
  out.PutU32(8, static_cast<uint32_t>(n));
  return SendAnswer(entry, kMsgRepControlChunk);
}

void RepDigestBlocks(MutableByteView out, RepFileRecord& file, uint32_t count) {
  count = std::min<uint32_t>(count, static_cast<uint32_t>((out.size() < 4 ? 0 : out.size() - 4) / kMd5DigestSize));
  std::vector<uint8_t> piece(kDigestPiece);
  uint32_t made = 0;
  while (made < count) {
    size_t want = std::min<size_t>(kDigestPiece, static_cast<size_t>(count - made) * kBlock);
    size_t got = 0;
    bool failed = false;
    while (got < want) {
      int64_t n = RepReadFile(file, piece.data() + got, want - got);
      if (n < 0) failed = true;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    for (size_t offset = 0; offset + kBlock <= got && made < count; offset += kBlock) {
      uint8_t digest[kMd5DigestSize];
      Md5Digest(piece.data() + offset, kBlock, digest);
      out.PutBytes(4 + kMd5DigestSize * made, digest, kMd5DigestSize);
      ++made;
    }
    if (failed || got < want) break;
  }
  out.PutU32(0, made);
}

int RepSendDigests(RepCommEntry& entry) {
  uint32_t id = 0, low = 0, high = 0, count = 0;
  ByteView in = entry.Msg();
  if (!in.GetU32(8, id) || !in.GetU32(12, low) || !in.GetU32(16, high) || !in.GetU32(20, count)) {
    return Malformed(entry, kMsgRepDigestRequest);
  }
  RepFileRecord* file = nullptr;
  if (int r = OpenForAnswer(entry, kMsgRepDigestRequest, id, file); r != 0) return r == -19 ? 19 : 0;
  if (RepSeekFile(*file, high, low, false) != 0) return PositionFailed(entry, *file);
  MutableByteView out = entry.Buffer();
  constexpr size_t kLength = 12 + kMaxDigests * kMd5DigestSize;
  out.Fill(0, 0, kLength);
  out.PutU32(0, kLength);
  out.PutU32(4, kMsgRepDigests);
  RepDigestBlocks(MutableByteView(out.data() + 8, kLength - 8), *file, std::min(count, kMaxDigests));
  RepCloseFile(*file, false);
  return SendAnswer(entry, kMsgRepDigests);
}

int RepSendBlocks(RepCommEntry& entry) {
  ByteView in = entry.Msg();
  uint32_t id = 0, count = 0;
  if (!in.GetU32(8, id) || !in.GetU32(12, count) || !in.Fits(0, 736)) return Malformed(entry, kMsgRepBlockRequest);
  count = std::min(count, kMaxPieces);
  uint32_t low[kMaxPieces] = {}, high[kMaxPieces] = {}, lengths[kMaxPieces] = {};
  for (uint32_t i = 0; i < count; ++i) {
    in.GetU32(16 + 4 * i, low[i]);
    in.GetU32(256 + 4 * i, high[i]);
    in.GetU32(496 + 4 * i, lengths[i]);
  }
  RepFileRecord* file = nullptr;
  if (int r = OpenForAnswer(entry, kMsgRepBlockRequest, id, file); r != 0) return r == -19 ? 19 : 0;
  MutableByteView out = entry.Buffer();
  // The data must fit the buffer, with the 4 bytes that the length word counts beyond it.
  size_t room = entry.BufferSize > 252 ? entry.BufferSize - 252 : 0;
  out.Fill(0, 0, 248);
  size_t used = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (RepSeekFile(*file, high[i], low[i], false) != 0) return PositionFailed(entry, *file);
    size_t want = std::min<size_t>(lengths[i], room - used);
    size_t got = 0;
    bool failed = false;
    while (got < want) {
      int64_t n = RepReadFile(*file, out.data() + 248 + used + got, want - got);
      if (n < 0) failed = true;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    if (failed) {
      out.PutU32(8 + 4 * i, 0xFFFFFFFFu);
    } else {
      out.PutU32(8 + 4 * i, static_cast<uint32_t>(got));
      used += got;
    }
  }
  RepCloseFile(*file, false);
  out.PutU32(0, static_cast<uint32_t>(252 + used));
  out.PutU32(4, kMsgRepBlockData);
  return SendAnswer(entry, kMsgRepBlockData);
}

int RepSendFileInfo(RepCommEntry& entry) {
  uint32_t id = 0;
  if (!entry.Msg().GetU32(8, id)) return Malformed(entry, kMsgRepFileInfoRequest);
  RepFileRecord* file = RepFindFileById(id);
  if (!file) {
    RepReport(1, nullptr, kMsgRepFileInfoRequest, id);
    return RepSendStatus(entry, kRepStatusUnknownFile);
  }
  size_t n = std::min(file->Name.size(), kRepMaxPath);
  MutableByteView out = entry.Buffer();
  out.Fill(0, 0, 48 + n);
  out.PutU32(0, static_cast<uint32_t>(48 + n));
  out.PutU32(4, kMsgRepFileInfo);
  out.PutU32(8, file->Dir ? file->Dir->Id : 0);
  const RepFileInfo& info = file->Info;
  out.PutU32(12, info.SizeLow);
  out.PutU32(16, info.SizeHigh);
  out.PutU32(20, info.ModifyTime);
  out.PutU32(24, info.ChangeTime);
  out.PutU32(28, info.AccessTime);
  out.PutU32(32, info.Attributes);
  out.PutU32(36, file->LastSequence);
  out.PutU32(40, file->LastPoster);
  out.PutU8(44, (file->Flags & kRepFileDeleted) ? 1 : 0);
  out.PutU8(45, static_cast<uint8_t>(n));
  out.PutBytes(46, file->Name.data(), n);
  return SendAnswer(entry, kMsgRepFileInfo);
}

int RepSendDirInfo(RepCommEntry& entry) {
  uint32_t id = 0;
  if (!entry.Msg().GetU32(8, id)) return Malformed(entry, kMsgRepDirInfoRequest);
  RepDirRecord* dir = RepFindDirById(id);
  if (!dir || !dir->Base) {
    RepReport(29, nullptr, kMsgRepDirInfoRequest, id);
    return RepSendStatus(entry, kRepStatusUnknownDir);
  }
  size_t n = std::min(dir->Below.size(), kRepMaxPath);
  MutableByteView out = entry.Buffer();
  out.Fill(0, 0, 16 + n);
  out.PutU32(0, static_cast<uint32_t>(16 + n));
  out.PutU32(4, kMsgRepDirInfo);
  out.PutU32(8, dir->Base->Id);
  out.PutU8(12, static_cast<uint8_t>(n));
  out.PutBytes(13, dir->Below.data(), n);
  return SendAnswer(entry, kMsgRepDirInfo);
}

void SetRepHookRecordHandler(RepRecordHandler handler) { g_hookHandler = handler; }

uint32_t RepStopPoster() { return g_stopPoster; }

void RepPrimaryStart(bool bypass) {
  RepContext& rep = Rep();
  RepCommTable& table = RepComm();
  ProcessState& process = Process();
  RepLog("Primary Replication Startup");
  // Clients wait for the service of this task: its short pauses (the listener's poll, the pause while clients
  // wait) end when they are due, not up to the kernel's default slack of 50 microseconds later.
  prctl(PR_SET_TIMERSLACK, 1000UL, 0UL, 0UL, 0UL);
  RepJournalConnectScan();
  SetRepHookRecordHandler(RepHandleHookRecord);
  RepScanAll(true);
  rep.Header.Flags = (rep.Header.Flags & ~kRepCtlCleanHandOver) | kRepCtlPrimaryActive;
  RepWriteControl(true);
  process.replicationState.store(bypass ? 101 : 100);
  for (uint32_t i = 0; i < table.HostCount; ++i) {
    if (i == rep.OwnHostIndex) continue;
    if (RepProbePrimary(i) == 36) {
      RepLog("Contacted another primary replicator. Terminating!");
      process.quit.store(1);
      RepWakeListener();
      return;
    }
  }
  RepPrimaryLoop();
}

void RepPrimaryLoop() {
  RepContext& rep = Rep();
  RepCommTable& table = RepComm();
  ProcessState& process = Process();
  uint32_t lastScan = RepNow();
  while (process.replicationState.load() != 0) {
    RepPollListener();
    QueueRecord* record = RepQueueGet();
    if (!record) {
      uint32_t scanTime = rep.Header.ScanTime ? rep.Header.ScanTime : 20;
      if (RepNow() - lastScan > scanTime) {
        lastScan = RepNow();
        if (rep.OwnHostIndex == 0 || (rep.Header.Flags & kRepCtlScanOnRollover)) RepScanAll(false);
      }
      RepServeSecondaries(false);
      continue;
    }
    switch (record->type) {
      case 1:
      case 24:
      case 25: {
        uint32_t type = record->type;
        g_stopPoster = record->address;
        RepQueueFree(record);
        RepCloseListener();
        bool loggedOff = false;
        if (type == 1) {
          RepLogoffSecondaries(kMsgRepLogoff);
        } else if (type == 24) {
          RepLogoffSecondaries(kMsgRepLogoffTerminate);
        } else if (table.Attached) {
          RepLogoffSecondaries(kMsgRepLogoffTakeover);
          loggedOff = true;
        }
        if (table.CleanStop && !(type == 25 && loggedOff)) rep.Header.Flags |= kRepCtlCleanHandOver;
        RepWriteControl(true);
        process.replicationState.store(0);
        break;
      }
      case kRepQueuePeerAttach:
        RepAcceptSecondary(nullptr, record);
        RepQueueFree(record);
        break;
      case kRepQueuePeerProbe:
        RepAnswerProbe(nullptr, record);
        RepQueueFree(record);
        break;
      case 4:
      case 6:
      case 18:
      case 19:
      case 20:
      case 37:
        if (g_hookHandler) {
          g_hookHandler(record);
        } else {
          RepQueueFree(record);
        }
        break;
      case kRepRecAwait:
        RepAwaitSecondaries(record);
        break;
      case 32:
        RepQueueFree(record);
        if (rep.OwnHostIndex != 0) break;
        RepLogoffSecondaries(kMsgRepLogoff);
        RepReloadControl();
        if (GetReplicationValue("DEBUG_LIST")) RepDumpControl();
        if (RepMakeCommTable(false) != 0) RepLog("Failed to re-make communications data on update.");
        for (uint32_t i = 1; i < table.HostCount; ++i) RepProbePrimary(i);
        break;
      default:
        RepQueueFree(record);
        break;
    }
  }
  // Stopped: no wait outlasts the primary.
  ServeAwaiting();
}

}  // namespace talfm
