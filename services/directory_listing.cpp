// Paged directory listings.
#include "services/directory_listing.h"

#include <fnmatch.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "core/task_locals.h"
#include "fileio/bytes.h"
#include "server/request_buffers.h"
#include "services/request_view.h"

namespace talfm {

namespace {

// Serves a directory as pages of text, with the position kept in the task's Listing between
// requests. The first page request opens a listing, which already stands on its first match;
// BuildPage then writes the current entry and moves on until the listing ends or the page is full.
// The type mask is applied while a page is built, not while the directory is read. Pages are built
// in the MessageBuffer over the request, so request values must be used before that.
std::vector<uint8_t>& Buffer() { return Task().MessageBuffer; }

// Fills in the frame around text already lying at kDirTextOffset. Four zero bytes follow the text:
// 8 bytes of text give a length of 32, which is 20 + 8 + 4.
void AnswerPage(uint32_t word3, uint32_t textBytes) {
  MutableByteView v(Buffer().data(), Buffer().size());
  v.PutU32(0, textBytes + kDirPageExtra);
  v.PutU32(4, kMsgDirPage);
  v.PutU32(8, 0);
  v.PutU32(12, word3);
  v.PutU32(16, textBytes);
  v.PutU32(kDirTextOffset + textBytes, 0);
  Task().ReplyStandard = 0;
}

bool Skipped(const DirListing& l) {
  uint32_t f = l.entryFlags;
  return ((l.typeMask & kDirSkipDotNames) && (f & kDirEntryDotName)) ||
         ((l.typeMask & kDirSkipDirectories) && (f & kDirEntryDirectory)) ||
         ((l.typeMask & kDirSkipFiles) && (f & kDirEntryFile));
}

// Fills the page from the current entry on. The first entry of a first page has no '|' in front; on a next page
// every entry has.
void BuildPage(uint32_t limit, bool firstPage) {
  TaskLocals& task = Task();
  bool capped = limit > kDirMaxPage;
  if (capped) limit = kDirMaxPage;
  // The page is built in the reply itself: the client asked for this much.
  size_t needed = static_cast<size_t>(limit) + kDirPageExtra;
  // Growth is rounded up to whole KB: a limit of 4000 needs 4024 bytes and asks for 4096. If
  // growing fails, the page shrinks to what the buffer holds.
  if (needed > Buffer().size() && GrowMessageBufferTo(static_cast<uint32_t>((needed + 1023) / 1024 * 1024)) != 0)
    limit = static_cast<uint32_t>(Buffer().size() - kDirPageExtra);
  // Taken only after the growth, which may move the buffer.
  uint8_t* text = Buffer().data() + kDirTextOffset;
  uint32_t left = limit, used = 0, count = 0;
  bool separator = !firstPage;
  for (;;) {
    DirListing* l = task.Listing;
    if (!(l->entryFlags & kDirEntryValid)) {
      DirListClose();
      AnswerPage(count | kDirListEnded, used);
      return;
    }
    if (Skipped(*l)) {
      DirListNext();
      continue;
    }
    size_t nameLength = std::strlen(l->name);
    size_t size = nameLength + 1 + (separator ? 1 : 0);
    // The entry must leave at least one byte free. With limit 10, "fabc" leaves 6 and "|fde"
    // leaves 2, so a further "|fx" of 3 ends the page.
    if (size >= left) {
      uint32_t word3 = count;
      // With a capped limit the listing stays open and the unwritten entry stays current, so the
      // next page starts with it.
      if (!capped) {
        word3 += kDirListClosedFull;
        DirListClose();
      }
      AnswerPage(word3, used);
      return;
    }
    if (separator) text[used++] = '|';
    text[used++] = (l->entryFlags & kDirEntryDirectory) ? 'd' : 'f';
    std::memcpy(text + used, l->name, nameLength);
    used += static_cast<uint32_t>(nameLength);
    ++count;
    left -= static_cast<uint32_t>(size);
    separator = true;
    DirListNext();
  }
}

}  // namespace

bool DirListOpen(const char* path) {
  TaskLocals& task = Task();
  // Closed before any check, so a failed open leaves no listing either.
  DirListClose();
  size_t n = std::strlen(path);
  if (n >= kNameLimit) return false;
  DirListing* l = new (std::nothrow) DirListing();
  if (!l) return false;
  char full[kNameLimit];
  std::memcpy(full, path, n + 1);
  for (char* p = full; *p; ++p)
    if (*p == '\\') *p = '/';
  if (n > 0 && full[n - 1] == '/') {
    // The added '*' needs one more byte besides the terminator.
    if (n + 1 >= kNameLimit) {
      delete l;
      return false;
    }
    full[n] = '*';
    full[n + 1] = 0;
  }
  char* slash = std::strrchr(full, '/');
  if (slash) {
    *slash = 0;
    // A pattern right below the root lists the root.
    std::strcpy(l->directory, full[0] ? full : "/");
    std::strcpy(l->pattern, slash + 1);
  } else {
    std::strcpy(l->directory, ".");
    std::strcpy(l->pattern, full);
  }
  PrefixBaseDir(l->directory, sizeof l->directory);
  l->stream = ::opendir(l->directory);
  if (!l->stream) {
    // Saved before the delete, which could change errno.
    task.Errno = errno;
    delete l;
    return false;
  }
  task.Listing = l;
  DirListNext();
  return true;
}

void DirListNext() {
  DirListing* l = Task().Listing;
  if (!l) return;
  l->entryFlags = 0;
  if (!l->stream) return;
  while (dirent* e = ::readdir(l->stream)) {
    // Without flags '*' also matches a leading dot, so "." and ".." turn up here and only
    // kDirSkipDotNames leaves them out.
    if (::fnmatch(l->pattern, e->d_name, 0) != 0) continue;
    size_t nameLength = std::strlen(e->d_name);
    if (nameLength >= sizeof l->name) continue;
    std::memcpy(l->name, e->d_name, nameLength + 1);
    l->entryFlags = kDirEntryValid;
    // An entry whose status cannot be read is listed as a file.
    char entryPath[2 * kNameLimit + 2];
    std::snprintf(entryPath, sizeof entryPath, "%s/%s", l->directory, l->name);
    struct stat st {};
    // stat follows links, so a link to a directory counts as a directory.
    l->entryFlags |= (::stat(entryPath, &st) == 0 && S_ISDIR(st.st_mode)) ? kDirEntryDirectory : kDirEntryFile;
    if (l->name[0] == '.') l->entryFlags |= kDirEntryDotName;
    return;
  }
}

void DirListClose() {
  TaskLocals& task = Task();
  DirListing* l = task.Listing;
  if (!l) return;
  task.Listing = nullptr;
  if (l->stream) ::closedir(l->stream);
  delete l;
}

ErrorCode DirCmdFirstPage() {
  TaskLocals& task = Task();
  RequestView request;
  uint32_t typeMask = 0, limit = 0;
  const char* path = nullptr;
  if (!request.U32(12, typeMask) || !request.U32(16, limit) || !request.Text(kDirPathOffset, path))
    return RequestView::Refuse();
  if (!DirListOpen(path)) {
    AnswerPage(kDirListEnded, 0);
    return 0;
  }
  // Setting the mask after the open is early enough, because BuildPage tests the first entry too.
  task.Listing->typeMask = typeMask;
  BuildPage(limit, true);
  return 0;
}

ErrorCode DirCmdNextPage() {
  TaskLocals& task = Task();
  RequestView request;
  uint32_t limit = 0;
  if (!request.U32(12, limit)) return RequestView::Refuse();
  if (!task.Listing) {
    AnswerPage(kDirListEnded, 0);
    return 0;
  }
  BuildPage(limit, false);
  return 0;
}

}  // namespace talfm
