// File-name resolution and path search.
//
// Clients name files in their runtime's way: a leading $NAME stands for a configured directory, name:VOL names a
// file on a configured volume, a single slash may separate a name from its extension, and a name without an
// extension gets the default extension of its file type. CompleteFileName turns such a name into a path;
// OpenWithSearch opens it, trying the working directory, the search path and the create directories.
#pragma once

#include <cstddef>
#include <cstring>
#include <cstdint>

#include "fileio/file_handle.h"
#include "fileio/task_context.h"

namespace talfm {

struct DataFileDesc;

constexpr size_t kNameLimit = 500;       // every name and path is shorter
constexpr size_t kPathBufferShown = 250;  // first path tried, kept for the error report

// CompleteFileName flags bit: no default extension is added (when volume resolution is off, or for a name
// without a volume).
constexpr uint8_t kNameNoDefaultExtension = 0x80;
// ResolveVolumeName result bit: no default extension is to be added.
constexpr uint32_t kVolumeNoExtension = 0x80000000u;

// Name modes of OpenWithSearch: where the path that opened is stored.
constexpr int kNameModeNone = 0;
constexpr int kNameModeDescriptor = 1;
constexpr int kNameModeState = 2;

// The completed name in destination: its length + 1, or 0 when it cannot be completed (callers report I11).
int CompleteFileName(const char* clientName, const char* defaultExtension, uint8_t flags, char* destination,
                     size_t destinationSize);
// $NAME substitution of a name (trimmed in place): the name itself, scratch (kNameLimit bytes) holding the
// substituted name, or null when the result is empty or too long. Key material settings are never substituted.
const char* SubstituteEnvName(char* name, char* scratch);
// Volume resolution in place: the new length, with kVolumeNoExtension when no extension is to be added; 0 on
// failure.
uint32_t ResolveVolumeName(char* name, size_t size, char separator, uint8_t flags);
// The new length, or -1 when the extension does not fit in size.
int AddDefaultExtension(char* name, size_t length, size_t size, const char* extension, bool deviceCheck);
// Copies the client's default extension of file type 1..3 (4 characters and a NUL) when the client sent them: 1,
// else 0.
int CopyClientExtension(char* destination, int fileType);
FileHandle OpenWithSearch(DataFileDesc* desc, const char* name, int flags, int nameMode);
FileHandle OpenForSearch(const char* path, int flags, uint32_t ignored, DataFileDesc* desc);
void NormalizeSlashes(char* name);
int PrefixBaseDir(char* name, size_t size);
int CopyBaseName(char* destination, const char* path, size_t size, bool counted);
int ValidateFileName(const char* source, char* destination, int length, int size, bool relaxed);
int RemoveDotSegments(char* path);
int TrimTrailingBlanks(char* text);
// The task's WorkBuffer has one owner, these functions. While it exists it is at least WorkBufferFloor of the
// task's MaxMessageSize (the largest frame plus the compression margin), so every frame the transport accepts
// fits it; it grows and never shrinks; growing does not keep its content. GrowWorkBuffer: 0, or -1 without memory
// (the buffer is then gone). SetWorkBuffer: the same for the bound task, 1 or 0. ReleaseWorkBuffer frees it (frames
// are then received into the MessageBuffer).
size_t WorkBufferFloor(uint32_t maxMessageSize);
// The size the buffer takes when size bytes are asked for with maxMessageSize the largest frame.
size_t WorkBufferNeed(size_t size, uint32_t maxMessageSize);
int GrowWorkBuffer(TaskContext& context, size_t size);
void ReleaseWorkBuffer(TaskContext& context);
int SetWorkBuffer(uint32_t size);
uint8_t HookProgress(uint32_t kind, const char* text, uint32_t value);
void* HookAlloc(size_t size);
const char* HookGetEnv(const char* name);
void HookFree(void* block);

// The extension separator of the task ('.' when none is set).
char ExtensionSeparator();

// Walks a search path: its elements lie between ':' (one leading ':' is skipped; an empty element ends the walk).
// For each element with which "element/name" stays shorter than kNameLimit, that name is put in candidate
// (kNameLimit bytes) and visit(candidate) runs; the walk stops when visit returns true. True when a visit did.
template <typename Visit>
bool WalkSearchPath(const char* searchPath, const char* name, char* candidate, Visit visit) {
  size_t nameLength = std::strlen(name);
  const char* p = searchPath;
  if (*p == ':') ++p;
  while (*p && *p != ':') {
    const char* end = std::strchr(p, ':');
    size_t elementLength = end ? static_cast<size_t>(end - p) : std::strlen(p);
    if (elementLength + 1 + nameLength < kNameLimit) {
      std::memcpy(candidate, p, elementLength);
      candidate[elementLength] = '/';
      std::memcpy(candidate + elementLength + 1, name, nameLength + 1);
      if (visit(candidate)) return true;
    }
    if (!end) break;
    p = end + 1;
  }
  return false;
}

}  // namespace talfm
