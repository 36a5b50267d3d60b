// AAM indexes of the tables: the attachment of an AAM index file, the slot and key bits of the rows that the table
// engine inserts, updates and deletes, the free slots of a table's deleted-record AAM, and the lookup of a wildcard
// value through an attached AAM during a selection.
//
// The bits are set and cleared by the AAM engine's sector layer and the rows are hashed by its one hash, so that
// the index stays the one the AAM requests and the builder read and write.
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cstring>
#include <new>
#include <vector>

#include "admin/admin_task.h"
#include "core/task_locals.h"
#include "fileio/bytes.h"
#include "fileio/file_handle.h"
#include "fileio/file_names.h"
#include "fileio/task_context.h"
#include "index/aam_io.h"
#include "server/request_buffers.h"
#include "services/request_view.h"
#include "services/table_access.h"

namespace talfm {

namespace {

constexpr uint32_t kItemOpenAamFile = 19;
constexpr size_t kAttachNameOffset = 21;
constexpr uint8_t kDontCare = '_';
constexpr uint8_t kVariableFlags = 0x2A;  // variable, compressed or append file: no fixed slots to reuse

// The slot position and cursor of the running lookup survive a change of another row's bits.
struct KeepCursor {
  AamDescriptor& a;
  uint64_t groupBase;
  uint8_t slotByte, slotMask;
  uint16_t candByte, candBit;
  explicit KeepCursor(AamDescriptor& d)
      : a(d), groupBase(d.GroupBase), slotByte(d.SlotByte), slotMask(d.SlotMask), candByte(d.CandByte),
        candBit(d.CandBit) {}
  ~KeepCursor() {
    a.GroupBase = groupBase;
    a.SlotByte = slotByte;
    a.SlotMask = slotMask;
    a.CandByte = candByte;
    a.CandBit = candBit;
  }
};

uint32_t SlotSizeOf(const OdbcTable& t, const AamDescriptor& a) {
  return uint32_t{a.Header.RecordLength} + t.terminatorLength;
}

uint64_t SlotMapOffset(const AamDescriptor& a) {
  return (a.GroupBase + a.HeaderSectors) * kAamSectorSize + a.SlotByte;
}

// Appends zero blocks to the index file until the current group is in it.
bool ExtendToGroup(AamDescriptor& a) {
  int64_t size = AamIoSize(a.Handle);
  if (size < 0) return false;
  const uint64_t needed = (a.GroupBase + a.HeaderSectors + kAamGroupSectors) * kAamSectorSize;
  static const uint8_t zeros[1024] = {};
  for (uint64_t at = static_cast<uint64_t>(size); at < needed;) {
    uint64_t n = needed - at < sizeof zeros ? needed - at : sizeof zeros;
    if (AamIoWriteAt(a.Handle, at, zeros, n) != static_cast<int64_t>(n)) return false;
    at += n;
  }
  return true;
}

std::string BaseNameOf(const std::string& name) {
  size_t at = name.find_last_of(":/\\");
  return at == std::string::npos ? name : name.substr(at + 1);
}

MutableByteView Reply() {
  std::vector<uint8_t>& m = Task().MessageBuffer;
  return MutableByteView(m.data(), m.size());
}

// Reads and checks the header of an opened index file: 0 or 202.
int ReadHeader(AamDescriptor& a) {
  uint8_t image[1024] = {};
  int64_t got = AamIoReadAt(a.Handle, 0, image, sizeof image);
  if (got != 1024 && got != 768 && got != 512) return kOdbcNotAam;
  ByteView view(image, static_cast<size_t>(got));
  AamHeader& h = a.Header;
  int maxKeys = kAamMaxKeys;
  if (!AamHasSignature(view)) {
    if (!AamHeaderFromOld(view, h)) return kOdbcNotAam;
    a.State |= kAamStateOldForm;
    a.HeaderSectors = kAamOldHeaderSectors;
    maxKeys = kAamOldMaxKeys;
  } else {
    if (got < static_cast<int64_t>(kAamHeaderSize) || !AamDecodeHeader(view, h)) return kOdbcNotAam;
    a.HeaderSectors = kAamHeaderSectors;
  }
  if (h.Marker == kAamMarkerSwapped) {
    AamSwapHeader(h);
    h.Marker = kAamMarker;
  } else if (h.Marker != kAamMarker) {
    return kOdbcNotAam;
  }
  // The key fields and the selection lie inside the record: every hash and compare stays inside the row.
  if (AamValidateHeader(h, maxKeys) != 0) return kOdbcNotAam;
  return 0;
}

bool SameChar(uint8_t value, uint8_t field, bool fold, const uint8_t* upper) {
  if (value == kDontCare) return true;
  return fold ? upper[value] == upper[field] : value == field;
}

bool MatchAt(const OdbcAamIndex& x, const uint8_t* field, uint32_t at, bool fold, const uint8_t* upper) {
  for (uint32_t i = 0; i < x.lookupLength; ++i)
    if (!SameChar(x.lookup[i], field[at + i], fold, upper)) return false;
  return true;
}

// The row's key field matches the lookup value: the candidates of the bit sectors are only likely rows.
bool RowMatches(const OdbcAamIndex& x, const uint8_t* row, uint32_t rowLength) {
  const AamHeader& h = x.aam.Header;
  const uint32_t start = h.KeyColumn(x.lookupField), length = h.KeyLength[x.lookupField];
  std::vector<uint8_t> field(length);
  for (uint32_t i = 0; i < length; ++i) field[i] = start + i < rowLength ? row[start + i] : ' ';
  const bool fold = x.aam.Fold();
  const uint8_t* upper = x.aam.Rules.UpperTable ? x.aam.Rules.UpperTable : AamDefaultUpper();
  const uint32_t n = x.lookupLength;
  if (n > length) return false;
  switch (x.lookupKind) {
    case kOdbcAamBegins: return MatchAt(x, field.data(), 0, fold, upper);
    case kOdbcAamEnds: return MatchAt(x, field.data(), length - n, fold, upper);
    case kOdbcAamContains:
      for (uint32_t at = 0; at + n <= length; ++at)
        if (MatchAt(x, field.data(), at, fold, upper)) return true;
      return false;
    default:
      if (!MatchAt(x, field.data(), 0, fold, upper)) return false;
      for (uint32_t i = n; i < length; ++i)
        if (field[i] != ' ') return false;
      return true;
  }
}

bool IsTerminator(const OdbcTable& t, const uint8_t* b) {
  for (uint8_t i = 0; i < t.terminatorLength; ++i)
    if (b[i] != t.terminator[i]) return false;
  return true;
}

// Where the first record of a candidate's span starts: a record may start anywhere in it, and one that starts
// before it may reach into it. Past the span's end when none starts there.
uint64_t SpanStart(const OdbcTable& t, const OdbcAamIndex& x) {
  const uint64_t pos = x.candidatePosition;
  const uint8_t n = t.terminatorLength;
  if (n == 0 || pos < n) return pos;
  uint8_t before[2] = {};
  if (AamIoReadAt(t.desc.Handle, pos - n, before, n) != n) return pos;
  if (IsTerminator(t, before) || before[n - 1] == 0) return pos;  // zero bytes are skipped by the decoding
  // Inside a record: its end is the terminator at or after the span's start.
  uint8_t buffer[512];
  uint64_t at = pos;
  uint8_t previous = before[n - 1];
  for (;;) {
    int64_t got = AamIoReadAt(t.desc.Handle, at, buffer, sizeof buffer);
    if (got <= 0) return x.candidateEnd;
    for (int64_t i = 0; i < got; ++i) {
      const uint8_t b = buffer[i];
      if ((n == 1 && b == t.terminator[0]) || (n == 2 && previous == t.terminator[0] && b == t.terminator[1]))
        return at + static_cast<uint64_t>(i) + 1;
      previous = b;
    }
    at += static_cast<uint64_t>(got);
    if (at >= x.candidateEnd + t.recordLength + n) return x.candidateEnd;
  }
}

// Scan mode: the next record of the current span that passes the lookup and the conditions: 0, 1 none left in
// the span, or a failure.
int NextInSpan(OdbcTable& t, OdbcAamIndex& x) {
  t.readBase = x.scanNext;
  t.readCount = 0;
  t.readOffset = 0;
  if (int r = OdbcReadBytes(t)) return r;
  for (;;) {
    int r = OdbcDecodeRecord(t);
    x.scanNext = t.readBase + t.readOffset;
    if (r == kOdbcEndOfData) return r;
    if (r != 0) return r;
    if (t.rowPosition >= x.candidateEnd) return kOdbcEndOfData;
    if (OdbcWrittenInSelection(t)) continue;
    if (RowMatches(x, t.row.data(), t.rowLength) && OdbcTestConditions(t, nullptr)) return 0;
  }
}

// The next candidate slot whose row is there and passes the lookup and the conditions: 0, 1 end of data, or a
// failure of the row's read.
int NextCandidateRow(OdbcTable& t, OdbcAamIndex& x) {
  AamDescriptor& a = x.aam;
  const uint32_t slotSize = SlotSizeOf(t, a);
  for (;;) {
    if (x.inSpan) {
      int r = NextInSpan(t, x);
      if (r != kOdbcEndOfData) return r;
      x.inSpan = false;
    }
    if (AamNextCandidate(a) != 1) return kOdbcEndOfData;
    const uint64_t slot = (a.GroupBase + a.CandByte) * 8 + a.CandBit;
    x.candidatePosition = slot * slotSize;
    x.candidateLength = a.Header.RecordLength;
    x.candidateEnd = x.candidatePosition + slotSize;
    if (x.scanMode) {
      x.scanNext = SpanStart(t, x);
      x.inSpan = x.scanNext < x.candidateEnd;
      continue;
    }
    int r = OdbcReadAt(t, x.candidatePosition);
    if (r == kOdbcEndOfData || r == kOdbcDeleted) continue;
    if (r != 0) return r;
    if (x.candidatePosition != t.rowPosition || OdbcWrittenInSelection(t)) continue;
    if (!RowMatches(x, t.row.data(), t.rowLength)) continue;
    if (OdbcTestConditions(t, nullptr)) return 0;
  }
}

}  // namespace

void OdbcFreeAam(OdbcAamIndex* x) {
  AamFreeDescriptor(x->aam);
  delete x;
}

int OdbcAamInsertKeys(OdbcTable& t, OdbcAamIndex& x, const uint8_t* row, uint32_t rowLength, uint64_t position) {
  AamDescriptor& a = x.aam;
  if (!a.Handle.valid()) return kOdbcAamNotOpen;
  KeepCursor keep(a);
  a.SlotSize = SlotSizeOf(t, a);
  AamSetSlot(a, position);
  uint8_t byte = 0;
  if (AamReadByte(a, SlotMapOffset(a), &byte) != 0) {
    if (!ExtendToGroup(a)) return kOdbcAamExtend;
    if (AamReadByte(a, SlotMapOffset(a), &byte) != 0) return kOdbcAamSlotMap;
  }
  byte |= a.SlotMask;
  if (AamWriteByte(a, SlotMapOffset(a), &byte) != 0) return kOdbcAamBitWrite;
  if (!AamSelect(a, row, rowLength)) return 0;
  AamHashRecordText(a.Header, a.Rules, row, rowLength, kAamHashNew, a.HashFlags);
  return AamSetBits(a, kAamHashNew, kAamHashNew) == kOk ? 0 : kOdbcAamBitWrite;
}

int OdbcAamDeleteKeys(OdbcTable& t, OdbcAamIndex& x, const uint8_t* row, uint32_t rowLength, uint64_t position) {
  AamDescriptor& a = x.aam;
  if (!a.Handle.valid()) return kOdbcAamNotOpen;
  // The slots of variable-length records hold several records: their bits stay.
  if (a.Header.Variable()) return 0;
  KeepCursor keep(a);
  a.SlotSize = SlotSizeOf(t, a);
  AamSetSlot(a, position);
  AamHashRecordText(a.Header, a.Rules, row, rowLength, kAamHashOld, a.HashFlags);
  AamClearBits(a, kAamHashOld, kAamHashOld, false);
  return 0;
}

int OdbcAamTakeFreeSlot(OdbcTable& t, OdbcAamIndex& x, uint64_t& position) {
  AamDescriptor& a = x.aam;
  if (!a.Handle.valid() || (a.Header.Flags & kVariableFlags)) return 1;
  const uint32_t slotSize = SlotSizeOf(t, a);
  const int64_t end = AamIoSize(t.desc.Handle);
  if (end < 0 || slotSize == 0) return 1;
  std::vector<uint8_t> slotBytes(slotSize);
  for (uint64_t group = 0;; ++group) {
    uint8_t map[kAamSectorSize];
    if (AamReadSector(a, group * kAamGroupSectors + a.HeaderSectors, map) != 0) return 1;
    for (uint32_t b = 0; b < kAamSectorSize; ++b) {
      for (uint32_t bit = 0; bit < 8; ++bit) {
        if (map[b] & (1u << bit)) continue;
        const uint64_t at = (group * kAamSlotsPerGroup + b * 8 + bit) * slotSize;
        // Slots at the end of the file are appended to.
        if (at >= static_cast<uint64_t>(end)) return 1;
        // A slot is reused only when its record is deleted: a map that has fallen behind the data file never
        // makes a row overwrite another.
        int64_t got = AamIoReadAt(t.desc.Handle, at, slotBytes.data(), slotSize);
        if (got <= 0) return 1;
        bool zero = true;
        for (int64_t i = 0; i < got && zero; ++i) zero = slotBytes[static_cast<size_t>(i)] == 0;
        if (!zero) continue;
        position = at;
        return 0;
      }
    }
  }
}

bool OdbcKeysChanged(const OdbcAamIndex& x, const OdbcTable& t) {
  const AamHeader& h = x.aam.Header;
  auto differs = [&](uint32_t start, uint32_t length) {
    if (start + length > t.rowLength || start + length > t.oldRowLength) return true;
    return std::memcmp(t.row.data() + start, t.oldRow.data() + start, length) != 0;
  };
  for (int k = 0; k < h.KeyCount(); ++k) {
    if (h.KeyIsExcluded(k)) continue;
    if (differs(h.KeyColumn(k), h.KeyLength[k])) return true;
  }
  // A change of the selection field can let the row in or keep it out.
  return h.SelectLength > 0 && differs(h.SelectPosition, h.SelectLength);
}

int OdbcAamFirst(OdbcTable& t) {
  OdbcAamIndex& x = *t.aamInUse;
  AamDescriptor& a = x.aam;
  if (!a.Handle.valid()) return kOdbcAamNotOpen;
  const OdbcCondition& c = t.conditions[t.indexCondition];
  uint32_t from = 0, to = c.valueLength;
  bool leading = to > 0 && c.value[0] == '%';
  if (leading) from = 1;
  bool trailing = to > from && c.value[to - 1] == '%';
  if (trailing) --to;
  if (from >= to) return kOdbcNoRow;
  for (uint32_t i = from; i < to; ++i)
    if (c.value[i] == '%') return kOdbcNoRow;
  const AamHeader& h = a.Header;
  if (t.aamField >= h.KeyCount() || h.KeyIsExcluded(t.aamField)) return kOdbcNoRow;
  const uint32_t fieldStart = h.KeyColumn(t.aamField), fieldLength = h.KeyLength[t.aamField];
  x.lookupLength = to - from;
  std::memcpy(x.lookup, c.value + from, x.lookupLength);
  x.lookupField = t.aamField;
  x.lookupKind = leading ? (trailing ? kOdbcAamContains : kOdbcAamEnds) : (trailing ? kOdbcAamBegins : kOdbcAamWhole);
  // A value longer than its field matches no row.
  if (x.lookupLength > fieldLength) return kOdbcEndOfData;
  uint8_t flags = 0;
  uint32_t column = fieldStart;
  switch (x.lookupKind) {
    case kOdbcAamBegins: flags = kAamHashLeft; break;
    case kOdbcAamEnds:
      flags = kAamHashRight;
      column = fieldStart + fieldLength - x.lookupLength;
      break;
    case kOdbcAamContains: break;
    default:
      // A value shorter than its field ends in the field's blanks, which give no right fragments.
      flags = x.lookupLength == fieldLength ? (kAamHashLeft | kAamHashRight) : kAamHashLeft;
      break;
  }
  for (auto& f : a.HashFlags) f &= static_cast<uint8_t>(~kAamHashQuery);
  if (AamHashField(flags, x.lookup, x.lookupLength, column, kDontCare, a.Fold(), kAamHashQuery, a.HashFlags,
                   x.lookupLength, a.Rules, t.aamField + 1) != 2)
    return kOdbcNoRow;
  a.SlotSize = SlotSizeOf(t, a);
  a.GroupBase = static_cast<uint64_t>(0) - kAamGroupSectors;
  a.CandByte = 0;
  a.CandBit = 0;
  a.SlotMask = 0;
  x.inSpan = false;
  if (AamNextGroup(a) != 0) return kOdbcEndOfData;
  return NextCandidateRow(t, x);
}

int OdbcAamNext(OdbcTable& t) {
  OdbcAamIndex& x = *t.aamInUse;
  if (!x.aam.Handle.valid()) return kOdbcAamNotOpen;
  return NextCandidateRow(t, x);
}

ErrorCode OdbcCmdAttachAam() {
  RequestView request;
  uint32_t id = 0;
  uint16_t indexId = 0;
  uint8_t deleted = 0;
  const char* name = nullptr;
  if (!request.U32(12, id) || !request.U16(16, indexId) || !request.U8(20, deleted) ||
      !request.Text(kAttachNameOffset, name) || std::strlen(name) > kOdbcMaxNameLength || indexId > 0xFF)
    return RequestView::Refuse();
  OdbcTable* tp = OdbcFindTable(id);
  if (!tp) return kOdbcUnknownTable;
  OdbcTable& t = *tp;
  if (!(t.flags & kOdbcOpen)) return kOdbcNotOpen;
  AdmAddItem(kItemOpenAamFile, name, nullptr);
  auto* x = new (std::nothrow) OdbcAamIndex();
  if (!x) return kOdbcNoMemory;
  x->indexId = indexId;
  x->deletedRecords = deleted != 0;
  AamDescriptor& a = x->aam;
  int flags = O_RDWR;
  a.OpenMode = kModeShared;
  if (t.flags & kOdbcExclusive) {
    a.OpenMode = kModeExclusive;
  } else if (t.flags & kOdbcReadOnly) {
    flags = O_RDONLY;
    a.OpenMode = kModeReadOnly;
  }
  a.Handle = OpenWithSearch(&t.desc, name, flags, kNameModeNone);
  if (!a.Handle.valid()) {
    delete x;
    return kOdbcAamOpenFailed;
  }
  FileControl(a.Handle, F_SETFD, FD_CLOEXEC);
  if (int rc = ReadHeader(a)) {
    OdbcFreeAam(x);
    return static_cast<ErrorCode>(rc);
  }
  AamHeader& h = a.Header;
  std::string base = BaseNameOf(std::string(h.DataName, strnlen(h.DataName, sizeof h.DataName)));
  if (strcasecmp(base.c_str(), t.baseName.c_str()) != 0) {
    OdbcFreeAam(x);
    return kOdbcAamOtherFile;
  }
  h.DontCare = kDontCare;
  if (h.Flags & kAamFlagFold) a.State |= kAamStateFold;
  x->scanMode = (h.Flags & kAamFlagVariable) != 0;
  a.Rules.TerminatorLength = t.terminatorLength;
  a.Rules.Terminator1 = t.terminator[0];
  a.Rules.Terminator2 = t.terminator[1];
  a.Rules.OldForm = (a.State & kAamStateOldForm) != 0;
  TaskContext* ctx = CurrentTaskContext();
  a.Rules.UpperTable = ctx ? ctx->AamUpperTable : nullptr;
  a.SlotSize = SlotSizeOf(t, a);

  x->next = t.aamList;
  t.aamList = x;
  if (x->deletedRecords) t.deletedAam = x;

  // The reply: the header's flags and key fields, up to the last one in use.
  int last = 0;
  for (int k = 0; k < kAamMaxKeys; ++k)
    if (h.KeyStart[k] != 0 || h.KeyLength[k] != 0) last = k;
  const uint32_t count = static_cast<uint32_t>(last) + 1;
  const uint32_t length = 16 + 4 * count;
  TaskLocals& task = Task();
  if (task.MessageBuffer.size() < length) return kOdbcNoMemory;
  bool listed = false;
  for (OdbcAamIndex* y = t.aamList; y && !listed; y = y->next) listed = y->indexId == indexId;
  if (!listed) return kOdbcNoRow;
  BuildShortReply(length, kMsgOdbcAttachAamReply);
  MutableByteView r = Reply();
  r.PutU8(12, h.Flags);
  r.PutU8(13, static_cast<uint8_t>(count));
  r.PutU8(14, 0);
  r.PutU8(15, 0);
  for (uint32_t k = 0; k < count; ++k) {
    r.PutU16(16 + 4 * k, static_cast<uint16_t>(h.KeyStart[k]));
    r.PutU16(18 + 4 * k, h.KeyLength[k]);
  }
  task.ReplyStandard = 0;
  return 0;
}

}  // namespace talfm
