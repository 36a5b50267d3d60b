/*
 * Turns the replicator's state in Rep() (master header, hosts, directories, files) into a byte
 * image and back. The image is a fixed header followed by records that each begin with a type and
 * a length. Reading goes from a RepControlSource through ChunkStream, which joins records cut by
 * chunk borders, into ReadRecord, which fills the live catalogue one record at a time. Order
 * carries meaning: hosts come first, a base directory precedes its alternates and sub directories,
 * and a file belongs to the directory read last. Writing builds the whole image in memory and
 * replaces the control file by a rename.
 */
#include "replication/rep_control.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "fileio/ini_reader.h"
#include "replication/rep_catalogue.h"
#include "replication/rep_file_io.h"
#include "replication/rep_report.h"

namespace talfm {

namespace {

constexpr uint8_t kMagic[4] = {'R', 'P', 'M', 'L'};
// The ring follows the magic and six header words: 4 + 6 * 4 = 28. The validate address starts at
// 6172, which leaves 6144 bytes, or 256 entries of 24 bytes, for the ring.
constexpr size_t kRingOffset = 28;
constexpr size_t kValidateOffset = 6172;
constexpr size_t kValidateField = 200;
constexpr size_t kTuningOffset = 6372;
// Record heads count the 4 bytes of type and length and end with the u8 length of the text. A host
// has 4 + 7 (peer id) + 80 (port) + 1 = 92, a directory 4 + 4 + 4 + 1 = 13, a file 4 + 9 * 4 + 1 =
// 41 and an old file 4 + 6 * 4 + 1 = 29.
constexpr size_t kHostRecordHead = 92;
constexpr size_t kDirRecordHead = 13;
constexpr size_t kFileRecordHead = 41;
constexpr size_t kOldFileRecordHead = 29;
constexpr size_t kPortField = 80;

int g_dumpNumber = 0;

// Rounds up to a whole number of words, for example 18 to 20, while 20 stays 20.
// RepReadControlFrom rejects records of another length.
size_t Rounded(size_t length) { return (length + 3) & ~static_cast<size_t>(3); }

// Appends one record: type, rounded length, the content after the head, zero padding.
void PutRecord(std::vector<uint8_t>& out, uint16_t type, const std::vector<uint8_t>& content) {
  // The stored length covers the head and the padding. A directory text of 5 bytes gives 9 + 5 =
  // 14 bytes of content, 18 with the head and 20 when rounded. The text's own length byte keeps a
  // reader from taking the 2 padding bytes as text.
  size_t length = Rounded(4 + content.size());
  size_t at = out.size();
  out.resize(at + length, 0);
  // The view is made after the resize, because growing the vector can move its storage.
  MutableByteView v(out.data() + at, length);
  v.PutU16(0, type);
  v.PutU16(2, static_cast<uint16_t>(length));
  v.PutBytes(4, content.data(), content.size());
}

// Base directories, alternates and sub directories share this layout. The first word is the base
// directory's id for a sub directory and 0 otherwise; the second is the directory's id or the
// alternate's index. Offsets are 4 lower than in ReadRecord, whose view includes the record head.
std::vector<uint8_t> DirContent(uint32_t word, uint32_t id, const std::string& text) {
  std::vector<uint8_t> content(kDirRecordHead - 4 + text.size(), 0);
  MutableByteView v(content.data(), content.size());
  v.PutU32(0, word);
  v.PutU32(4, id);
  v.PutU8(8, static_cast<uint8_t>(text.size()));
  v.PutBytes(9, text.data(), text.size());
  return content;
}

// The strict and no-subs modes are stored in the record type, not as a flags word. A sub directory
// has no type for no-subs, so that flag is not saved for it. The test for both flags must come
// before the single ones.
uint16_t DirRecordType(const RepDirRecord& dir) {
  bool strict = dir.Flags & kRepDirStrict;
  if (dir.Base != nullptr) return strict ? kRepRecSubDirStrict : kRepRecSubDir;
  bool noSubs = dir.Flags & kRepDirNoSubs;
  if (strict && noSubs) return kRepRecBaseDirStrictNoSubs;
  if (noSubs) return kRepRecBaseDirNoSubs;
  return strict ? kRepRecBaseDirStrict : kRepRecBaseDir;
}

// The order must match the reads at offsets 16 to 36 of a file record in ReadRecord.
void PutInfo(MutableByteView v, size_t at, const RepFileInfo& info) {
  v.PutU32(at, info.SizeLow);
  v.PutU32(at + 4, info.SizeHigh);
  v.PutU32(at + 8, info.ModifyTime);
  v.PutU32(at + 12, info.ChangeTime);
  v.PutU32(at + 16, info.AccessTime);
  v.PutU32(at + 20, info.Attributes);
}

// The bytes of the control information, read through a source in chunks: records that a chunk cuts are completed
// from the next one.
class ChunkStream {
 public:
  // Only a reference is kept, so the source must outlive the stream.
  ChunkStream(RepControlSource& source) : source_(source) {}

