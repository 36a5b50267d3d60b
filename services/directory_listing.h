// Paged directory listings: the names of a directory that match a wildcard pattern, returned page by page as text.
//
// A client has at most one listing open (TaskLocals::Listing), from a first page until the listing ends, a page
// closes it, the next first page replaces it or the session ends. Both requests answer MsgDirPage: word 3 the
// entries on the page, with kDirListEnded added when the listing ended (and is closed) or kDirListClosedFull added
// when the next entry did not fit a page limit of 4000 or less (the listing is then closed too); word 4 the bytes of
// entry text from offset 20, each entry 'd' (directory) or 'f' (anything else) and the name, separated by '|'.
#pragma once

#include <dirent.h>

#include <cstddef>
#include <cstdint>

#include "fileio/error_code.h"
#include "fileio/file_names.h"

namespace talfm {

constexpr uint32_t kMsgDirFirstPage = 0x5510;
constexpr uint32_t kMsgDirNextPage = 0x5511;
constexpr uint32_t kMsgDirPage = 0x5512;

constexpr size_t kDirPathOffset = 20;
constexpr size_t kDirTextOffset = 20;
constexpr uint32_t kDirPageExtra = 24;  // reply length = text bytes + 24
constexpr uint32_t kDirFirstPageRequestLength = 20;
constexpr uint32_t kDirNextPageRequestLength = 16;

constexpr uint32_t kDirListEnded = 0x80000000u;
constexpr uint32_t kDirListClosedFull = 0xC0000000u;
constexpr uint32_t kDirMaxPage = 4000;  // a larger limit is cut to this and the listing then stays open when full

// Type mask: kinds of entries the listing leaves out.
constexpr uint32_t kDirSkipDotNames = 0x1;
constexpr uint32_t kDirSkipDirectories = 0x2;
constexpr uint32_t kDirSkipFiles = 0x4;

// Entry flags of the current entry.
constexpr uint32_t kDirEntryValid = 0x1;
constexpr uint32_t kDirEntryDirectory = 0x2;
constexpr uint32_t kDirEntryFile = 0x4;
constexpr uint32_t kDirEntryDotName = 0x8;

struct DirListing {
  uint32_t typeMask = 0;
  uint32_t entryFlags = 0;
  DIR* stream = nullptr;
  char directory[kNameLimit] = {};
  char name[kNameLimit] = {};  // the current entry
  char pattern[kNameLimit] = {};
};

// Opens the calling task's listing of path (a directory, a '/', then a pattern; a path ending in '/' lists
// everything; without '/' the pattern applies to the working directory) and moves to its first entry. A listing
// still open is closed first. False when the directory cannot be listed (no listing is then open).
bool DirListOpen(const char* path);
// Moves the task's listing to its next matching entry; without one the entry flags stay 0.
void DirListNext();
// Closes the task's listing (end of session too).
void DirListClose();

ErrorCode DirCmdFirstPage();
ErrorCode DirCmdNextPage();

}  // namespace talfm
