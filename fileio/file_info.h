// File information record, attribute helpers and the mapping of errno values to result words.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>

#include "fileio/bytes.h"
#include "fileio/error_code.h"

namespace talfm {

// Six words of file information, in this order. Used by the file layer, remote file transfer and replication.
struct RepFileInfo {
  uint32_t SizeLow = 0;
  uint32_t SizeHigh = 0;
  uint32_t ModifyTime = 0;  // seconds since 1970
  uint32_t ChangeTime = 0;  // status change time
  uint32_t AccessTime = 0;
  uint32_t Attributes = 0;  // kind, mode marker, read-only bit and the low 12 mode bits
};

// Attribute word: bits 28-31 the kind, 0x02000000 always set (the low 12 bits are Unix mode bits), 0x00020000
// read-only, low 12 bits st_mode & 0xFFF.
constexpr uint32_t kAttrKindDirectory = 0x10000000;
constexpr uint32_t kAttrKindRegular = 0x20000000;
constexpr uint32_t kAttrUnixMode = 0x02000000;
constexpr uint32_t kAttrReadOnly = 0x00020000;
constexpr uint32_t kAttrModeBits = 0x00000FFF;

// The six words of an information record at byte at of a message.
void PutFileInfo(MutableByteView v, size_t at, const RepFileInfo& info);

// The attribute word of a stat mode.
uint32_t AttributeWordFromMode(uint32_t st_mode);

// The information record of a stat record: sizes, times and the attribute word, with the read-only bit when
// readOnlyBit is set (the descriptor form; replication's path form leaves it out).
void FileInfoFromStat(const struct stat& st, RepFileInfo& info, bool readOnlyBit);

// The result word for the current errno (which is also stored through the task's ErrnoPtr slot): I27 for values
// above 100 while a transaction runs, otherwise by the errno table.
ErrorCode MapErrno();
// The mapping itself, for a given errno value and transaction level.
ErrorCode MapErrnoValue(int errnoValue, uint8_t transactionLevel);

// Sets errno and the task's extended error number (through the ErrnoPtr slot, when one is bound).
void SetTaskErrno(int value);

// Fills info from fstat of the OS descriptor: 0, or -1 when fstat fails.
int GetFileAttr(int fd, RepFileInfo& info);
// The process's file mode creation mask, read without changing it.
mode_t ProcessUmask();
// The mode of a file made writable: 0666 less the process's umask. Every "make writable" of the server uses it.
mode_t WritableMode();
// Makes the open file writable (fchmod to WritableMode()): 0, or -1 with errno.
int SetFileWritable(int fd);
// The same for a path the server itself names (it follows links): 0, or -1 with errno.
int SetFileWritable(const char* path);
// fchmod of the descriptor to the attribute word's mode bits, when the word carries the Unix-mode marker
// (without it nothing is changed). The set-user-id and set-group-id bits are never set from this word: it comes
// from clients and peers. 0, or -1 with errno.
int SetFileModeFromAttr(int fd, const RepFileInfo& info);
// Access and modification time of the path from the record: 0, or -1 with errno.
int SetFileTimesFromAttr(const char* path, const RepFileInfo& info);

}  // namespace talfm
