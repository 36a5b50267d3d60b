// Files of a SORT or INDEX run: name resolution, the input with its end-of-record kind, the output (sorted file,
// tag file, reformatted file, in-place work file or index), the sort sequence file, the duplicate-key error file,
// the temporary files, the header of an existing index, and the closing of everything at the end.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "fileio/file_names.h"
#include "utilities/sort_internal.h"
#include "utilities/utility_support.h"

namespace talfm {

namespace {

// Turns the names of a run into open handles in w.Files and undoes that at the end. For an
// existing index, IndexReadHeader comes first: it takes the data file's name and the saved command
// from the header and, for a rebuild, parses that command again. SortOpenFiles then opens the
// input, detects its terminator, creates the output and loads the first block. Failures return a
// negative code, most of them with a text in w.Message. OutName also decides about deletion:
// SortCloseFiles removes the output of a failed run only while that name is set, so it is emptied
// wherever the path must not be deleted.
struct NameParts {
  char drive[kDriveSize];
  char dir[kDirSize];
  char base[kBaseSize];
  char ext[kExtSize];
};

bool SplitChecked(const char* path, NameParts& parts) {
  return UtlSplitChecked(path, parts.drive, parts.dir, parts.base, parts.ext);
}

// '$' substitution and volume resolution of a name in place: false when either fails.
bool ResolveRunName(UtilityWork& w, char* name, size_t size) {
  return UtlResolveName(name, size, w.Rec.Separator, true);
}

// The directory from the data search path, when the name has none (SORT's m option turns the search off).
void SearchDirectory(UtilityWork& w, NameParts& parts) {
  if (w.Cmd.IsSort && w.Cmd.NoSearch) return;
  UtlSearchDirectory(w.Cmd.DataPath, parts.dir, parts.base, parts.ext);
}

// The name with the base-directory prefix, for opening.
void Prefixed(const char* name, char* out) { UtlPrefixed(name, out, kNameSize); }

// A text that is too long is cut to the size of w.Message.
void SetMessage(UtilityWork& w, const char* text, const char* name) {
  std::snprintf(w.Message, sizeof w.Message, "%s%s", text, name);
}

void DefaultExtension(char* ext, const char* extension) {
  // Leaves room for the dot and four characters, so ext must hold at least 6 bytes.
  if (extension && *extension) std::snprintf(ext, 6, ".%s", extension);
}

// Indexed by the result of DetectEor, so the order must match its kinds 0 to 4; entry 5 is for
// runs in which no detection takes place.
constexpr const char* kEorText[] = {"CR.\n\r", "CRLF.\n\r", "LF.\n\r", "LFCR.\n\r", "OS DEFAULT (LF)'.\n\r",
                                    "not defined.\n\r"};

}  // namespace

// The slots in w.Files are changed only after every step has succeeded; until then a failure
// closes and removes the new file and leaves the slots as they were.
int CreateTempFile(UtilityWork& w, int index) {
  char dir[kNameSize];
  if (w.Files.TmpPath[0]) {
    Prefixed(w.Files.TmpPath, dir);
  } else {
    // An empty TMPDIR counts as not set.
    const char* t = std::getenv("TMPDIR");
    std::snprintf(dir, sizeof dir, "%s", t && *t ? t : "/tmp");
  }
  size_t n = std::strlen(dir);
  const char* slash = (n > 0 && dir[n - 1] == '/') ? "" : "/";
  char name[kNameSize];
  // A path that would be cut short is refused, since mkstemp needs the complete XXXXXX at the end.
  if (std::snprintf(name, sizeof name, "%s%sdsortXXXXXX", dir, slash) >= static_cast<int>(sizeof name)) return -109;
  int fd = mkstemp(name);
  if (fd < 0) return -110;
  close(fd);
  // The file mkstemp made (0600) is the one used: it is never created again by name.
  FileHandle h = FileOpen(name, O_RDWR, 0, 0600);
  if (!h) {
    unlink(name);
    return -110;
  }
  size_t length = std::strlen(name);
  // The name is kept on the heap for deleting the file later, and is given back with HookFree.
  char* copy = static_cast<char*>(HookAlloc(length + 1));
  if (!copy) {
    FileClose(h);
    unlink(name);
    return -110;
  }
  std::memcpy(copy, name, length + 1);
  if (w.Files.TmpName[index]) HookFree(w.Files.TmpName[index]);
  w.Files.TmpName[index] = copy;
  w.Files.Tmp[index] = h;
  return 0;
}

// Returns 0 for CR, 1 for CRLF, 2 for LF, 3 for LFCR, 4 for the default and -1 when the file
// cannot be read. The file is searched from its end, so the last terminator decides. Buffer
// contents are overwritten.
int DetectEor(UtilityWork& w, FileHandle handle, uint8_t* buffer, uint32_t size) {
  int64_t fileSize = FileSeek(handle, 0, SEEK_END);
  if (fileSize < 0) return -1;
  if (fileSize == 0) return 4;
  uint64_t total = static_cast<uint64_t>(fileSize);
  // A window of the file in the buffer, loaded backwards as the scan needs it.
  int64_t windowStart = -1;
  int64_t windowLength = 0;
  auto byteAt = [&](uint64_t pos) -> int {
    if (windowStart < 0 || static_cast<int64_t>(pos) < windowStart ||
        static_cast<int64_t>(pos) >= windowStart + windowLength) {
      // The window is placed so that it ends at the byte asked for, which suits a backward scan:
      // with size 65536 and position 99999 it starts at 34464, and the next 65535 steps back need
      // no read.
      uint64_t start = pos + 1 > size ? pos + 1 - size : 0;
      if (FileSeek(handle, start, SEEK_SET) < 0) return -1;
      uint64_t want = total - start < size ? total - start : size;
      int64_t got = FileRead(handle, buffer, want);
      if (got <= 0) return -1;
      windowStart = static_cast<int64_t>(start);
      windowLength = got;
      // A short read may end before the byte that was wanted.
      if (static_cast<int64_t>(pos) >= windowStart + windowLength) return -1;
    }
    return buffer[pos - static_cast<uint64_t>(windowStart)];
  };
  // In these cases the record length need not be measured, so only the last 65535 bytes are
  // searched. Otherwise the search may go back to the start of the file.
  bool lastPieceOnly = w.Cmd.IsSort || w.Cmd.Variable || w.Rec.GivenLength != 0;
  uint64_t stop = (lastPieceOnly && total > 65535) ? total - 65535 : 0;
  int kind = -1;
  int64_t termStart = -1;
  int64_t crAt = -1;
  for (int64_t pos = static_cast<int64_t>(total) - 1; pos >= static_cast<int64_t>(stop); --pos) {
    int b = byteAt(static_cast<uint64_t>(pos));
    if (b < 0) return -1;
    if (b != '\n' && b != '\r') continue;
    // The first byte of the file has no predecessor; -2 matches neither CR nor LF.
    int prev = pos > 0 ? byteAt(static_cast<uint64_t>(pos - 1)) : -2;
    if (b == '\n') {
      // Going backwards, the second byte of a pair is met first, so the byte before it tells CRLF
      // from LF and, below, LFCR from CR.
      kind = prev == '\r' ? 1 : 2;
      termStart = prev == '\r' ? pos - 1 : pos;
      break;
    }
    if (prev == '\n') {
      kind = 3;
      termStart = pos - 1;
      break;
    }
    // A lone CR is only remembered, and the search goes on for an LF. CR becomes the terminator
    // only if no LF turns up in the searched part; its last occurrence is then used.
    if (crAt < 0) crAt = pos;
  }
  if (kind < 0 && crAt >= 0) {
    kind = 0;
    termStart = crAt;
  }
  if (kind < 0) return lastPieceOnly ? 0 : 4;
  static const uint8_t kBytes[4][2] = {{'\r', 0}, {'\r', '\n'}, {'\n', 0}, {'\n', '\r'}};
  static const uint8_t kBits[4] = {0x00, 0x40, 0x80, 0xC0};
  w.Rec.EorLength = (kind == 1 || kind == 3) ? 2 : 1;
  w.Rec.Eor[0] = kBytes[kind][0];
  w.Rec.Eor[1] = kBytes[kind][1];
  w.Rec.FileEorLength = w.Rec.EorLength;
  if (w.Cmd.IsIndex) w.Rec.TermBits = kBits[kind];
  // Measures the last record by counting back from its terminator to the end of the record before
  // it. In ABCD LF EFGH LF the last LF is at 9, four bytes are counted down to the LF at 4, and
  // the record length becomes 5 with the terminator.
  if (!lastPieceOnly) {
    // The record before ends with the second byte of a two-byte terminator, and that byte is met
    // first from behind.
    uint8_t last = w.Rec.EorLength == 2 ? w.Rec.Eor[1] : w.Rec.Eor[0];
    uint64_t count = 0;
    for (int64_t pos = termStart - 1; pos >= 0; --pos) {
      int b = byteAt(static_cast<uint64_t>(pos));
      if (b < 0) return -1;
      // A NUL ends the count as well, so a deleted record in front does not add to the length.
      if (b == last || b == 0) break;
      ++count;
    }
    // An empty last record gives no length to go by, so LF is taken and RecordLength is left as it
    // was.
    if (count == 0) {
      w.Rec.EorLength = 1;
      w.Rec.Eor[0] = '\n';
      w.Rec.Eor[1] = 0;
      w.Rec.FileEorLength = 1;
      w.Rec.TermBits = 0x80;
      return 4;
    }
    // The cap keeps the sum within 32 bits; SortOpenFiles refuses such a length afterwards.
    w.Rec.RecordLength = static_cast<uint32_t>(count > 0x7FFFFFFF ? 0x7FFFFFFF : count) + w.Rec.EorLength;
  }
  return kind;
}

int SortOpenFiles(UtilityWork& w) {
  // Input.
  NameParts in{};
  // The order here matters: the name is resolved, completed and joined before its parts are saved,
  // because the output name, the index limits and the error file are built from them.
  if (!ResolveRunName(w, w.Files.InName, sizeof w.Files.InName)) {
    SetMessage(w, "Unable to resolve name for source file ", w.Files.InName);
    return -116;
  }
  if (!SplitChecked(w.Files.InName, in)) return -107;
  // A trailing dot asks for no extension, so DATA. becomes DATA, while plain DATA gets the default
  // extension.
  if (std::strcmp(in.ext, ".") == 0) {
    in.ext[0] = 0;
  } else if (!in.ext[0]) {
    DefaultExtension(in.ext, w.Files.DataExt);
  }
  SearchDirectory(w, in);
  UtlJoinPath(w.Files.InName, sizeof w.Files.InName, in.drive, in.dir, in.base, in.ext);
  std::memcpy(w.Files.InDrive, in.drive, sizeof in.drive);
  std::memcpy(w.Files.InDir, in.dir, sizeof in.dir);
  std::memcpy(w.Files.InBase, in.base, sizeof in.base);
  std::memcpy(w.Files.InExt, in.ext, sizeof in.ext);
  // With NoPath only the base and extension count towards the 255 characters; otherwise the
  // directory counts too, and the drive unless NoDrive is set.
  if (w.Cmd.IsIndex) {
    size_t length = std::strlen(in.base) + std::strlen(in.ext);
    if (w.Cmd.NoPath) {
      if (length > 255) {
        SetMessage(w, "Filename+Extension size limited to 255 characters with 'z' option!", "");
        return -122;
      }
    } else {
      length += std::strlen(in.dir) + (w.Cmd.NoDrive ? 0 : std::strlen(in.drive));
      if (length > 255) {
        SetMessage(w, "Full Path+Filename+Extension size limited to 255 characters without 'z' option!", "");
        return -123;
      }
    }
  }
  // In a rebuild the path that IndexReadHeader found beside the index is opened, not the name from
  // the header.
  if (w.Files.RebuildIndex[0]) {
    std::snprintf(w.Files.InPath, sizeof w.Files.InPath, "%s", w.Files.RebuildData);
  } else {
    Prefixed(w.Files.InName, w.Files.InPath);
  }
  w.Files.In = FileOpen(w.Files.InPath, O_RDONLY, 0, 0666);
  if (!w.Files.In) {
    // An index run may start without a data file and then creates an empty one. A sort, a rebuild
    // or a run with QuitMissing stops instead.
    if (w.Cmd.IsSort || w.Cmd.QuitMissing || w.Files.RebuildIndex[0]) {
      SetMessage(w, "Can't open source file ", w.Files.InName);
      return -120;
    }
    // O_EXCL makes this fail when the file exists but could not be opened, so existing data is not
    // truncated.
    w.Files.In = FileOpen(w.Files.InPath, O_RDWR | O_CREAT | O_EXCL | O_TRUNC, 0, 0666);
    if (!w.Files.In) {
      SetMessage(w, "Can't open source file ", w.Files.InName);
      return -120;
    }
    // Tells SortCloseFiles to remove the empty file again if the run fails.
    w.Files.CreatedData = 1;
  }
  int64_t size = FileSeek(w.Files.In, 0, SEEK_END);
  w.Files.InputSize = size < 0 ? 0 : static_cast<uint64_t>(size);
  // From 4 GB on an offset no longer fits in 32 bits, so such a file is refused unless NumberMode
  // is set.
  if (w.Cmd.IsIndex && !w.Cmd.NumberMode && w.Files.InputSize >= 0x100000000ull) {
    SetMessage(w, "File too large to use space compression or variable length records.", "");
    return -138;
  }
  int kind = 5;
  // Fixed-length records without a terminator have nothing to detect, and kind stays at the last
  // text.
  if (!(w.Cmd.Fixed && !w.Cmd.FixedEor)) {
    // Borrows InBlock as its buffer, so it must run before the first block is loaded further down.
    kind = DetectEor(w, w.Files.In, w.Sort.InBlock, kBlockSize);
    if (kind < 0) {
      SetMessage(w, "Unable to determine file size for input file: ", w.Files.InName);
      return -121;
    }
  }
  if (w.Cmd.IsIndex) {
    // Fixed-length index records need a length from the option or from the file; an empty file
    // provides none.
    if (!w.Cmd.Variable && w.Rec.RecordLength == 0 && w.Rec.GivenLength == 0) {
      SetMessage(w, "Unable to determine record length for fixed record length file: ", w.Files.InName);
      return -160;
    }
    if (w.Rec.RecordLength > 65535 - w.Rec.EorLength) {
      SetMessage(w, "A record longer than 65533 bytes was found.", "");
      return -161;
    }
  }
  if (w.Cmd.FixedEor) w.Rec.FileEorLength = w.Rec.EorLength;
  if (w.Cmd.Verbose) {
    UtlMessagef("Opened %s as input file\n", w.Files.InName);
    UtlMessagef("Expected End of Record for data file is %s", kEorText[kind]);
  }

  // Output.
  NameParts out{};
  // Only directory and base are set here; the extension is found further down by trying numbers.
  // The work file lies beside the input.
  if (w.Cmd.InPlace) {
    std::memcpy(out.drive, in.drive, sizeof in.drive);
    std::memcpy(out.dir, in.dir, sizeof in.dir);
    std::strcpy(out.base, "dsort");
  } else if (w.Files.RebuildIndex[0]) {
    // The index that was read is rebuilt into a new file beside it.
    if (!SplitChecked(w.Files.RebuildIndex, out)) return -107;
    std::snprintf(w.Files.OutName, sizeof w.Files.OutName, "%s", w.Files.RebuildName);
    // Checked before the replacement is created, and OutName is emptied so that closing does not
    // delete anything under it.
    if (UtlNamesOpenFile(w.Files.In, w.Files.RebuildIndex)) {
      w.Files.OutName[0] = 0;
      SetMessage(w, "The Output file name can not be same as Input name.", "");
      return -126;
    }
    w.Files.Out = UtlCreateReplacement(w.Files.RebuildIndex, w.Files.OutPath, sizeof w.Files.OutPath);
    if (!w.Files.Out) {
      // The message is built before OutName is emptied, because it shows that name.
      SetMessage(w, "Can't create output file ", w.Files.OutName);
      w.Files.OutName[0] = 0;
      return -106;
    }
  } else {
    if (w.Files.OutName[0]) {
      if (!ResolveRunName(w, w.Files.OutName, sizeof w.Files.OutName)) {
        SetMessage(w, "Unable to resolve name for output file ", w.Files.OutName);
        return -100;
      }
      if (!SplitChecked(w.Files.OutName, out)) return -107;
    }
    // Whatever the output name leaves out is completed from the input: the base, for a sort the
    // extension, and the directory if the search finds none either.
    if (!out.base[0]) std::memcpy(out.base, in.base, sizeof in.base);
    if (!out.ext[0]) {
      if (w.Cmd.IsIndex) {
        DefaultExtension(out.ext, w.Files.IndexExt[0] ? w.Files.IndexExt : "ISI");
      } else {
        std::memcpy(out.ext, in.ext, sizeof in.ext);
      }
    }
    SearchDirectory(w, out);
    if (!out.drive[0] && !out.dir[0]) {
      std::memcpy(out.drive, in.drive, sizeof in.drive);
      std::memcpy(out.dir, in.dir, sizeof in.dir);
    }
    // For an index the same base and extension are refused even in another directory; a sort may
    // write the same name elsewhere.
    bool same = std::strcmp(out.base, in.base) == 0 && std::strcmp(out.ext, in.ext) == 0;
    if (w.Cmd.IsSort) same = same && std::strcmp(out.dir, in.dir) == 0 && std::strcmp(out.drive, in.drive) == 0;
    UtlJoinPath(w.Files.OutName, sizeof w.Files.OutName, out.drive, out.dir, out.base, out.ext);
    Prefixed(w.Files.OutName, w.Files.OutPath);
    // Has to precede UtlCreateOutput. The open input itself is compared as well as the text of the
    // names, and both output names are emptied so that closing after the failure cannot delete the
    // input.
    if (same || UtlNamesOpenFile(w.Files.In, w.Files.OutPath)) {
      w.Files.OutName[0] = 0;
      w.Files.OutPath[0] = 0;
      SetMessage(w, "The Output file name can not be same as Input name.", "");
      return -126;
    }
    w.Files.Out = UtlCreateOutput(w.Files.OutPath);
    if (!w.Files.Out) {
      SetMessage(w, "Can't create output file ", w.Files.OutName);
      w.Files.OutName[0] = 0;
      return -106;
    }
  }
  std::memcpy(w.Files.OutDrive, out.drive, sizeof out.drive);
  std::memcpy(w.Files.OutDir, out.dir, sizeof out.dir);
  std::memcpy(w.Files.OutBase, out.base, sizeof out.base);
  if (w.Cmd.InPlace) {
    // The work file is created new: an existing dsort.NNN may be another run's work file.
    for (unsigned n = 0; n <= 999 && !w.Files.Out; ++n) {
      // Tries dsort.000 to dsort.999. O_EXCL makes the open fail for a name already in use, and
      // the loop takes the next.
      std::snprintf(out.ext, sizeof out.ext, ".%.3u", n);
      UtlJoinPath(w.Files.OutName, sizeof w.Files.OutName, out.drive, out.dir, out.base, out.ext);
      Prefixed(w.Files.OutName, w.Files.OutPath);
      w.Files.Out = FileOpen(w.Files.OutPath, O_RDWR | O_CREAT | O_EXCL | O_TRUNC, 0, 0666);
    }
    if (!w.Files.Out) {
      SetMessage(w, "Can't create output file ", w.Files.OutName);
      // The last name tried was not created by this run, so it must not be deleted on closing.
      w.Files.OutName[0] = 0;
      return -106;
    }
  }
  // Saved only now, because an in-place run gets its extension in the loop above.
  std::memcpy(w.Files.OutExt, out.ext, sizeof out.ext);
  if (w.Cmd.Verbose) UtlMessagef("Created %s as output file\n", w.Files.OutName);

  if (w.Cmd.IsSort && w.Files.SeqName[0]) {
    NameParts seq{};
    if (!ResolveRunName(w, w.Files.SeqName, sizeof w.Files.SeqName)) {
      SetMessage(w, "Unable to resolve name for sort sequence file ", w.Files.SeqName);
      return -119;
    }
    if (!SplitChecked(w.Files.SeqName, seq)) return -107;
    // Parts that are missing are filled in to give talsort.seq.
    if (!seq.base[0]) std::strcpy(seq.base, "talsort");
    if (!seq.ext[0]) std::strcpy(seq.ext, ".seq");
    SearchDirectory(w, seq);
    UtlJoinPath(w.Files.SeqName, sizeof w.Files.SeqName, seq.drive, seq.dir, seq.base, seq.ext);
    char path[kNameSize];
    Prefixed(w.Files.SeqName, path);
    FileHandle h = FileOpen(path, O_RDONLY, 0, 0666);
    if (!h) {
      SetMessage(w, "Can't open sort sequence file ", w.Files.SeqName);
      w.Files.SeqName[0] = 0;
      return -117;
    }
    // The table is the second 256 bytes of the file, one value for each possible byte, and must be
    // read in full.
    bool ok = FileSeek(h, 256, SEEK_SET) == 256 && FileRead(h, w.Files.SeqTable, 256) == 256;
    FileClose(h);
    if (!ok) {
      SetMessage(w, "Can't open sort sequence file ", w.Files.SeqName);
      w.Files.SeqName[0] = 0;
      return -117;
    }
    // From here on Transform passes the key bytes of a sort through the table.
    w.Files.SeqLoaded = 1;
    UtlMessage("Using Alternate Sort Sequence File\n");
  }

  // The first block is loaded here, so that an empty input is noticed before any sorting starts.
  if (w.Cmd.IsSort) {
    int64_t n = fillInputBuffer(w, w.Files.In);
    if (n < 0) {
      SetMessage(w, "Invalid number of bytes read from input file: ", w.Files.InName);
      return -105;
    }
    if (n == 0) {
      UtlMessagef("%s\n", "Input file is null.  Creating null output file.");
      FileClose(w.Files.Out);
      w.Files.Out = kNoFileHandle;
      // The empty output file is the result of an ordinary run and stays; the work file of an
      // in-place run has no use and is removed.
      if (w.Cmd.InPlace) FileUnlink(w.Files.OutPath);
      return -20;
    }
    return 0;
  }
  // Reached by index runs only. The error file takes the name of the index with .ERR.
  if (w.Cmd.ErrorFileOpt && !w.Cmd.QuietDuplicates) {
    UtlJoinPath(w.Files.ErrName, sizeof w.Files.ErrName, out.drive, out.dir, out.base, ".ERR");
    char path[kNameSize];
    Prefixed(w.Files.ErrName, path);
    // From here on ErrName holds the prefixed path that is really opened.
    std::snprintf(w.Files.ErrName, sizeof w.Files.ErrName, "%s", path);
    // Must come before the open below, which would cut an input of that name to nothing.
    if (UtlNamesOpenFile(w.Files.In, path)) {
      w.Files.ErrName[0] = 0;
      SetMessage(w, "The Output file name can not be same as Input name.", "");
      return -126;
    }
    w.Files.ErrFile = FileOpen(path, O_RDWR | O_CREAT | O_TRUNC, 0, 0666);
    if (!w.Files.ErrFile) {
      SetMessage(w, "Can't create output file ", path);
      return -106;
    }
    if (w.Cmd.Verbose) UtlMessagef("Created %s as error file\n", path);
  }
  // Unlike a sort, an index run accepts an empty input and goes on.
  if (fillInputBuffer(w, w.Files.In) < 0) {
    SetMessage(w, "Invalid number of bytes read from input file: ", w.Files.InName);
    return -105;
  }
  return 0;
}

// On entry InName holds the name of the index; on success it holds the data file name from the
// header. OutName serves only as working space in between.
int IndexReadHeader(UtilityWork& w) {
  std::snprintf(w.Files.OutName, sizeof w.Files.OutName, "%s", w.Files.InName);
  if (!ResolveRunName(w, w.Files.OutName, sizeof w.Files.OutName)) {
    SetMessage(w, "Unable to resolve name for output file ", w.Files.OutName);
    return -100;
  }
  NameParts parts{};
  if (!SplitChecked(w.Files.OutName, parts)) return -107;
  if (!parts.ext[0]) DefaultExtension(parts.ext, w.Files.IndexExt[0] ? w.Files.IndexExt : "ISI");
  SearchDirectory(w, parts);
  UtlJoinPath(w.Files.OutName, sizeof w.Files.OutName, parts.drive, parts.dir, parts.base, parts.ext);
  char path[kNameSize];
  Prefixed(w.Files.OutName, path);
  FileHandle h = FileOpen(path, O_RDONLY, 0, 0666);
  if (!h) {
    SetMessage(w, "Can't open .isi file ", w.Files.OutName);
    w.Files.OutName[0] = 0;
    return -101;
  }
  // Zeroed so that a short file leaves empty fields instead of stray bytes.
  uint8_t header[1024] = {};
  int64_t got = FileRead(h, header, sizeof header);
  FileClose(h);
  char saved[kHeaderCommandSize + 1] = {};
  char dataName[257] = {};
  // A layout is recognised by a byte followed by its complement, for example 0x0A and 0xF5. Both
  // bytes must really have been read, because offset and length are checked first.
  auto complement = [&](size_t off) { return got >= static_cast<int64_t>(off + 2) && header[off + 1] == static_cast<uint8_t>(~header[off]); };
  // The layout with the pair at offset 4 is tried first. The two layouts keep the command and the
  // data name in different places and sizes; the name buffer is zeroed and one byte longer than
  // the larger field, so the name is always terminated.
  if (complement(4)) {
    std::memcpy(saved, header + 496, 528);
    std::memcpy(dataName, header + 240, 256);
  } else if (complement(52)) {
    UtlMessage("\nConverting from 8.x to 9.x format\n");
    std::memcpy(saved, header + 128, 256);
    std::memcpy(dataName, header, 48);
  } else {
    SetMessage(w, "Not a valid .isi file ", w.Files.OutName);
    w.Files.OutName[0] = 0;
    return -102;
  }
  // The output name stays the index only while the header is read: a failure must not delete it.
  char indexName[kNameSize];
  std::snprintf(indexName, sizeof indexName, "%s", w.Files.OutName);
  w.Files.OutName[0] = 0;
  std::snprintf(w.Files.InName, sizeof w.Files.InName, "%s", dataName);
  // Without a saved command there is nothing to show or to rebuild from.
  if (!saved[0]) {
    SetMessage(w, "No key information available for ", indexName);
    return -103;
  }
  UtlMessagef("\ntalindex %s\n", saved);
  // Without a rebuild the call ends after showing the command.
  if (!w.Cmd.Rebuild) return 0;
  // Sets the data path that SortOpenFiles later opens in place of the resolved name.
  if (!UtlDataBesideIndex(path, dataName, w.Files.RebuildData, sizeof w.Files.RebuildData)) {
    SetMessage(w, "Can't open source file ", dataName);
    return -120;
  }
  std::snprintf(w.Files.RebuildIndex, sizeof w.Files.RebuildIndex, "%s", path);
  std::snprintf(w.Files.RebuildName, sizeof w.Files.RebuildName, "%s", indexName);
  // The temporary files held so far are closed and deleted, and handles and names are cleared so
  // that nothing is closed or freed twice.
  for (int i = 0; i < 2; ++i) {
    if (w.Files.Tmp[i]) FileClose(w.Files.Tmp[i]);
    w.Files.Tmp[i] = kNoFileHandle;
    if (w.Files.TmpName[i]) {
      FileUnlink(w.Files.TmpName[i]);
      HookFree(w.Files.TmpName[i]);
      w.Files.TmpName[i] = nullptr;
    }
  }
  // Everything the first command line set for keys, selections and conditions is emptied before
  // the saved command is parsed, or its entries would be added to the old ones. Clearing Rebuild
  // keeps the run from coming back here for the same request.
  w.Cmd.Rebuild = 0;
  w.Cmd.DisplayHeader = 0;
  w.Cmd.HeaderCommand[0] = 0;
  w.Cmd.ColumnCount = 0;
  w.Cmd.KeyLength = 0;
  w.Cmd.SelectionKind = 0;
  w.Cmd.SelectionParams = 0;
  w.Cmd.ConditionCount = 0;
  std::snprintf(w.Cmd.CmdText, kCommandTextSize, "%s", saved);
  w.Cmd.ParsingSaved = 1;
  return SortParseCommand(w, w.Cmd.CmdText);
}

// May be called again: each handle is cleared once it is closed. The error file and the log are
// closed here only after a failure.
void SortCloseFiles(UtilityWork& w, bool failed) {
  if (failed) {
    if (w.Files.ErrFile) FileClose(w.Files.ErrFile);
    w.Files.ErrFile = kNoFileHandle;
    UtlCloseLog();
  }
  if (w.Files.In) FileClose(w.Files.In);
  w.Files.In = kNoFileHandle;
  // Removes the input only when this run created it, and after its handle is closed.
  if (failed && w.Files.CreatedData && w.Files.InPath[0]) {
    FileUnlink(w.Files.InPath);
    w.Files.CreatedData = 0;
  }
  if (w.Files.Out) FileClose(w.Files.Out);
  w.Files.Out = kNoFileHandle;
  // An empty OutName means that the path is not this run's to delete.
  if (failed && w.Files.OutName[0] && w.Files.OutPath[0]) FileUnlink(w.Files.OutPath);
  for (int i = 0; i < 2; ++i) {
    if (w.Files.Tmp[i]) FileClose(w.Files.Tmp[i]);
    w.Files.Tmp[i] = kNoFileHandle;
    // With Verbose the temporary files stay on disk and can be looked at after the run.
    if (!w.Cmd.Verbose && w.Files.TmpName[i]) FileUnlink(w.Files.TmpName[i]);
  }
}

}  // namespace talfm