  // The first chunk: its size, or -1 with the result in error.
  int64_t First(int& error) {
    chunk_.resize(kRepChunkSize);
    int64_t n = source_.NextChunk(chunk_.data(), kRepChunkSize, error);
    if (n < 0) return -1;
    if (n > static_cast<int64_t>(kRepChunkSize)) n = kRepChunkSize;
    // A chunk that is not full marks the end of the information, so a source must fill the buffer
    // as long as it has more to give.
    if (n < static_cast<int64_t>(kRepChunkSize)) last_ = true;
    data_.assign(chunk_.begin(), chunk_.begin() + n);
    return n;
  }
  const std::vector<uint8_t>& Data() const { return data_; }
  // Nothing is checked here: the n bytes must have been made available by First or Need, or the
  // subtraction in Need would wrap around.
  void Consume(size_t n) { pos_ += n; }

  // Makes n bytes available from the current position: 0, 6 when the information ends first, or a read error.
  int Need(size_t n) {
    // One chunk may not be enough, so chunks are added until n bytes are there or the last one has
    // been read. Information that stops inside a record ends here with 6.
    while (data_.size() - pos_ < n) {
      if (last_) {
        RepReport(6, nullptr);
        return 6;
      }
      int error = More();
      if (error != 0) return error;
    }
    return 0;
  }
  // True at the end of the information (at a record boundary); error receives a read error.
  bool AtEnd(int& error) {
    error = 0;
    // Having used up the data does not yet mean the end. When the information is an exact multiple
    // of the chunk size, one more read, which returns 0 bytes, is needed to set last_.
    while (pos_ == data_.size()) {
      if (last_) return true;
      error = More();
      // A read error also returns true, so the caller has to look at error before it takes the
      // result as a normal end.
      if (error != 0) return true;
    }
    return false;
  }
  // The view points into data_ and is valid only until the next call that loads a chunk, since
  // More moves the bytes. Need(length) must have succeeded before.
  ByteView View(size_t length) const { return ByteView(data_.data() + pos_, length); }

 private:
  int More() {
    // Dropping the consumed bytes first keeps the buffer down to the unfinished record plus the
    // new chunk, and moves the current position to 0.
    if (pos_ > 0) {
      data_.erase(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(pos_));
      pos_ = 0;
    }
    int error = 0;
    int64_t n = source_.NextChunk(chunk_.data(), kRepChunkSize, error);
    // A source that fails without naming an error is treated as a read error, 9, so that a failure
    // cannot pass for success.
    if (n < 0) return error != 0 ? error : 9;
    if (n > static_cast<int64_t>(kRepChunkSize)) n = kRepChunkSize;
    if (n < static_cast<int64_t>(kRepChunkSize)) last_ = true;
    data_.insert(data_.end(), chunk_.begin(), chunk_.begin() + n);
    return 0;
  }

  RepControlSource& source_;
  std::vector<uint8_t> chunk_;
  std::vector<uint8_t> data_;
  size_t pos_ = 0;
  bool last_ = false;
};

// Reads from the descriptor's current position and leaves the descriptor open; its owner closes
// it.
class DiskSource : public RepControlSource {
 public:
  explicit DiskSource(int fd) : fd_(fd) {}
  int64_t NextChunk(uint8_t* buffer, size_t capacity, int& error) override {
    size_t done = 0;
    // Reads on until the buffer is full or the file ends, because ChunkStream would take a chunk
    // shortened by a partial read for the last one.
    while (done < capacity) {
      int64_t n = RepReadControlFile(fd_, buffer + done, capacity - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        RepReport(9, nullptr);
        error = 9;
        return -1;
      }
      if (n == 0) break;
      done += static_cast<size_t>(n);
    }
    return static_cast<int64_t>(done);
  }

