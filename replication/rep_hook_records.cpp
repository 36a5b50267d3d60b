#include "replication/rep_hook_records.h"

#include <climits>
#include <cstring>

#include "core/task_queue.h"
#include "fileio/bytes.h"
#include "replication/hooks.h"
#include "replication/rep_catalogue.h"
#include "replication/rep_file_io.h"
#include "replication/rep_journal.h"
#include "replication/rep_report.h"

namespace talfm {

namespace {

// The data of a record, never more than the record holds.
ByteView RecordData(const QueueRecord& record) {
  size_t length = record.length;
  if (length > record.data.size()) length = record.data.size();
  return ByteView(record.data.data(), length);
}

// The NUL-terminated text at the start of the data; false when no NUL lies within the record's length.
bool RecordText(const QueueRecord& record, std::string& out) {
  if (record.length > record.data.size()) return false;
  const void* nul = std::memchr(record.data.data(), 0, record.length);
  if (nul == nullptr) return false;
  out.assign(reinterpret_cast<const char*>(record.data.data()),
             static_cast<const uint8_t*>(nul) - record.data.data());
  return true;
}

// The first count words of the data; false when the record is shorter or claims more than it holds.
bool RecordWords(const QueueRecord& record, uint32_t* words, size_t count) {
  if (record.length > record.data.size()) return false;
  ByteView data = RecordData(record);
  for (size_t i = 0; i < count; ++i) {
    if (!data.GetU32(i * 4, words[i])) return false;
  }
  return true;
}

void Malformed(const QueueRecord& record) {
  RepLog("Malformed file change record of type %u from task %u dropped.", record.type, record.address);
}

RepFileRecord* KnownFile(const QueueRecord& record, uint32_t id) {
  RepFileRecord* file = RepFindFileById(id);
  if (file == nullptr) {
    RepLog("File change record of type %u for unknown file id %u dropped.", record.type, id);
  }
  return file;
}

void ReplyOpen(const QueueRecord& record, uint32_t id) {
  uint8_t word[4];
  ByteWriter(MutableByteView(word, sizeof word)).U32(id);
  RepQueueReply(record.address, kRepRecOpenReply, word, sizeof word);
}

}  // namespace

void RepResolvePath(std::string_view path, RepResolvedPath& out) {
  out = RepResolvedPath();
  std::string text(path);
  std::string absolute;
  if (RepFullPath(text.c_str(), absolute) == 0) return;
  size_t slash = absolute.rfind('/');
  if (slash == std::string::npos) return;
  std::string_view full(absolute);
  std::string_view dirPath = full.substr(0, slash);
  std::string_view name = full.substr(slash + 1);
  // Only a plain name directly inside a catalogued directory is replicated: the directory path is matched exactly,
  // so no "." or ".." component can lead out of the replicated directories.
  if (!RepValidFileName(name)) return;
  RepDirRecord* dir = RepFindDirByPath(dirPath);
  if (dir == nullptr) return;
  out.Dir = dir;
  out.Name = std::string(name);
  out.File = RepFindFileByName(dir, name);
}

void RepOnOpen(const QueueRecord& record) {
  std::string path;
  if (!RecordText(record, path)) {
    Malformed(record);
    ReplyOpen(record, 0);  // the poster waits for its answer
    return;
  }
  RepResolvedPath where;
  RepResolvePath(path, where);
  RepFileRecord* file = where.File;
  if (where.Dir != nullptr) {
    if (file == nullptr) {
      file = RepAddFoundFile(where.Dir, nullptr, where.Name);
      if (file != nullptr) {
        RepJournalAppend(file, {file->Id, file->Info.SizeLow, file->Info.SizeHigh, kRepOpNewFile}, nullptr,
                         record.address);
      }
    } else if (file->Flags & kRepFileDeleted) {
      RepFindEntry found;
      if (RepFindFirst(where.Dir->Path, where.Name.data(), where.Name.size(), found, true) == 0) {
        file->Flags &= ~kRepFileDeleted;
        file->Info = found.Info;
        file->LastSequence = 0;
        file->LastPoster = 0;
        RepJournalAppend(file, {file->Id, file->Info.SizeLow, file->Info.SizeHigh, kRepOpNewFile}, nullptr,
                         record.address);
      } else {
        file = nullptr;
      }
    }
  }
  uint32_t id = 0;
  if (file != nullptr) {
    id = file->Id;
    file->Flags |= kRepFileClientOpen;
  }
  ReplyOpen(record, id);
}

void RepOnDelete(const QueueRecord& record) {
  std::string path;
  if (!RecordText(record, path)) {
    Malformed(record);
    return;
  }
  RepResolvedPath where;
  RepResolvePath(path, where);
  if (where.File == nullptr) return;
  RepJournalAppend(where.File, {where.File->Id, 0, 0, kRepOpDelete}, nullptr, record.address);
  where.File->Flags |= kRepFileDeleted;
}

void RepOnWrite(QueueRecord* record) {
  uint32_t w[4];  // file id, offset low, offset high, length
  if (!RecordWords(*record, w, 4) || w[3] == 0 || w[3] > static_cast<uint32_t>(INT32_MAX) ||
      w[3] > record->length - kRepWriteDataOffset) {
    Malformed(*record);
    RepQueueFree(record);
    return;
  }
  RepFileRecord* file = KnownFile(*record, w[0]);
  if (file == nullptr) {
    RepQueueFree(record);
    return;
  }
  uint32_t poster = record->address;
  RepJournalAppend(file, {file->Id, w[1], w[2], static_cast<int32_t>(w[3])}, record, poster);
}

void RepOnEof(const QueueRecord& record) {
  uint32_t w[3];  // file id, size low, size high
  if (!RecordWords(record, w, 3)) {
    Malformed(record);
    return;
  }
  RepFileRecord* file = KnownFile(record, w[0]);
  if (file == nullptr) return;
  RepJournalAppend(file, {file->Id, w[1], w[2], kRepOpSetEof}, nullptr, record.address);
}

void RepOnClose(const QueueRecord& record) {
  uint32_t w[4];  // file id, mtime, size low, size high
  if (!RecordWords(record, w, 4)) {
    Malformed(record);
    return;
  }
  RepFileRecord* file = KnownFile(record, w[0]);
  if (file == nullptr) return;
  file->Info.SizeLow = w[2];
  file->Info.SizeHigh = w[3];
  file->Info.ModifyTime = w[1];
  RepJournalAppend(file, {file->Id, w[1], 0, kRepOpTimes}, nullptr, record.address);
  file->Flags &= ~kRepFileClientOpen;
}

void RepOnCommit(const QueueRecord& record) {
  // The file field of a commit entry carries the task whose changes it commits.
  RepJournalAppend(nullptr, {record.address, 0, 0, kRepOpCommit}, nullptr, record.address);
}

void RepHandleHookRecord(QueueRecord* record) {
  if (record == nullptr) return;
  switch (record->type) {
    case kRepRecWrite:
      RepOnWrite(record);
      return;
    case kRepRecOpen:
      RepOnOpen(*record);
      break;
    case kRepRecDelete:
      RepOnDelete(*record);
      break;
    case kRepRecTruncate:
      RepOnEof(*record);
      break;
    case kRepRecClose:
      RepOnClose(*record);
      break;
    case kRepRecCommit:
      RepOnCommit(*record);
      break;
    default:
      break;
  }
  RepQueueFree(record);
}

}  // namespace talfm
