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
bool ResolveRunName(UtilityWork& w, char* name, size_t size) { return UtlResolveName(name, size, w.Separator, true); }

// The directory from the data search path, when the name has none (SORT's m option turns the search off).
void SearchDirectory(UtilityWork& w, NameParts& parts) {
  if (w.IsSort && w.NoSearch) return;
  UtlSearchDirectory(w.DataPath, parts.dir, parts.base, parts.ext);
}

// The name with the base-directory prefix, for opening.
void Prefixed(const char* name, char* out) { UtlPrefixed(name, out, kNameSize); }

void SetMessage(UtilityWork& w, const char* text, const char* name) {
  std::snprintf(w.Message, sizeof w.Message, "%s%s", text, name);
}

void DefaultExtension(char* ext, const char* extension) {
  if (extension && *extension) std::snprintf(ext, 6, ".%s", extension);
}

constexpr const char* kEorText[] = {"CR.\n\r", "CRLF.\n\r", "LF.\n\r", "LFCR.\n\r", "OS DEFAULT (LF)'.\n\r",
                                    "not defined.\n\r"};

}  // namespace

int CreateTempFile(UtilityWork& w, int index) {
  char dir[kNameSize];
  if (w.TmpPath[0]) {
    Prefixed(w.TmpPath, dir);
  } else {
    const char* t = std::getenv("TMPDIR");
    std::snprintf(dir, sizeof dir, "%s", t && *t ? t : "/tmp");
  }
  size_t n = std::strlen(dir);
  const char* slash = (n > 0 && dir[n - 1] == '/') ? "" : "/";
  char name[kNameSize];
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
  char* copy = static_cast<char*>(HookAlloc(length + 1));
  if (!copy) {
    FileClose(h);
    unlink(name);
    return -110;
  }
  std::memcpy(copy, name, length + 1);
  if (w.TmpName[index]) HookFree(w.TmpName[index]);
  w.TmpName[index] = copy;
  w.Tmp[index] = h;
  return 0;
}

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
      uint64_t start = pos + 1 > size ? pos + 1 - size : 0;
      if (FileSeek(handle, start, SEEK_SET) < 0) return -1;
      uint64_t want = total - start < size ? total - start : size;
      int64_t got = FileRead(handle, buffer, want);
      if (got <= 0) return -1;
      windowStart = static_cast<int64_t>(start);
      windowLength = got;
      if (static_cast<int64_t>(pos) >= windowStart + windowLength) return -1;
    }
    return buffer[pos - static_cast<uint64_t>(windowStart)];
  };
  bool lastPieceOnly = w.IsSort || w.Variable || w.GivenLength != 0;
  uint64_t stop = (lastPieceOnly && total > 65535) ? total - 65535 : 0;
  int kind = -1;
  int64_t termStart = -1;
  int64_t crAt = -1;
  for (int64_t pos = static_cast<int64_t>(total) - 1; pos >= static_cast<int64_t>(stop); --pos) {
    int b = byteAt(static_cast<uint64_t>(pos));
    if (b < 0) return -1;
    if (b != '\n' && b != '\r') continue;
    int prev = pos > 0 ? byteAt(static_cast<uint64_t>(pos - 1)) : -2;
    if (b == '\n') {
      kind = prev == '\r' ? 1 : 2;
      termStart = prev == '\r' ? pos - 1 : pos;
      break;
    }
    if (prev == '\n') {
      kind = 3;
      termStart = pos - 1;
      break;
    }
    if (crAt < 0) crAt = pos;
  }
  if (kind < 0 && crAt >= 0) {
    kind = 0;
    termStart = crAt;
  }
  if (kind < 0) return lastPieceOnly ? 0 : 4;
  static const uint8_t kBytes[4][2] = {{'\r', 0}, {'\r', '\n'}, {'\n', 0}, {'\n', '\r'}};
  static const uint8_t kBits[4] = {0x00, 0x40, 0x80, 0xC0};
  w.EorLength = (kind == 1 || kind == 3) ? 2 : 1;
  w.Eor[0] = kBytes[kind][0];
  w.Eor[1] = kBytes[kind][1];
  w.FileEorLength = w.EorLength;
  if (w.IsIndex) w.TermBits = kBits[kind];
  if (!lastPieceOnly) {
    uint8_t last = w.EorLength == 2 ? w.Eor[1] : w.Eor[0];
    uint64_t count = 0;
    for (int64_t pos = termStart - 1; pos >= 0; --pos) {
      int b = byteAt(static_cast<uint64_t>(pos));
      if (b < 0) return -1;
      if (b == last || b == 0) break;
      ++count;
    }
    if (count == 0) {
      w.EorLength = 1;
      w.Eor[0] = '\n';
      w.Eor[1] = 0;
      w.FileEorLength = 1;
      w.TermBits = 0x80;
      return 4;
    }
    w.RecordLength = static_cast<uint32_t>(count > 0x7FFFFFFF ? 0x7FFFFFFF : count) + w.EorLength;
  }
  return kind;
}

