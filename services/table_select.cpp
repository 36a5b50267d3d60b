// Selection of table rows by column conditions: the choice of an index (attached ISI, a temporary ISI built with
// the INDEX utility, an attached AAM, or none), the first and next selected row on each path (sort queue, ISI
// keys, AAM candidates, file order), and the condition test that filters every path.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "fileio/file_handle.h"
#include "fileio/txt_open.h"
#include "index/isam_keys.h"
#include "index/isi_file.h"
#include "index/isi_record_keys.h"
#include "services/table_access.h"
#include "utilities/sort_index.h"

namespace talfm {

namespace {

// The total length of the key ranges of a temporary index stays below this.
constexpr uint32_t kTempKeyLimit = 90;

bool Tested(uint8_t op) {
  return op == kOdbcOpEqual || (op >= kOdbcOpAtMost && op <= kOdbcOpAbove) || op == kOdbcOpKeyEqual;
}

uint32_t KeyLength(const OdbcIsiIndex& x) {
  uint32_t n = 0;
  for (const OdbcKeySegment& s : x.segments) n += s.length;
  return n;
}

// Pads a condition's value with blanks to length (at most the value slot).
void PadValue(OdbcCondition& c, uint32_t length) {
  if (length > kOdbcMaxValueLength) length = kOdbcMaxValueLength;
  while (c.valueLength < length) c.value[c.valueLength++] = ' ';
  c.value[c.valueLength] = 0;
}

// The first key segment of the index starts at the condition's column and is at least as long.
bool StartsAt(const OdbcIsiIndex& x, const OdbcCondition& c) {
  return !x.segments.empty() && x.segments[0].start == c.offset + 1u && x.segments[0].length >= c.length;
}

bool UpperKeys(const OdbcIsiIndex& x) { return x.fd.Flags1 & kIsiUpperKeys; }

bool Backward(uint8_t op) { return op == kOdbcOpAtMost || op == kOdbcOpBelow; }
bool Range(uint8_t op) { return op >= kOdbcOpAtMost && op <= kOdbcOpAbove; }

// The prefix of a condition on the index's first column. An index of upper-case keys orders rows by their
// upper-cased bytes, so a range on it neither positions it nor ends the selection: it reads the whole index.
uint8_t PrefixOf(const OdbcIsiIndex& x, const OdbcCondition& c) {
  if (UpperKeys(x) && Range(c.op)) return 0;
  return static_cast<uint8_t>(std::min<uint32_t>({uint32_t{c.length}, KeyLength(x), kOdbcMaxValueLength}));
}

bool SelectionLocks(const OdbcTable& t) { return !(t.flags & kOdbcSelectionUnlocked); }

int Lock(OdbcTable& t, bool lock) { return SelectionLocks(t) ? OdbcLockData(t, lock) : 0; }

// The data file position that an index entry names.
uint64_t EntryPosition(const IsiFd& fd) {
  return fd.NumberMode() ? static_cast<uint64_t>(fd.Prev.qDataRecordNo) * fd.Prev.cRecordLength
                         : fd.Prev.qDataRecordNo;
}

// Continues the key of an equality condition with the conditions on the columns that follow it inside the
// index's key segments.
// Returns the bytes of the key value that position the index.
uint32_t ExtendKey(OdbcTable& t, const OdbcIsiIndex& x, OdbcCondition& first) {
  uint32_t keyAt = first.length;  // place in the key value
  uint32_t prefix = keyAt;
  size_t segment = 0;
  uint32_t column = first.offset + first.length;
  uint32_t left = x.segments[0].length - first.length;
  for (;;) {
    if (left == 0) {
      if (++segment >= x.segments.size()) return prefix;
      column = x.segments[segment].start - 1u;
      left = x.segments[segment].length;
    }
    OdbcCondition* equal = nullptr;
    for (uint8_t j = 0; j < t.conditionCount; ++j) {
      OdbcCondition& c = t.conditions[j];
      if (c.offset != column || c.length == 0 || c.length > left) continue;
      if (c.op == kOdbcOpEqual) {
        if (!equal) equal = &c;
      } else if (c.op == kOdbcOpAtMost || c.op == kOdbcOpBelow) {
        if (t.stopCondition == kOdbcNoCondition) t.stopCondition = j;
      } else if ((c.op == kOdbcOpAtLeast || c.op == kOdbcOpAbove) && !UpperKeys(x)) {
        // A start value: the lowest bytes follow it.
        if (keyAt + c.length <= kOdbcMaxValueLength) {
          std::memcpy(first.value + keyAt, c.value, c.length);
          prefix = keyAt + c.length;
        }
      }
    }
    if (!equal || keyAt + equal->length > kOdbcMaxValueLength) return prefix;
    equal->op = kOdbcOpKeyEqual;
    std::memcpy(first.value + keyAt, equal->value, equal->length);
    keyAt += equal->length;
    prefix = keyAt;
    column += equal->length;
    left -= equal->length;
  }
}

// The index choice: an equality condition on the first column of an ISI (extended over the columns after it),
// else a range condition on the first column of an attached ISI.
void ChooseIndex(OdbcTable& t) {
  for (uint8_t i = 0; i < t.conditionCount; ++i) {
    OdbcCondition& c = t.conditions[i];
    if (c.op != kOdbcOpEqual) continue;
    OdbcIsiIndex* found = nullptr;
    if (t.tempIndex) {
      if (StartsAt(*t.tempIndex, c)) found = t.tempIndex;
    } else {
      for (OdbcIsiIndex* x = t.isiList; x && !found; x = x->next)
        if (StartsAt(*x, c)) found = x;
    }
    if (!found) continue;
    c.op = kOdbcOpKeyEqual;
    t.isiInUse = found;
    t.indexCondition = i;
    t.indexId = static_cast<uint8_t>(found->indexId);
    PadValue(c, KeyLength(*found));
    t.keyPrefix = static_cast<uint8_t>(std::min<uint32_t>(ExtendKey(t, *found, c), kOdbcMaxValueLength));
    return;
  }
  for (uint8_t i = 0; i < t.conditionCount; ++i) {
    OdbcCondition& c = t.conditions[i];
    if (c.op < kOdbcOpAtMost || c.op > kOdbcOpAbove) continue;
    for (OdbcIsiIndex* x = t.isiList; x; x = x->next) {
      if (!StartsAt(*x, c)) continue;
      t.isiInUse = x;
      t.indexCondition = i;
      t.indexId = static_cast<uint8_t>(x->indexId);
      PadValue(c, KeyLength(*x));
      t.keyPrefix = PrefixOf(*x, c);
      return;
    }
  }
}

// A file name as one quoted field of the INDEX command; false for a name that the command cannot carry (a quote
// or a wildcard character in it).
bool CommandName(const std::string& name, std::string& out) {
  if (name.empty() || name.find_first_of("\"<>*|?") != std::string::npos) return false;
  out = "\"" + name + "\"";
  return true;
}

// Builds a temporary index over the columns of the conditions with the INDEX utility and opens it as the
// table's temporary index. A failure leaves the table without one (0); 206 when the table lost its lock.
int BuildTempIndex(OdbcTable& t) {
  std::vector<OdbcKeySegment> ranges;
  if (t.conditionCount == 1) {
    const OdbcCondition& c = t.conditions[0];
    if (c.length) ranges.push_back({static_cast<uint16_t>(c.offset + 1), c.length});
  } else {
    uint32_t total = 0;
    for (uint8_t i = 0; i < t.conditionCount; ++i) {
      const OdbcCondition& c = t.conditions[i];
      if (c.op != kOdbcOpEqual || c.length == 0 || total + c.length >= kTempKeyLimit) continue;
      ranges.push_back({static_cast<uint16_t>(c.offset + 1), c.length});
      total += c.length;
    }
    for (uint8_t i = 0; i < t.conditionCount; ++i) {
      const OdbcCondition& c = t.conditions[i];
      if (c.op < kOdbcOpAtMost || c.op > kOdbcOpAbove || c.length == 0 || total + c.length >= kTempKeyLimit)
        continue;
      ranges.push_back({static_cast<uint16_t>(c.offset + 1), c.length});
      break;
    }
  }
  if (ranges.empty()) return 0;

  // A new directory of the server's own in the temporary directory holds the index file: the INDEX utility
  // writes the file anew, and the directory keeps it private whatever the file's mode.
  const char* dir = getenv("TMPDIR");
  std::string pattern = std::string(dir && *dir ? dir : "/tmp") + "/odbcXXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back(0);
  if (!mkdtemp(name.data())) return 0;
  std::string tempDir = name.data();
  std::string indexName = tempDir + "/temp.isi";
  auto discard = [&] {
    unlink(indexName.c_str());
    rmdir(tempDir.c_str());
  };

  const char* dataName = t.desc.Name && *t.desc.Name ? t.desc.Name : t.dataFileName.c_str();
  bool fixed = t.flags & kOdbcFixedNoTerminator;
  // Both names are quoted fields of the command, so that blanks, commas and semicolons stay in them; a name the
  // command cannot carry gets no temporary index. Every table gives its record size: a fixed-length table
  // without terminators has no other mark of its records.
  std::string quotedData, quotedIndex;
  if (!CommandName(dataName, quotedData) || !CommandName(indexName, quotedIndex)) {
    discard();
    return 0;
  }
  std::string files = quotedData + "," + quotedIndex + ",L" + std::to_string(t.terminatorLength + t.recordLength);
  // Fixed-length records without a terminator are told by f.
  std::string options = fixed                                ? (t.terminatorLength ? "-d" : "-df")
                        : (t.flags & kOdbcSpaceCompressed) ? "-ds"
                                                           : "-dv";
  for (const OdbcKeySegment& r : ranges)
    options += "," + std::to_string(r.start) + "-" + std::to_string(r.start + r.length - 1);
  std::string program = "odbc";
  char* argv[] = {program.data(), files.data(), options.data(), nullptr};
  int built = DoSortIndex(3, argv, nullptr, 0, nullptr, 0);
  // The utility opens and closes the data file itself. With a private descriptor (a process per client) that
  // close drops every record lock this process holds on the file, the table's open-mode lock among them: it is
  // taken again, and a table that cannot have it back answers 206.
  if (!FileIsShared(t.desc.Handle) && TxtTakeOpenModeLock(&t.desc) != 0) {
    discard();
    return kOdbcLockFailed;
  }
  if (built != 0) {
    discard();
    return 0;
  }
  auto* x = new (std::nothrow) OdbcIsiIndex();
  if (!x) {
    discard();
    return 0;
  }
  x->indexId = 0;
  x->exclusive = true;
  x->segments = std::move(ranges);
  if (IsiOpenIndexFile(x->fd, &t.desc, indexName.c_str(), kIsiModeExclusive, t.terminatorLength) != 0) {
    delete x;
    discard();
    return 0;
  }
  t.tempIndex = x;
  t.tempIndexName = indexName;
  return 0;
}

// Uses the temporary index: directly on condition 0 when its single key segment is that condition's column,
// else through the index choice.
void UseTempIndex(OdbcTable& t) {
  const OdbcIsiIndex& x = *t.tempIndex;
  const OdbcCondition& c = t.conditions[0];
  if (x.segments.size() == 1 && Tested(c.op) && x.segments[0].start == c.offset + 1u &&
      x.segments[0].length == c.length) {
    t.isiInUse = t.tempIndex;
    t.indexCondition = 0;
    t.keyPrefix = PrefixOf(x, c);
    return;
  }
  ChooseIndex(t);
}

// The lookup key of the index condition in the index's key entry: the prefix of its value (upper-cased for an
// index of upper-case keys), then the highest byte for <= and > (every key that begins with the prefix lies
// before it), else the lowest (every such key lies after it).
void SetKey(const OdbcTable& t, OdbcIsiIndex& x, const OdbcCondition& c) {
  IsiFd& fd = x.fd;
  size_t n = std::min<size_t>({size_t{t.keyPrefix}, size_t{c.valueLength}, size_t{fd.cbKey}});
  bool high = n ? (c.op == kOdbcOpAtMost || c.op == kOdbcOpAbove) : Backward(c.op);
  std::memset(fd.Prev.key, 0, sizeof fd.Prev.key);
  std::memset(fd.Prev.key, high ? 0xFF : 0x00, std::min<size_t>(fd.cbKey, sizeof fd.Prev.key - 1));
  for (size_t i = 0; i < n; ++i) fd.Prev.key[i] = UpperKeys(x) ? IsiUpperKeyByte(c.value[i]) : c.value[i];
}

// One step in the index (forward or backward) to the next key whose row can be read: 0, 1 the end of the
// index, or a key read failure.
int IsiStep(OdbcTable& t, IsiFd& fd, bool backward) {
  for (;;) {
    int r = backward ? IreadPrior(&t.desc, fd) : IreadSeq(&t.desc, fd);
    if (r == kIsiNotFound) return kOdbcEndOfData;
    if (r != 0) return kOdbcKeyReadFailed;
    if (OdbcReadAt(t, EntryPosition(fd)) == 0 && !OdbcWrittenInSelection(t)) return 0;
  }
}

int IsiNext(OdbcTable& t) {
  OdbcIsiIndex& x = *t.isiInUse;
  const OdbcCondition& c = t.conditions[t.indexCondition];
  bool backward = Backward(c.op);
  // An equality over the whole key of an index without duplicates has one row at most.
  if (c.op == kOdbcOpEqual && (x.fd.Flags1 & kIsiNoDupKey) && t.keyPrefix >= x.fd.cbKey) return kOdbcEndOfData;
  for (;;) {
    if (int r = IsiStep(t, x.fd, backward)) return r;
    bool ends = false;
    if (OdbcTestConditions(t, &ends)) return 0;
    if (ends) return kOdbcEndOfData;
  }
}

int IsiFirst(OdbcTable& t) {
  OdbcIsiIndex& x = *t.isiInUse;
  IsiFd& fd = x.fd;
  const OdbcCondition& c = t.conditions[t.indexCondition];
  SetKey(t, x, c);
  uint8_t sought[kIsiMaxKeyLength];
  std::memcpy(sought, fd.Prev.key, sizeof sought);
  int r = Iread(&t.desc, fd);
  bool found = r == 0;
  if (r != 0 && r != kIsiNotFound && r != kIsiDuplicate) return kOdbcKeyReadFailed;
  // Only an equality over the whole key is answered by the key alone.
  if (!found && c.op == kOdbcOpEqual && t.keyPrefix >= fd.cbKey) return kOdbcEndOfData;
  if (found && !(fd.Flags1 & kIsiNoDupKey) && (c.op == kOdbcOpAtMost || c.op == kOdbcOpAbove)) {
    // Stand on the last key equal to the lookup key.
    for (;;) {
      int s = IreadSeq(&t.desc, fd);
      if (s == kIsiNotFound) break;
      if (s != 0) return kOdbcKeyReadFailed;
      if (CompareKey(fd, fd.Prev.key, sought) != 0) break;
    }
    if (IreadPrior(&t.desc, fd) != 0) return kOdbcKeyReadFailed;
  }
  if (found && (c.op == kOdbcOpEqual || c.op == kOdbcOpAtMost || c.op == kOdbcOpAtLeast ||
                c.op == kOdbcOpKeyEqual)) {
    int rr = OdbcReadAt(t, EntryPosition(fd));
    // The row at the key passes the other conditions too, like every row after it.
    if (rr == 0 && OdbcTestConditions(t, nullptr)) return 0;
    if (rr != 0 && rr != kOdbcDeleted && rr != kOdbcEndOfData) return rr;
  }
  return IsiNext(t);
}

// The next row of the sort queue that passes the conditions.
int QueueNext(OdbcTable& t) {
  for (;;) {
    if (int r = OdbcReadNextRecord(t, nullptr)) return r;
    if (!OdbcWrittenInSelection(t) && OdbcTestConditions(t, nullptr)) return 0;
  }
}

// The next record of the data file that passes the conditions.
int ScanNext(OdbcTable& t) {
  for (;;) {
    if (int r = OdbcDecodeRecord(t)) return r;
    if (!OdbcWrittenInSelection(t) && OdbcTestConditions(t, nullptr)) return 0;
  }
}

int Finish(OdbcTable& t, int r) {
  Lock(t, false);
  if (r == kOdbcEndOfData) t.selectionEnded = true;
  return r;
}

}  // namespace

bool OdbcTestConditions(const OdbcTable& t, bool* endsSelection) {
  if (endsSelection) *endsSelection = false;
  bool pass = true;
  for (uint8_t i = 0; i < t.conditionCount; ++i) {
    const OdbcCondition& c = t.conditions[i];
    if (!Tested(c.op)) continue;
    int d = std::memcmp(c.value, t.row.data() + c.offset, c.length);  // value against row
    bool ok = false;
    switch (c.op) {
      case kOdbcOpEqual:
      case kOdbcOpKeyEqual: ok = d == 0; break;
      case kOdbcOpAtMost: ok = d >= 0; break;
      case kOdbcOpBelow: ok = d > 0; break;
      case kOdbcOpAtLeast: ok = d <= 0; break;
      case kOdbcOpAbove: ok = d < 0; break;
    }
    if (ok) continue;
    pass = false;
    if (!endsSelection || (i != t.stopCondition && c.op != kOdbcOpKeyEqual)) continue;
    if (t.isiInUse && UpperKeys(*t.isiInUse)) {
      // The index orders rows by their upper-cased bytes: only an equality that fails on them too lies past
      // the rows of its key.
      if (c.op != kOdbcOpEqual && c.op != kOdbcOpKeyEqual) continue;
      bool same = true;
      for (uint16_t k = 0; k < c.length && same; ++k)
        same = IsiUpperKeyByte(c.value[k]) == IsiUpperKeyByte(t.row[c.offset + k]);
      if (same) continue;
    }
    *endsSelection = true;
  }
  return pass;
}

int OdbcSelectFirst(OdbcTable& t) {
  if (!(t.flags & kOdbcOpen)) return kOdbcNotOpen;
  t.isiInUse = nullptr;
  t.aamInUse = nullptr;
  t.stopCondition = kOdbcNoCondition;
  t.selectionEnded = false;
  t.writtenInSelection.clear();
  t.keyPrefix = 0;
  for (uint8_t i = 0; i < t.conditionCount; ++i) {
    OdbcCondition& c = t.conditions[i];
    c.op = c.givenOp;
    c.valueLength = c.givenLength;
    c.value[c.valueLength] = 0;
    if (c.op != kOdbcOpAam) PadValue(c, c.length);
  }

  bool chosen = false;  // the index choice ran (it sets its own stop condition)
  if (t.conditionCount == 0) {
    // Every row: no index.
  } else if (t.tempIndex) {
    UseTempIndex(t);
    chosen = true;
  } else if (t.indexCondition >= t.conditionCount) {
    ChooseIndex(t);
    if (!t.isiInUse && t.tempIndexAllowed) {
      if (BuildTempIndex(t) != 0) return kOdbcLockFailed;
      t.tempIndexAllowed = false;
      if (t.tempIndex) UseTempIndex(t);
    }
    chosen = true;
  } else if (t.conditions[t.indexCondition].op == kOdbcOpAam) {
    // An attached AAM answers this condition; the condition itself tests nothing, so without that AAM there is
    // no selection.
    for (OdbcAamIndex* x = t.aamList; x && !t.aamInUse; x = x->next)
      if (x->indexId == t.indexId) t.aamInUse = x;
    if (!t.aamInUse) return kOdbcNoRow;
  } else {
    for (OdbcIsiIndex* x = t.isiList; x && !t.isiInUse; x = x->next)
      if (x->indexId == t.indexId) t.isiInUse = x;
    if (t.isiInUse) t.keyPrefix = PrefixOf(*t.isiInUse, t.conditions[t.indexCondition]);
  }
  (void)chosen;

  if ((t.isiInUse && t.isiInUse != t.tempIndex) || t.aamInUse) t.flags &= static_cast<uint16_t>(~kOdbcSelectionUnlocked);
  else t.flags |= kOdbcSelectionUnlocked;

  if (t.isiInUse && t.stopCondition == kOdbcNoCondition) {
    const OdbcCondition& c = t.conditions[t.indexCondition];
    auto boundOn = [&](uint8_t a, uint8_t b) {
      for (uint8_t j = 0; j < t.conditionCount; ++j) {
        const OdbcCondition& o = t.conditions[j];
        if (o.offset == c.offset && o.length == c.length && (o.op == a || o.op == b)) return j;
      }
      return kOdbcNoCondition;
    };
    if (c.op == kOdbcOpEqual || c.op == kOdbcOpKeyEqual) t.stopCondition = t.indexCondition;
    else if (c.op == kOdbcOpAtLeast || c.op == kOdbcOpAbove) t.stopCondition = boundOn(kOdbcOpAtMost, kOdbcOpBelow);
    else if (c.op == kOdbcOpAtMost || c.op == kOdbcOpBelow) t.stopCondition = boundOn(kOdbcOpAtLeast, kOdbcOpAbove);
  }

  if (Lock(t, true)) return kOdbcLockFailed;
  t.readBase = 0;
  t.readCount = 0;
  t.readOffset = 0;
  t.sortNext = 0;
  int r;
  if (t.hasSortQueue) r = QueueNext(t);
  else if (t.isiInUse) r = IsiFirst(t);
  else if (t.aamInUse) r = OdbcAamFirst(t);
  else r = ScanNext(t);
  return Finish(t, r);
}

int OdbcSelectNext(OdbcTable& t) {
  if (!(t.flags & kOdbcOpen)) return kOdbcNotOpen;
  if (t.selectionEnded) return kOdbcEndOfData;
  if (Lock(t, true)) return kOdbcLockFailed;
  int r;
  if (t.hasSortQueue) r = QueueNext(t);
  else if (t.isiInUse) r = IsiNext(t);
  else if (t.aamInUse) r = OdbcAamNext(t);
  else r = ScanNext(t);
  return Finish(t, r);
}

int OdbcReadRowAt(OdbcTable& t, uint64_t position) {
  if (!(t.flags & kOdbcOpen)) return kOdbcNotOpen;
  if (Lock(t, true)) return kOdbcLockFailed;
  int r = OdbcReadNextRecord(t, &position);
  Lock(t, false);
  return r;
}

void OdbcDropTempIndex(OdbcTable& t) {
  if (t.isiInUse == t.tempIndex) t.isiInUse = nullptr;
  if (OdbcIsiIndex* x = t.tempIndex) {
    if (x->fd.IsiHandle.valid()) IsiCloseIndexFile(x->fd);
    delete x;
    t.tempIndex = nullptr;
  }
  if (!t.tempIndexName.empty()) {
    // The index file and its private directory.
    unlink(t.tempIndexName.c_str());
    size_t slash = t.tempIndexName.rfind('/');
    if (slash != std::string::npos) rmdir(t.tempIndexName.substr(0, slash).c_str());
    t.tempIndexName.clear();
  }
}

}  // namespace talfm
