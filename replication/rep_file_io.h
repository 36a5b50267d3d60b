// File I/O of the replicator: paths, the directory scan, replicated files and the control file.
//
// In talfm the replicator opens replicated files through the process's shared open-file table whenever the table is
// on, so its reads and writes share one OS file, one position and one lock list with the client tasks; otherwise it
// uses private descriptors. With the DEBUG_IO switch of the context every operation logs a line.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "replication/rep_types.h"

namespace talfm {

// Result of RepFindFirst/RepFindNext for an entry whose name was read but that could not be examined (it vanished
// or may not be stat'ed): the entry holds the name and zero information.
constexpr int kRepFindUnexamined = 2;

// dir + "/" + name, backslashes turned into slashes.
std::string RepJoinPath(std::string_view dir, std::string_view name);

// The absolute form of path: backslashes become slashes; an absolute path is copied unchanged; a relative one is
// appended to the working directory, dropping "./" and letting "../" remove the last component (never above the
// root). 1, or 0 when the working directory cannot be read or the result would be longer than PATH_MAX (a path is
// never cut).
int RepFullPath(const char* path, std::string& out);

// File information from a stat record (no read-only bit).
void RepStatInfo(const struct stat& st, RepFileInfo& info);

// Stat mode: stats dir + "/" + name (or dir alone without a name): 0 with the entry filled, else 1. Scan mode:
// opens the directory dir (closing an open scan first) and returns its first entry as RepFindNext does.
int RepFindFirst(std::string_view dir, const char* name, size_t nameLength, RepFindEntry& out, bool statMode);
// The next entry of the open scan with the information of scan path + "/" + name: 0, kRepFindUnexamined, or 1 at
// the end of the directory (and after a read error, with errno set: then the listing is incomplete).
int RepFindNext(RepFindEntry& out);
// errno of the last RepFindNext that ended the scan (0 at a normal end).
int RepFindEndError();
void RepFindClose();

// Replicated files; the path of a file is its directory's path joined with its name.
std::string RepFilePath(const RepFileRecord& file);
int RepCreateFile(std::string_view dir, std::string_view name);
int RepMakeDir(std::string_view path);
// Renames a removed directory out of the way: parent + "_" + n + "_" + last component, n = 1..998. 0 / 1.
int RepRenameDir(std::string_view path);
// Opens for reading (primary): through the shared table with the table mutex and the file's mutex held until the
// close, else read-only. Descriptor or -1.
int RepOpenFile(RepFileRecord& file);
// Opens an existing file for writing (secondary). Descriptor or -1.
int RepOpenCreate(RepFileRecord& file);
// Positions the file (and truncates it there when asked). 0, or -1 when the position or the truncate failed.
int RepSeekFile(RepFileRecord& file, uint32_t offsetHigh, uint32_t offsetLow, bool truncate);
int64_t RepReadFile(RepFileRecord& file, void* buffer, size_t length);
int64_t RepWriteFile(RepFileRecord& file, const void* buffer, size_t length);
// The replication lock (one byte at DEFAULT_LOCK_BYTE, never waiting): 1 granted, 0 refused.
int RepLockFile(RepFileRecord& file);
int RepUnlockFile(RepFileRecord& file);
int RepStatFile(RepFileRecord& file, RepFindEntry& out);
// Closes whatever is open for the file; with restore a private descriptor gets the mode and times of the record.
int RepCloseFile(RepFileRecord& file, bool restore);
int RepDeleteFile(std::string_view dir, std::string_view name);
int RepChmodFile(std::string_view dir, std::string_view name, const RepFileInfo& info);

// The control file.
int RepOpenControlFile(std::string& path, bool create);
int RepSeekControl(int fd, uint32_t offsetHigh, uint32_t offsetLow, bool truncate);
int64_t RepReadControlFile(int fd, void* buffer, size_t length);
int64_t RepWriteControlFile(int fd, const void* buffer, size_t length);
int RepCloseControlFile(int fd);

}  // namespace talfm
