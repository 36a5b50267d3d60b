/*
 * Keeps the catalogue of replicated directories and files, fills it from the configuration and
 * from directory scans, and journals the differences found. The state hangs on the one context
 * returned by Rep(): a live and a saved catalogue, the header with the next free id, and the error
 * list. Configuration is read first; each directory key then adds and scans a base directory, and
 * the sub-directories found join the same list, where RepScanAll reaches them later. A directory
 * record owns its files, which are also linked by name hash and by id, so adding and removing must
 * keep all three chains in step.
 */
#include "replication/rep_catalogue.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "fileio/ini_reader.h"
#include "replication/rep_file_io.h"
#include "replication/rep_report.h"
#include "server/config.h"

namespace talfm {

namespace {

constexpr const char* kDefaultPort = "3934";

// Does nothing when no sink is installed. The callers here pass a kRepOp code as the size, and the
// two position words then hold what that code needs: a file size, the two times, or the
// attributes.
void Journal(RepFileRecord* file, uint32_t id, uint32_t posLow, uint32_t posHigh, int32_t size) {
  RepContext& rep = Rep();
  if (!rep.Journal) return;
  RepJournalEntry entry;
  entry.File = id;
  entry.PosLow = posLow;
  entry.PosHigh = posHigh;
  entry.Size = size;
  rep.Journal(file, entry);
}

// RepAddSubDir and RepAddFoundFile read Header.NextId first and call this only once the record
// exists, so a failed add there uses up no id.
uint32_t NextId() { return Rep().Header.NextId++; }

// True when a component of path (split at '/' and '\\', which the path builder turns into '/') is "..".
bool HasParentComponent(std::string_view path) {
  // Whole components are compared, so "/data/../x" gives true and "/data/..x" gives false. After
  // the last component start becomes size + 1, which ends the loop.
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

// A directory that is really gone (not merely unreadable for a moment).
bool DirectoryGone(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR;
  return !S_ISDIR(st.st_mode);
}

// Walks the address of each link rather than the records, so the head of the bucket needs no
// special case.
void RemoveFromIdBucket(RepCatalogue& catalogue, RepFileRecord* file) {
  for (RepFileRecord** link = &catalogue.Ids[file->Id % kRepBuckets]; *link; link = &(*link)->IdNext) {
    if (*link == file) {
      *link = file->IdNext;
      return;
    }
  }
}

// Unlinks the record from its three chains before deleting it. The name chain is found by hashing
// the stored name again, so Name must not change while the record is linked. Saved records are on
// no error list, because RepSaveCatalogue takes them off.
void RemoveFileRecord(RepCatalogue& catalogue, RepDirRecord* dir, RepFileRecord* file, bool live) {
  if (live) RepErrorListRemove(file);
  RemoveFromIdBucket(catalogue, file);
  uint32_t bucket = RepNameHash(file->Name.data(), file->Name.size());
  for (RepFileRecord** link = &dir->Names[bucket]; *link; link = &(*link)->NameNext) {
    if (*link == file) {
      *link = file->NameNext;
      break;
    }
  }
  for (RepFileRecord** link = &dir->Files; *link; link = &(*link)->Next) {
    if (*link == file) {
      *link = file->Next;
      break;
    }
  }
  if (live && (file->Fd >= 0 || (file->Flags & (kRepFileHeld | kRepFileShared)))) RepCloseFile(*file, false);
  delete file;
}

}  // namespace

// A local static is built at first use, so the test build can change the timings from a static
// initializer, before main runs.
RepTimings& GetRepTimings() {
  static RepTimings timings;
  return timings;
}

void UseShortReplicationTimings() { GetRepTimings().failTimeMinimumSeconds = 1; }

// The floor is applied at each read, whatever the header holds: with the short timings, a header
// value of 0 still gives 1 second.
uint32_t RepFailTime() { return std::max(Rep().Header.FailTime, GetRepTimings().failTimeMinimumSeconds); }

namespace {

// Text that does not start with a number reads as 0 and ends at the low bound. For
// TRANSACTION_WINDOW, "abc" gives 10, "500" gives 200 and a missing key gives 100.
uint32_t Bounded(const char* key, uint32_t defaultValue, uint32_t low, uint32_t high) {
  const char* text = GetReplicationValue(key);
  long value = text ? std::atol(text) : static_cast<long>(defaultValue);
  if (value < static_cast<long>(low)) value = low;
  if (value > static_cast<long>(high)) value = high;
  return static_cast<uint32_t>(value);
}

// A missing key matches nothing, so the caller's default stands.
bool ValueIs(const char* key, const char* expected) {
  const char* text = GetReplicationValue(key);
  return text != nullptr && CompareNoCase(text, expected) == 0;
}

}  // namespace

RepContext& Rep() {
  static RepContext context;
  return context;
}

void RepResetContext() {
  RepContext& rep = Rep();
  // The scan, the files and the control file are closed while the context still holds their
  // handles; overwriting it first would lose them.
  RepFindClose();
  RepFreeCatalogue(rep.Live);
  RepFreeCatalogue(rep.Saved);
  if (rep.ControlFd >= 0) RepCloseControlFile(rep.ControlFd);
  // The debug switch and the journal sink outlive a reset, so they are set aside before the
  // context is replaced and put back afterwards.
  bool debugIo = rep.DebugIo;
  RepJournalSink journal = std::move(rep.Journal);
  rep = RepContext{};
  rep.DebugIo = debugIo;
  rep.Journal = std::move(journal);
}

bool RepValidFileName(std::string_view name) {
  if (name.empty() || name.size() > kRepMaxPath || name == "." || name == "..") return false;
  // The explicit length 3 keeps the NUL in the set; a plain C string would end before it.
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

bool RepValidBasePath(std::string_view path) {
  if (path.empty() || path.size() > kRepMaxPath) return false;
  if (path.find('\0') != std::string_view::npos) return false;
  return !HasParentComponent(path);
}

// The text must start with a separator and hold at least one more character, because RepAddDir
// joins it to the base path as it stands.
bool RepValidBelowPath(std::string_view below) {
  if (below.size() < 2 || below.size() > kRepMaxPath || (below[0] != '/' && below[0] != '\\')) return false;
  if (below.find('\0') != std::string_view::npos) return false;
  return !HasParentComponent(below);
}

// Only the hash folds ASCII case: "Ab" and "aB" both sum to 195 and share a bucket, while
// RepFindFileByName still compares names exactly.
uint32_t RepNameHash(const char* name, size_t length) {
  uint32_t sum = 0;
  for (size_t i = 0; i < length; ++i) {
    uint8_t c = static_cast<uint8_t>(name[i]);
    if (c >= 'A' && c <= 'Z') c = static_cast<uint8_t>(c - 'A' + 'a');
    sum += c;
  }
  return (sum % 256) % kRepBuckets;
}

uint32_t RepConvertAttr(uint32_t stored, uint32_t local) {
  // The local value is kept except for one bit, which is the inverse of the stored 0x80. Stored
  // 0x02000000 with local 0x01000010 gives 0x01020010.
  if ((stored & 0x02000000u) && (local & 0x01000000u)) {
    return (stored & 0x80u) ? (local & ~0x20000u) : (local | 0x20000u);
  }
  if ((stored & 0x01000000u) && (local & 0x02000000u)) {
    uint32_t low = (stored & 0x20000u) ? (local & 0xFFu & ~0x6Du) : ((local & 0xFFu) | 0x80u);
    return (local & ~0xFFu) | low;
  }
  return stored;
}

RepFileRecord* RepFindFileById(uint32_t id) {
  for (RepFileRecord* f = Rep().Live.Ids[id % kRepBuckets]; f; f = f->IdNext) {
    if (f->Id == id) return f;
    // RepAddFile keeps each bucket in ascending id order, so a larger id means the wanted one is
    // absent.
    if (f->Id > id) break;
  }
  return nullptr;
}

RepFileRecord* RepFindFileByName(RepDirRecord* dir, std::string_view name) {
  if (dir == nullptr) return nullptr;
  for (RepFileRecord* f = dir->Names[RepNameHash(name.data(), name.size())]; f; f = f->NameNext) {
    if (f->Name == name) return f;
  }
  return nullptr;
}

RepDirRecord* RepFindDirByPath(std::string_view path) {
  for (RepDirRecord* d = Rep().Live.Dirs; d; d = d->Next) {
    // The text must match exactly: "/data" and "/data/" count as two directories.
    if (d->Path == path) return d;
  }
  return nullptr;
}

RepDirRecord* RepFindDirById(uint32_t id) {
  for (RepDirRecord* d = Rep().Live.Dirs; d; d = d->Next) {
    if (d->Id == id) return d;
  }
  return nullptr;
}

// Neither the name nor the id is checked for duplicates; the caller looks for the name first and
// supplies an unused id. Returns null for a missing directory, an invalid name or lack of memory.
RepFileRecord* RepAddFile(RepDirRecord* dir, const RepFileDef& def) {
  if (dir == nullptr || !RepValidFileName(def.Name)) return nullptr;
  RepFileRecord* file = new (std::nothrow) RepFileRecord();
  if (file == nullptr) return nullptr;
  file->Dir = dir;
  file->Id = def.Id;
  file->LastSequence = def.LastSequence;
  file->LastPoster = def.LastPoster;
  file->Info = def.Info;
  file->Name = def.Name;
  file->Next = dir->Files;
  dir->Files = file;
  RepFileRecord** link = &dir->Names[RepNameHash(def.Name.data(), def.Name.size())];
  while (*link) link = &(*link)->NameNext;
  *link = file;
  // Inserted in id order, which the early stop in RepFindFileById relies on.
  link = &Rep().Live.Ids[def.Id % kRepBuckets];
  while (*link && (*link)->Id <= def.Id) link = &(*link)->IdNext;
  file->IdNext = *link;
  *link = file;
  return file;
}

// Links a directory without looking for a duplicate path or advancing the id counter; both are the
// caller's work. A BaseId of 0 asks for a base directory, so id 0 can never name a parent.
RepDirRecord* RepAddDir(const RepDirDef& def, bool noCreate) {
  RepDirRecord* base = nullptr;
  std::string path;
  if (def.BaseId != 0) {
    base = RepFindDirById(def.BaseId);
    // Only a base directory can be a parent. A sub-directory at any depth hangs directly on its
    // base, and Below holds the whole path from there.
    if (base == nullptr || base->Base != nullptr || !RepValidBelowPath(def.Text)) return nullptr;
    path = base->Path + def.Text;
  } else {
    if (!RepValidBasePath(def.Text)) return nullptr;
    path = def.Text;
  }
  if (path.size() > kRepMaxPath) return nullptr;
  RepDirRecord* dir = new (std::nothrow) RepDirRecord();
  if (dir == nullptr) return nullptr;
  dir->Base = base;
  dir->Id = def.Id;
  dir->Path = path;
  if (base != nullptr) {
    dir->Below = def.Text;
  } else {
    dir->Flags = kRepDirBase;
    dir->HostZeroPath = def.Text;
  }
  if (!noCreate) {
    struct stat st;
    // The result of the creation is not checked: the record is added even if the directory could
    // not be made.
    if (stat(path.c_str(), &st) != 0) RepMakeDir(path);
  }
  // New directories go to the tail, so a base stands before its sub-directories, and a walk in
  // progress still reaches directories added during it.
  RepCatalogue& live = Rep().Live;
  if (live.LastDir) {
    live.LastDir->Next = dir;
  } else {
    live.Dirs = dir;
  }
  live.LastDir = dir;
  return dir;
}

// The directory and file must belong to the catalogue that fromSaved selects, since the id bucket
// is searched there.
void RepRemoveFile(RepDirRecord* dir, RepFileRecord* file, bool fromSaved) {
  if (dir == nullptr || file == nullptr) return;
  RepContext& rep = Rep();
  RemoveFileRecord(fromSaved ? rep.Saved : rep.Live, dir, file, !fromSaved);
}

void RepRemoveDir(RepDirRecord* dir) {
  if (dir == nullptr) return;
  RepCatalogue& live = Rep().Live;
  // Sub-directories go first, while their Base pointer is still valid. They have none of their
  // own, so the recursive call deletes just d and the next pointer stays good.
  if (dir->Base == nullptr) {
    for (RepDirRecord* d = live.Dirs; d;) {
      RepDirRecord* next = d->Next;
      if (d->Base == dir) RepRemoveDir(d);
      d = next;
    }
  }
  while (dir->Files) RemoveFileRecord(live, dir, dir->Files, true);
  RepDirRecord* previous = nullptr;
  for (RepDirRecord* d = live.Dirs; d; previous = d, d = d->Next) {
    if (d != dir) continue;
    if (previous) {
      previous->Next = d->Next;
    } else {
      live.Dirs = d->Next;
    }
    // Without this step the next RepAddDir would link its record to a deleted one.
    if (live.LastDir == d) live.LastDir = previous;
    break;
  }
  delete dir;
}

// Frees the records without unlinking them one by one, then empties the heads and buckets. The
// error list is not touched, so live records may be freed this way only where that list is dropped
// too, as in RepResetContext.
void RepFreeCatalogue(RepCatalogue& catalogue) {
  for (RepDirRecord* d = catalogue.Dirs; d;) {
    RepDirRecord* next = d->Next;
    for (RepFileRecord* f = d->Files; f;) {
      RepFileRecord* fileNext = f->Next;
      if (f->Fd >= 0 || (f->Flags & (kRepFileHeld | kRepFileShared))) RepCloseFile(*f, false);
      delete f;
      f = fileNext;
    }
    delete d;
    d = next;
  }
  catalogue = RepCatalogue{};
}

void RepFreeSavedDirs() {
  RepContext& rep = Rep();
  RepFreeCatalogue(rep.Saved);
  rep.HaveSaved = false;
  rep.SavedMark = 0;
}

void RepSaveCatalogue() {
  RepContext& rep = Rep();
  RepFreeSavedDirs();
  // The copy takes over the record pointers, and Live is emptied at once so that each record keeps
  // a single owner; otherwise both catalogues would free it.
  rep.Saved = rep.Live;
  rep.Live = RepCatalogue{};
  rep.SavedMark = rep.Header.Mark;
  rep.HaveSaved = true;
  // The error list is for live files. A flag left set on a saved file would make RepErrorListAdd
  // ignore it, and an old link could lead to a deleted record.
  rep.ErrorList = nullptr;
  for (RepDirRecord* d = rep.Saved.Dirs; d; d = d->Next) {
    for (RepFileRecord* f = d->Files; f; f = f->Next) {
      f->OnErrorList = false;
      f->ErrorNext = nullptr;
    }
  }
}

void RepErrorListRemove(RepFileRecord* file) {
  if (file == nullptr || !file->OnErrorList) return;
  for (RepFileRecord** link = &Rep().ErrorList; *link; link = &(*link)->ErrorNext) {
    if (*link == file) {
      *link = file->ErrorNext;
      break;
    }
  }
  file->ErrorNext = nullptr;
  file->OnErrorList = false;
}

void RepErrorListAdd(RepFileRecord* file) {
  // Adding a listed file again would break the chain: if it were the head, its ErrorNext would
  // point to itself and a walk would not end.
  if (file == nullptr || file->OnErrorList) return;
  file->ErrorNext = Rep().ErrorList;
  Rep().ErrorList = file;
  file->OnErrorList = true;
}

// A known path returns its existing record, so rereading the configuration keeps the id and files.
// A new base takes its id before the add, so a refused one still uses it up.
RepDirRecord* RepAddBaseDir(std::string_view path) {
  RepDirRecord* dir = RepFindDirByPath(path);
  if (dir != nullptr) return dir;
  RepDirDef def;
  def.Id = NextId();
  def.Text = std::string(path);
  return RepAddDir(def, false);
}

int RepAddSubDir(RepDirRecord* base, RepDirRecord* dir, std::string_view name) {
  std::string path = dir->Path + "/" + std::string(name);
  RepDirRecord* found = nullptr;
  if (path.size() <= kRepMaxPath && base != nullptr && RepValidFileName(name)) {
    found = RepFindDirByPath(path);
    if (found == nullptr) {
      RepDirDef def;
      def.BaseId = base->Id;
      def.Id = Rep().Header.NextId;
      // The stored text is the path with the base cut off: base "/data", directory "/data/a" and
      // name "b" give "/a/b".
      def.Text = path.substr(base->Path.size());
      found = RepAddDir(def, true);
      if (found != nullptr) {
        NextId();
        Journal(nullptr, found->Id, 0, 0, kRepOpDirCreated);
      }
    }
  }
  if (found == nullptr) {
    RepReport(28, nullptr, path);
    return 28;
  }
  // Strict mode is passed down, also to a directory already known, because RepScanAll decides by
  // this flag whether a partial pass scans it.
  if (dir->Flags & kRepDirStrict) found->Flags |= kRepDirStrict;
  return 0;
}

// A null entry means that only the name is known, and the file is then looked up on disk. The
// local entry is declared outside that branch because the pointer refers to it until the end.
RepFileRecord* RepAddFoundFile(RepDirRecord* dir, const RepFindEntry* entry, std::string_view name) {
  RepFindEntry found;
  if (entry == nullptr) {
    if (RepFindFirst(dir->Path, name.data(), name.size(), found, true) != 0) {
      RepReport(18, nullptr, RepJoinPath(dir->Path, name));
      return nullptr;
    }
    entry = &found;
  }
  if (!RepValidFileName(name)) {
    RepReport(38, nullptr, RepJoinPath(dir->Path, name));
    return nullptr;
  }
  RepFileDef def;
  def.Id = Rep().Header.NextId;
  def.Info = entry->Info;
  def.Name = std::string(name);
  RepFileRecord* file = RepAddFile(dir, def);
  if (file == nullptr) {
    RepReport(38, nullptr, RepJoinPath(dir->Path, name));
    return nullptr;
  }
  NextId();
  return file;
}

// Compares a scanned entry with its record, journals what differs and then takes over the new
// information. Returns -1 only when a new file could not be added.
int RepCheckFile(RepDirRecord* dir, const RepFindEntry& entry) {
  RepFileRecord* file = RepFindFileByName(dir, entry.Name);
  if (file == nullptr) {
    file = RepAddFoundFile(dir, &entry, entry.Name);
    if (file == nullptr) return -1;
    file->Flags |= kRepFileSeen;
    Journal(file, file->Id, file->Info.SizeLow, file->Info.SizeHigh, kRepOpNewFile);
    return 0;
  }
  file->Flags |= kRepFileSeen;
  // The file has come back after a deletion: its record and id are reused, but it is journalled as
  // new and its sequence and poster start again at 0.
  if (file->Flags & kRepFileDeleted) {
    file->Flags &= ~kRepFileDeleted;
    file->Info = entry.Info;
    file->LastSequence = 0;
    file->LastPoster = 0;
    Journal(file, file->Id, file->Info.SizeLow, file->Info.SizeHigh, kRepOpNewFile);
    return 0;
  }
  // The recorded information stays as it was, so this scan neither journals nor hides a difference
  // in a file that a client has open.
  if (file->Flags & kRepFileClientOpen) return 0;
  const RepFileInfo& now = entry.Info;
  const RepFileInfo& was = file->Info;
  bool mtimeChanged = now.ModifyTime != was.ModifyTime;
  // A size change alone is enough: from 10 to 20 bytes with the same modify time, one full update
  // with size 20 is journalled and no times entry.
  if (mtimeChanged || now.SizeLow != was.SizeLow || now.SizeHigh != was.SizeHigh) {
    Journal(file, file->Id, now.SizeLow, now.SizeHigh, kRepOpFullUpdate);
  }
  if (mtimeChanged) Journal(file, file->Id, now.ModifyTime, now.AccessTime, kRepOpTimes);
  if (now.Attributes != was.Attributes) Journal(file, file->Id, now.Attributes, 0, kRepOpAttributes);
  file->Info = now;
  return 0;
}

// Brings the records of one directory in line with the disk. Returns 1 only when the scan could
// not be opened, before any file is journalled, and 0 otherwise. Sub-directories are added but not
// scanned here.
int RepScanDir(RepDirRecord* dir) {
  for (RepFileRecord* f = dir->Files; f; f = f->Next) f->Flags &= ~kRepFileSeen;
  RepFindEntry entry;
  int result = RepFindFirst(dir->Path, nullptr, 0, entry, false);
  // A result of 1 also marks the end of a listing, so the missing scan handle is what tells a
  // failed open from an empty directory.
  if (result == 1 && Rep().Scan == nullptr) return 1;
  RepDirRecord* base = dir->Base ? dir->Base : dir;
  // The names are read first: adding a sub-directory or a file must not disturb the open scan.
  std::vector<std::pair<int, RepFindEntry>> entries;
  while (result != 1) {
    if (entry.Name != "." && entry.Name != "..") entries.emplace_back(result, entry);
    result = RepFindNext(entry);
  }
  // The end error is fetched before the scan is closed; it decides below whether missing names may
  // count as deletions.
  bool complete = RepFindEndError() == 0;
  RepFindClose();
  for (const auto& [found, e] : entries) {
    if (found == kRepFindUnexamined) {
      // Its information is unknown this time: keep what the catalogue has.
      if (RepFileRecord* f = RepFindFileByName(dir, e.Name)) f->Flags |= kRepFileSeen;
      continue;
    }
    uint32_t kind = e.Info.Attributes & 0xF0000000u;
    if (kind == kAttrKindRegular) {
      RepCheckFile(dir, e);
    } else if (kind == kAttrKindDirectory) {
      // Directories whose name begins with an underscore are left out. The base is passed along
      // because the new record hangs on it, not on this directory.
      if (e.Name[0] != '_' && !(dir->Flags & kRepDirNoSubs)) RepAddSubDir(base, dir, e.Name);
    }
  }
  // A listing cut short by a read error says nothing about the files it did not reach.
  if (!complete) return 0;
  // Files known before but not seen now are journalled as deleted. The record stays with its flag
  // set, which prevents a second entry and lets RepCheckFile revive it under the same id.
  for (RepFileRecord* f = dir->Files; f; f = f->Next) {
    if (!(f->Flags & (kRepFileSeen | kRepFileDeleted))) {
      Journal(f, f->Id, 0, 0, kRepOpDelete);
      f->Flags |= kRepFileDeleted;
    }
  }
  return 0;
}

// A full pass scans each directory. A partial one scans only the strict ones, skips the other
// bases and checks the other sub-directories just for existence.
void RepScanAll(bool full) {
  for (RepDirRecord* d = Rep().Live.Dirs; d;) {
    bool isBase = d->Base == nullptr;
    bool gone = false;
    if (!full && !(d->Flags & kRepDirStrict)) {
      if (isBase) {
        d = d->Next;
        continue;
      }
      gone = DirectoryGone(d->Path);
    } else if (RepScanDir(d) != 0) {
      gone = !isBase && DirectoryGone(d->Path);
    }
    if (gone) {
      // Journalled first, since the removal deletes the record. Only sub-directories can be gone
      // here, so the removal deletes this one record and next stays valid.
      Journal(nullptr, d->Id, 0, 0, kRepOpDirRemoved);
      RepDirRecord* next = d->Next;
      RepRemoveDir(d);
      d = next;
      continue;
    }
    d = d->Next;
  }
}

// Splits the value at its first two colons: "A1:alpha:4000" gives peer id "A1", host "alpha" and
// port "4000", while "A1" alone leaves host and port empty. Returns 0 when the key is missing.
int RepHostKey(int n, std::string& peerId, std::string& host, std::string& port) {
  char key[16];
  std::snprintf(key, sizeof key, "HOST%02d", n);
  const char* text = GetReplicationValue(key);
  if (text == nullptr) return 0;
  std::string value = text;
  peerId.clear();
  host.clear();
  port.clear();
  size_t first = value.find(':');
  if (first == std::string::npos) {
    peerId = value;
    return 1;
  }
  peerId = value.substr(0, first);
  size_t second = value.find(':', first + 1);
  if (second == std::string::npos) {
    host = value.substr(first + 1);
  } else {
    host = value.substr(first + 1, second - first - 1);
    port = value.substr(second + 1);
  }
  return 1;
}

int RepReadConfig() {
  RepContext& rep = Rep();
  RepMasterHeader& header = rep.Header;
  // Cleared first, so that a reload without the "on" value turns the option off.
  header.Flags &= ~kRepCtlScanOnRollover;
  header.TransactionWindow = Bounded("TRANSACTION_WINDOW", 100, 10, 200);
  header.FailTime = Bounded("FAIL_TIME", 180, GetRepTimings().failTimeMinimumSeconds, UINT32_MAX);
  header.ScanTime = Bounded("SCAN_TIME", 20, 10, UINT32_MAX);
  header.IdleClose = Bounded("IDLE_CLOSE", 120, 10, UINT32_MAX);
  if (ValueIs("SCAN_ON_ROLLOVER", "on")) header.Flags |= kRepCtlScanOnRollover;
  if (ValueIs("UPDATE_FILE_ATTRIBUTES", "off")) header.Flags |= kRepCtlNoFileAttributes;
  const char* validate = GetReplicationValue("VALIDATE_ADDR");
  if (validate != nullptr && std::strlen(validate) > kRepMaxValidateAddr) {
    // A cut address would ping another host.
    RepReport(26, nullptr, validate);
    return 26;
  }
  // Copied before the host lookups, which may reuse the buffer that validate points into.
  header.ValidateAddr = validate ? validate : "";

  rep.HostCount = 0;
  for (int n = 0; n < static_cast<int>(kRepMaxHosts); ++n) {
    std::string peerId, host, port;
    // Hosts must be numbered from HOST00 without a gap: if HOST02 is missing, HOST03 is not read.
    if (!RepHostKey(n, peerId, host, port)) break;
    bool dynamic = CompareNoCase(host.c_str(), "dynamic") == 0;
    // Only the hosts after the first may be dynamic.
    if (dynamic && n == 0) {
      RepReport(27, nullptr);
      return 27;
    }
    if (peerId.size() > kRepPeerIdLength || host.size() > kRepMaxPath || port.size() > kRepMaxPortText) {
      // Too long for its field: a cut value would name another peer or host.
      if (n == 0) {
        RepReport(27, nullptr);
        return 27;
      }
      RepReport(26, nullptr, host);
      // The hosts read so far stay in use, and the later ones are not read.
      break;
    }
    RepHostEntry& entry = rep.Hosts[n];
    // Clearing the entry pads a short peer id with zeros and removes what an earlier reading left.
    entry = RepHostEntry{};
    std::memcpy(entry.PeerId, peerId.data(), peerId.size());
    entry.Dynamic = dynamic;
    entry.Host = dynamic ? "dynamic" : host;
    entry.Port = port.empty() ? kDefaultPort : port;
    rep.HostCount = static_cast<uint32_t>(n + 1);
  }
  // Replication needs a second host besides HOST00.
  if (rep.HostCount < 2) {
    RepReport(25, nullptr);
    return 25;
  }
  return 0;
}

// The value is a path followed by optional alternates, parted by bars: "/data|/mirror" gives the
// path "/data" and the first alternate "/mirror". Fields beyond kRepAlternates are ignored.
int RepAddBaseDirValue(const char* value, bool strict, bool noSubs) {
  std::string text = value ? value : "";
  std::vector<std::string> fields;
  size_t start = 0;
  while (true) {
    size_t bar = text.find('|', start);
    fields.push_back(text.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  const std::string& path = fields[0];
  if (!RepValidBasePath(path)) {
    RepReport(28, nullptr, path);
    return 28;
  }
  // The alternates are checked before anything is added, so a bad one leaves no half-configured
  // directory. An empty one is allowed.
  for (size_t k = 1; k < fields.size() && k <= kRepAlternates; ++k) {
    if (!fields[k].empty() && !RepValidBasePath(fields[k])) {
      RepReport(28, nullptr, fields[k]);
      return 28;
    }
  }
  RepDirRecord* dir = RepAddBaseDir(path);
  if (dir == nullptr) {
    RepReport(5, nullptr, 200, 212);
    return 5;
  }
  // The flags are assigned as a whole, which also clears kRepDirMarked and so keeps this directory
  // through a reload.
  dir->Flags = kRepDirBase | (strict ? kRepDirStrict : 0) | (noSubs ? kRepDirNoSubs : 0);
  if (strict && noSubs) {
    RepLog("Replicating directory %s in strict no subs mode.", dir->Path.c_str());
  } else if (strict) {
    RepLog("Replicating directory %s in strict mode.", dir->Path.c_str());
  } else if (noSubs) {
    RepLog("Replicating directory %s in no sub mode.", dir->Path.c_str());
  } else {
    RepLog("Replicating directory %s.", dir->Path.c_str());
  }
  for (size_t k = 0; k < kRepAlternates; ++k) {
    // Alternates not given are emptied, so none survives from an earlier reading.
    dir->Alternates[k] = k + 1 < fields.size() ? fields[k + 1] : std::string();
    if (!dir->Alternates[k].empty()) {
      RepLog("Alternate directory name %d is %s.", static_cast<int>(k + 1), dir->Alternates[k].c_str());
    }
  }
  // The scan follows the flags because it reads them to decide on sub-directories. Its result is
  // ignored: a directory that cannot be opened now does not stop the configuration.
  RepScanDir(dir);
  return 0;
}

// The kind picks both the key prefix and the modes: kind 2 with n = 7 reads UNMANAGED_RECURS_DIR07
// in strict mode, with sub-directories.
int RepReadDirKeys(int kind, int last) {
  static const char* const kPrefixes[] = {"", "MANAGED_RECURS_DIR", "UNMANAGED_RECURS_DIR", "MANAGED_DIR",
                                          "UNMANAGED_DIR"};
  if (kind < 1 || kind > 4) return 0;
  bool strict = kind == 2 || kind == 4;
  bool noSubs = kind == 3 || kind == 4;
  for (int n = 1; n <= last && n <= 99; ++n) {
    char key[40];
    std::snprintf(key, sizeof key, "%s%02d", kPrefixes[kind], n);
    const char* value = GetReplicationValue(key);
    // Gaps in the numbering are allowed here, unlike for the hosts.
    if (value == nullptr) continue;
    std::string copy = value;  // the lookup buffer is reused by the scan's own lookups
    int result = RepAddBaseDirValue(copy.c_str(), strict, noSubs);
    if (result != 0) return result;
  }
  return 0;
}

// Marks the base directories, lets the configuration clear the marks of those it still names, and
// removes the rest. An error returns before the removal, so a bad configuration drops no
// directory.
int RepReloadControl() {
  RepCatalogue& live = Rep().Live;
  for (RepDirRecord* d = live.Dirs; d; d = d->Next) {
    if (d->Base == nullptr) d->Flags |= kRepDirMarked;
  }
  int result = RepReadConfig();
  if (result != 0) return result;
  // A path named under two kinds ends with the flags of the later one, since each reading
  // overwrites them.
  for (int kind = 1; kind <= 4; ++kind) {
    result = RepReadDirKeys(kind, 99);
    if (result != 0) return result;
  }
  for (RepDirRecord* d = live.Dirs; d;) {
    RepDirRecord* next = d->Next;
    // A base goes when its mark is still set; a sub-directory goes when its base no longer takes
    // sub-directories.
    bool remove = d->Base == nullptr ? (d->Flags & kRepDirMarked) != 0 : (d->Base->Flags & kRepDirNoSubs) != 0;
    if (remove) {
      // Removing a base directory also removes its sub-directories: start again from the head.
      RepRemoveDir(d);
      d = live.Dirs;
      continue;
    }
    d = next;
  }
  return 0;
}

}  // namespace talfm