 private:
  int fd_;
};

// Empties the live catalogue, the error list and the host table together. The header is not reset
// here; the callers that need a new one set it themselves.
void ResetCatalogue() {
  RepContext& rep = Rep();
  RepFreeCatalogue(rep.Live);
  rep.ErrorList = nullptr;
  rep.HostCount = 0;
  for (RepHostEntry& h : rep.Hosts) h = RepHostEntry{};
}

// Text of a u8-length field that must lie inside the record.
bool FieldText(ByteView record, size_t lengthAt, std::string& out) {
  // The length byte and the whole text are both checked against the record, so a length that
  // points past its end gives false and leaves out unchanged.
  uint8_t length;
  if (!record.GetU8(lengthAt, length) || !record.Fits(lengthAt + 1, length)) return false;
  out.assign(reinterpret_cast<const char*>(record.data() + lengthAt + 1), length);
  return true;
}

int Damaged() {
  RepReport(6, nullptr);
  return 6;
}

// The state number tells which kind of record could not be added: 203 base directory, 205 sub
// directory, 206 file, 207 old file.
int OutOfMemory(int state, size_t size) {
  RepReport(5, nullptr, state, static_cast<int64_t>(size));
  return 5;
}

// One record of the control information; lastDir is the directory read last.
int ReadRecord(uint16_t type, ByteView record, bool fromPrimary, RepDirRecord*& lastDir) {
  // The record view includes the 4-byte head, so the first field is at offset 4. On a non-zero
  // result RepReadControlFrom clears what was read so far.
  RepContext& rep = Rep();
  switch (type) {
    case kRepRecHost: {
      std::string host;
      if (record.size() < kHostRecordHead || !FieldText(record, 91, host)) return Damaged();
      char port[kPortField];
      record.GetBytes(11, port, kPortField);
      // The port field may be filled to its last byte without a terminating zero, so the search is
      // bounded by the field size.
      size_t portLength = strnlen(port, kPortField);
      if (portLength > kRepMaxPortText) return Damaged();
      // The limit is tested after the checks above, so a damaged surplus host still fails the
      // read.
      if (rep.HostCount >= kRepMaxHosts) return 0;  // the table holds four entries; further ones are not used
      RepHostEntry& entry = rep.Hosts[rep.HostCount];
      entry = RepHostEntry{};
      record.GetBytes(4, entry.PeerId, kRepPeerIdLength);
      entry.Port.assign(port, portLength);
      entry.Host = host;
      entry.Dynamic = CompareNoCase(host.c_str(), "dynamic") == 0;
      RepLog("Replication host %d is %s", static_cast<int>(rep.HostCount), host.c_str());
      rep.HostCount++;
      return 0;
    }
    case kRepRecBaseDir:
    case kRepRecBaseDirStrict:
    case kRepRecBaseDirNoSubs:
    case kRepRecBaseDirStrictNoSubs: {
      RepDirDef def;
      if (!record.GetU32(8, def.Id) || !FieldText(record, 12, def.Text) || !RepValidBasePath(def.Text)) {
        return Damaged();
      }
      RepDirRecord* dir = RepAddDir(def, rep.OwnHostIndex != 0);
      if (dir == nullptr) return OutOfMemory(203, record.size());
      bool strict = type == kRepRecBaseDirStrict || type == kRepRecBaseDirStrictNoSubs;
      bool noSubs = type == kRepRecBaseDirNoSubs || type == kRepRecBaseDirStrictNoSubs;
      // The flags are assigned as a whole here, whereas a sub directory below only gains the
      // strict bit on top of what RepAddDir set.
      dir->Flags = kRepDirBase | (strict ? kRepDirStrict : 0) | (noSubs ? kRepDirNoSubs : 0);
      if (strict && noSubs) {
        RepLog("Replicating directory %s in strict no sub mode.", dir->Path.c_str());
      } else if (strict) {
        RepLog("Replicating directory %s in strict mode.", dir->Path.c_str());
      } else if (noSubs) {
        RepLog("Replicating directory %s in no sub mode.", dir->Path.c_str());
      } else {
        RepLog("Replicating directory %s.", dir->Path.c_str());
      }
      // Alternates and files that follow refer to this directory by position only; their records
      // carry no directory id.
      lastDir = dir;
      return 0;
    }
    case kRepRecAlternate: {
      uint32_t index;
      std::string name;
      if (!record.GetU32(8, index) || index >= kRepAlternates || !FieldText(record, 12, name)) return Damaged();
      // An alternate name belongs to a base directory, so it is refused before the first directory
      // and after a sub directory.
      if (lastDir == nullptr || lastDir->Base != nullptr) return Damaged();
      if (!name.empty() && !RepValidBasePath(name)) return Damaged();
      lastDir->Alternates[index] = name;
      // Host 0 uses the directory's main text and host n uses alternate n - 1. On host 2, for
      // example, the alternate with index 1 replaces Path. An empty alternate leaves the main path
      // in use.
      if (!name.empty() && index + 1 == rep.OwnHostIndex) lastDir->Path = name;
      RepLog("Alternate directory name %d is %s.", static_cast<int>(index + 1), name.c_str());
      return 0;
    }
    case kRepRecSubDir:
    case kRepRecSubDirStrict: {
      RepDirDef def;
      if (!record.GetU32(4, def.BaseId) || !record.GetU32(8, def.Id) || !FieldText(record, 12, def.Text)) {
        return Damaged();
      }
      // Records hold sub directory paths with backslashes, while memory holds slashes;
      // RepBuildControl converts the other way. This must come before the path is checked and
      // stored.
      for (char& c : def.Text) {
        if (c == '\\') c = '/';
      }
      // The base must have been read earlier and must itself be a base directory. The length check
      // uses the base's Path, which may already be this host's alternate name.
      RepDirRecord* base = RepFindDirById(def.BaseId);
      if (base == nullptr || base->Base != nullptr || !RepValidBelowPath(def.Text) ||
          base->Path.size() + def.Text.size() > kRepMaxPath) {
        return Damaged();
      }
      RepDirRecord* dir = RepAddDir(def, !fromPrimary);
      if (dir == nullptr) return OutOfMemory(205, record.size());
      if (type == kRepRecSubDirStrict) {
        dir->Flags |= kRepDirStrict;
        RepLog("Replicating sub directory %s in strict mode.", dir->Path.c_str());
      } else {
        RepLog("Replicating sub directory %s.", dir->Path.c_str());
      }
      lastDir = dir;
      return 0;
    }
    case kRepRecFile:
    case kRepRecOldFile: {
      RepFileDef def;
      bool ok;
      if (type == kRepRecFile) {
        ok = record.size() >= kFileRecordHead && record.GetU32(4, def.Id) && record.GetU32(8, def.LastSequence) &&
             record.GetU32(12, def.LastPoster) && record.GetU32(16, def.Info.SizeLow) &&
             record.GetU32(20, def.Info.SizeHigh) && record.GetU32(24, def.Info.ModifyTime) &&
             record.GetU32(28, def.Info.ChangeTime) && record.GetU32(32, def.Info.AccessTime) &&
             record.GetU32(36, def.Info.Attributes) && FieldText(record, 40, def.Name);
      } else {
        // The old record has the size before the sequence and poster, and has no change time,
        // access time or attributes; those keep the defaults of RepFileDef.
        ok = record.size() >= kOldFileRecordHead && record.GetU32(4, def.Id) && record.GetU32(8, def.Info.SizeLow) &&
             record.GetU32(12, def.Info.SizeHigh) && record.GetU32(16, def.LastSequence) &&
             record.GetU32(20, def.LastPoster) && record.GetU32(24, def.Info.ModifyTime) &&
             FieldText(record, 28, def.Name);
      }
      if (!ok || lastDir == nullptr || !RepValidFileName(def.Name)) return Damaged();
      if (RepAddFile(lastDir, def) == nullptr) return OutOfMemory(type == kRepRecFile ? 206 : 207, record.size());
      return 0;
    }
    default:
      return 0;  // unknown types are skipped
  }
}

}  // namespace

void RepEncodeHeader(const RepMasterHeader& header, MutableByteView out) {
  // The zeroes end a validate address that is shorter than its field; the decoder finds the
  // address's length by them. The caller must supply at least kRepHeaderSize bytes.
  out.Fill(0, 0, kRepHeaderSize);
  out.PutBytes(0, kMagic, 4);
  out.PutU32(4, header.Version);
  out.PutU32(8, header.Flags);
  out.PutU32(12, header.NextId);
  out.PutU32(16, header.Mark);
  out.PutU32(20, header.SequenceLow);
  out.PutU32(24, header.SequenceHigh);
  for (size_t i = 0; i < kRepJournalSlots; ++i) {
    const RepJournalEntry& e = header.Ring[i];
    size_t at = kRingOffset + i * 24;
    out.PutU32(at, e.Sequence);
    out.PutU32(at + 4, e.Poster);
    out.PutU32(at + 8, e.File);
    out.PutU32(at + 12, e.PosLow);
    out.PutU32(at + 16, e.PosHigh);
    out.PutU32(at + 20, static_cast<uint32_t>(e.Size));
  }
  size_t validate = std::min(header.ValidateAddr.size(), kRepMaxValidateAddr);
  out.PutBytes(kValidateOffset, header.ValidateAddr.data(), validate);
  out.PutU32(kTuningOffset, header.TransactionWindow);
  out.PutU32(kTuningOffset + 4, header.FailTime);
  out.PutU32(kTuningOffset + 8, header.ScanTime);
  out.PutU32(kTuningOffset + 12, header.IdleClose);
}

bool RepDecodeHeader(ByteView in, RepMasterHeader& header) {
  uint8_t magic[4];
  // Everything is decoded into a local header that is moved out at the end, so the caller's header
  // is unchanged when false is returned.
  RepMasterHeader h;
  // This one size check covers all the fixed offsets read below, which is why their results are
  // not tested.
  if (in.size() < kRepHeaderSize || !in.GetBytes(0, magic, 4) || std::memcmp(magic, kMagic, 4) != 0) return false;
  in.GetU32(4, h.Version);
  if (h.Version != kRepControlVersion && h.Version != kRepControlOldVersion) return false;
  in.GetU32(8, h.Flags);
  in.GetU32(12, h.NextId);
  in.GetU32(16, h.Mark);
  in.GetU32(20, h.SequenceLow);
  in.GetU32(24, h.SequenceHigh);
  for (size_t i = 0; i < kRepJournalSlots; ++i) {
    RepJournalEntry& e = h.Ring[i];
    size_t at = kRingOffset + i * 24;
    uint32_t size;
    in.GetU32(at, e.Sequence);
    in.GetU32(at + 4, e.Poster);
    in.GetU32(at + 8, e.File);
    in.GetU32(at + 12, e.PosLow);
    in.GetU32(at + 16, e.PosHigh);
    in.GetU32(at + 20, size);
    e.Size = static_cast<int32_t>(size);
  }
  const char* validate = reinterpret_cast<const char*>(in.data() + kValidateOffset);
  // An address that fills the whole field has no terminating zero, so the scan is bounded.
  h.ValidateAddr.assign(validate, strnlen(validate, kRepMaxValidateAddr));
  in.GetU32(kTuningOffset, h.TransactionWindow);
  in.GetU32(kTuningOffset + 4, h.FailTime);
  in.GetU32(kTuningOffset + 8, h.ScanTime);
  in.GetU32(kTuningOffset + 12, h.IdleClose);
  header = std::move(h);
  return true;
}

// This does more than serialize: it closes files that are being applied and refreshes the stored
// file information from the disk.
std::vector<uint8_t> RepBuildControl(bool noRestore) {
  RepContext& rep = Rep();
  std::vector<uint8_t> out(kRepHeaderSize, 0);
  RepEncodeHeader(rep.Header, MutableByteView(out.data(), out.size()));
  for (uint32_t i = 0; i < rep.HostCount && i < kRepMaxHosts; ++i) {
    const RepHostEntry& host = rep.Hosts[i];
    std::vector<uint8_t> content(kHostRecordHead - 4 + host.Host.size(), 0);
    MutableByteView v(content.data(), content.size());
    v.PutBytes(0, host.PeerId, kRepPeerIdLength);
    v.PutBytes(7, host.Port.data(), std::min(host.Port.size(), kRepMaxPortText));
    v.PutU8(87, static_cast<uint8_t>(host.Host.size()));
    v.PutBytes(88, host.Host.data(), host.Host.size());
    PutRecord(out, kRepRecHost, content);
  }
  for (RepDirRecord* d = rep.Live.Dirs; d; d = d->Next) {
    if (d->Base == nullptr) {
      // Path can hold this host's own alternate name, so the name used by host 0 is preferred. A
      // reader on another host would otherwise take the local name as the main one.
      PutRecord(out, DirRecordType(*d), DirContent(0, d->Id, d->HostZeroPath.empty() ? d->Path : d->HostZeroPath));
      for (size_t k = 0; k < kRepAlternates; ++k) {
        if (!d->Alternates[k].empty()) {
          PutRecord(out, kRepRecAlternate, DirContent(0, static_cast<uint32_t>(k), d->Alternates[k]));
        }
      }
    } else {
      // Works on a copy, so the directory in memory keeps its slashes.
      std::string below = d->Below;
      for (char& c : below) {
        if (c == '/') c = '\\';
      }
      // The reader looks the base up by id among the directories already read, so a base has to
      // stand before its sub directories in the live list.
      PutRecord(out, DirRecordType(*d), DirContent(d->Base->Id, d->Id, below));
    }
    // Oldest first, so that a reader, which adds each file at the head of the list, gets the same order back.
    std::vector<RepFileRecord*> files;
    for (RepFileRecord* f = d->Files; f; f = f->Next) files.push_back(f);
    for (auto it = files.rbegin(); it != files.rend(); ++it) {
      RepFileRecord* f = *it;
      // The close comes before the stat, so the saved size and times are those the close leaves
      // behind. It also comes before the test for deleted files, so that these are closed too. The
      // second argument is true only when neither noRestore nor the header flag forbids it.
      if (f->Flags & kRepFileApplying) {
        RepCloseFile(*f, !(noRestore || (rep.Header.Flags & kRepCtlNoFileAttributes)));
      }
      if (f->Flags & kRepFileDeleted) continue;
      RepFileInfo info;
      struct stat st;
      // When stat fails the record is still written, with default information, while f->Info keeps
      // its earlier value.
      if (stat(RepFilePath(*f).c_str(), &st) == 0) {
        RepStatInfo(st, info);
        f->Info = info;
      }
      std::vector<uint8_t> content(kFileRecordHead - 4 + f->Name.size(), 0);
      MutableByteView v(content.data(), content.size());
      bool recover = f->OnErrorList;  // saved with no last entry, so that it is recovered after a restart
      v.PutU32(0, f->Id);
      v.PutU32(4, recover ? 0 : f->LastSequence);
      v.PutU32(8, recover ? 0 : f->LastPoster);
      PutInfo(v, 12, info);
      v.PutU8(36, static_cast<uint8_t>(f->Name.size()));
      v.PutBytes(37, f->Name.data(), f->Name.size());
      PutRecord(out, kRepRecFile, content);
    }
  }
  return out;
}

// Replaces the control file as a whole: a crash leaves either the old file or the complete new one
// under its name. Returns 0, or 7 without an open control file, 24 when the temporary file cannot
// be created and 13 when writing, syncing or renaming fails.
int RepWriteControl(bool noRestore) {
  RepContext& rep = Rep();
  if (rep.ControlFd < 0) {
    RepReport(7, nullptr, rep.ControlPath.empty() ? std::string(kRepControlFileName) : rep.ControlPath);
    return 7;
  }
  std::vector<uint8_t> content = RepBuildControl(noRestore);
  std::string temporary = rep.ControlPath + ".new";
  int fd = open(temporary.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0666);
  if (fd < 0) {
    RepReport(24, nullptr);
    return 24;
  }
  // The order matters: the content is synced before the rename, or a crash could leave the final
  // name on incomplete data. A short write counts as a failure and skips the other two steps.
  bool written = RepWriteControlFile(fd, content.data(), content.size()) == static_cast<int64_t>(content.size()) &&
                 fsync(fd) == 0 && rename(temporary.c_str(), rep.ControlPath.c_str()) == 0;
  if (!written) {
    // The cleanup and the report may change errno, so it is saved and put back for the caller.
    int e = errno;
    close(fd);
    unlink(temporary.c_str());
    RepReport(13, nullptr, rep.ControlPath);
    errno = e;
    return 13;
  }
  // The rename is made durable too; the new file's descriptor becomes the control file's.
  size_t slash = rep.ControlPath.rfind('/');
  std::string directory = slash == std::string::npos || slash == 0 ? std::string("/") : rep.ControlPath.substr(0, slash);
  // A directory that cannot be opened is no error, because the new file is already in place by
  // then.
  int dirFd = open(directory.c_str(), O_RDONLY | O_DIRECTORY);
  if (dirFd >= 0) {
    fsync(dirFd);
    close(dirFd);
  }
  // The old descriptor refers to the file that the rename replaced, so later reads and writes must
  // use the new one. It is rewound because DiskSource reads from the current position.
  RepCloseControlFile(rep.ControlFd);
  rep.ControlFd = fd;
  lseek(fd, 0, SEEK_SET);
  return 0;
}

// Starts from an empty state, takes the hosts and directories from the configuration and writes
// the first control file. The first step that fails ends it, and then nothing is written.
int RepCreateControl() {
  RepContext& rep = Rep();
  ResetCatalogue();
  rep.Header = RepMasterHeader{};
  rep.Header.NextId = 1;
  // The creation time serves as the mark by which RepReadControlFrom tells whether saved
  // directories belong to the same control information.
  rep.Header.Mark = static_cast<uint32_t>(time(nullptr));
  rep.Header.Version = kRepControlVersion;
  rep.Header.Flags = kRepCtlCleanHandOver;
  int result = RepReadConfig();
  for (int kind = 1; kind <= 4 && result == 0; ++kind) result = RepReadDirKeys(kind, 99);
  if (result != 0) return result;
  return RepWriteControl(true);
}

int RepReadControl(bool fromDisk) {
  if (!fromDisk) return 0;  // the primary's transfer reads through its own source (RepReadControlFrom)
  RepContext& rep = Rep();
  ResetCatalogue();
  if (rep.ControlFd >= 0) {
    RepCloseControlFile(rep.ControlFd);
    rep.ControlFd = -1;
  }
  std::string path = kRepControlFileName;
  int fd = RepOpenControlFile(path, false);
  rep.ControlPath = path;
  if (fd < 0) {
    fd = RepOpenControlFile(path, true);
    if (fd < 0) {
      RepReport(53, nullptr, path);
      return 53;
    }
    // A file that opens only on the second try is not read. The result is 7, as for an empty file,
    // and the descriptor stays open because RepWriteControl refuses to work without one.
    rep.ControlFd = fd;
    RepReport(7, nullptr, path);
    return 7;
  }
  rep.ControlFd = fd;
  DiskSource source(fd);
  return RepReadControlFrom(source);
}

int RepReadControlFrom(RepControlSource& source) {
  RepContext& rep = Rep();
  bool fromPrimary = source.FromPrimary();
  if (fromPrimary) {
    // The present catalogue is saved before it is cleared; the mark in the new header decides
    // below whether the saved directories are kept.
    RepSaveCatalogue();
    ResetCatalogue();
  }
  ChunkStream stream(source);
  int error = 0;
  int64_t first = stream.First(error);
  // Every failure that goes through here leaves an empty catalogue, not a partly read one. A
  // header that was already accepted stays in rep.Header.
  auto fail = [&](int result) {
    ResetCatalogue();
    return result;
  };
  if (first < 0) return fail(error != 0 ? error : 9);
  // An empty file on disk gives 7. An empty transfer from the primary falls through to the size
  // check below and gives 2.
  if (first == 0 && !fromPrimary) {
    RepReport(7, nullptr, rep.ControlPath);
    return 7;
  }
  // The header is taken from the first chunk alone, so kRepChunkSize must not be smaller than
  // kRepHeaderSize.
  if (first < static_cast<int64_t>(kRepHeaderSize)) {
    RepReport(2, nullptr, first);
    return fail(2);
  }
  RepMasterHeader header;
  if (!RepDecodeHeader(ByteView(stream.Data().data(), kRepHeaderSize), header)) {
    RepReport(3, nullptr);
    return fail(3);
  }
  rep.Header = std::move(header);
  if (fromPrimary && rep.Header.Mark != rep.SavedMark) RepFreeSavedDirs();
  stream.Consume(kRepHeaderSize);

  bool firstRecord = true;
  bool hostsRead = false;
  RepDirRecord* lastDir = nullptr;
  while (true) {
    if (stream.AtEnd(error)) {
      if (error != 0) return fail(error);
      break;
    }
    // The head is needed first to learn the length, then the whole record. The view is taken again
    // after the second Need, which may have moved the data.
    if ((error = stream.Need(4)) != 0) return fail(error);
    uint16_t type = 0, length = 0;
    stream.View(4).GetU16(0, type);
    stream.View(4).GetU16(2, length);
    // A length that is not a whole number of words, or shorter than the head, cannot be walked.
    if (length < 4 || length % 4 != 0) return fail(Damaged());
    if ((error = stream.Need(length)) != 0) return fail(error);
    if (firstRecord && type != kRepRecHost) {
      RepReport(4, nullptr);
      return fail(4);
    }
    firstRecord = false;
    // Runs once, at the first record that is not a host, when the leading hosts are in the table
    // and before directory records use rep.OwnHostIndex. Information that holds only hosts does
    // not reach this call.
    if (type != kRepRecHost && !hostsRead) {
      hostsRead = true;
      if ((error = source.HostsRead()) != 0) return fail(error);
    }
    if ((error = ReadRecord(type, stream.View(length), fromPrimary, lastDir)) != 0) return fail(error);
    // Consumed only after ReadRecord has returned, since the record view lies in the stream's
    // buffer.
    stream.Consume(length);
  }
  // A header with no records after it gets the same result as one whose first record is not a
  // host.
  if (firstRecord) {
    RepReport(4, nullptr);
    return fail(4);
  }
  if (fromPrimary) RepLog("Replicator completed replication control information transfer.");
  return 0;
}

int RepDumpControl() {
  RepContext& rep = Rep();
  char name[32];
  // The number grows with each dump, from talfmrep0.log on. It starts again at 0 with the process,
  // and the mode "w" then overwrites older dumps in the working directory.
  std::snprintf(name, sizeof name, "talfmrep%d.log", g_dumpNumber++);
  FILE* out = std::fopen(name, "w");
  if (out == nullptr) return -1;
  time_t now = time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  const RepMasterHeader& h = rep.Header;
  std::fprintf(out, "\nReplication Control File - %.2d:%.2d:%.2d %.2d/%.2d/%.4d\n\n", local.tm_hour, local.tm_min,
               local.tm_sec, local.tm_mday, local.tm_mon + 1, local.tm_year + 1900);
  std::fprintf(out, "Version........: %d\n", static_cast<int>(h.Version));
  std::fprintf(out, "Flags..........: 0x%08x\n", h.Flags);
  std::fprintf(out, "File id........: 0x%08x\n", h.NextId);
  std::fprintf(out, "Mark...........: 0x%08x\n", h.Mark);
  std::fprintf(out, "Trans id high..: 0x%08x\n", h.SequenceHigh);
  std::fprintf(out, "Trans id low...: 0x%08x\n", h.SequenceLow);
  std::fprintf(out, "Verify ip......: %s\n", h.ValidateAddr.c_str());
  std::fprintf(out, "Trans window...: %d\n", static_cast<int>(h.TransactionWindow));
  std::fprintf(out, "Take over time.: %d\n", static_cast<int>(h.FailTime));
  std::fprintf(out, "Scan dir time..: %d\n", static_cast<int>(h.ScanTime));
  std::fprintf(out, "Idle close time: %d\n", static_cast<int>(h.IdleClose));
  std::fprintf(out, "\n\n-- Transactions\n\n");
  for (size_t i = 0; i < kRepJournalSlots; ++i) {
    const RepJournalEntry& e = h.Ring[i];
    std::fprintf(out, "Trans %3d File: %d Id: 0x%08x(%08x) Pos: 0x%08x%08x Size: %d\n", static_cast<int>(i),
                 static_cast<int>(e.File), e.Sequence, e.Poster, e.PosHigh, e.PosLow, e.Size);
  }
  std::fprintf(out, "\n\n-- Communications\n\n");
  for (uint32_t i = 0; i < rep.HostCount && i < kRepMaxHosts; ++i) {
    std::fprintf(out, "Comm Entry %d Host name: %s Port Num: %s\n", static_cast<int>(i), rep.Hosts[i].Host.c_str(),
                 rep.Hosts[i].Port.c_str());
  }
  std::fprintf(out, "\n\n-- File Data\n\n");
  for (RepDirRecord* d = rep.Live.Dirs; d; d = d->Next) {
    if (d->Base == nullptr) {
      // This shows the path in use on this host, which can differ from the main name that
      // RepBuildControl saves.
      std::fprintf(out, "\n\nBase directory %d Type: %d Name: %s\n", static_cast<int>(d->Id), DirRecordType(*d),
                   d->Path.c_str());
      for (size_t k = 0; k < kRepAlternates; ++k) {
        if (!d->Alternates[k].empty()) {
          // The index is printed from 0 here, while the log line written on reading counts
          // alternates from 1.
          std::fprintf(out, "Alternate name %d %s\n", static_cast<int>(k), d->Alternates[k].c_str());
        }
      }
    } else {
      std::fprintf(out, "\n\nSub directory %d Parent: %d Type: %d Name: %s\n", static_cast<int>(d->Id),
                   static_cast<int>(d->Base->Id), DirRecordType(*d), d->Below.c_str());
    }
    std::fprintf(out, "\n\n");
    for (RepFileRecord* f = d->Files; f; f = f->Next) {
      // Deleted files are left out as in the control file. Files on the error list show their real
      // sequence here, where RepBuildControl would save 0.
      if (f->Flags & kRepFileDeleted) continue;
      std::fprintf(out, "File %d Trans: 0x%08x%08x Attr: 0x%08x Name: %s\n", static_cast<int>(f->Id), f->LastPoster,
                   f->LastSequence, f->Info.Attributes, f->Name.c_str());
    }
  }
  std::fclose(out);
  return 0;
}

}  // namespace talfm
