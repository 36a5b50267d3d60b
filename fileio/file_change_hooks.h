// File-change hooks of the file layer.
//
// On a server that runs as replication primary every open, create, write, truncate, delete and close of a file must
// reach the replicator. The file layer does not know the replicator: the server installs this table once at start
// and the file layer calls whatever is installed. Programs without a server (the index tools) install nothing, and
// every call is then a no-op that gives replication id 0.
#pragma once

#include <cstdint>

namespace talfm {

struct FileChangeHooks {
  uint32_t (*Open)(const char* path) = nullptr;  // after a successful open or create; gives the replication id
  void (*Delete)(const char* path) = nullptr;    // after an unlink
  // After a write of at least one byte at offset; the hook splits the data into pieces itself.
  void (*Write)(uint32_t fileId, uint64_t offset, uint32_t length, const uint8_t* data) = nullptr;
  void (*Truncate)(uint32_t fileId, uint64_t size) = nullptr;
  void (*Close)(uint32_t fileId, uint32_t mtime, uint64_t size) = nullptr;  // last close of a replicated file
};

// Installs the table (copied); pass an empty table to remove it.
void InstallFileChangeHooks(const FileChangeHooks& hooks);

// The calls the file layer makes; each does nothing when no hook is installed.
uint32_t FileHookOpen(const char* path);
void FileHookDelete(const char* path);
void FileHookWrite(uint32_t fileId, uint64_t offset, uint32_t length, const uint8_t* data);
void FileHookTruncate(uint32_t fileId, uint64_t size);
void FileHookClose(uint32_t fileId, uint32_t mtime, uint64_t size);
// A file that appeared under a new name without being written (a rename): announced as an open of that name and
// its close with the file's time and size.
void FileHookNewName(const char* path);

}  // namespace talfm