int SortOpenFiles(UtilityWork& w) {
  // Input.
  NameParts in{};
  if (!ResolveRunName(w, w.InName, sizeof w.InName)) {
    SetMessage(w, "Unable to resolve name for source file ", w.InName);
    return -116;
  }
  if (!SplitChecked(w.InName, in)) return -107;
  if (std::strcmp(in.ext, ".") == 0) {
    in.ext[0] = 0;
  } else if (!in.ext[0]) {
    DefaultExtension(in.ext, w.DataExt);
  }
  SearchDirectory(w, in);
  UtlJoinPath(w.InName, sizeof w.InName, in.drive, in.dir, in.base, in.ext);
  std::memcpy(w.InDrive, in.drive, sizeof in.drive);
  std::memcpy(w.InDir, in.dir, sizeof in.dir);
  std::memcpy(w.InBase, in.base, sizeof in.base);
  std::memcpy(w.InExt, in.ext, sizeof in.ext);
  if (w.IsIndex) {
    size_t length = std::strlen(in.base) + std::strlen(in.ext);
    if (w.NoPath) {
      if (length > 255) {
        SetMessage(w, "Filename+Extension size limited to 255 characters with 'z' option!", "");
        return -122;
      }
    } else {
      length += std::strlen(in.dir) + (w.NoDrive ? 0 : std::strlen(in.drive));
      if (length > 255) {
        SetMessage(w, "Full Path+Filename+Extension size limited to 255 characters without 'z' option!", "");
        return -123;
      }
    }
  }
  if (w.RebuildIndex[0]) {
    std::snprintf(w.InPath, sizeof w.InPath, "%s", w.RebuildData);
  } else {
    Prefixed(w.InName, w.InPath);
  }
  w.In = FileOpen(w.InPath, O_RDONLY, 0, 0666);
  if (!w.In) {
    if (w.IsSort || w.QuitMissing || w.RebuildIndex[0]) {
      SetMessage(w, "Can't open source file ", w.InName);
      return -120;
    }
    w.In = FileOpen(w.InPath, O_RDWR | O_CREAT | O_EXCL | O_TRUNC, 0, 0666);
    if (!w.In) {
      SetMessage(w, "Can't open source file ", w.InName);
      return -120;
    }
    w.CreatedData = 1;
  }
  int64_t size = FileSeek(w.In, 0, SEEK_END);
  w.InputSize = size < 0 ? 0 : static_cast<uint64_t>(size);
  if (w.IsIndex && !w.NumberMode && w.InputSize >= 0x100000000ull) {
    SetMessage(w, "File too large to use space compression or variable length records.", "");
    return -138;
  }
  int kind = 5;
  if (!(w.Fixed && !w.FixedEor)) {
    kind = DetectEor(w, w.In, w.InBlock, kBlockSize);
    if (kind < 0) {
      SetMessage(w, "Unable to determine file size for input file: ", w.InName);
      return -121;
    }
  }
  if (w.IsIndex) {
    if (!w.Variable && w.RecordLength == 0 && w.GivenLength == 0) {
      SetMessage(w, "Unable to determine record length for fixed record length file: ", w.InName);
      return -160;
    }
    if (w.RecordLength > 65535 - w.EorLength) {
      SetMessage(w, "A record longer than 65533 bytes was found.", "");
      return -161;
    }
  }
  if (w.FixedEor) w.FileEorLength = w.EorLength;
  if (w.Verbose) {
    UtlMessagef("Opened %s as input file\n", w.InName);
    UtlMessagef("Expected End of Record for data file is %s", kEorText[kind]);
  }

  // Output.
  NameParts out{};
  if (w.InPlace) {
    std::memcpy(out.drive, in.drive, sizeof in.drive);
    std::memcpy(out.dir, in.dir, sizeof in.dir);
    std::strcpy(out.base, "dsort");
  } else if (w.RebuildIndex[0]) {
    // The index that was read is rebuilt into a new file beside it.
    if (!SplitChecked(w.RebuildIndex, out)) return -107;
    std::snprintf(w.OutName, sizeof w.OutName, "%s", w.RebuildName);
    if (UtlNamesOpenFile(w.In, w.RebuildIndex)) {
      w.OutName[0] = 0;
      SetMessage(w, "The Output file name can not be same as Input name.", "");
      return -126;
    }
    w.Out = UtlCreateReplacement(w.RebuildIndex, w.OutPath, sizeof w.OutPath);
    if (!w.Out) {
      SetMessage(w, "Can't create output file ", w.OutName);
      w.OutName[0] = 0;
      return -106;
    }
  } else {
    if (w.OutName[0]) {
      if (!ResolveRunName(w, w.OutName, sizeof w.OutName)) {
        SetMessage(w, "Unable to resolve name for output file ", w.OutName);
        return -100;
      }
      if (!SplitChecked(w.OutName, out)) return -107;
    }
    if (!out.base[0]) std::memcpy(out.base, in.base, sizeof in.base);
    if (!out.ext[0]) {
      if (w.IsIndex) {
        DefaultExtension(out.ext, w.IndexExt[0] ? w.IndexExt : "ISI");
      } else {
        std::memcpy(out.ext, in.ext, sizeof in.ext);
      }
    }
    SearchDirectory(w, out);
    if (!out.drive[0] && !out.dir[0]) {
      std::memcpy(out.drive, in.drive, sizeof in.drive);
      std::memcpy(out.dir, in.dir, sizeof in.dir);
    }
    bool same = std::strcmp(out.base, in.base) == 0 && std::strcmp(out.ext, in.ext) == 0;
    if (w.IsSort) same = same && std::strcmp(out.dir, in.dir) == 0 && std::strcmp(out.drive, in.drive) == 0;
    UtlJoinPath(w.OutName, sizeof w.OutName, out.drive, out.dir, out.base, out.ext);
    Prefixed(w.OutName, w.OutPath);
    if (same || UtlNamesOpenFile(w.In, w.OutPath)) {
      w.OutName[0] = 0;
      w.OutPath[0] = 0;
      SetMessage(w, "The Output file name can not be same as Input name.", "");
      return -126;
    }
    w.Out = UtlCreateOutput(w.OutPath);
    if (!w.Out) {
      SetMessage(w, "Can't create output file ", w.OutName);
      w.OutName[0] = 0;
      return -106;
    }
  }
  std::memcpy(w.OutDrive, out.drive, sizeof out.drive);
  std::memcpy(w.OutDir, out.dir, sizeof out.dir);
  std::memcpy(w.OutBase, out.base, sizeof out.base);
  if (w.InPlace) {
    // The work file is created new: an existing dsort.NNN may be another run's work file.
    for (unsigned n = 0; n <= 999 && !w.Out; ++n) {
      std::snprintf(out.ext, sizeof out.ext, ".%.3u", n);
      UtlJoinPath(w.OutName, sizeof w.OutName, out.drive, out.dir, out.base, out.ext);
      Prefixed(w.OutName, w.OutPath);
      w.Out = FileOpen(w.OutPath, O_RDWR | O_CREAT | O_EXCL | O_TRUNC, 0, 0666);
    }
    if (!w.Out) {
      SetMessage(w, "Can't create output file ", w.OutName);
      w.OutName[0] = 0;
      return -106;
    }
  }
  std::memcpy(w.OutExt, out.ext, sizeof out.ext);
  if (w.Verbose) UtlMessagef("Created %s as output file\n", w.OutName);

  if (w.IsSort && w.SeqName[0]) {
    NameParts seq{};
    if (!ResolveRunName(w, w.SeqName, sizeof w.SeqName)) {
      SetMessage(w, "Unable to resolve name for sort sequence file ", w.SeqName);
      return -119;
    }
    if (!SplitChecked(w.SeqName, seq)) return -107;
    if (!seq.base[0]) std::strcpy(seq.base, "talsort");
    if (!seq.ext[0]) std::strcpy(seq.ext, ".seq");
    SearchDirectory(w, seq);
    UtlJoinPath(w.SeqName, sizeof w.SeqName, seq.drive, seq.dir, seq.base, seq.ext);
    char path[kNameSize];
    Prefixed(w.SeqName, path);
    FileHandle h = FileOpen(path, O_RDONLY, 0, 0666);
    if (!h) {
      SetMessage(w, "Can't open sort sequence file ", w.SeqName);
      w.SeqName[0] = 0;
      return -117;
    }
    bool ok = FileSeek(h, 256, SEEK_SET) == 256 && FileRead(h, w.SeqTable, 256) == 256;
    FileClose(h);
    if (!ok) {
      SetMessage(w, "Can't open sort sequence file ", w.SeqName);
      w.SeqName[0] = 0;
      return -117;
    }
    w.SeqLoaded = 1;
    UtlMessage("Using Alternate Sort Sequence File\n");
  }

  if (w.IsSort) {
    int64_t n = fillInputBuffer(w, w.In);
    if (n < 0) {
      SetMessage(w, "Invalid number of bytes read from input file: ", w.InName);
      return -105;
    }
    if (n == 0) {
      UtlMessagef("%s\n", "Input file is null.  Creating null output file.");
      FileClose(w.Out);
      w.Out = kNoFileHandle;
      if (w.InPlace) FileUnlink(w.OutPath);
      return -20;
    }
    return 0;
  }
  if (w.ErrorFileOpt && !w.QuietDuplicates) {
    UtlJoinPath(w.ErrName, sizeof w.ErrName, out.drive, out.dir, out.base, ".ERR");
    char path[kNameSize];
    Prefixed(w.ErrName, path);
    std::snprintf(w.ErrName, sizeof w.ErrName, "%s", path);
    if (UtlNamesOpenFile(w.In, path)) {
      w.ErrName[0] = 0;
      SetMessage(w, "The Output file name can not be same as Input name.", "");
      return -126;
    }
    w.ErrFile = FileOpen(path, O_RDWR | O_CREAT | O_TRUNC, 0, 0666);
    if (!w.ErrFile) {
      SetMessage(w, "Can't create output file ", path);
      return -106;
    }
    if (w.Verbose) UtlMessagef("Created %s as error file\n", path);
  }
  if (fillInputBuffer(w, w.In) < 0) {
    SetMessage(w, "Invalid number of bytes read from input file: ", w.InName);
    return -105;
  }
  return 0;
}

