// Operations on whole files that clients ask for by name or on an open file: erase, rename, copy, directory entry
// lookup, setting the terminator, reopening a suspended file, the file information items and the matching of
// open files by name.
//
// Names from clients go through the file layer's name rules (CompleteFileName, or PrefixBaseDir for copies);
// erase, rename and copy act on exactly the file that the name resolves to, and a directory lookup matches its
// pattern only against the entries of the directory that the name names.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fileio/data_file_desc.h"
#include "fileio/error_code.h"

namespace talfm {

// EraseCommand flags.
constexpr uint8_t kEraseMissingIsError = 0x1;  // a file that cannot be opened gives I30
constexpr uint8_t kEraseBusyIsError = 0x2;     // a file that cannot be locked or removed gives I31

// Directory entry record fields (flags of DirectoryCommand and ListDirectory).
constexpr uint32_t kDirSize = 0x01;
constexpr uint32_t kDirTime = 0x02;
constexpr uint32_t kDirName = 0x04;
constexpr uint32_t kDirNameAgain = 0x08;
constexpr uint32_t kDirMode = 0x10;
constexpr uint32_t kDirDirectory = 0x20;
constexpr uint32_t kDirDirectoryAgain = 0x40;
constexpr uint32_t kDirKeepCase = 0x80;  // DirectoryCommand: no lower-casing for this call
// Text fields of the record hold at most 255 bytes.
constexpr size_t kDirTextFieldLimit = 255;
// The longest directory entry record: size, time, four text fields, mode and the end.
constexpr size_t kDirEntryRecordLimit = 9 + 15 + 4 * (1 + kDirTextFieldLimit) + 5 + 4;

// Values of the task's lower-case-names flag.
constexpr uint8_t kLowerCaseOn = 1;
constexpr uint8_t kLowerCaseSuspended = 2;

// MatchOpenFile mode that can match.
constexpr int kMatchByNameOrHandle = 1;

ErrorCode EraseCommand(const char* name, uint8_t flags);
ErrorCode EraseFile(const char* path, uint8_t flags);
ErrorCode RenameCommand(const char* oldName, const char* newName);
// 0 or I72.
ErrorCode CopyFileCommand(const char* source, const char* destination);
// Record length; -1 nothing found; -0x4911 the name cannot be completed.
int DirectoryCommand(const char* pattern, uint8_t* buffer, size_t size, uint32_t flags);
// Record length or -1 (also when the record does not fit the buffer).
int ListDirectory(const char* path, uint8_t* buffer, size_t size, uint32_t flags);
ErrorCode SetTerminatorCommand(DataFileDesc* desc, uint8_t kind);
ErrorCode TxtReopen(DataFileDesc* desc);
// Items 257 to 320; text items leave their text in the task's NameBuffer and its length in word.
ErrorCode FileInfoQuery(DataFileDesc* desc, uint32_t item, uint32_t* word);
DataFileDesc* MatchOpenFile(DataFileDesc* desc, const char* name, FileHandle handle, int mode);
// Open-file names compared: a drive prefix ("X:") is skipped and only the parts after the last '/' are compared,
// unless the client's platform asks for whole paths; 0 when equal, -1 when either is missing.
int CompareFileNames(const char* a, const char* b);
int CompareDescNames(const DataFileDesc* a, const DataFileDesc* b);

}  // namespace talfm
