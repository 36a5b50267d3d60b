// The B-tree of ISI files.
#include "index/isam_keys.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "fileio/file_info.h"
#include "fileio/task_context.h"
#include "fileio/transactions.h"
#include "index/isi_log.h"

namespace talfm {

namespace {

void Note(IsiFd& fd, const char* text) { IsiLogWrite(&fd, text, 0); }

// Copies the entry out of the sector, links included, so it survives later moves within the buffer
// and reads into it.
IsiKeyEntry LoadEntry(const IsiFd& fd, const TreeSector& t, int i) {
  IsiKeyEntry e;
  e.qDataRecordNo = t.Drn(i);
  e.qLessThanSector = t.Less(i);
  e.duplicatID = t.Dup(i);
  e.cRecordLength = t.RecLen(i);
  std::memcpy(e.key, t.Key(i), fd.cbKey);
  return e;
}

void StoreEntry(const IsiFd& fd, const TreeSector& t, int i, const IsiKeyEntry& e) {
  uint8_t* p = t.Entry(i);
  // The whole slot is cleared first, so bytes that the fields and the key do not cover hold no
  // remains of the entry that was there.
  std::memset(p, 0, fd.cbTotalKey);
  t.SetDrn(i, e.qDataRecordNo);
  t.SetLess(i, e.qLessThanSector);
  t.SetDup(i, e.duplicatID);
  IsiPut16(t.data(), kIsiSectorSize, t.EntryOffset(i) + kEntryRecLen, e.cRecordLength);
  std::memcpy(p + kEntryKey, e.key, fd.cbKey);
}

// Inserts e before the 1-based position idx: e takes over the link of the place it enters, and that place gets
// e's less-than link (the sector to the right of e).
void InsertEntry(const IsiFd& fd, const TreeSector& t, int idx, IsiKeyEntry e) {
  int n = t.Count();
  int p = idx - 1;
  if (p < 0) p = 0;
  if (p > n) p = n;
  std::memmove(t.Entry(p + 1), t.Entry(p), static_cast<size_t>(n - p) * fd.cbTotalKey);
  uint32_t right = e.qLessThanSector;
  // The displaced entry already sits at p + 1, although the count is raised last. Example: entries
  // A and C, where C links to sector 7. Inserting B, which carries 9, gives B the link 7 and C the
  // link 9, so the key order reads A, 7, B, 9, C. A split relies on this: the left part keeps its
  // old link and the new right part comes after the separator.
  e.qLessThanSector = p < n ? t.Less(p + 1) : t.Greater();
  StoreEntry(fd, t, p, e);
  if (p < n) t.SetLess(p + 1, right);
  else t.SetGreater(right);
  t.SetCount(static_cast<uint8_t>(n + 1));
}

// Removes the 0-based entry i; the following entries move down with their links.
void RemoveEntry(const IsiFd& fd, const TreeSector& t, int i) {
  int n = t.Count();
  // The removed entry's own less-than link is lost here, so a caller must either know that it is 0
  // or store it elsewhere afterwards. The greater-than link of the sector is untouched.
  std::memmove(t.Entry(i), t.Entry(i + 1), static_cast<size_t>(n - i - 1) * fd.cbTotalKey);
  t.SetCount(static_cast<uint8_t>(n - 1));
}

void CopyCurrentToPrev(IsiFd& fd) {
  TreeSector t = fd.Tree();
  // Outside the entries Prev stays as it was, so a caller that needs a fresh Prev must be on an
  // entry first.
  if (fd.CurrentIndex < 1 || fd.CurrentIndex > t.Count()) return;
  fd.Prev = LoadEntry(fd, t, fd.CurrentIndex - 1);
}

// Returns the 0-based entry whose less-than link is child. The greater-than link is not searched;
// callers test it themselves, since arriving from there means a different position.
int FindLink(const TreeSector& t, uint32_t child) {
  for (int j = 0; j < t.Count(); ++j) {
    if (t.Less(j) == child) return j;
  }
  return -1;
}

// Reached when a sector on the path names its supposed child in no link, so the path and the tree
// disagree. The sector id goes into the extended text.
int LinkError(IsiFd& fd, uint32_t parent) {
  IsiSetExtendedText("DataErr:%08Xh", parent);
  SetTaskErrno(EMSGSIZE);
  return kIsiBadMarker;
}

// Pushes the current sector and reads a child into TreeBuffer.
int Descend(IsiFd& fd, uint32_t child) {
  // The push comes before the read because the read makes the child the current sector, and the
  // parent's id would be gone.
  if (int r = StackPush(fd, fd.qCurrentSector)) return r;
  if (int r = ReadTreeSector(fd, child)) return r;
  fd.CurrentIndex = 1;
  return 0;
}

// Down along the first entries' less-than links to the sector that holds the smallest key below.
int DescendLeftmost(IsiFd& fd) {
  for (;;) {
    TreeSector t = fd.Tree();
    if (t.Count() == 0 || t.Less(0) == 0) break;
    if (int r = Descend(fd, t.Less(0))) return r;
  }
  fd.CurrentIndex = 1;
  return 0;
}

// Starts a walk from the top: the path is empty and TreeBuffer holds a copy of the cached root.
// Changes to that copy reach the root only through WriteTreeSector.
void LoadRoot(IsiFd& fd) {
  fd.pStack = 0;
  std::memcpy(fd.TreeBuffer, fd.RootCache(), kIsiSectorSize);
  fd.qCurrentSector = fd.RootId;
  fd.CurrentIndex = 1;
}

// Goes up one sector. The index set here is just a start value: the caller must have noted the
// child's id beforehand and look it up in the parent to find the real position.
int ReadPrevSector(IsiFd& fd) {
  int64_t parent = StackPop(fd);
  if (parent < 0) return static_cast<int>(parent);
  if (int r = ReadTreeSector(fd, static_cast<uint32_t>(parent))) {
    IsiLogWritef(&fd, 0, "ReadPrevSector: (Function.1.)\r\n  qPrev=0x%08x\r\n", static_cast<uint32_t>(parent));
    return r;
  }
  fd.CurrentIndex = 1;
  return 0;
}

int PositionFirstKey(IsiFd& fd) {
  LoadRoot(fd);
  if (int r = DescendLeftmost(fd)) return r;
  // On the first key the position is no longer after a sector's last entry (a failed find may have left it so).
  fd.Flags1 &= static_cast<uint8_t>(~kIsiAfterLast);
  // Marks the position as before the first key; IsamReadSeq clears the mark once it delivers that
  // key. An empty tree gets both marks and index 0, so reads in either direction end at once.
  fd.Flags2 |= kIsiAtStart;
  if (fd.Tree().Count() == 0) {
    fd.Flags2 |= kIsiAtEnd;
    fd.CurrentIndex = 0;
  }
  return 0;
}

// Unless fromHere, down into the current entry's less-than child; then along greater-than links to the sector
// that holds the largest key below, positioned on its last entry.
int UtilTraverseLGmax(IsiFd& fd, bool fromHere) {
  if (!fromHere) {
    TreeSector t = fd.Tree();
    if (int r = Descend(fd, t.Less(fd.CurrentIndex - 1))) return r;
  }
  // The greater-than link leads to keys above every entry of the sector, so the last sector along
  // these links ends with the largest key. Started in an entry's less-than child, that is the
  // entry just before it in key order.
  for (;;) {
    uint32_t g = fd.Tree().Greater();
    if (g == 0) break;
    if (int r = Descend(fd, g)) return r;
  }
  fd.CurrentIndex = fd.Tree().Count();
  return 0;
}

// From a position after the last entry of the current sector: down into its greater-than subtree, positioned on
// the largest key there.
int DownAndOut(IsiFd& fd) {
  fd.Flags1 &= static_cast<uint8_t>(~kIsiAfterLast);
  if (fd.Tree().Greater() == 0) {
    fd.CurrentIndex = fd.Tree().Count();
    return 0;
  }
  return UtilTraverseLGmax(fd, true);
}

// Climbs from the current sector to its parent. With a wanted level above the parent's own, inserts an empty
// sector of that level between them (inserted is then set; the new sector is current). With climb, climbs on
// past parents whose greater-than child was left, to the in-order successor.
int UtilFindLFAup1(IsiFd& fd, int climb, uint16_t level, bool* inserted) {
  if (inserted) *inserted = false;
  for (;;) {
    // The id must be kept before the pop and read, since it is the only way to tell which link of
    // the parent was followed.
    uint32_t child = fd.qCurrentSector;
    int64_t parent = StackPop(fd);
    if (parent < 0) return static_cast<int>(parent);
    if (int r = ReadTreeSector(fd, static_cast<uint32_t>(parent))) return r;
    TreeSector t = fd.Tree();
    if (t.Greater() != child) {
      int j = FindLink(t, child);
      if (j < 0) return LinkError(fd, static_cast<uint32_t>(parent));
      if (level == 0 || level == t.Level()) {
        // The entry that links the child is the next one in key order after everything below that
        // child. kIsiOnNext tells the next sequential read to deliver it without stepping first.
        fd.CurrentIndex = static_cast<uint16_t>(j + 1);
        fd.Flags2 |= kIsiOnNext;
        return 0;
      }
      // IsamWrite can hang a leaf directly under a sector of a higher level. If such a leaf of
      // level 0 under a level 2 parent splits, the separator wants level 1, so a level 1 sector
      // with no entries and the leaf as its greater-than child is put between them to receive it.
      int64_t id = AllocateSector(fd);
      if (id < 0) return static_cast<int>(id);
      std::memset(fd.ExtraBuffer, 0, kIsiSectorSize);
      TreeSector e = fd.Extra();
      e.SetLevel(level);
      e.SetGreater(child);
      // The new sector holds its content before the parent links to it.
      if (int r = WriteExtraSector(fd, static_cast<uint32_t>(id))) return r;
      t.SetLess(j, static_cast<uint32_t>(id));
      if (int r = WriteTreeSector(fd, static_cast<uint32_t>(parent))) return r;
      if (int r = StackPush(fd, static_cast<uint32_t>(parent))) return r;
      std::memcpy(fd.TreeBuffer, fd.ExtraBuffer, kIsiSectorSize);
      fd.qCurrentSector = static_cast<uint32_t>(id);
      fd.CurrentIndex = 1;
      if (inserted) *inserted = true;
      return 0;
    }
    if (climb == 0) {
      // The child was the greater-than child, so the position lies after the parent's last entry.
      // The flag distinguishes this from a position on an entry.
      fd.CurrentIndex = static_cast<uint16_t>(t.Count() + 1);
      fd.Flags1 |= kIsiAfterLast;
      return 0;
    }
  }
}

// With no current entry the answer is false, so loops over equal keys end there as they do at a
// different key.
bool IsCurrentKey(IsiFd& fd, const uint8_t* key) {
  const uint8_t* e = fd.CurrentEntry();
  return e && CompareKey(fd, e + kEntryKey, key) == 0;
}

// Called after failed changes as well as successful ones. The flush error is reported only when
// the change itself succeeded, so the first error is the one the caller sees.
void AfterChange(DataFileDesc* d, IsiFd& fd, int& result) {
  bool flush = IsiInTransaction(d) ||
               (IsiSharedUnlocked(d) && (fd.Flags1 & (kIsiHeaderDirty | kIsiRootDirty | kIsiDdrDirty)));
  if (!flush) return;
  int f = IsamFlushBuffers(fd);
  if (result == 0) result = f;
}

void CountDelete(IsiFd& fd) {
  // Raising the counter makes positions that remember an older value find their entry again before
  // a sequential read. This descriptor takes the new value at once, because the deletion left it
  // on a valid position.
  uint32_t spin = fd.H32(isih::kSpinCntr) + 1;
  fd.SetH32(isih::kSpinCntr, spin);
  fd.qSpinCntr = spin;
  uint32_t records = fd.H32(isih::kRecordCount);
  if (records > 0) fd.SetH32(isih::kRecordCount, records - 1);
  fd.SetH32(isih::kDeletedCount, fd.H32(isih::kDeletedCount) + 1);
  fd.Flags1 |= kIsiHeaderDirty;
}

// Inserts Prev at CurrentIndex of the current sector, as positioned by the insert search of
// IsamReadKey. A full sector is split and its middle entry becomes the next Prev, to be inserted
// one level up, until a sector has room. Afterwards the position returns to the entry that was
// asked for.
int IsamKeyInsert(IsiFd& fd) {
  // Prev is overwritten by separators on the way up, so the record number is kept to recognize the
  // new entry at the end.
  uint32_t insertedDrn = fd.Prev.qDataRecordNo;
  // Popping leaves the ids in the stack slots, so the path down to the new entry can be restored
  // by setting the depth back. The depth grows whenever a level is added.
  int savedDepth = fd.pStack;
  bool split = false;
  uint32_t exitSector = 0;
  for (;;) {
    TreeSector t = fd.Tree();
    int n = t.Count();
    if (n < fd.cKeysPerSector) {
      InsertEntry(fd, t, fd.CurrentIndex, fd.Prev);
      if (int r = WriteTreeSector(fd, fd.qCurrentSector)) return r;
      break;
    }
    int pos = fd.CurrentIndex - 1;
    // A full sector splits in the middle; an entry placed after the last one (the pattern of a load in key order)
    // splits it there instead, so the left part stays full and an ascending load fills its sectors.
    int half = pos >= n ? n - 1 : fd.cKeysPerSector / 2;
    bool isRoot = fd.qCurrentSector == fd.RootId;
    uint32_t leftId = fd.qCurrentSector;
    // The root keeps its id, so its lower part has to move to a sector of its own and two sectors
    // are needed instead of one.
    if (isRoot) {
      int64_t a = AllocateSector(fd);
      if (a < 0) return static_cast<int>(a);
      leftId = static_cast<uint32_t>(a);
    }
    int64_t b = AllocateSector(fd);
    if (b < 0) return static_cast<int>(b);
    uint32_t rightId = static_cast<uint32_t>(b);
    IsiKeyEntry middle = LoadEntry(fd, t, half);
    uint16_t level = t.Level();
    std::memset(fd.ExtraBuffer, 0, kIsiSectorSize);
    TreeSector right = fd.Extra();
    // Example with 10 entries: an insert at position 4 gives half 5, so 5 entries stay left, one
    // goes up, 4 go right, and the new one makes 6 on the left. At position 10 half is 9: 9 stay,
    // one goes up, and the new entry is alone on the right.
    int rightCount = n - half - 1;
    std::memcpy(right.Entry(0), t.Entry(half + 1), static_cast<size_t>(rightCount) * fd.cbTotalKey);
    right.SetCount(static_cast<uint8_t>(rightCount));
    right.SetLevel(level);
    right.SetGreater(t.Greater());
    t.SetCount(static_cast<uint8_t>(half));
    // The subtree just below the middle entry sorts after everything left in this sector, so it
    // becomes the sector's greater-than child. This frees the middle entry's link to name the
    // right part.
    t.SetGreater(middle.qLessThanSector);
    uint32_t receiver;
    if (pos > half) {
      InsertEntry(fd, right, pos - half, fd.Prev);
      receiver = rightId;
    } else {
      InsertEntry(fd, t, pos + 1, fd.Prev);
      receiver = leftId;
    }
    // The middle was taken from the old entries, so in the first split the new entry lies in the
    // receiving part. Later rounds insert separators only and must not change this.
    if (!split) exitSector = receiver;
    split = true;
    // The right part goes out first: once the shortened left part is written, the upper entries
    // exist nowhere else.
    if (int r = WriteExtraSector(fd, rightId)) return r;
    if (int r = WriteTreeSector(fd, leftId)) return r;
    middle.qLessThanSector = rightId;
    fd.Prev = middle;
    if (isRoot) {
      // The root becomes an empty sector one level higher whose greater-than child is the left
      // part. The next round inserts the middle entry at index 1: it takes over the left part as
      // its less-than link, and the right part becomes the greater-than child.
      t.SetCount(0);
      t.SetLevel(static_cast<uint16_t>(level + 1));
      t.SetGreater(leftId);
      fd.qCurrentSector = fd.RootId;
      fd.CurrentIndex = 1;
      fd.Flags1 |= kIsiHeaderDirty;
      // The path grows by one sector at the top. When the root itself held the new entry, the root
      // alone now leads to it; otherwise the part that received the separator joins the path too.
      if (savedDepth == 0) fd.qStack[0] = fd.RootId;
      else StackInsertBottom(fd, receiver);
      ++savedDepth;
      fd.pStack = 0;
      continue;
    }
    // The path to the exit sector runs through the part that received the entry.
    if (receiver == rightId && fd.pStack < kIsiStackDepth) fd.qStack[fd.pStack] = rightId;
    bool inserted = false;
    if (int r = UtilFindLFAup1(fd, 0, static_cast<uint16_t>(level + 1), &inserted)) {
      Note(fd, "IsamKeyInsert: (Function.1.)\r\n");
      return r;
    }
    if (inserted) {
      // The slots from pStack on still hold the lower part of the path. They move up by one to
      // make room for the sector that was put in between.
      for (int i = kIsiStackDepth - 2; i >= fd.pStack; --i) fd.qStack[i + 1] = fd.qStack[i];
      fd.qStack[fd.pStack] = fd.qCurrentSector;
      ++savedDepth;
    }
  }
  if (split) {
    // A path longer than the stack cannot be restored, so this is tested before the depth is set
    // back.
    if (savedDepth > kIsiStackDepth) return kIsiStackFull;
    fd.pStack = static_cast<uint16_t>(savedDepth);
    if (int r = ReadTreeSector(fd, exitSector)) {
      IsiLogWritef(&fd, 0, "IsamKeyInsert: (Function.2.)\r\n  exitLFA=0x%08x\r\n", exitSector);
      return r;
    }
    TreeSector t = fd.Tree();
    int found = -1;
    for (int i = 0; i < t.Count(); ++i) {
      // The search goes by record number, because several entries of the sector may share the key.
      if (t.Drn(i) == insertedDrn) {
        found = i;
        break;
      }
    }
    if (found < 0) return kIsiNotFound;
    fd.CurrentIndex = static_cast<uint16_t>(found + 1);
  }
  // Prev may hold a separator by now; this puts the inserted entry back for the caller, with its
  // current link and duplicate id.
  CopyCurrentToPrev(fd);
  fd.Flags1 &= static_cast<uint8_t>(~kIsiAfterLast);
  fd.Flags2 &= static_cast<uint8_t>(~kIsiOnNext);
  return 0;
}

// Releases the current (empty) sector and unlinks it from its parent, which takes the released sector's
// greater-than link. Result 0, or 2 when it was the parent's greater-than child; with move the parent becomes
// current, on the entry that linked it (its last entry for 2).
int DeallocateKeySector(IsiFd& fd, bool move) {
  uint32_t s = fd.qCurrentSector;
  // The root is not released, since the tree is entered through its id. Here it is just marked
  // empty in TreeBuffer, without a write.
  if (s == fd.RootId) {
    fd.Tree().SetCount(0);
    return 0;
  }
  uint32_t g = fd.Tree().Greater();
  // ExtraBuffer is needed for the parent, yet the released sector's content must be in it when
  // DeallocateSector is called, as at the other calls in this code. Hence the copy.
  uint8_t released[kIsiSectorSize];
  std::memcpy(released, fd.TreeBuffer, sizeof released);
  int64_t parent = StackPop(fd);
  if (parent < 0) return static_cast<int>(parent);
  if (int r = ReadExtraSector(fd, static_cast<uint32_t>(parent), 2)) {
    Note(fd, "DeallocateKeySector: (Function.1.)\r\n");
    return r;
  }
  TreeSector p = fd.Extra();
  int result = 0;
  int j = FindLink(p, s);
  if (j >= 0) {
    p.SetLess(j, g);
  } else if (p.Greater() == s) {
    p.SetGreater(g);
    result = 2;
  } else {
    IsiLogReport(&fd, "DeAllocateKeySector: (Function.2.)\r\n", kIsiLogEntryWithDump);
    return LinkError(fd, static_cast<uint32_t>(parent));
  }
  // The parent stops naming the sector before the sector goes on the free chain.
  if (int r = WriteExtraSector(fd, static_cast<uint32_t>(parent))) return r;
  uint8_t parentImage[kIsiSectorSize];
  std::memcpy(parentImage, fd.ExtraBuffer, sizeof parentImage);
  std::memcpy(fd.ExtraBuffer, released, sizeof released);
  if (int r = DeallocateSector(fd, s)) return r;
  if (move) {
    std::memcpy(fd.TreeBuffer, parentImage, kIsiSectorSize);
    fd.qCurrentSector = static_cast<uint32_t>(parent);
    fd.CurrentIndex = static_cast<uint16_t>(result == 2 ? fd.Tree().Count() : j + 1);
  }
  return result;
}

// Gives the current entry duplicate id 0 when the deleted entry had it.
int FixDuplicate(IsiFd& fd, uint16_t deletedDup) {
  // A lookup recognizes the first of several equal keys by id 0, so when that one is deleted the
  // next must inherit it: ids 0, 1, 2 become 0, 2. The gap does no harm, as only the order counts.
  // If the next entry has another key, it is the first of its own and has 0 already.
  if (deletedDup != 0) return 0;
  uint8_t* e = fd.CurrentEntry();
  if (!e) return 0;
  TreeSector t = fd.Tree();
  if (t.Dup(fd.CurrentIndex - 1) == 0) return 0;
  t.SetDup(fd.CurrentIndex - 1, 0);
  return WriteTreeSector(fd, fd.qCurrentSector);
}

// The sector of the DDR chain named by id, into buf (the head from its cache).
int DdrLoad(IsiFd& fd, uint32_t id, uint8_t* buf) {
  if (fd.IsDdrHead(id)) {
    std::memcpy(buf, fd.DdrCache(), kIsiSectorSize);
    return 0;
  }
  if (int r = ReadExtraSector(fd, id, 1)) return r;
  std::memcpy(buf, fd.ExtraBuffer, kIsiSectorSize);
  return 0;
}

// The head sector is changed in its cache and written later by way of the dirty flag; other
// sectors are written at once through ExtraBuffer, whose former content is lost.
int DdrStore(IsiFd& fd, uint32_t id, const uint8_t* buf) {
  if (fd.IsDdrHead(id)) {
    std::memcpy(fd.DdrCache(), buf, kIsiSectorSize);
    fd.Flags1 |= kIsiDdrDirty;
    return 0;
  }
  std::memcpy(fd.ExtraBuffer, buf, kIsiSectorSize);
  return WriteExtraSector(fd, id);
}

uint16_t DdrCount(const uint8_t* s) { return IsiGet16(s, kIsiSectorSize, kDdrCount); }
uint32_t DdrLink(const uint8_t* s) { return IsiGet32(s, kIsiSectorSize, kDdrLink); }
uint32_t DdrAt(const uint8_t* s, int i) { return IsiGet32(s, kIsiSectorSize, 4 * static_cast<size_t>(i)); }

// Walks the DDR chain for drn. found: the sector id and the index; prevId the sector before it (END for the
// first).
int DdrFind(IsiFd& fd, uint32_t drn, const char* who, uint32_t* sectorOut, int* indexOut, uint32_t* prevOut) {
  uint32_t id = fd.H32(isih::kDDRSector);
  uint32_t prev = kIsiEndLink;
  uint8_t buf[kIsiSectorSize];
  // The bound ends the walk if the links of a damaged chain run in a circle.
  for (int guard = 0; id != kIsiEndLink && guard < 0x1000000; ++guard) {
    if (int r = DdrLoad(fd, id, buf)) {
      IsiLogWritef(&fd, 0, "%s: (Function.1.)\r\n  currentLFA='0x%08x'\r\n", who,
                   static_cast<uint32_t>(fd.SectorLfa(id)));
      return r;
    }
    int count = DdrCount(buf);
    // A count above the maximum would make the loop read beyond the numbers of the sector.
    if (count > kDdrMaxCount) count = kDdrMaxCount;
    for (int i = count - 1; i >= 0; --i) {
      if (DdrAt(buf, i) == drn) {
        *sectorOut = id;
        *indexOut = i;
        *prevOut = prev;
        return 1;
      }
    }
    prev = id;
    id = DdrLink(buf);
  }
  return 0;
}

// Reads the record at a reused number and tells whether it is all zero bytes (1), not (0), or a failure.
int ReusedRecordIsEmpty(DataFileDesc* d, uint64_t position) {
  uint32_t length = d->WindowLength ? d->WindowLength : d->RecordLength;
  // With no length or no open data file there is nothing that could be overwritten, so the record
  // counts as empty.
  if (length == 0 || !d->Handle) return 1;
  uint8_t buf[4096];
  uint32_t done = 0;
  while (done < length) {
    // Longer records are read in pieces: 10000 bytes take reads of 4096, 4096 and 1808. A short
    // read advances by what it delivered and the loop seeks again from there.
    uint32_t piece = length - done < sizeof buf ? length - done : static_cast<uint32_t>(sizeof buf);
    if (TxSeek(d->Handle, position + done, SEEK_SET) < 0) return -1;
    int64_t n = TxRead(d->Handle, buf, piece);
    if (n < 0) return -1;
    if (n == 0) break;  // past the end of the data file: nothing written there
    for (int64_t i = 0; i < n; ++i) {
      if (buf[i]) return 0;
    }
    done += static_cast<uint32_t>(n);
  }
  return 1;
}

}  // namespace

// Compares unsigned bytes over the full key length, which fixes the order of the tree. Both
// pointers must have cbKey readable bytes.
int CompareKey(const IsiFd& fd, const uint8_t* a, const uint8_t* b) { return std::memcmp(a, b, fd.cbKey); }

// Searches for Prev.key from the root in one of two ways, chosen by Prev.duplicatID. With 0 it
// looks for the first entry of the key; with any other value it looks for the place behind the
// last equal entry, where an insert belongs. It overwrites Prev.duplicatID and, when it stops on
// an entry, Prev.qDataRecordNo, so callers save what they still need.
int IsamReadKey(IsiFd& fd) {
  LoadRoot(fd);
  fd.NextSeqDRN = fd.H32(isih::kNextSeqDRN);
  if (fd.Tree().Count() == 0) {
    fd.Flags2 |= kIsiAtStart | kIsiAtEnd;
    fd.Flags2 &= static_cast<uint8_t>(~kIsiOnNext);
    fd.Flags1 &= static_cast<uint8_t>(~kIsiAfterLast);
    return kIsiNotFound;
  }
  fd.Flags1 &= static_cast<uint8_t>(~kIsiAfterLast);
  fd.Flags2 &= static_cast<uint8_t>(~(kIsiAtStart | kIsiAtEnd | kIsiOnNext));
  bool insertSearch = fd.Prev.duplicatID != 0;
  // This start value comes back from an insert search that met no equal key. IsamWrite adds 1 in
  // 16 bits, which turns it into 0, the id of a first entry.
  uint16_t highest = 0xFFFF;
  bool met = false;
  bool exact = false;
  int stopAt = -1;
  for (;;) {
    TreeSector t = fd.Tree();
    int n = t.Count();
    bool descended = false;
    int i = 0;
    for (; i < n; ++i) {
      int c = CompareKey(fd, fd.Prev.key, t.Key(i));
      if (c == 0) {
        uint16_t d = t.Dup(i);
        if (!met || d > highest) highest = d;
        met = true;
      }
      // An insert search passes over equal entries, while a lookup stops at the first one. If that
      // one has a nonzero id, the first of the key lies further left, so the lookup goes down its
      // less-than link.
      if (c < 0 || (c == 0 && !insertSearch)) {
        if (c == 0 && t.Dup(i) == 0) {
          exact = true;
          stopAt = i;
          break;
        }
        uint32_t less = t.Less(i);
        if (less == 0) {
          // No subtree lies before this entry, so the key would belong directly in front of it.
          // The entry is the next in order, and a sequential read must deliver it rather than skip
          // it.
          fd.Flags2 |= kIsiOnNext;
          stopAt = i;
          break;
        }
        if (int r = Descend(fd, less)) {
          Note(fd, "IsamReadKey: (Function.3.)\r\n");
          return r;
        }
        descended = true;
        break;
      }
    }
    if (descended) continue;
    if (stopAt >= 0) break;
    uint32_t g = t.Greater();
    if (g != 0) {
      if (int r = Descend(fd, g)) {
        Note(fd, "IsamReadKey: (Function.2.)\r\n");
        return r;
      }
      continue;
    }
    if (insertSearch) {
      // One past the last entry: InsertEntry appends there, and IsamWrite takes it as the place of
      // the greater-than link.
      fd.CurrentIndex = static_cast<uint16_t>(n + 1);
      break;
    }
    // The key is larger than everything in this leaf, so the position moves up to the parent.
    // While refinding, the climb goes on to the actual next entry; if there is none, the position
    // is at the end.
    if (UtilFindLFAup1(fd, (fd.Flags1 & kIsiRefinding) ? 1 : 0, 0, nullptr) != 0) {
      Note(fd, "IsamReadKey: (Function.1.)\r\n");
      fd.Flags2 |= kIsiAtEnd;
    }
    return kIsiNotFound;
  }
  if (stopAt >= 0) {
    TreeSector t = fd.Tree();
    fd.Prev.qDataRecordNo = t.Drn(stopAt);
    fd.LastRecLen = t.RecLen(stopAt);
    fd.CurrentIndex = static_cast<uint16_t>(stopAt + 1);
  }
  fd.Prev.duplicatID = insertSearch ? highest : 0;
  // For an insert search this reports that the key exists, and Prev.duplicatID holds the highest
  // id met. IsamWrite decides whether that is an error.
  if (met && !exact) return kIsiDuplicate;
  return exact ? 0 : kIsiNotFound;
}

int IsamReadSeq(IsiFd& fd, bool copy) {
  // A different counter means that the tree changed since the position was taken, so sector and
  // index may be stale. The entry is found again by key and duplicate id. The refinding flag keeps
  // the reads inside that search from starting another one.
  if (!(fd.Flags1 & kIsiRefinding) && fd.qSpinCntr != fd.H32(isih::kSpinCntr)) {
    fd.Flags1 |= kIsiRefinding;
    int r = IsamReadWithDID(fd, false);
    fd.Flags1 &= static_cast<uint8_t>(~kIsiRefinding);
    if (r) {
      Note(fd, "IsamReadSeq: (Function.1.)\r\n");
      return r;
    }
    fd.Flags2 &= static_cast<uint8_t>(~kIsiAtStart);
  }
  if (fd.Flags2 & kIsiAtEnd) return kIsiNotFound;
  // The current entry is already the one to deliver, for example after a lookup that missed or
  // after a deletion, so the position must not advance.
  if (fd.Flags2 & kIsiOnNext) {
    fd.Flags2 &= static_cast<uint8_t>(~(kIsiOnNext | kIsiAtStart));
    if (!fd.CurrentEntry()) {
      // The entry after the position lies past this sector: continue from its end.
      fd.CurrentIndex = fd.Tree().Count();
    } else {
      if (copy) CopyCurrentToPrev(fd);
      return 0;
    }
  } else if (fd.Flags2 & kIsiAtStart) {
    if (int r = PositionFirstKey(fd)) {
      Note(fd, "IsamReadSeq: (Function.2.)\r\n");
      return r;
    }
    if (fd.Tree().Count() == 0) return kIsiNotFound;
    fd.Flags2 &= static_cast<uint8_t>(~kIsiAtStart);
    if (copy) CopyCurrentToPrev(fd);
    return 0;
  } else if (fd.Flags1 & kIsiAfterLast) {
    if (int r = DownAndOut(fd)) {
      Note(fd, "IsamReadSeq: (Function.3.)\r\n");
      return r;
    }
  }
  TreeSector t = fd.Tree();
  int n = t.Count();
  if (fd.CurrentIndex >= n) {
    uint32_t g = t.Greater();
    if (g != 0) {
      if (int r = Descend(fd, g)) {
        IsiLogWritef(&fd, 0, "IsamReadSeq: (Function.5.)\r\n  FD->qCurrentSector='0x%08x'\r\n", fd.qCurrentSector);
        return r;
      }
      if (int r = DescendLeftmost(fd)) {
        IsiLogWritef(&fd, 0, "IsamReadSeq: (Function.6.)\r\n  FD->qCurrentSector='0x%08x'\r\n", fd.qCurrentSector);
        return r;
      }
    } else {
      // Nothing follows in this sector or below it. Coming up through a greater-than link means
      // that the parent is finished too; coming up through a less-than link, the entry holding
      // that link is next. An empty path means the end.
      for (;;) {
        uint32_t child = fd.qCurrentSector;
        if (fd.pStack == 0) {
          fd.Flags2 |= kIsiAtEnd;
          Note(fd, "IsamReadSeq: (Function.4.)\r\n");
          return kIsiNotFound;
        }
        if (int r = ReadPrevSector(fd)) {
          Note(fd, "IsamReadSeq: (Function.4.)\r\n");
          return r;
        }
        TreeSector p = fd.Tree();
        if (p.Greater() == child) {
          if (fd.pStack == 0) {
            fd.Flags2 |= kIsiAtEnd;
            return kIsiNotFound;
          }
          continue;
        }
        int j = FindLink(p, child);
        if (j < 0) {
          Note(fd, "IsamReadSeq: (Function.4.)\r\n");
          return LinkError(fd, fd.qCurrentSector);
        }
        fd.CurrentIndex = static_cast<uint16_t>(j + 1);
        break;
      }
    }
  } else {
    fd.CurrentIndex++;
    // The subtree in front of the next entry comes first. With entries 10 and 20 and a leaf
    // holding 15 linked from 20, the read after 10 goes down to 15; the read after that climbs
    // back to 20.
    uint32_t less = t.Less(fd.CurrentIndex - 1);
    if (less != 0) {
      int r = Descend(fd, less);
      if (r == 0) r = DescendLeftmost(fd);
      if (r) {
        IsiLogWritef(&fd, 0, "IsamReadSeq: (Function.7.)\r\n  FD->qCurrentSector='0x%08x'\r\n", fd.qCurrentSector);
        return r;
      }
    }
  }
  fd.Flags2 &= static_cast<uint8_t>(~kIsiAtStart);
  if (copy) CopyCurrentToPrev(fd);
  return 0;
}

int IsamReadPrior(IsiFd& fd) {
  if (!(fd.Flags1 & kIsiRefinding) && fd.qSpinCntr != fd.H32(isih::kSpinCntr)) {
    fd.Flags1 |= kIsiRefinding;
    int r = IsamReadWithDID(fd, false);
    fd.Flags1 &= static_cast<uint8_t>(~kIsiRefinding);
    if (r) {
      Note(fd, "IsamReadPrior: (Function.1.)\r\n");
      return r;
    }
  }
  if (fd.Flags2 & kIsiAtStart) return kIsiNotFound;
  if (fd.Flags2 & kIsiAtEnd) {
    fd.Flags2 &= static_cast<uint8_t>(~(kIsiAtEnd | kIsiOnNext));
    fd.Flags1 &= static_cast<uint8_t>(~kIsiAfterLast);
    // From the end, the prior key is the largest of the tree, so the walk starts over at the root
    // and needs no valid position.
    LoadRoot(fd);
    if (fd.Tree().Count() == 0) {
      fd.Flags2 |= kIsiAtStart | kIsiAtEnd;
      return kIsiNotFound;
    }
    if (int r = UtilTraverseLGmax(fd, true)) {
      Note(fd, "IsamReadPrior: (Function.2.)\r\n");
      return r;
    }
  } else {
    // Whether the current entry was delivered already or is still to come, the prior key is the
    // one before it, so the mark is simply dropped.
    fd.Flags2 &= static_cast<uint8_t>(~kIsiOnNext);
    TreeSector t = fd.Tree();
    int n = t.Count();
    if ((fd.Flags1 & kIsiAfterLast) || fd.CurrentIndex > n) {
      if (int r = DownAndOut(fd)) {
        Note(fd, "IsamReadPrior: (Function.3.)\r\n");
        return r;
      }
    } else if (fd.CurrentIndex >= 1 && t.Less(fd.CurrentIndex - 1) != 0) {
      if (int r = UtilTraverseLGmax(fd, false)) {
        Note(fd, "IsamReadPrior: (Function.4.)\r\n");
        return r;
      }
    } else if (fd.CurrentIndex <= 1) {
      // Mirrors the climb of IsamReadSeq: coming from the greater-than child, the parent's last
      // entry is the prior one. Coming from the first entry's child, nothing smaller is in the
      // parent and the climb goes on.
      for (;;) {
        uint32_t child = fd.qCurrentSector;
        if (fd.pStack == 0) {
          fd.Flags2 |= kIsiAtStart;
          return kIsiNotFound;
        }
        if (int r = ReadPrevSector(fd)) {
          Note(fd, "IsamReadPrior: (Function.5.)\r\n");
          return r;
        }
        TreeSector p = fd.Tree();
        if (p.Greater() == child) {
          fd.CurrentIndex = p.Count();
          break;
        }
        int j = FindLink(p, child);
        if (j < 0) {
          Note(fd, "IsamReadPrior: (Function.5.)\r\n");
          return LinkError(fd, fd.qCurrentSector);
        }
        if (j > 0) {
          // j is 0-based and the index 1-based, so this is the entry before the linking one: for j
          // = 2 the index 2 names the second entry.
          fd.CurrentIndex = static_cast<uint16_t>(j);
          break;
        }
      }
    } else {
      fd.CurrentIndex--;
    }
  }
  if (!fd.CurrentEntry()) {
    fd.Flags2 |= kIsiAtStart;
    return kIsiNotFound;
  }
  CopyCurrentToPrev(fd);
  return 0;
}

// Restores a position by key and duplicate id after the tree has changed. When the entry no longer
// exists, the position is set so that the next sequential read goes on with what follows it, and
// the result is still 0.
int IsamReadWithDID(IsiFd& fd, bool copy) {
  uint8_t sought[kIsiMaxKeyLength];
  // The sequential reads below may copy other entries into Prev, so the key sought is kept apart
  // and put back at the end.
  std::memcpy(sought, fd.Prev.key, sizeof sought);
  uint16_t soughtDup = fd.Prev.duplicatID;
  bool wasOnNext = fd.Flags2 & kIsiOnNext;
  fd.Prev.duplicatID = 0;
  int r = IsamReadKey(fd);
  fd.Prev.duplicatID = soughtDup;
  // The key is gone altogether. IsamReadKey has left the position at the place where it would be,
  // which is all a following read needs.
  if (r == kIsiNotFound) return 0;
  if (r) {
    Note(fd, "IsamReadWithDID: (Function.1.)\r\n");
    return r;
  }
  uint8_t saveFlags = fd.Flags1;
  fd.Flags1 |= kIsiRefinding;
  for (;;) {
    TreeSector t = fd.Tree();
    if (!fd.CurrentEntry() || t.Dup(fd.CurrentIndex - 1) >= soughtDup) break;
    r = IsamReadSeq(fd, copy);
    if (r == kIsiNotFound) break;
    if (r) {
      fd.Flags1 = saveFlags;
      Note(fd, "IsamReadWithDID: (Function.2.)\r\n");
      return r;
    }
    // The equal keys ran out before the id was reached. The current entry belongs to the next key
    // and has not been delivered yet.
    if (!IsCurrentKey(fd, sought)) {
      fd.Flags2 |= kIsiOnNext;
      // Only the refinding bit returns to its former state; the other bits describe the new
      // position and must be kept.
      fd.Flags1 = static_cast<uint8_t>((fd.Flags1 & ~kIsiRefinding) | (saveFlags & kIsiRefinding));
      std::memcpy(fd.Prev.key, sought, sizeof sought);
      return 0;
    }
  }
  fd.Flags1 = static_cast<uint8_t>((fd.Flags1 & ~kIsiRefinding) | (saveFlags & kIsiRefinding));
  std::memcpy(fd.Prev.key, sought, sizeof sought);
  if (fd.Flags2 & kIsiAtEnd) return 0;
  uint8_t* e = fd.CurrentEntry();
  // Example: id 1 was deleted and ids 0 and 2 remain. The search for 1 stops on 2, which has not
  // been delivered, so it is marked as next; otherwise a sequential read would step over it.
  if (wasOnNext || (e && fd.Tree().Dup(fd.CurrentIndex - 1) > soughtDup)) fd.Flags2 |= kIsiOnNext;
  return 0;
}

// Finds the entry with both the key and the record number by stepping through the equal keys. A
// missing key gives kIsiNoKeyPosition, and a key without that record number gives kIsiNotFound;
// the delete functions depend on the difference.
int IsamReadByKeyAndPosition(IsiFd& fd, bool copy) {
  uint8_t sought[kIsiMaxKeyLength];
  std::memcpy(sought, fd.Prev.key, sizeof sought);
  uint32_t soughtDrn = fd.Prev.qDataRecordNo;
  fd.Prev.duplicatID = 0;
  int r = IsamReadKey(fd);
  fd.Prev.qDataRecordNo = soughtDrn;
  if (r == kIsiNotFound) return kIsiNoKeyPosition;
  if (r) {
    Note(fd, "IsamReadByKeyAndPosition: (Function.1.)\r\n");
    return r;
  }
  uint8_t saveFlags = fd.Flags1;
  // Without this flag a stale change counter would send IsamReadSeq into a new search by duplicate
  // id in the middle of the walk.
  fd.Flags1 |= kIsiRefinding;
  int result = 0;
  for (;;) {
    if (!IsCurrentKey(fd, sought)) {
      result = kIsiNotFound;
      break;
    }
    if (fd.Tree().Drn(fd.CurrentIndex - 1) == soughtDrn) break;
    r = IsamReadSeq(fd, copy);
    if (r == kIsiNotFound) {
      result = kIsiNotFound;
      break;
    }
    if (r) {
      Note(fd, "IsamReadByKeyAndPosition: (Function.2.)\r\n");
      result = r;
      break;
    }
  }
  fd.Flags1 = static_cast<uint8_t>((fd.Flags1 & ~kIsiRefinding) | (saveFlags & kIsiRefinding));
  std::memcpy(fd.Prev.key, sought, sizeof sought);
  if (result == 0) {
    CopyCurrentToPrev(fd);
  } else {
    // The failed walk may have copied other entries into Prev, so the caller gets back the number
    // it asked for.
    fd.Prev.qDataRecordNo = soughtDrn;
  }
  return result;
}

// Inserts the key in Prev behind its equals and settles the record number: taken from AllocateDRN
// with kIwriteAllocate, otherwise the caller's. A refused duplicate returns before anything has
// changed.
int IsamWrite(IsiFd& fd, int mode) {
  uint32_t drn = fd.Prev.qDataRecordNo;
  uint16_t recordLength = fd.Prev.cRecordLength;
  fd.DrnTaken = 0;
  // Any nonzero id selects the insert search.
  fd.Prev.duplicatID = 0xFFFF;
  int r = IsamReadKey(fd);
  // The search stored the record number of the entry it stopped on; the caller's values are needed
  // for the new entry.
  fd.Prev.qDataRecordNo = drn;
  fd.Prev.cRecordLength = recordLength;
  if (r == kIsiDuplicate && (fd.Flags1 & kIsiNoDupKey)) return kIsiDuplicate;
  if (r != 0 && r != kIsiNotFound && r != kIsiDuplicate) {
    Note(fd, "IsamWrite: (Function.1.)\r\n");
    return r;
  }
  fd.Prev.qLessThanSector = 0;
  // The new id is one above the highest in use: 2 gives 3. With no equal key the search returned
  // 0xFFFF, which wraps to 0.
  fd.Prev.duplicatID = static_cast<uint16_t>(fd.Prev.duplicatID + 1);
  // The record number is taken before the tree changes, and given back when the insert fails.
  if (mode == kIwriteAllocate) {
    int64_t d = AllocateDRN(fd);
    if (d < 0) return static_cast<int>(d);
    fd.Prev.qDataRecordNo = static_cast<uint32_t>(d);
  } else if (drn >= fd.NextSeqDRN) {
    fd.DrnTaken = 1;
    fd.DrnTakenOldNext = fd.H32(isih::kNextSeqDRN);
    // A caller's number at or beyond the next free one moves the next free one past it. Counting
    // records, 7 gives 8; otherwise the record length is added, so 700 with a length of 100 gives
    // 800. The old value is kept for GiveBackDRN.
    fd.DrnTakenValue = fd.NumberMode() ? drn + 1 : drn + recordLength;
    fd.NextSeqDRN = drn;
    fd.SetH32(isih::kNextSeqDRN, fd.DrnTakenValue);
    fd.Flags1 |= kIsiHeaderDirty;
  }
  TreeSector t = fd.Tree();
  if (t.Level() != 0) {
    // The position lies in an interior sector where no subtree is: a new leaf goes there.
    int64_t id = AllocateSector(fd);
    if (id < 0) {
      GiveBackDRN(fd);
      return static_cast<int>(id);
    }
    std::memset(fd.ExtraBuffer, 0, kIsiSectorSize);
    // The empty leaf is on file before a link names it.
    r = WriteExtraSector(fd, static_cast<uint32_t>(id));
    if (r == 0) {
      if (fd.CurrentIndex <= t.Count()) t.SetLess(fd.CurrentIndex - 1, static_cast<uint32_t>(id));
      else t.SetGreater(static_cast<uint32_t>(id));
      r = WriteTreeSector(fd, fd.qCurrentSector);
    }
    if (r == 0) r = StackPush(fd, fd.qCurrentSector);
    if (r) {
      GiveBackDRN(fd);
      return r;
    }
    // All zeros is an empty leaf of level 0, the same content that was just written, so it need
    // not be read back.
    std::memset(fd.TreeBuffer, 0, kIsiSectorSize);
    fd.qCurrentSector = static_cast<uint32_t>(id);
    fd.CurrentIndex = 1;
  }
  r = IsamKeyInsert(fd);
  if (r) GiveBackDRN(fd);
  return r;
}

// Deletes the current entry and leaves the position on the entry that follows it, marked as next.
// The method depends on what lies to the right of the entry: a subtree, another entry of the same
// sector, or nothing. Subtrees are kept linked, emptied sectors are released, and a duplicate id
// of 0 passes to the next equal key.
int IsamKeyDelete(IsiFd& fd) {
  TreeSector t = fd.Tree();
  int n = t.Count();
  int i = fd.CurrentIndex;
  if (i < 1 || i > n) return kIsiNotFound;
  IsiKeyEntry e = LoadEntry(fd, t, i - 1);
  uint16_t d = e.duplicatID;
  uint32_t s = fd.qCurrentSector;
  // The entry has no subtree of its own and the next one does, so it can go without losing a link.
  // Its successor is the smallest key below the next entry, and the position moves there.
  if (i < n && e.qLessThanSector == 0 && t.Less(i) != 0) {
    RemoveEntry(fd, t, i - 1);
    if (int r = WriteTreeSector(fd, s)) return r;
    fd.CurrentIndex = static_cast<uint16_t>(i);
    int r = Descend(fd, fd.Tree().Less(i - 1));
    if (r == 0) r = DescendLeftmost(fd);
    if (r == 0) r = FixDuplicate(fd, d);
    if (r) {
      IsiLogWritef(&fd, 0, "IsamKeyDelete: (Function.1.)\r\n  FD->qCurrentSector=0x%08x\r\n", fd.qCurrentSector);
      return r;
    }
  } else {
    // The subtree between the entry and its right neighbour. When there is one, its smallest key
    // takes the place of the deleted entry, so that both subtrees stay separated.
    uint32_t right = i < n ? t.Less(i) : t.Greater();
    if (right != 0) {
      int depth = fd.pStack;
      if (int r = Descend(fd, right)) {
        IsiLogWritef(&fd, 0, "IsamKeyDelete: (Function.2.)\r\n  FD->qCurrentSector=0x%08x\r\n", fd.qCurrentSector);
        return r;
      }
      if (int r = DescendLeftmost(fd)) {
        IsiLogWritef(&fd, 0, "IsamKeyDelete: (Function.3.)\r\n  FD->qCurrentSector=0x%08x\r\n", fd.qCurrentSector);
        return r;
      }
      TreeSector leaf = fd.Tree();
      IsiKeyEntry f = LoadEntry(fd, leaf, 0);
      // This is the leftmost entry, whose less-than link is 0, so taking it out cuts off nothing.
      RemoveEntry(fd, leaf, 0);
      int r = 0;
      if (leaf.Count() == 0) {
        r = DeallocateKeySector(fd, false);
        if (r == 2) r = 0;
        if (r) Note(fd, "IsamKeyDelete: (Function.4.)\r\n");
      } else {
        r = WriteTreeSector(fd, fd.qCurrentSector);
      }
      if (r) return r;
      // The walk down changed path and buffer. Both must be those of the original sector again
      // before the replacement is stored in it.
      fd.pStack = static_cast<uint16_t>(depth);
      if (int rr = ReadTreeSector(fd, s)) {
        IsiLogWritef(&fd, 0, "IsamKeyDelete: (Function.5.)\r\n  qKeySector=0x%08x\r\n", s);
        return rr;
      }
      // The replacement keeps the deleted entry's subtree below it. Example: 20 links to a leaf
      // with 10 and is followed by a leaf with 25 and 27; deleting 20 puts 25 there, still linked
      // to 10, and leaves 27 in its leaf.
      f.qLessThanSector = e.qLessThanSector;
      if (d == 0) f.duplicatID = 0;
      StoreEntry(fd, fd.Tree(), i - 1, f);
      fd.CurrentIndex = static_cast<uint16_t>(i);
      if (int rr = WriteTreeSector(fd, s)) return rr;
    } else if (i < n) {
      RemoveEntry(fd, t, i - 1);
      // The next entry has moved into the freed place and had no subtree, so it takes over that of
      // the deleted entry, which holds the keys right before it.
      t.SetLess(i - 1, e.qLessThanSector);
      if (d == 0) t.SetDup(i - 1, 0);
      fd.CurrentIndex = static_cast<uint16_t>(i);
      if (int r = WriteTreeSector(fd, s)) return r;
    } else {
      bool positioned = false;
      if (s != fd.RootId) {
        // The last entry goes and nothing lies behind it, so its subtree becomes the sector's
        // greater-than child.
        t.SetGreater(e.qLessThanSector);
        t.SetCount(static_cast<uint8_t>(n - 1));
        if (n - 1 > 0) {
          if (int r = WriteTreeSector(fd, s)) return r;
          // The successor is in a sector further up, at the first entry reached through a
          // less-than link. An empty path means that the largest key was deleted.
          int r = UtilFindLFAup1(fd, 1, 0, nullptr);
          if (r == kIsiStackEmpty) {
            fd.Flags2 |= kIsiAtEnd;
          } else if (r) {
            Note(fd, "IsamKeyDelete: (Function.2.)\r\n");
            return r;
          } else {
            positioned = true;
          }
        } else {
          int r = DeallocateKeySector(fd, true);
          if (r < 0 || (r > 0 && r != 2)) {
            Note(fd, "IsamKeyDelete: (Function.7.)\r\n");
            return r;
          }
          // The released sector was the parent's greater-than child, so the parent has no
          // following entry either and the climb continues. Otherwise the position is already on
          // the entry that linked the sector.
          if (r == 2) {
            r = UtilFindLFAup1(fd, 1, 0, nullptr);
            if (r == kIsiStackEmpty) {
              fd.Flags2 |= kIsiAtEnd;
            } else if (r) {
              Note(fd, "IsamKeyDelete: (Function.8.)\r\n");
              return r;
            } else {
              positioned = true;
            }
          } else {
            positioned = true;
          }
        }
      } else if (n == 1 && e.qLessThanSector != 0) {
        // The root loses its last entry but still has one child. The child's content moves into
        // the root, which keeps its id while the tree becomes one level lower, and the child's
        // sector is released.
        uint32_t c = e.qLessThanSector;
        int r = ReadTreeSector(fd, c);
        if (r == 0) {
          r = WriteTreeSector(fd, fd.RootId);
          std::memcpy(fd.ExtraBuffer, fd.TreeBuffer, kIsiSectorSize);
          if (r == 0) r = DeallocateSector(fd, c);
        }
        if (r) {
          IsiLogWritef(&fd, 0, "IsamKeyDelete: (Function.6.)\r\n  qSpare=0x%08x\r\n", c);
          return r;
        }
        fd.qCurrentSector = fd.RootId;
        fd.pStack = 0;
        fd.CurrentIndex = 0;
        fd.Flags2 |= kIsiAtEnd;
        fd.Flags1 |= kIsiRootDirty;
      } else {
        t.SetCount(static_cast<uint8_t>(n - 1));
        // An empty root has to be a leaf again: at a higher level IsamWrite would hang a new leaf
        // under it instead of inserting into it.
        if (n - 1 == 0) t.SetLevel(0);
        t.SetGreater(e.qLessThanSector);
        if (int r = WriteTreeSector(fd, fd.RootId)) return r;
        fd.Flags2 |= kIsiAtEnd;
        if (n - 1 == 0) fd.Flags2 |= kIsiAtStart;
      }
      if (positioned) {
        if (int r = FixDuplicate(fd, d)) return r;
      }
    }
  }
  // The deleted entry's successor is current and not yet delivered. At the end of the tree
  // kIsiAtEnd is tested first by the sequential read, so the mark does no harm there.
  fd.Flags2 |= kIsiOnNext;
  fd.Flags1 &= static_cast<uint8_t>(~kIsiAfterLast);
  // AppendDDR takes the number to store from Prev.
  fd.Prev.qDataRecordNo = e.qDataRecordNo;
  if ((fd.Flags1 & kIsiReuseDeleted) && !(fd.Flags2 & kIsiVariableText)) {
    if (int r = AppendDDR(fd)) return r;
  }
  return 0;
}

// Puts the record number in Prev on the list of deleted records, from which AllocateDRN takes the
// last one added first. The head sector stays in its cache and takes new numbers; full sectors
// hang behind it in a chain.
int AppendDDR(IsiFd& fd) {
  uint32_t drn = fd.Prev.qDataRecordNo;
  // A number beyond the next free one was not given out by this index, so handing it out later
  // could collide with a new record.
  if (drn > fd.H32(isih::kNextSeqDRN)) {
    SetTaskErrno(EROFS);
    return kIsiDdrPush;
  }
  uint8_t* head = fd.DdrCache();
  // The list is empty: the header is pointed at the head sector, which starts with no numbers and
  // no successor.
  if (fd.H32(isih::kDDRSector) == kIsiEndLink) {
    fd.SetH32(isih::kDDRSector, fd.DdrId);
    IsiPut32(head, kIsiSectorSize, kDdrLink, kIsiEndLink);
    IsiPut16(head, kIsiSectorSize, kDdrCount, 0);
    fd.Flags1 |= kIsiHeaderDirty;
  } else if (DdrCount(head) >= kDdrMaxCount) {
    int64_t id = AllocateSector(fd);
    if (id < 0) return static_cast<int>(id);
    head[kDdrMark1] = kDdrMark1Value;
    head[kDdrMark2] = kDdrMark2Value;
    // The full head goes to a new sector with its link to the rest of the chain. After that the
    // head can start again empty and link to this copy.
    if (int r = WriteDDRSector(fd, static_cast<uint32_t>(id))) return r;
    IsiPut32(head, kIsiSectorSize, kDdrLink, static_cast<uint32_t>(id));
    IsiPut16(head, kIsiSectorSize, kDdrCount, 0);
  }
  uint16_t count = DdrCount(head);
  IsiPut32(head, kIsiSectorSize, 4 * static_cast<size_t>(count), drn);
  IsiPut16(head, kIsiSectorSize, kDdrCount, static_cast<uint16_t>(count + 1));
  head[kDdrMark1] = kDdrMark1Value;
  head[kDdrMark2] = kDdrMark2Value;
  fd.Flags1 |= kIsiDdrDirty;
  return 0;
}

// Returns a record number for a new record, a deleted one if the list has any, else the next free
// one. What was taken is noted in the DrnTaken fields, so GiveBackDRN can undo it. Errors are
// negative.
int64_t AllocateDRN(IsiFd& fd) {
  TaskContext* ctx = CurrentTaskContext();
  DataFileDesc* check = ctx ? reinterpret_cast<DataFileDesc*>(ctx->ResultValue) : nullptr;
  // The data file to check arrives through this slot and is removed at once, so it cannot be
  // applied to a later allocation. Null means that the record's content is not checked.
  if (ctx) ctx->ResultValue = 0;
  if (fd.H32(isih::kDDRSector) == kIsiEndLink) {
    uint32_t drn = fd.H32(isih::kNextSeqDRN);
    fd.NextSeqDRN = drn;
    if (check) {
      // A record inside the data file is refused unless it is all zero bytes: the zeroed record that a refused
      // key leaves at the end (its number given back) is no one's data, and taking it again loses nothing.
      uint64_t position = fd.NumberMode() ? static_cast<uint64_t>(drn) * fd.Prev.cRecordLength : drn;
      if (position < check->EndOfFile && ReusedRecordIsEmpty(check, position) != 1) {
        IsiSetExtendedText("WDRN:%08Xh", static_cast<uint32_t>(position));
        SetTaskErrno(EISDIR);
        return kIsiDrnRefused;
      }
    }
    fd.DrnTaken = 1;
    fd.DrnTakenOldNext = drn;
    fd.DrnTakenValue = fd.NumberMode() ? drn + 1 : drn + fd.Prev.cRecordLength;
    fd.SetH32(isih::kNextSeqDRN, fd.DrnTakenValue);
    fd.Flags1 |= kIsiHeaderDirty;
    return drn;
  }
  uint8_t* head = fd.DdrCache();
  uint16_t count = DdrCount(head);
  // The header says that there are deleted numbers, so an empty head contradicts it, and a count
  // beyond the maximum would read outside the list.
  if (count < 1 || count > kDdrMaxCount) {
    SetTaskErrno(EMLINK);
    return kIsiDdrCount;
  }
  uint32_t drn = DdrAt(head, count - 1);
  if (drn > fd.H32(isih::kNextSeqDRN)) {
    SetTaskErrno(EROFS);
    return kIsiDdrCount;
  }
  if (check) {
    uint64_t position = fd.NumberMode() ? static_cast<uint64_t>(drn) * check->WindowLength : drn;
    int empty = ReusedRecordIsEmpty(check, position);
    if (empty != 1) {
      IsiSetExtendedText("DDRN:%08Xh", drn);
      // After a failed read errno is left to tell the reason; ENOTDIR is set only when the record
      // was read and held data.
      if (empty == 0) SetTaskErrno(ENOTDIR);
      return kIsiDrnRefused;
    }
  }
  IsiPut16(head, kIsiSectorSize, kDdrCount, static_cast<uint16_t>(count - 1));
  fd.Flags1 |= kIsiDdrDirty;
  // The last number of the head was taken. Without a further sector the list ends; otherwise the
  // next sector's content moves up into the head cache and its own sector is released.
  if (count - 1 == 0) {
    uint32_t link = DdrLink(head);
    if (link == kIsiEndLink) {
      fd.SetH32(isih::kDDRSector, kIsiEndLink);
      fd.Flags1 |= kIsiHeaderDirty;
    } else {
      if (int r = ReadNewDDRSector(fd, link)) return r;
      std::memcpy(fd.ExtraBuffer, head, kIsiSectorSize);
      if (int r = DeallocateSector(fd, link)) return r;
    }
  }
  fd.DrnTaken = 2;
  fd.DrnTakenValue = drn;
  return drn;
}

// Undoes the taking of a record number after a failed insert. DrnTaken is cleared at the end, so a
// second call changes nothing.
void GiveBackDRN(IsiFd& fd) {
  if (fd.DrnTaken == 1) {
    // The next free number goes back only if it is still the one set by this write; had it moved
    // on, setting it back would give out a number twice.
    if (fd.H32(isih::kNextSeqDRN) == fd.DrnTakenValue) {
      fd.SetH32(isih::kNextSeqDRN, fd.DrnTakenOldNext);
      fd.Flags1 |= kIsiHeaderDirty;
    }
  } else if (fd.DrnTaken == 2) {
    uint32_t saved = fd.Prev.qDataRecordNo;
    // AppendDDR reads the number from Prev, so it is swapped in for the call and the caller's
    // value is restored.
    fd.Prev.qDataRecordNo = fd.DrnTakenValue;
    AppendDDR(fd);
    fd.Prev.qDataRecordNo = saved;
  }
  fd.DrnTaken = 0;
}

// Takes a number off the deleted list when a record is written again under it. A number that is
// not listed gives 0 and changes nothing. A sector left empty is removed from the chain, in a way
// that depends on its place there.
int EraseDRN(IsiFd& fd, uint32_t drn) {
  uint32_t id = 0, prev = 0;
  int index = 0;
  int r = DdrFind(fd, drn, "EraseDRN", &id, &index, &prev);
  if (r <= 0) return r;
  uint8_t buf[kIsiSectorSize];
  if ((r = DdrLoad(fd, id, buf)) != 0) return r;
  int count = DdrCount(buf);
  // The numbers behind the gap move down by 4 bytes each: with 4 numbers and index 1, two of them
  // (8 bytes) move.
  std::memmove(buf + 4 * index, buf + 4 * (index + 1), 4 * static_cast<size_t>(count - index - 1));
  IsiPut16(buf, kIsiSectorSize, kDdrCount, static_cast<uint16_t>(count - 1));
  uint32_t deleted = fd.H32(isih::kDeletedCount);
  if (deleted > 0) fd.SetH32(isih::kDeletedCount, deleted - 1);
  fd.Flags1 |= kIsiHeaderDirty;
  if (count - 1 > 0) return DdrStore(fd, id, buf);
  uint32_t link = DdrLink(buf);
  if (link != kIsiEndLink) {
    // The emptied sector takes over the content of the next one, which leaves the chain.
    uint8_t next[kIsiSectorSize];
    if ((r = DdrLoad(fd, link, next)) != 0) {
      IsiLogWritef(&fd, 0, "EraseDRN: (Function.2.)\r\n  deleteLFA='0x%08x'\r\n",
                   static_cast<uint32_t>(fd.SectorLfa(link)));
      return r;
    }
    if ((r = DdrStore(fd, id, next)) != 0) return r;
    std::memcpy(fd.ExtraBuffer, next, kIsiSectorSize);
    return DeallocateSector(fd, link);
  }
  if (prev == kIsiEndLink) {
    // The first sector of the chain is empty and nothing follows: the list ends.
    if (fd.IsDdrHead(id)) {
      if ((r = DdrStore(fd, id, buf)) != 0) return r;
    } else {
      std::memcpy(fd.ExtraBuffer, buf, kIsiSectorSize);
      if ((r = DeallocateSector(fd, id)) != 0) return r;
    }
    fd.SetH32(isih::kDDRSector, kIsiEndLink);
    fd.Flags1 |= kIsiHeaderDirty;
    return 0;
  }
  // The last sector of a longer chain became empty: the one before it ends the chain now.
  uint8_t before[kIsiSectorSize];
  if ((r = DdrLoad(fd, prev, before)) != 0) return r;
  IsiPut32(before, kIsiSectorSize, kDdrLink, kIsiEndLink);
  if ((r = DdrStore(fd, prev, before)) != 0) return r;
  if (fd.IsDdrHead(id)) return DdrStore(fd, id, buf);
  std::memcpy(fd.ExtraBuffer, buf, kIsiSectorSize);
  return DeallocateSector(fd, id);
}

// Returns 1 when the number is on the deleted list. With onlyWalk the result tells just whether
// the whole way to it could be read, so a listed number gives 0 as well.
int CheckDRN(IsiFd& fd, uint32_t drn, bool onlyWalk) {
  uint32_t id = 0, prev = 0;
  int index = 0;
  int r = DdrFind(fd, drn, "CheckDRN", &id, &index, &prev);
  if (r < 0 || r > 1) return r;
  return (r == 1 && !onlyWalk) ? 1 : 0;
}

// Brings a list whose first sector is not the head sector into the form that the other functions
// use: the content moves into the head cache, the header names the head, and the old sector is
// released.
int IsiRepairDdrHead(IsiFd& fd) {
  uint32_t first = fd.H32(isih::kDDRSector);
  if (first == kIsiEndLink || fd.IsDdrHead(first)) return 0;
  // A head that holds numbers would be overwritten by the move, so the list is left as it is.
  if (DdrCount(fd.DdrCache()) != 0) return 0;
  if (int r = ReadNewDDRSector(fd, first)) return r;
  std::memcpy(fd.ExtraBuffer, fd.DdrCache(), kIsiSectorSize);
  fd.Flags1 |= kIsiDdrDirty;
  fd.SetH32(isih::kDDRSector, fd.DdrId);
  fd.Flags1 |= kIsiHeaderDirty;
  return DeallocateSector(fd, first);
}

int Iread(DataFileDesc* d, IsiFd& fd) {
  if (int r = IcheckOpenRead(d, fd)) {
    Note(fd, "Iread: (Function.1.)\r\n");
    return r;
  }
  fd.Prev.duplicatID = 0;
  int r = IsamReadKey(fd);
  if (r) {
    Note(fd, "Iread: (Function.2.)\r\n");
    return r;
  }
  // The position is valid for the present state of the tree; remembering the counter lets the next
  // sequential read go on without a new search.
  fd.qSpinCntr = fd.H32(isih::kSpinCntr);
  fd.Prev.cRecordLength = fd.LastRecLen;
  return 0;
}

int IreadSeq(DataFileDesc* d, IsiFd& fd) {
  if (int r = IcheckOpenRead(d, fd)) {
    Note(fd, "IreadSeq: (Function.1.)\r\n");
    return r;
  }
  int r = IsamReadSeq(fd, true);
  if (r) {
    Note(fd, "IreadSeq: (Function.2.)\r\n");
    return r;
  }
  // Set after the read, because IsamReadSeq compares the old value to find out whether the
  // position is stale.
  fd.qSpinCntr = fd.H32(isih::kSpinCntr);
  return 0;
}

int IreadPrior(DataFileDesc* d, IsiFd& fd) {
  if (int r = IcheckOpenRead(d, fd)) {
    Note(fd, "IreadPrior: (Function.1.)\r\n");
    return r;
  }
  int r = IsamReadPrior(fd);
  if (r) {
    Note(fd, "IreadPrior: (Function.2.)\r\n");
    return r;
  }
  fd.qSpinCntr = fd.H32(isih::kSpinCntr);
  return 0;
}

// First half of a deletion: checks the file for writing and positions on the first entry of the
// key. Idelete_Key deletes whatever is current, so nothing may move the position between the two
// calls.
int Idelete_Read(DataFileDesc* d, IsiFd& fd) {
  if (int r = IcheckOpenWrite(d, fd, kIsiControlSize)) {
    Note(fd, "Idelete_Read: (Function.1.)\r\n");
    return r;
  }
  fd.Prev.duplicatID = 0;
  int r = IsamReadKey(fd);
  fd.Prev.cRecordLength = fd.LastRecLen;
  if (r) Note(fd, "Idelete_Read: (Function.2.)\r\n");
  return r;
}

int Idelete_Key(DataFileDesc* d, IsiFd& fd) {
  fd.Prev.cRecordLength = fd.LastRecLen;
  int r = IsamKeyDelete(fd);
  if (r) Note(fd, "Idelete_Key: (Function.1.)\r\n");
  else CountDelete(fd);
  AfterChange(d, fd, r);
  return r;
}

// Deletes by key alone, which among equal keys means the one with duplicate id 0. Deleting a
// particular one takes the record number.
int Idelete(DataFileDesc* d, IsiFd& fd) {
  int r = Idelete_Read(d, fd);
  if (r == 0) r = Idelete_Key(d, fd);
  if (r) Note(fd, "Idelete: (Function.1.)\r\n");
  return r;
}

namespace {

// Re-finds the entry by key and record number and deletes it.
int DeleteByKeyAndDrn(DataFileDesc* d, IsiFd& fd, const char* inner, const char* outer, bool keyMissingIs89) {
  if (int r = IcheckOpenWrite(d, fd, kIsiControlSize)) {
    IsiLogWritef(&fd, 0, "%s: (Function.1.)\r\n  FD->qCurrentSector=0x%08x\r\n", outer, fd.qCurrentSector);
    return r;
  }
  // The cached root shows an empty tree, so there is nothing to search.
  if (fd.RootCache()[kTreeCount] == 0) return kIsiNotFound;
  int r = IsamReadByKeyAndPosition(fd, true);
  if (r == kIsiNoKeyPosition) return keyMissingIs89 ? kIsiNoKeyPosition : kIsiNotFound;
  if (r == kIsiNotFound) return kIsiNotFound;
  if (r) {
    IsiLogWritef(&fd, 0, "%s: (Function.1.)\r\n  FD->qCurrentSector=0x%08x\r\n", inner, fd.qCurrentSector);
    return r;
  }
  fd.LastRecLen = fd.Prev.cRecordLength;
  r = IsamKeyDelete(fd);
  if (r) {
    IsiLogWritef(&fd, 0, "%s: (Function.2.)\r\n", inner);
    IsiLogWritef(&fd, 0, "%s: (Function.2.)\r\n", outer);
  } else {
    CountDelete(fd);
  }
  AfterChange(d, fd, r);
  return r;
}

}  // namespace

// A missing key and a missing record number under an existing key both give kIsiNotFound.
int IverifyDelete(DataFileDesc* d, IsiFd& fd) {
  return DeleteByKeyAndDrn(d, fd, "IsamVerifyDelete", "IverifyDelete", false);
}

// Differs from IverifyDelete in that a missing key is reported as kIsiNoKeyPosition.
int Idelete_ByKeyAndPosition(DataFileDesc* d, IsiFd& fd) {
  return DeleteByKeyAndDrn(d, fd, "IsamDeleteByKeyAndPosition", "Idelete_ByKeyAndPosition", true);
}

// Inserts the key and keeps the header counters in step. With recheck false the open check is
// skipped, so the caller must have made it already.
int Iwrite_Direct(DataFileDesc* d, IsiFd& fd, int mode, bool recheck) {
  if (recheck) {
    if (int r = IcheckOpenWrite(d, fd, kIsiControlSize)) {
      Note(fd, "Iwrite_Direct: (Function.1.)\r\n");
      return r;
    }
  }
  fd.Prev.qLessThanSector = 0;
  int r = IsamWrite(fd, mode);
  // The number leaves the deleted list after its key is in the tree. If this step fails, the
  // record and change counters are not raised.
  if (r == 0 && mode == kIwriteErase) r = EraseDRN(fd, fd.Prev.qDataRecordNo);
  if (r) {
    Note(fd, "Iwrite_Direct: (Function.2.)\r\n");
  } else {
    if (d) d->FlagsC |= kFlagCKeyInserted;
    fd.SetH32(isih::kRecordCount, fd.H32(isih::kRecordCount) + 1);
    // As in a deletion, other positions become stale through the new value, while this descriptor
    // stands on its new entry and takes the value over.
    uint32_t spin = fd.H32(isih::kSpinCntr) + 1;
    fd.SetH32(isih::kSpinCntr, spin);
    fd.qSpinCntr = spin;
    fd.Flags1 |= kIsiHeaderDirty;
  }
  AfterChange(d, fd, r);
  return r;
}

int Iwrite(DataFileDesc* d, IsiFd& fd, int mode) {
  int r = Iwrite_Direct(d, fd, mode, true);
  if (r) Note(fd, "Iwrite: (Function.1.)\r\n");
  return r;
}

}  // namespace talfm