int IndexReadHeader(UtilityWork& w) {
  std::snprintf(w.OutName, sizeof w.OutName, "%s", w.InName);
  if (!ResolveRunName(w, w.OutName, sizeof w.OutName)) {
    SetMessage(w, "Unable to resolve name for output file ", w.OutName);
    return -100;
  }
  NameParts parts{};
  if (!SplitChecked(w.OutName, parts)) return -107;
  if (!parts.ext[0]) DefaultExtension(parts.ext, w.IndexExt[0] ? w.IndexExt : "ISI");
  SearchDirectory(w, parts);
  UtlJoinPath(w.OutName, sizeof w.OutName, parts.drive, parts.dir, parts.base, parts.ext);
  char path[kNameSize];
  Prefixed(w.OutName, path);
  FileHandle h = FileOpen(path, O_RDONLY, 0, 0666);
  if (!h) {
    SetMessage(w, "Can't open .isi file ", w.OutName);
    w.OutName[0] = 0;
    return -101;
  }
  uint8_t header[1024] = {};
  int64_t got = FileRead(h, header, sizeof header);
  FileClose(h);
  char saved[kHeaderCommandSize + 1] = {};
  char dataName[257] = {};
  auto complement = [&](size_t off) { return got >= static_cast<int64_t>(off + 2) && header[off + 1] == static_cast<uint8_t>(~header[off]); };
  if (complement(4)) {
    std::memcpy(saved, header + 496, 528);
    std::memcpy(dataName, header + 240, 256);
  } else if (complement(52)) {
    UtlMessage("\nConverting from 8.x to 9.x format\n");
    std::memcpy(saved, header + 128, 256);
    std::memcpy(dataName, header, 48);
  } else {
    SetMessage(w, "Not a valid .isi file ", w.OutName);
    w.OutName[0] = 0;
    return -102;
  }
  // The output name stays the index only while the header is read: a failure must not delete it.
  char indexName[kNameSize];
  std::snprintf(indexName, sizeof indexName, "%s", w.OutName);
  w.OutName[0] = 0;
  std::snprintf(w.InName, sizeof w.InName, "%s", dataName);
  if (!saved[0]) {
    SetMessage(w, "No key information available for ", indexName);
    return -103;
  }
  UtlMessagef("\ntalindex %s\n", saved);
  if (!w.Rebuild) return 0;
  if (!UtlDataBesideIndex(path, dataName, w.RebuildData, sizeof w.RebuildData)) {
    SetMessage(w, "Can't open source file ", dataName);
    return -120;
  }
  std::snprintf(w.RebuildIndex, sizeof w.RebuildIndex, "%s", path);
  std::snprintf(w.RebuildName, sizeof w.RebuildName, "%s", indexName);
  for (int i = 0; i < 2; ++i) {
    if (w.Tmp[i]) FileClose(w.Tmp[i]);
    w.Tmp[i] = kNoFileHandle;
    if (w.TmpName[i]) {
      FileUnlink(w.TmpName[i]);
      HookFree(w.TmpName[i]);
      w.TmpName[i] = nullptr;
    }
  }
  w.Rebuild = 0;
  w.DisplayHeader = 0;
  w.HeaderCommand[0] = 0;
  w.ColumnCount = 0;
  w.KeyLength = 0;
  w.SelectionKind = 0;
  w.SelectionParams = 0;
  w.ConditionCount = 0;
  std::snprintf(w.CmdText, kCommandTextSize, "%s", saved);
  w.ParsingSaved = 1;
  return SortParseCommand(w, w.CmdText);
}

void SortCloseFiles(UtilityWork& w, bool failed) {
  if (failed) {
    if (w.ErrFile) FileClose(w.ErrFile);
    w.ErrFile = kNoFileHandle;
    UtlCloseLog();
  }
  if (w.In) FileClose(w.In);
  w.In = kNoFileHandle;
  if (failed && w.CreatedData && w.InPath[0]) {
    FileUnlink(w.InPath);
    w.CreatedData = 0;
  }
  if (w.Out) FileClose(w.Out);
  w.Out = kNoFileHandle;
  if (failed && w.OutName[0] && w.OutPath[0]) FileUnlink(w.OutPath);
  for (int i = 0; i < 2; ++i) {
    if (w.Tmp[i]) FileClose(w.Tmp[i]);
    w.Tmp[i] = kNoFileHandle;
    if (!w.Verbose && w.TmpName[i]) FileUnlink(w.TmpName[i]);
  }
}

}  // namespace talfm
