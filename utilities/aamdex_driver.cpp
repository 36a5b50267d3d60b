// The AAMDEX driver: one run from its command to its result, the files of the run, the header of an existing
// index for display and rebuild, the command line rebuilt from a header, and the end of the run.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <vector>

#include "fileio/file_names.h"
#include "utilities/aamdex.h"
#include "utilities/utility_work.h"
#include "utilities/sort_index.h"
#include "utilities/sort_internal.h"
#include "utilities/utility_support.h"

namespace talfm {

namespace {

AamdexLineReader g_lineReader = nullptr;
const char* g_bannerVersion = nullptr;

int Fail(UtilityWork& w, int code, const char* text, const char* name = "") {
  std::snprintf(w.Message, sizeof w.Message, "%s%s", text, name);
  return code;
}

// Changes O_NONBLOCK and leaves the other status flags alone. The flag belongs to the open file
// description, which other processes may share, so a stream switched to non-blocking has to be
// switched back before the run lets go of it.
void SetBlocking(FILE* f, bool blocking) {
  if (!f) return;
  int fd = fileno(f);
  if (fd < 0) return;
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return;
  int wanted = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  if (wanted != flags) fcntl(fd, F_SETFL, wanted);
}

template <typename T>
void Release(T*& p) {
  if (p) HookFree(p);
  p = nullptr;
}

// '$' substitution (server only) and volume resolution of a name in place.
bool ResolveName(UtilityWork& w, char* name, size_t size) {
  return UtlResolveName(name, size, w.Aam.Separator, w.Aam.InServer != 0);
}

// The options part and the keys of the rebuilt command line.
void CommandParts(const AamHeader& h, std::string& options, std::vector<std::string>& keys) {
  // Writes the letters AamdexParse reads, each option followed by a comma so that the keys can be
  // appended directly. A record length of 80 with folding gives "L80 -u,"; the L field stands
  // before the dash because the parser takes it as the third file field.
  char text[64];
  std::snprintf(text, sizeof text, "L%d -", static_cast<int>(h.RecordLength));
  options = text;
  if (h.DontCare != '?') {
    std::snprintf(text, sizeof text, "D=%c,", h.DontCare);
    options += text;
  }
  // These pairs have to match the bits AamdexParse sets in BuilderFlags, or a rebuild would run
  // with other options than the header holds.
  static const struct {
    uint8_t bit;
    const char* text;
  } kOptionFlags[] = {{0x01, "n,"}, {0x02, "m,"}, {0x04, "q,"}, {0x08, "y,"}, {0x10, "z,"}};
  for (const auto& f : kOptionFlags) {
    if (h.BuilderFlags & f.bit) options += f.text;
  }
  if (h.Flags & kAamFlagFold) options += "u,";
  // The parser turns 's' into compressed, variable and write-at-end, and 'v' into the last two, so
  // the strongest letter is enough.
  if (h.Flags & kAamFlagCompressed) {
    options += "s,";
  } else if (h.Flags & kAamFlagVariable) {
    options += "v,";
  } else if (h.Flags & kAamFlagAppend) {
    options += "w,";
  }
  if (h.OsType == 1) options += "o=1,";
  if (h.OsType == 2) options += "o=2,";
  // The stored position counts from zero and the command from one: position 4, operator '=' and
  // value AB give p5='AB'. At most 8 bytes are copied into 9 zeroed ones, which leaves a
  // terminator.
  if (h.SelectLength) {
    char value[9] = {};
    std::memcpy(value, h.SelectValue, h.SelectLength > 8 ? 8 : h.SelectLength);
    std::snprintf(text, sizeof text, "p%d%c'%s',", static_cast<int>(h.SelectPosition) + 1,
                  static_cast<char>(h.SelectOperator), value);
    options += text;
  }
  keys.clear();
  // The first zero length ends the list. Column 9 with length 5 becomes "10-14", a length of 1
  // becomes "10", and an excluded key gets an x in front.
  for (int k = 0; k < kAamMaxKeys && h.KeyLength[k] != 0; ++k) {
    std::string key = h.KeyIsExcluded(k) ? "x" : "";
    int start = h.KeyColumn(k) + 1;
    key += std::to_string(start);
    if (h.KeyLength[k] > 1) key += "-" + std::to_string(start + h.KeyLength[k] - 1);
    keys.push_back(key);
  }
}

}  // namespace

int OpenReplacement(UtilityWork& w);
int OpenDataForBuild(UtilityWork& w);

void SetAamdexLineReader(AamdexLineReader reader) { g_lineReader = reader; }
// The pointer is kept without copying the text, so the string has to stay valid for later runs.
// Null leaves the banner line out.
void SetAamdexBanner(const char* versionText) { g_bannerVersion = versionText; }

void AamdexDefaults(UtilityWork& w) {
  AamdexRun& a = w.Aam;
  a.DataFh = a.AamFh = kNoFileHandle;
  a.Countdown = 1000;
  a.TermBits = 0x80;
  a.EorLength = 1;
  a.Eor[0] = '\n';
  a.Eor[1] = 0;
  a.CountProgress = 1;
  a.DontCare = '?';
  a.ExpandTabs = 1;
  a.Separator = '.';
  a.Upper = nullptr;
  std::strcpy(a.DefaultDataExt, "TXT");
  std::strcpy(a.DefaultAamExt, "AAM");
  w.ProgressToLog = 1;
}

void AamdexFreeBuffers(UtilityWork& w) {
  AamdexRun& a = w.Aam;
  Release(a.Rows);
  Release(a.Cmd);
  Release(a.Chunk);
  Release(a.Record);
  Release(a.DataPath);
}

// Restores blocking mode because DoAamdex made the stream non-blocking. A stream without LogOpened
// is flushed but stays open for its owner. Log becomes null, so a second call returns at once.
void AamdexEndLog(UtilityWork& w) {
  if (!w.Log) return;
  std::fflush(w.Log);
  SetBlocking(w.Log, true);
  if (w.LogOpened) std::fclose(w.Log);
  w.Log = nullptr;
  w.LogOpened = 0;
}

// Can be called at any stage after AamdexDefaults has set the handles. On failure it closes the
// files, removes what the run created and ends the log. On success the log stays open, because
// DoAamdex may still have messages to write and calls AamdexEndLog itself.
void AamdexClose(UtilityWork& w, bool failed) {
  AamdexRun& a = w.Aam;
  if (a.DataFh) {
    if (FileClose(a.DataFh) != 0) UtlMessage("Close (txtFh) failed.\n");
    a.DataFh = kNoFileHandle;
  }
  if (failed && a.Created && a.DataOpened[0]) FileUnlink(a.DataOpened);
  if (a.AamFh) {
    if (FileClose(a.AamFh) != 0) UtlMessage("Close (aamFh) failed.\n");
    a.AamFh = kNoFileHandle;
  }
  // Only an index this run created is removed: an index opened for -i or -r stays as it was.
  if (failed && a.AamCreated && a.AamOpened[0]) FileUnlink(a.AamOpened);
  a.Created = 0;
  a.AamCreated = 0;
  if (failed) AamdexEndLog(w);
  AamdexFreeBuffers(w);
}

// The data file is opened early to compare it with the index name, closed while the index is
// created, and opened again by OpenDataForBuild. On failure the handles and the created flags are
// left for AamdexClose to clear up.
int AamdexOpenFiles(UtilityWork& w) {
  AamdexRun& a = w.Aam;
  // 1-2. The data file's name.
  char name[kNameSize];
  std::snprintf(name, sizeof name, "%s", a.DataName);
  if (!ResolveName(w, name, sizeof name)) return Fail(w, -116, "Unable to resolve name for source file ", a.DataName);
  if (!UtlSplitChecked(name, a.DataDrive, a.DataDir, a.DataBase, a.DataExt)) {
    return Fail(w, -107, "One of the filenames is too long.");
  }
  if (!a.DataExt[0]) std::snprintf(a.DataExt, sizeof a.DataExt, ".%.4s", a.DefaultDataExt);
  if (!a.NoSearch) UtlSearchDirectory(a.DataPath, a.DataDir, a.DataBase, a.DataExt);
  UtlJoinPath(a.DataFull, sizeof a.DataFull, a.DataDrive, a.DataDir, a.DataBase, a.DataExt);
  // 3.
  size_t nameExt = std::strlen(a.DataBase) + std::strlen(a.DataExt);
  // With 'z' the base and extension alone count against 255; otherwise the directory counts too,
  // and the drive unless 'y' was given. A 200-character directory with a 60-character name fails
  // without 'z' (260) and passes with it (60).
  if (a.NoPath && nameExt > 255) {
    return Fail(w, -122, "Filename+Extension size limited to 255 characters with 'z' option!");
  }
  if (!a.NoPath && (a.NoDrive ? 0 : std::strlen(a.DataDrive)) + std::strlen(a.DataDir) + nameExt > 255) {
    return Fail(w, -123, "Full Path+Filename+Extension size limited to 255 characters without 'z' option!");
  }
  // 4.
  if (a.RebuildAam[0]) {
    std::snprintf(a.DataOpened, sizeof a.DataOpened, "%s", a.RebuildData);
  } else {
    UtlPrefixed(a.DataFull, a.DataOpened, sizeof a.DataOpened);
  }
  a.DataFh = FileOpen(a.DataOpened, O_RDONLY, 0, 0666);
  // A missing data file is created empty, unless 'q' asked to stop or an index is being rebuilt.
  // O_EXCL makes the create fail if the file has appeared meanwhile, so Created marks a file of
  // this run.
  if (!a.DataFh && !a.QuitMissing && !a.RebuildAam[0]) {
    a.DataFh = FileOpen(a.DataOpened, O_RDWR | O_CREAT | O_EXCL | O_TRUNC, 0, 0666);
    if (a.DataFh) a.Created = 1;
  }
  if (!a.DataFh) return Fail(w, -120, "Can't open source file ", a.DataFull);
  if (a.RebuildAam[0]) return OpenReplacement(w);
  // 5. The index file's name.
  std::snprintf(name, sizeof name, "%s", a.AamName);
  if (a.AamName[0] && !ResolveName(w, name, sizeof name)) {
    return Fail(w, -139, "Unable to resolve name for .aam file ", a.AamName);
  }
  if (!UtlSplitChecked(name, a.AamDrive, a.AamDir, a.AamBase, a.AamExt)) {
    return Fail(w, -107, "One of the filenames is too long.");
  }
  // Data file CUST.TXT with no index name gives CUST.AAM under the default extension. The data
  // file's drive and directory are taken over below when the search has left both of these empty.
  if (!a.AamBase[0]) std::strcpy(a.AamBase, a.DataBase);
  if (!a.AamExt[0]) std::snprintf(a.AamExt, sizeof a.AamExt, ".%.4s", a.DefaultAamExt);
  if (!a.NoSearch) UtlSearchDirectory(a.DataPath, a.AamDir, a.AamBase, a.AamExt);
  if (!a.AamDrive[0] && !a.AamDir[0]) {
    std::strcpy(a.AamDrive, a.DataDrive);
    std::strcpy(a.AamDir, a.DataDir);
  }
  // 6.
  char dataTail[128], aamTail[128];
  UtlJoinPath(dataTail, sizeof dataTail, "", "", a.DataBase, a.DataExt);
  UtlJoinPath(aamTail, sizeof aamTail, "", "", a.AamBase, a.AamExt);
  char aamFull[kNameSize];
  UtlJoinPath(aamFull, sizeof aamFull, a.AamDrive, a.AamDir, a.AamBase, a.AamExt);
  UtlPrefixed(aamFull, a.AamOpened, sizeof a.AamOpened);
  // The first test refuses an equal name and extension even in different directories. The second
  // compares the path with the open data file, so that handle is closed only afterwards.
  if (std::strcmp(dataTail, aamTail) == 0 || UtlNamesOpenFile(a.DataFh, a.AamOpened)) {
    a.AamOpened[0] = 0;
    return Fail(w, -126, "The Output file name can not be same as Input name.");
  }
  // 7. The data file is read-only for its owner while the index is created.
  FileClose(a.DataFh);
  a.DataFh = kNoFileHandle;
  struct stat st;
  a.ModeSaved = stat(a.DataOpened, &st) == 0;
  if (a.ModeSaved) {
    // The mask keeps set-user-id, set-group-id and sticky beside the permission bits, so the
    // restore puts back the whole mode.
    a.DataMode = st.st_mode & 07777;
    chmod(a.DataOpened, 0400);
  }
  a.AamFh = UtlCreateOutput(a.AamOpened);
  // Restored before the result is tested, so a failed create does not leave the data file
  // read-only.
  if (a.ModeSaved) chmod(a.DataOpened, a.DataMode);
  if (!a.AamFh) {
    a.AamOpened[0] = 0;
    return Fail(w, -106, "Can't create output file ", aamFull);
  }
  a.AamCreated = 1;
  std::snprintf(w.Aam.AamName, sizeof w.Aam.AamName, "%.255s", aamFull);
  return OpenDataForBuild(w);
}

// The index of a rebuild: a new file beside the index that was read.
int OpenReplacement(UtilityWork& w) {
  // The new index gets its own path in AamOpened. The index that was read keeps its contents until
  // DoAamdex has finished the build, so a failed rebuild loses only the new file.
  AamdexRun& a = w.Aam;
  if (UtlNamesOpenFile(a.DataFh, a.RebuildAam)) {
    return Fail(w, -126, "The Output file name can not be same as Input name.");
  }
  FileClose(a.DataFh);
  a.DataFh = kNoFileHandle;
  a.AamFh = UtlCreateReplacement(a.RebuildAam, a.AamOpened, sizeof a.AamOpened);
  if (!a.AamFh) return Fail(w, -106, "Can't create output file ", a.AamName);
  a.AamCreated = 1;
  return OpenDataForBuild(w);
}

// Steps 8-9: the data file opened again for the build, its terminator and the first chunk.
int OpenDataForBuild(UtilityWork& w) {
  AamdexRun& a = w.Aam;
  a.DataFh = FileOpen(a.DataOpened, O_RDONLY, 0, 0666);
  if (!a.DataFh) return Fail(w, -120, "Can't open source file ", a.DataFull);
  int kind = AamdexDetectEor(w, a.DataFh, a.Chunk, 65536);
  if (kind < 0) return Fail(w, -121, "Unable to determine file size for input file.", a.DataFull);
  if (a.Verbose) {
    UtlMessagef("\nOpened %s as input file\n", a.DataFull);
    UtlMessage("Expected End of Record for data file is ");
    static const char* kEorText[] = {"CR.\n\r", "CRLF.\n\r", "LF.\n\r", "LFCR.\n\r", "OS DEFAULT (LF)'.\n\r"};
    std::fputs(kEorText[kind], stdout);
    std::fflush(stdout);
  }
  // 9.
  if (a.GivenLength) a.SlotSize = a.GivenLength + a.EorLength;
  // The parser tested the keys against the general column limit; here they are held to the given
  // record length. The slot above depends on the terminator, so it is set after AamdexDetectEor:
  // L80 takes 81 bytes with a one-byte terminator and 82 with two.
  if (a.GivenLength && !AamdexKeysFit(w, a.GivenLength)) return Fail(w, -111, "A key specification is too large.");
  a.ChunkOffset = 0;
  a.ChunkUsed = a.ChunkPos = 0;
  a.AtEnd = 0;
  return 0;
}

// For -i and -r the first name typed is the index, so DataName holds it on entry. On success
// DataName and AamName have their usual meaning again and a.Cmd holds a command for AamdexParse.
// The index handle stays open for the caller to close.
int AamdexReadHeader(UtilityWork& w) {
  AamdexRun& a = w.Aam;
  char name[kNameSize];
  std::snprintf(name, sizeof name, "%s", a.DataName);
  if (!ResolveName(w, name, sizeof name)) return Fail(w, -139, "Unable to resolve name for .aam file ", a.DataName);
  char drive[3], dir[250], base[60], ext[6];
  if (!UtlSplitChecked(name, drive, dir, base, ext)) return Fail(w, -107, "One of the filenames is too long.");
  if (!ext[0]) std::snprintf(ext, sizeof ext, ".%.4s", a.DefaultAamExt);
  if (!a.NoSearch) UtlSearchDirectory(a.DataPath, dir, base, ext);
  char full[kNameSize], path[kNameSize];
  UtlJoinPath(full, sizeof full, drive, dir, base, ext);
  UtlPrefixed(full, path, sizeof path);
  a.AamFh = FileOpen(path, O_RDONLY, 0, 0666);
  if (!a.AamFh) return Fail(w, -140, "Couldn't open .aam file ", full);
  uint8_t image[kAamHeaderSize] = {};
  int64_t got = FileSeek(a.AamFh, 0, SEEK_SET) == 0 ? FileRead(a.AamFh, image, sizeof image) : -1;
  if (got < 6) return Fail(w, -141, "Not a valid .aam file ", full);
  // Two check bytes belong together when one is the complement of the other, such as 0x12 and
  // 0xED. The cast drops the high bits that ~ sets after promotion to int; without it no pair
  // would match.
  auto valid = [](uint8_t low, uint8_t high) { return static_cast<uint8_t>(~low) == high; };
  AamHeader h;
  // The current layout is tried first and needs a full header. Failing that, the older one is
  // recognised by its own check pair and converted, so the code below handles a single structure.
  if (valid(image[4], image[5]) && got == static_cast<int64_t>(kAamHeaderSize)) {
    AamDecodeHeader(ByteView(image, sizeof image), h);
  } else if (got >= static_cast<int64_t>(kAamOldHeaderSize) && valid(image[254], image[255])) {
    UtlMessage("\nConverting from 8.x to 9.x format\n");
    AamHeaderFromOld(ByteView(image, kAamOldHeaderSize), h);
  } else {
    return Fail(w, -141, "Not a valid .aam file ", full);
  }
  if (h.Marker == kAamMarkerSwapped || h.Marker == 0x03FC) {
    AamSwapHeader(h);
  } else if (h.Marker != kAamMarker && h.Marker != kAamOldMarker) {
    return Fail(w, -142, "Invalid version of file: ", full);
  }
  h.DataName[kAamNameSize - 1] = 0;
  if (a.Rebuild) {
    if (!UtlDataBesideIndex(path, h.DataName, a.RebuildData, sizeof a.RebuildData)) {
      return Fail(w, -120, "Can't open source file ", h.DataName);
    }
    std::snprintf(a.RebuildAam, sizeof a.RebuildAam, "%s", path);
  }
  a.Header = h;
  // The order matters: the typed index name has to move to AamName before the header's data name
  // overwrites it. Typing CUST.AAM for an index over CUST.TXT gives a command that starts
  // "CUST.TXT CUST.AAM".
  std::snprintf(a.AamName, sizeof a.AamName, "%s", a.DataName);
  std::snprintf(a.DataName, sizeof a.DataName, "%s", h.DataName);
  return BuildAamdexCommand(w, false);
}

// With oneLine it writes options and keys without file names, prints nothing, and cuts a long line
// to fit while returning -144. Otherwise it puts the names in front, shows the command and stores
// it for AamdexParse. Both forms need a.Cmd allocated with kAamdexCommandSize bytes.
int BuildAamdexCommand(UtilityWork& w, bool oneLine) {
  AamdexRun& a = w.Aam;
  std::string options;
  std::vector<std::string> keys;
  CommandParts(a.Header, options, keys);
  if (oneLine) {
    std::string line = options;
    for (size_t k = 0; k < keys.size(); ++k) {
      line += keys[k];
      if (k + 1 < keys.size()) line += ",";
    }
    size_t n = line.size() < kAamdexCommandSize - 1 ? line.size() : kAamdexCommandSize - 1;
    std::memcpy(a.Cmd, line.data(), n);
    a.Cmd[n] = 0;
    return line.size() < kAamdexCommandSize ? 0 : -144;
  }
  if (keys.empty()) return Fail(w, -143, "No keys defined. Invalid .AAM file");
  std::string command = std::string(a.DataName) + " " + a.AamName + " " + options;
  std::string first = command;
  for (size_t k = 0; k < keys.size(); ++k) {
    command += keys[k];
    if (k + 1 < keys.size()) command += ",";
  }
  if (command.size() >= kAamdexCommandSize) {
    UtlMessage("\n\nRe-index command buffer overflow !!\n");
    return Fail(w, -144, "");
  }
  // Display: three keys on the first line, then eight on each line; a line that more keys follow ends in ':'.
  size_t k = 0;
  // Twelve keys are shown as lines of 3, 8 and 1. The comma is dropped at the end of a line, where
  // ':' takes its place.
  for (; k < keys.size() && k < 3; ++k) first += keys[k] + (k + 1 < keys.size() && k + 1 < 3 ? "," : "");
  if (k < keys.size()) first += ":";
  UtlMessagef("\n%s %s\n", w.RunName, first.c_str());
  while (k < keys.size()) {
    std::string line;
    size_t end = k + 8 < keys.size() ? k + 8 : keys.size();
    for (; k < end; ++k) line += keys[k] + (k + 1 < end ? "," : "");
    if (k < keys.size()) line += ":";
    UtlMessagef("%s\n", line.c_str());
  }
  // The stored command has no ':' breaks, so the second parse reads it in one pass.
  std::memcpy(a.Cmd, command.c_str(), command.size() + 1);
  return 0;
}

// Works through the run record and overwrites its Header and Cmd. Returns 0, -1 without memory, or
// -2 when the destination is too small; on an error the destination gets a message, cut to its
// size, instead of a command.
int GetAamCommandLine(const AamHeader& header, char* destination, size_t size) {
  auto put = [&](const char* text) {
    if (size) std::snprintf(destination, size, "%s", text);
  };
  UtilityWork* record = UtlRunRecord();
  if (!record) {
    put("Error: Insufficient memory!");
    return -1;
  }
  UtilityWork& w = *record;
  w.Aam.Cmd = static_cast<char*>(HookAlloc(kAamdexCommandSize));
  if (!w.Aam.Cmd) {
    put("Error: Insufficient memory!");
    return -1;
  }
  w.Aam.Header = header;
  BuildAamdexCommand(w, true);
  size_t n = std::strlen(w.Aam.Cmd);
  int result = 0;
  if (n + 1 > size) {
    put("Error: Command line too large!");
    result = -2;
  } else {
    std::memcpy(destination, w.Aam.Cmd, n + 1);
  }
  Release(w.Aam.Cmd);
  return result;
}

// A non-null commandText makes this a server run, and argc and argv are replaced by its pieces.
// Returns 0 for a finished index, -20 after a header display, -12 after the usage text and other
// codes for failures.
int DoAamdex(int argc, char** argv, const char* commandText, uint32_t, FILE* log) {
  // 1. The run record.
  UtilityWork* record = UtlRunRecord();
  if (!record) return -153;
  UtilityWork& w = *record;
  AamdexRun& a = w.Aam;
  // 2-3.
  if (commandText) {
    std::strcpy(w.RunName, "AAMDEX");
    UtlBuildArgv(w, commandText);
    argc = w.Argc;
    argv = w.Argv;
    a.InServer = 1;
  } else {
    std::strcpy(w.RunName, "talaamdx");
    a.ReadLine = g_lineReader;
  }
  AamdexDefaults(w);
  w.Log = log;
  auto failEarly = [&](int code) {
    AamdexClose(w, true);
    return code;
  };
  // 4. Log file.
  int arg = UtlLogOption(w, argc, argv);
  // 5.
  a.Rows = static_cast<uint8_t*>(HookAlloc(kAamdexRowsSize));
  a.Cmd = static_cast<char*>(HookAlloc(kAamdexCommandSize));
  a.Chunk = static_cast<uint8_t*>(HookAlloc(kAamdexChunkSize));
  if (!a.Rows || !a.Cmd || !a.Chunk) {
    UtlMessage("Insufficient memory.\n");
    return failEarly(-153);
  }
  // 6. The log stream.
  if (w.Log) {
    std::setvbuf(w.Log, nullptr, _IONBF, 0);
    if (!isatty(fileno(w.Log))) {
      w.ProgressToLog = 0;
      for (int i = 0; i < argc && argv[i]; ++i) {
        if (std::strlen(argv[i]) >= kAamdexCommandSize - 1) {
          UtlMessage("\n\nCommand buffer overflow !!\n");
          return failEarly(-144);
        }
        std::fputs(argv[i], w.Log);
        if (a.InServer && i <= kMaxArgs && w.ArgQuote[i]) std::fputc('"', w.Log);
        std::fputc(' ', w.Log);
      }
      std::fputc('\n', w.Log);
    }
    SetBlocking(w.Log, false);
  }
  if (!a.InServer && g_bannerVersion && w.Log) {
    std::fprintf(w.Log, "\nTALVANE UNIX FILE AAMDEX COMMAND   %s", g_bannerVersion);
    std::fflush(w.Log);
  }
  // 7.
  if (argc < 2) {
    UtlUsage();
    return failEarly(-12);
  }
  // 8. The file-size limit.
  struct rlimit limit;
  if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    // Starts at 0x3FFFFF blocks of 512 bytes, 2147483136 bytes, and halves until the system
    // accepts a value or the value is no higher than the limit in force. The limit is thus raised
    // or left, not lowered, and a refusal does not stop the run.
    for (rlim_t blocks = 0x3FFFFF; blocks > 0; blocks /= 2) {
      rlim_t bytes = blocks * 512;
      if (bytes <= limit.rlim_cur) break;
      struct rlimit raised = limit;
      raised.rlim_cur = bytes;
      if (setrlimit(RLIMIT_FSIZE, &raised) == 0) break;
    }
  }
  // 9. A process of its own gives up set-user-id privileges; talfm's shared process keeps its identity.
  if (!a.InServer || !FileOpenOnce()) {
    if (setuid(getuid()) != 0) {
      UtlMessage("Relinquishing super-powers failed.\n");
      return failEarly(-154);
    }
  }
  // 10.
  time_t started = time(nullptr);
  char startText[9];
  UtlClockText(startText, started);
  a.Header = AamHeader{};
  std::memset(a.Presence, 0, sizeof a.Presence);
  std::memset(a.Rows, 0, kAamdexRowsSize);
  // 11. Leading options.
  for (; arg < argc && argv[arg] && argv[arg][0] == '-'; ++arg) {
    const char* option = argv[arg];
    // These options are arguments of their own before the names: -d turns on verbose output, while
    // 'd=' after the names sets the don't-care character in AamdexParse. Letters not tested here
    // are passed over.
    char c = option[1];
    c = UtlLower(c);
    if (c == 'd') {
      a.Verbose = 1;
    } else if (c == '?') {
      UtlUsage();
      AamdexClose(w, false);
      AamdexEndLog(w);
      return -12;
    } else if (c == 'i') {
      if (!UtlIniOption(w, option, arg, argc, argv)) {
        UtlMessage("Invalid parameter for -i option!\n");
        return failEarly(-155);
      }
    }
  }
  // 12. The command text.
  size_t used = 0;
  a.Cmd[0] = 0;
  for (int i = arg; i < argc && argv[i]; ++i) {
    size_t n = std::strlen(argv[i]);
    bool quoted = a.InServer && i <= kMaxArgs && w.ArgQuote[i];
    // Beside the text this counts the joining blank, the terminator and a possible closing quote.
    if (used + n + 2 + (quoted ? 1 : 0) >= kAamdexCommandSize - 1) {
      UtlMessage("\n\nCommand buffer overflow !!\n");
      return failEarly(-144);
    }
    if (used) a.Cmd[used++] = ' ';
    std::memcpy(a.Cmd + used, argv[i], n);
    used += n;
    if (quoted) a.Cmd[used++] = '"';
    a.Cmd[used] = 0;
  }
  // 13. The data search path.
  a.DataPath = UtlDataSearchPath();
  // 14.
  if (a.Verbose) {
    if (w.IniName[0]) {
      UtlMessagef("Using INI file: %s\n", w.IniName);
    } else {
      UtlMessage("INI file NOT USED!\n");
    }
  }
  // 15.
  auto stepFailed = [&](int code) {
    if (code != -12) {
      UtlMessagef("%s\n", w.Message);
      if (code == -145 || code == -146) UtlMessagef("\nAAM Uppercase translation: file = '%s'\n", a.UpperName);
    }
    AamdexClose(w, true);
    return code;
  };
  uint8_t verbose = a.Verbose;
  int r = AamdexParse(w, a.Cmd);
  a.Verbose = verbose;
  if (r) return stepFailed(r);
  // 16.
  if (a.DisplayHeader || a.Rebuild) {
    r = AamdexReadHeader(w);
    if (r) return stepFailed(r);
    FileClose(a.AamFh);
    a.AamFh = kNoFileHandle;
    if (a.DisplayHeader) {
      AamdexClose(w, false);
      AamdexEndLog(w);
      return -20;
    }
    // With Rebuild cleared the second parse demands keys again. RebuildAam stays set: it makes the
    // parser refuse -i and -r and sends AamdexOpenFiles to OpenReplacement.
    a.Rebuild = 0;
    r = AamdexParse(w, a.Cmd);
    if (r) return stepFailed(r);
  }
  // 17.
  r = AamdexOpenFiles(w);
  if (r) return stepFailed(r);
  // 18.
  if (!a.Fold) {
    UtlMessage("AAM Uppercase translation: NOT USED\n");
  } else if (a.Upper) {
    UtlMessagef("AAM Uppercase translation: file = '%s'\n", a.UpperName);
  } else {
    UtlMessage("AAM Uppercase translation: DEFAULT\n");
  }
  UtlMessagef("Aamdexing %s into %s\n", a.DataFull, a.AamName);
  // 19.
  a.Record = static_cast<uint8_t*>(HookAlloc(kAamdexRecordSize));
  if (!a.Record) {
    UtlMessage("Temporary key storage allocation failed.\n");
    return failEarly(-153);
  }
  // 20.
  r = UtlStopRequested() ? UtlCanceled() : AamdexBuild(w);
  // A stop that arrives during the build discards the index even if the build returned 0.
  if (r == 0 && UtlStopRequested()) r = UtlCanceled();
  if (r) {
    UtlMessagef("WARNING!  %s failed.\n", w.RunName);
    AamdexClose(w, true);
    return r;
  }
  char aamPath[sizeof a.AamOpened];
  std::memcpy(aamPath, a.AamOpened, sizeof aamPath);
  // A build that returned 0 is still refused when the data needed an option the command did not
  // give: differing lengths without 'v', or tabs without 's', which covers both since it also sets
  // Variable. A record that was too long is refused whatever the options.
  bool wrongFormat = (a.OtherLength && !a.Variable) || (a.TabSeen && !a.SpaceCompressed) || a.TooLong;
  AamdexClose(w, false);
  if (wrongFormat) {
    UtlMessage("Data file is not in the correct format.  Aamdex file will be deleted.\n");
    FileUnlink(aamPath);
    AamdexEndLog(w);
    return -152;
  }
  // The index that was read is replaced only after the build, the format test and the close, so
  // the failures before this point leave it as it was. errno is taken straight after the failed
  // call, before other calls can change it.
  if (a.RebuildAam[0] && UtlReplaceContents(a.RebuildAam, aamPath) != 0) {
    UtlReportReplaceFailure(w.RunName, a.AamName, aamPath, errno);
    AamdexEndLog(w);
    return -150;
  }
  time_t stopped = time(nullptr);
  char stopText[9], elapsed[9];
  UtlClockText(stopText, stopped);
  // A clock set back during the run would give a negative difference, which would be huge as an
  // unsigned number, so it counts as 0.
  UtlFormatElapsed(static_cast<uint32_t>(stopped >= started ? stopped - started : 0), elapsed);
  UtlMessagef("Start time = %s  Stop time = %s  Elapsed time = %s\n", startText, stopText, elapsed);
  AamdexEndLog(w);
  return 0;
}

}  // namespace talfm
