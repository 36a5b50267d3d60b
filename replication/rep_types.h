// Records of the replicator task: the catalogue of replicated directories and files, the master header of the
// control file with its journal ring, the configured host entries, and the replicator's own context that holds
// them. Only the replicator task touches any of this, so nothing here needs a lock.
#pragma once

#include <dirent.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "fileio/file_handle.h"
#include "fileio/file_info.h"

namespace talfm {

constexpr size_t kRepBuckets = 41;          // name buckets per directory, id buckets of the catalogue
constexpr size_t kRepMaxPath = 255;         // directory paths, names, alternate names and host names: u8 lengths
constexpr size_t kRepMaxHosts = 4;          // host entries HOST00-HOST03
constexpr size_t kRepPeerIdLength = 7;
constexpr size_t kRepMaxPortText = 79;
constexpr size_t kRepMaxValidateAddr = 199;
constexpr size_t kRepAlternates = 4;
constexpr size_t kRepJournalSlots = 256;

// One journal entry: 24 bytes in the control file and in batches.
struct RepJournalEntry {
  uint32_t Sequence = 0;
  uint32_t Poster = 0;
  uint32_t File = 0;
  uint32_t PosLow = 0;
  uint32_t PosHigh = 0;
  int32_t Size = 0;
};

// Journal operation codes carried in the size field.
enum RepJournalOp : int32_t {
  kRepOpNewFile = -1,
  kRepOpFullUpdate = -2,
  kRepOpDelete = -3,
  kRepOpDirCreated = -4,
  kRepOpDirRemoved = -5,
  kRepOpSetEof = -6,
  kRepOpAttributes = -7,
  kRepOpTimes = -8,
  kRepOpCommit = -9,
};

// Control flags of the master header.
constexpr uint32_t kRepCtlPrimaryActive = 1;
constexpr uint32_t kRepCtlCleanHandOver = 2;
constexpr uint32_t kRepCtlScanOnRollover = 4;
constexpr uint32_t kRepCtlNoFileAttributes = 16;  // UPDATE_FILE_ATTRIBUTES off

// The first 8192 bytes of the control file, held in memory field by field.
struct RepMasterHeader {
  uint32_t Version = 0;
  uint32_t Flags = 0;
  uint32_t NextId = 0;
  uint32_t Mark = 0;  // creation time of the control file
  uint32_t SequenceLow = 0;
  uint32_t SequenceHigh = 0;
  std::array<RepJournalEntry, kRepJournalSlots> Ring{};
  std::string ValidateAddr;  // at most 199 characters; empty: none
  uint32_t TransactionWindow = 0;
  uint32_t FailTime = 0;
  uint32_t ScanTime = 0;
  uint32_t IdleClose = 0;
};

// One configured host (HOSTnn, or a type-2 record of the control file).
struct RepHostEntry {
  char PeerId[kRepPeerIdLength] = {};  // not NUL-terminated; shorter ids are padded with NULs
  std::string Port;                    // at most 79 characters; default "3934"
  std::string Host;                    // at most 255 characters; "dynamic" (any case) marks a dynamic slot
  bool Dynamic = false;
};

// Flags of a file record.
constexpr uint32_t kRepFileApplying = 1;     // open for applying (set by callers)
constexpr uint32_t kRepFileSeen = 2;         // seen by the current directory scan
constexpr uint32_t kRepFileDeleted = 4;
constexpr uint32_t kRepFileClientOpen = 8;   // open by a client task on the primary
constexpr uint32_t kRepFileHeld = 16;        // opened with the table mutex and the file mutex held
constexpr uint32_t kRepFileShared = 32;      // opened through the shared table for writing
constexpr uint32_t kRepFileLocked = 64;      // replication lock held
constexpr uint32_t kRepFileLocked2 = 128;    // cleared with the replication lock

struct RepDirRecord;

struct RepFileRecord {
  RepFileRecord* Next = nullptr;         // its directory's file list (newest first)
  RepFileRecord* NameNext = nullptr;     // its name bucket
  RepFileRecord* IdNext = nullptr;       // its id bucket
  RepFileRecord* ErrorNext = nullptr;    // the error-copy list
  RepFileRecord* PendingNext = nullptr;  // the pending list
  void* PendingHead = nullptr;           // head of its pending FIFO (kept by the secondary's apply)
  RepDirRecord* Dir = nullptr;
  uint32_t Flags = 0;
  int Fd = -1;
  FileHandle Handle;
  SharedFile* Held = nullptr;  // the shared file of a held open (flag 16)
  uint32_t LastApply = 0;
  uint32_t Id = 0;
  uint32_t LastSequence = 0;
  uint32_t LastPoster = 0;
  RepFileInfo Info;
  std::string Name;  // at most 255 characters, no '/'
  bool OnErrorList = false;
};

// Flags of a directory record.
constexpr uint32_t kRepDirStrict = 1;
constexpr uint32_t kRepDirBase = 2;
constexpr uint32_t kRepDirNoSubs = 4;
constexpr uint32_t kRepDirMarked = 8;

struct RepDirRecord {
  RepDirRecord* Next = nullptr;
  RepDirRecord* Base = nullptr;  // none for a base directory
  RepFileRecord* Files = nullptr;
  std::array<RepFileRecord*, kRepBuckets> Names{};
  uint32_t Flags = 0;
  uint32_t Id = 0;
  std::string Path;   // full path, at most 255 characters
  // A base directory's path as host 0 names it: what its record in the control information carries, also on a
  // host whose Path is its alternate name (a secondary that took over hands the group's name on, not its own).
  std::string HostZeroPath;
  std::string Below;  // a sub-directory's path below its base ("/..."); empty for a base directory
  std::array<std::string, kRepAlternates> Alternates;  // alternate k+1 is the path on the host with index k+1
};

// One directory entry found by a scan (or by a stat).
struct RepFindEntry {
  std::string Name;
  RepFileInfo Info;
};

// The journal as the catalogue sees it: the directory scan appends its entries through this (poster 0).
using RepJournalSink = std::function<void(RepFileRecord* file, const RepJournalEntry& entry)>;

// One catalogue: its directories in creation order and its files by id.
struct RepCatalogue {
  RepDirRecord* Dirs = nullptr;
  RepDirRecord* LastDir = nullptr;
  std::array<RepFileRecord*, kRepBuckets> Ids{};
};

struct RepContext {
  RepMasterHeader Header;
  RepCatalogue Live;
  RepCatalogue Saved;  // set aside while a secondary reads the control information from its primary
  uint32_t SavedMark = 0;
  bool HaveSaved = false;
  RepFileRecord* ErrorList = nullptr;

  std::array<RepHostEntry, kRepMaxHosts> Hosts;
  uint32_t HostCount = 0;
  uint32_t OwnHostIndex = 0;

  int ControlFd = -1;
  std::string ControlPath;  // absolute path of the open control file

  bool DebugIo = false;
  RepJournalSink Journal;

  // The one open directory scan.
  DIR* Scan = nullptr;
  std::string ScanPath;
};

// The replicator's context (one per process).
RepContext& Rep();
// Frees both catalogues, closes the open scan and the control file and clears the context (journal sink and the
// debug switch are kept).
void RepResetContext();

}  // namespace talfm
