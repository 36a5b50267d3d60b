// Reading candidate slots of the data file and verifying their records against the query keys.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "fileio/task_context.h"
#include "index/aam_engine.h"
#include "index/aam_io.h"

namespace talfm {

namespace {

uint8_t LastTerminator(const AamTextRules& r) { return r.TerminatorLength >= 2 ? r.Terminator2 : r.Terminator1; }

// True when the record text ends at index i: past the text, or its terminator starts there.
bool EndsAt(const uint8_t* rec, size_t avail, size_t i, const AamTextRules& r) {
  if (i >= avail) return true;
  if (rec[i] != r.Terminator1) return false;
  return r.TerminatorLength < 2 || (i + 1 < avail && rec[i + 1] == r.Terminator2);
}

// Bytes of the record before its terminator (bounded by the text available).
uint32_t RecordLengthAt(const uint8_t* rec, size_t avail, const AamTextRules& r) {
  size_t i = 0;
  while (!EndsAt(rec, avail, i, r)) ++i;
  return static_cast<uint32_t>(i);
}

// Walks the record by columns to the target column, from byte from standing at column fromColumn: the index of the
// byte at (or, for a TAB, covering) that column. False when the record ends before it.
bool WalkTo(const uint8_t* rec, size_t avail, uint32_t target, const AamTextRules& r, size_t& index, size_t from = 0,
            uint32_t fromColumn = 0) {
  const uint8_t last = LastTerminator(r);
  size_t i = from;
  uint32_t col = fromColumn;
  while (col < target) {
    if (i >= avail || rec[i] == last) return false;
    if (rec[i] == '\t') {
      uint32_t next = (col | 7) + 1;
      if (next > target) break;  // the TAB covers the column: the field begins at it
      col = next;
    } else {
      ++col;
    }
    ++i;
  }
  index = i;
  return true;
}

// The next record character for a comparison: the terminator (or the end of the text) reads as a blank and is
// not passed; a TAB reads as a blank and is passed when the column reaches its tab stop.
int TakeChar(const uint8_t* rec, size_t avail, size_t& i, uint32_t& col, const AamTextRules& r) {
  if (EndsAt(rec, avail, i, r)) return ' ';
  uint8_t c = rec[i];
  if (c == '\t') {
    if (col % 8 == 7) ++i;
    ++col;
    return ' ';
  }
  ++i;
  ++col;
  return c;
}

const uint8_t* CaseTable(const AamTextRules& r) { return r.UpperTable ? r.UpperTable : AamDefaultUpper(); }

// True when the n bytes hold no TAB and no terminator byte: their columns are their bytes and none ends the record.
bool PlainBytes(const uint8_t* rec, size_t n, const AamTextRules& r) {
  const uint8_t last = LastTerminator(r);
  for (size_t i = 0; i < n; ++i) {
    const uint8_t c = rec[i];
    if (c == '\t' || c == r.Terminator1 || c == last) return false;
  }
  return true;
}

bool VerifyKey(const AamDescriptor& aam, const AamQueryKey& key, const uint8_t* record, size_t available) {
  size_t at = 0;
  if (aam.Fixed()) {
    // A fixed record's bytes stand for its columns up to the field's start, as its hashes read it; within the field
    // a TAB reaches to its tab stop (a right key's text stands at the field's last columns).
    at = key.FieldStart;
    if (at > available) return false;
    if (key.Position > key.FieldStart && !WalkTo(record, available, key.Position, aam.Rules, at, at, key.FieldStart))
      return false;
  } else if (!WalkTo(record, available, key.Position, aam.Rules, at)) {
    return false;
  }
  const uint8_t* text = aam.SavedKeys + key.TextOffset;
  const uint8_t* rec = record + at;
  const size_t avail = available - at;
  const int dc = aam.Header.DontCare;
  if (key.Type != kAamKeyFree)
    return AamMatchText(text, rec, avail, key.Length, key.Type == kAamKeyExact ? key.Tail : 0, key.Position, dc,
                        aam.Fold(), aam.Rules);
  // Free: the text may start at any of the field's positions.
  if (key.Tail == 0) return false;
  const size_t span = size_t{key.Tail} + key.Length - 1;
  if (key.Length > 0 && span <= avail && PlainBytes(rec, span, aam.Rules)) {
    // Every start position is a byte of the span and every comparison reads the bytes as they are.
    if (!aam.Fold() && !std::memchr(text, dc, key.Length)) return memmem(rec, span, text, key.Length) != nullptr;
    const uint8_t* up = CaseTable(aam.Rules);
    for (size_t i = 0; i + key.Length <= span; ++i) {
      uint32_t k = 0;
      for (; k < key.Length; ++k) {
        const int kc = text[k], rc = rec[i + k];
        if (kc != dc && kc != rc && !(aam.Fold() && up[kc] == up[rc])) break;
      }
      if (k == key.Length) return true;
    }
    return false;
  }
  const uint8_t last = LastTerminator(aam.Rules);
  uint32_t col = key.Position;
  size_t i = 0;
  uint32_t pos = 0;
  while (pos < key.Tail) {
    if (i >= avail || rec[i] == last) return false;
    if (rec[i] == '\t') {
      uint32_t n = (col | 7) + 1 - col;
      pos += n;
      col += n;
      ++i;
      continue;
    }
    if (AamMatchText(text, rec + i, avail - i, key.Length, 0, col, dc, aam.Fold(), aam.Rules)) return true;
    ++i;
    ++col;
    ++pos;
  }
  return false;
}

// Next record start of a variable slot after the walk pointer p: past the record at p (when p is not NUL) and
// the NUL bytes of deleted records that follow.
uint32_t NextStart(const AamDescriptor& aam, uint32_t p) {
  const uint8_t* buf = aam.RecordBuffer;
  const uint32_t end = aam.SpanEnd();
  const uint32_t limit = p + aam.SlotSize + aam.Rules.TerminatorLength;
  const uint8_t last = LastTerminator(aam.Rules);
  if (p < end && buf[p] != 0) {
    while (p < end && p < limit && buf[p] != last) ++p;
    if (p < end && p < limit) ++p;
  }
  while (p < end && p < limit && buf[p] == 0) ++p;
  return p;
}

bool TakeRecordAt(AamDescriptor& aam, uint32_t p) {
  const uint8_t* rec = aam.RecordBuffer + p;
  const size_t avail = aam.SpanEnd() - p;
  if (!AamVerifyKeys(aam, rec, avail)) return false;
  aam.RecordOffset = p;
  aam.RecordLen = RecordLengthAt(rec, avail, aam.Rules);
  aam.CachedPosition = aam.SlotPosition + (p - 2);
  aam.RecordLoaded = true;
  return true;
}

// The bytes of the data file that the walk of a slot needs: fixed files the slot, variable files the byte before
// it and two slot sizes (from the file's start, two slot sizes).
struct SpanRange {
  uint64_t offset;
  uint64_t length;
};

SpanRange SpanOf(const AamDescriptor& aam, uint64_t slotPosition) {
  if (aam.Fixed()) return {slotPosition, aam.SlotSize};
  const uint64_t length = 2 * uint64_t{aam.SlotSize};
  if (slotPosition == 0) return {0, length};
  return {slotPosition - 1, length + 1};
}

// Candidate spans read in batches: within one scan (while the read lock keeps the data file as it is) the spans of
// a run of nearby candidates of the group are read in one transfer, in file order, and each slot's walk takes its
// bytes from there. The first batch of a scan is small (a scan that stops at its first match reads little more
// than that record); each further batch of the scan may be twice as long, up to the buffer.
constexpr uint64_t kBatchFirst = 4096;
constexpr uint64_t kBatchMax = kAamGroupBytes;  // the group buffer's size

struct SpanBatch {
  const AamDescriptor* owner = nullptr;  // the scan that batches its reads, or none
  FileHandle data;                       // its data file
  bool forward = true;
  bool valid = false;
  bool ended = false;  // the file ends at start + length
  uint64_t start = 0;
  uint64_t length = 0;
  uint64_t limit = kBatchFirst;
  uint8_t* bytes = nullptr;  // the task's group buffer while valid
};

thread_local SpanBatch t_batch;

// The candidates of the group after (forward) or before the current one, in scan order: false when none is left.
bool StepCandidate(const AamDescriptor& aam, bool forward, int& byte, int& bit) {
  for (;;) {
    bit += forward ? 1 : -1;
    if (bit > 7 || bit < 0) {
      byte += forward ? 1 : -1;
      bit = forward ? 0 : 7;
      if (byte > 255 || byte < 0) return false;
      while (aam.Candidates[byte] == 0) {
        byte += forward ? 1 : -1;
        if (byte > 255 || byte < 0) return false;
      }
    }
    if (aam.Candidates[byte] & (1u << bit)) return true;
  }
}

// Fills the batch with the span wanted and the spans of the candidates that follow it in the scan's direction, as
// many as the batch's limit covers. False when the batch cannot serve (no buffer, a failed read).
bool FillBatch(DataFileDesc& data, const AamDescriptor& aam, SpanRange wanted) {
  SpanBatch& b = t_batch;
  b.bytes = AamGroupBuffer();
  if (!b.bytes) return false;
  uint64_t lo = wanted.offset, hi = wanted.offset + wanted.length;
  int byte = aam.CandByte, bit = aam.CandBit;
  while (StepCandidate(aam, b.forward, byte, bit)) {
    const uint64_t slot = (aam.GroupBase + static_cast<uint64_t>(byte)) * 8 + static_cast<uint64_t>(bit);
    const SpanRange next = SpanOf(aam, slot * aam.SlotSize);
    const uint64_t from = next.offset < lo ? next.offset : lo;
    const uint64_t to = next.offset + next.length > hi ? next.offset + next.length : hi;
    if (to - from > b.limit) break;
    lo = from;
    hi = to;
  }
  const int64_t got = AamIoReadAt(data.Handle, lo, b.bytes, hi - lo);
  if (got < 0) return false;
  b.start = lo;
  b.length = static_cast<uint64_t>(got);
  b.ended = b.length < hi - lo;
  b.valid = true;
  b.limit = b.limit * 2 > kBatchMax ? kBatchMax : b.limit * 2;
  return true;
}

// The bytes of a slot's span in the scan's batch (filling the batch when it does not hold them), and how many of
// them the file has; null when no batching scan runs or the batch cannot serve.
const uint8_t* BatchedSpan(DataFileDesc& data, const AamDescriptor& aam, SpanRange r, uint64_t* available) {
  SpanBatch& b = t_batch;
  if (b.owner != &aam || r.length > kBatchMax) return nullptr;
  auto covers = [&] {
    return b.valid && r.offset >= b.start && (r.offset + r.length <= b.start + b.length || b.ended);
  };
  if (!covers() && (!FillBatch(data, aam, r) || !covers())) return nullptr;
  const uint64_t at = r.offset - b.start;
  *available = at < b.length ? (b.length - at < r.length ? b.length - at : r.length) : 0;
  return b.bytes + at;
}

// Reads a slot's span into out (zeroed before): from the batch when a batching scan runs, else from the file.
void ReadSpanBytes(DataFileDesc& data, const AamDescriptor& aam, SpanRange r, uint8_t* out, bool batched) {
  uint64_t n = 0;
  const uint8_t* bytes = batched ? BatchedSpan(data, aam, r, &n) : nullptr;
  if (!bytes) {
    AamIoReadAt(data.Handle, r.offset, out, r.length);
    return;
  }
  // Bytes past the end of the file read as the zeros of a short read.
  if (n) std::memcpy(out, bytes, n);
}

// A fixed file's candidate whose whole slot the scan's batch holds is verified there: true when its record does not
// pass the keys, so that the slot need not be loaded.
bool BatchRejects(DataFileDesc& data, const AamDescriptor& aam) {
  if (!aam.Fixed()) return false;
  const SpanRange r = SpanOf(aam, aam.SlotPosition);
  uint64_t n = 0;
  const uint8_t* bytes = BatchedSpan(data, aam, r, &n);
  return bytes && n == r.length && !AamVerifyKeys(aam, bytes, n);
}

// Reads the text of the slot at aam.SlotPosition into the buffer (through the scan's batch when batched).
void LoadSlot(DataFileDesc& data, AamDescriptor& aam, bool batched = false) {
  std::memset(aam.RecordBuffer, 0, aam.RecordBufferSize);
  const SpanRange r = SpanOf(aam, aam.SlotPosition);
  uint8_t* out = aam.RecordBuffer + 1;
  if (aam.Fixed() || aam.SlotPosition == 0) out = aam.Text();
  if (!aam.Fixed() && aam.SlotPosition == 0) {
    // The file start reads as a record boundary.
    aam.RecordBuffer[1] = LastTerminator(aam.Rules);
    if (aam.Rules.TerminatorLength >= 2) aam.RecordBuffer[0] = aam.Rules.Terminator1;
  }
  ReadSpanBytes(data, aam, r, out, batched);
}

}  // namespace

bool AamMatchText(const uint8_t* key, const uint8_t* record, size_t available, uint32_t textLength,
                  uint32_t tailLength, uint32_t column, int dontCare, bool fold, const AamTextRules& rules) {
  const uint8_t* up = CaseTable(rules);
  size_t i = 0;
  uint32_t col = column;
  for (uint32_t k = 0; k < textLength; ++k) {
    int rc = TakeChar(record, available, i, col, rules);
    int kc = key[k];
    if (kc == dontCare || kc == rc) continue;
    if (fold && up[kc] == up[rc]) continue;
    return false;
  }
  for (uint32_t t = 0; t < tailLength; ++t) {
    if (EndsAt(record, available, i, rules)) return true;
    uint8_t c = record[i];
    if (c == ' ') {
      ++col;
    } else if (c == '\t') {
      uint32_t stop = (col | 7) + 1;
      t += stop - col - 1;
      col = stop;
    } else {
      return false;
    }
    ++i;
  }
  return true;
}

bool AamSelectMatch(const uint8_t* value, const uint8_t* record, size_t available, uint8_t op, uint32_t length,
                    uint32_t column, const AamTextRules& rules) {
  size_t i = 0;
  uint32_t col = column;
  bool allEqual = true;
  for (uint32_t k = 0; k < length; ++k)
    if (TakeChar(record, available, i, col, rules) != value[k]) allEqual = false;
  return op == '=' ? allEqual : !allEqual;
}

bool AamSelect(const AamDescriptor& aam, const uint8_t* record, size_t available) {
  const AamHeader& h = aam.Header;
  if (h.SelectLength == 0) return true;
  if (aam.Fixed()) {
    bool allEqual = true;
    for (uint32_t k = 0; k < h.SelectLength; ++k) {
      size_t i = h.SelectPosition + k;
      if (i >= available || record[i] != h.SelectValue[k]) allEqual = false;
    }
    return h.SelectOperator == '=' ? allEqual : !allEqual;
  }
  size_t at = 0;
  if (!WalkTo(record, available, h.SelectPosition, aam.Rules, at)) return false;
  return AamSelectMatch(h.SelectValue, record + at, available - at, h.SelectOperator, h.SelectLength,
                        h.SelectPosition, aam.Rules);
}

bool AamVerifyKeys(const AamDescriptor& aam, const uint8_t* record, size_t available) {
  if (!aam.Fixed() && aam.Header.SelectLength != 0 && !AamSelect(aam, record, available)) return false;
  for (int k = 0; k <= kAamMaxQueryKeys && aam.Keys[k].Type != kAamKeyEnd; ++k)
    if (!VerifyKey(aam, aam.Keys[k], record, available)) return false;
  return true;
}

int AamReadSpan(DataFileDesc& data, AamDescriptor& aam, bool forward) {
  const uint64_t slot = (aam.GroupBase + aam.CandByte) * 8 + aam.CandBit;
  aam.SlotPosition = slot * aam.SlotSize;
  aam.SlotByte = static_cast<uint8_t>(aam.CandByte);
  t_batch.forward = forward;
  aam.RecordLoaded = false;
  if (BatchRejects(data, aam)) {
    aam.SpanOffset = 0;  // nothing in this slot
    return 0;
  }
  LoadSlot(data, aam, true);
  if (aam.Fixed())
    aam.SpanOffset = 2;  // the slot's one record, not yet verified
  else
    aam.SpanOffset = forward ? 1 : 2 + aam.SlotSize;
  return 0;
}

int AamNextInSpan(DataFileDesc& data, AamDescriptor& aam) {
  if (aam.SpanOffset == 0) return 0;
  if (aam.Fixed()) {
    aam.SpanOffset = 0;
    return TakeRecordAt(aam, 2) ? 1 : 0;
  }
  const uint32_t slotEnd = 2 + aam.SlotSize;
  uint32_t p = aam.SpanOffset;
  for (;;) {
    p = NextStart(aam, p);
    if (p >= slotEnd) {
      aam.SpanOffset = 0;
      return 0;
    }
    if (TakeRecordAt(aam, p)) {
      aam.SpanOffset = p;
      return 1;
    }
  }
}

int AamPriorInSpan(DataFileDesc& data, AamDescriptor& aam) {
  if (aam.SpanOffset == 0) return 0;
  if (aam.Fixed()) {
    aam.SpanOffset = 0;
    return TakeRecordAt(aam, 2) ? 1 : 0;
  }
  // The records of the slot in reverse order: the last start before the walk pointer, as the forward walk finds
  // the starts (so that both directions see the same records).
  const uint32_t slotEnd = 2 + aam.SlotSize;
  uint32_t w = aam.SpanOffset;
  for (;;) {
    uint32_t best = 0;
    uint32_t p = 1;
    for (;;) {
      uint32_t q = NextStart(aam, p);
      if (q >= slotEnd || q >= w || q == p) break;
      best = q;
      p = q;
    }
    if (best == 0) {
      aam.SpanOffset = 0;
      return 0;
    }
    if (TakeRecordAt(aam, best)) {
      aam.SpanOffset = best;
      return 1;
    }
    w = best;
  }
}

AamSpanBatchScope::AamSpanBatchScope(const AamDescriptor& aam, FileHandle data)
    : previous_(t_batch.owner), previousData_(t_batch.data) {
  TaskContext* ctx = CurrentTaskContext();
  // Inside a transaction every byte read is part of what the commit checks: reads stay the candidates' own.
  t_batch.owner = ctx && ctx->TxLevel != 0 ? nullptr : &aam;
  t_batch.data = data;
  t_batch.valid = false;
  t_batch.limit = kBatchFirst;
}

AamSpanBatchScope::~AamSpanBatchScope() {
  t_batch.owner = previous_;
  t_batch.data = previousData_;
  t_batch.valid = false;
  t_batch.limit = kBatchFirst;
}

void AamSpanBatchForget() { t_batch.valid = false; }

void AamPrefilterCandidates(AamDescriptor& aam) {
  const SpanBatch& b = t_batch;
  if (b.owner != &aam || !aam.Fixed() || aam.SlotSize == 0) return;
  // The group's first slot: byte 0, bit 0 of its candidates.
  const uint64_t start = aam.GroupBase * 8 * aam.SlotSize;
  uint64_t available = 0, ticket = 0;
  const uint8_t* base = FileMirrorView(b.data, start, &available, &ticket);
  if (!base) return;
  uint8_t kept[sizeof aam.Candidates];
  std::memcpy(kept, aam.Candidates, sizeof kept);
  // The slots the copy holds whole (the others are left to the scan, as its batch would leave them), in file order.
  uint16_t slots[sizeof aam.Candidates * 8];
  size_t count = 0;
  for (size_t i = 0; i < sizeof aam.Candidates; ++i) {
    const uint8_t byte = aam.Candidates[i];
    for (int bit = 0; bit < 8; ++bit) {
      if (!(byte & (1u << bit))) continue;
      const uint64_t at = (uint64_t{i} * 8 + static_cast<uint64_t>(bit)) * aam.SlotSize;
      if (at <= available && available - at >= aam.SlotSize) slots[count++] = static_cast<uint16_t>(i * 8 + bit);
    }
  }
  // The records lie apart in memory: the ones checked a few steps later are fetched while one is checked.
  constexpr size_t kAhead = 16;
  for (size_t k = 0; k < count; ++k) {
    if (k + kAhead < count) __builtin_prefetch(base + uint64_t{slots[k + kAhead]} * aam.SlotSize);
    const uint64_t slot = slots[k];
    if (!AamVerifyKeys(aam, base + slot * aam.SlotSize, aam.SlotSize))
      aam.Candidates[slot / 8] = static_cast<uint8_t>(aam.Candidates[slot / 8] & ~(1u << (slot % 8)));
  }
  // A change of the data file ran beside the checks: the scan checks every candidate itself.
  if (!FileMirrorStillGood(b.data, ticket)) std::memcpy(aam.Candidates, kept, sizeof kept);
}

void AamRefreshSpan(DataFileDesc& data, AamDescriptor& aam) {
  if (aam.SpanOffset == 0) return;
  const uint32_t keep = aam.SpanOffset;
  LoadSlot(data, aam);
  aam.SpanOffset = keep;
  aam.RecordLoaded = false;
}

bool AamRecheckRecord(DataFileDesc& data, AamDescriptor& aam) {
  const uint32_t offset = aam.RecordOffset;
  if (aam.Fixed()) {
    std::memset(aam.RecordBuffer, 0, aam.RecordBufferSize);
    AamIoReadAt(data.Handle, aam.SlotPosition, aam.Text(), aam.SlotSize);
  } else {
    const uint32_t keep = aam.SpanOffset;
    LoadSlot(data, aam);
    aam.SpanOffset = keep;
  }
  if (offset >= aam.SpanEnd()) return false;
  return TakeRecordAt(aam, offset);
}

void AamHashRecord(DataFileDesc& data, AamDescriptor& aam, uint8_t bit) {
  size_t avail = aam.RecordBufferSize > aam.RecordOffset ? aam.RecordBufferSize - aam.RecordOffset : 0;
  size_t wanted = size_t{aam.RecordLen} + aam.Rules.TerminatorLength;
  if (wanted < avail) avail = wanted;
  AamHashRecordText(aam.Header, aam.Rules, aam.RecordBuffer + aam.RecordOffset, avail, bit, aam.HashFlags);
}

void AamHashOldKeys(DataFileDesc& data, AamDescriptor& aam) {
  for (auto& f : aam.HashFlags) f &= kAamHashQuery;
  const size_t avail = size_t{aam.RecordLen} + aam.Rules.TerminatorLength;
  if (aam.Fixed() && AamSelect(aam, aam.RecordBuffer + aam.RecordOffset, avail)) AamHashRecord(data, aam, kAamHashOld);
}

ErrorCode AamReplaceKeys(DataFileDesc& data, AamDescriptor& aam, uint64_t position) {
  const size_t avail = size_t{aam.RecordLen} + aam.Rules.TerminatorLength;
  if (AamSelect(aam, aam.RecordBuffer + aam.RecordOffset, avail)) {
    AamHashRecord(data, aam, kAamHashNew);
  } else {
    for (auto& f : aam.HashFlags) f &= static_cast<uint8_t>(~kAamHashNew);
  }
  AamSetSlot(aam, position);
  ErrorCode rc = AamSetBits(aam, kAamHashOld | kAamHashNew, kAamHashNew);
  if (rc == kOk && aam.Fixed()) AamClearBits(aam, kAamHashOld | kAamHashNew, kAamHashOld, true);
  return rc;
}

ErrorCode AamPositionRecord(DataFileDesc& data, AamDescriptor& aam) {
  if (!(data.FlagsB & kFlagBCurrentRecord)) return kAamErrNoCurrent;
  if (aam.RecordLoaded && data.TargetPosition == aam.CachedPosition) {
    AamSetSlot(aam, aam.CachedPosition);
    return kOk;
  }
  const uint64_t pos = data.TargetPosition;
  aam.CachedPosition = pos;
  AamSetSlot(aam, pos);
  std::memset(aam.RecordBuffer, 0, aam.RecordBufferSize);
  AamIoReadAt(data.Handle, pos, aam.Text(), aam.SlotSize);
  aam.SpanOffset = 0;
  aam.RecordOffset = 2;
  aam.RecordLen = RecordLengthAt(aam.Text(), aam.SlotSize, aam.Rules);
  if (aam.Fixed()) aam.RecordLen = aam.Header.RecordLength;
  aam.RecordLoaded = true;
  return kOk;
}

int AamFreeDescriptor(AamDescriptor& aam) {
  const int saved = errno;
  int rc = 0;
  if (aam.Handle.valid()) rc = FileClose(aam.Handle);
  TaskContext* ctx = CurrentTaskContext();
  auto release = [&](void* block) {
    if (!block) return;
    if (ctx && ctx->Callbacks.Free)
      ctx->Callbacks.Free(block);
    else
      std::free(block);
  };
  release(aam.Name);
  release(aam.SavedKeys);
  aam = AamDescriptor{};
  errno = saved;
  return rc;
}

}  // namespace talfm
