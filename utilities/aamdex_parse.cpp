// The AAMDEX command language: the file fields, the option letters and the key specifications, with the
// definition file, the upper-case translation table and the variables that change how names are taken.
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "fileio/file_names.h"
#include "fileio/ini_reader.h"
#include "utilities/aamdex.h"
#include "utilities/utility_work.h"
#include "utilities/utility_support.h"

namespace talfm {

namespace {

int Fail(UtilityWork& w, int code, const char* text) {
  std::snprintf(w.Message, sizeof w.Message, "%s", text);
  return code;
}

// A field of the command-line program, copied character by character: 1 taken (possibly empty), or a code.
int CopyField(char*& p, char* out, size_t limit) {
  // A field of exactly limit characters is accepted, so out needs limit + 1 bytes. The text ending
  // right after the field is an error, because the dash and the options have to follow.
  size_t n = 0;
  while (*p && *p != ',' && *p != ' ' && *p != ';') {
    if (n >= limit) return -107;
    out[n++] = *p++;
  }
  out[n] = 0;
  if (!*p) return -104;
  // A ';' is left in place to tell AamdexParse that no more file fields come; a comma or blank is
  // used up. In "A.TXT,,L80 -1-10" the second call therefore finds an empty index name and the
  // length field is read next.
  if (*p != ';') ++p;
  while (*p == ' ') ++p;
  return 1;
}

// A file name of the server's command, taken by the file-name rules: 1 taken, or a code.
int TakeServerName(char*& p, char* out, size_t outSize) {
  // ValidateFileName returns the number of characters it used, and p moves on by that much. Blanks
  // and one comma are then skipped. As in CopyField, text that ends with the name gives -104.
  out[0] = 0;
  int n = ValidateFileName(p, out, static_cast<int>(std::strlen(p)), static_cast<int>(outSize < 251 ? outSize : 251),
                           true);
  if (n == -2) {
    out[0] = 0;
    return -107;
  }
  if (n <= 0) {
    out[0] = 0;
    if (n == 0 || !*p) return -104;
    return -104;
  }
  p += n;
  if (!*p) return -104;
  while (*p == ' ') ++p;
  if (*p == ',') ++p;
  while (*p == ' ') ++p;
  return 1;
}

int TakeName(UtilityWork& w, char*& p, char* out) {
  if (w.Aam.InServer) return TakeServerName(p, out, 256);
  return CopyField(p, out, kAamdexNameMax);
}

// The definition file's separator and the two default extensions.
void ReadDefinitionFile(UtilityWork& w) {
  // Without a definition file the defaults stay. The copies take the full size of the source
  // arrays, so the two default extension fields have to be at least as large.
  UtlDefinition d;
  if (!UtlReadDefinition(d)) return;
  w.Aam.Separator = d.Separator;
  if (d.HasData) std::memcpy(w.Aam.DefaultDataExt, d.DataExt, sizeof d.DataExt);
  if (d.HasAam) std::memcpy(w.Aam.DefaultAamExt, d.AamExt, sizeof d.AamExt);
}

// Runs even when 'u' is not given, so a bad table stops the command in either case. With the
// variable unset or empty, a.Upper keeps its value and the run goes on.
int LoadUpperTable(UtilityWork& w) {
  const char* name = UtlGetEnv("KOB_AAMUPPER");
  if (!name || !*name) return 0;
  AamdexRun& a = w.Aam;
  std::snprintf(a.UpperName, sizeof a.UpperName, "%s", name);
  char path[kNameSize];
  std::snprintf(path, sizeof path, "%s", name);
  PrefixBaseDir(path, sizeof path);
  FileHandle h = FileOpen(path, O_RDONLY, 0, 0666);
  if (!h) return Fail(w, -145, "Unable to open AAM Uppercase Translation File!");
  struct stat st;
  // The file must hold exactly 256 bytes, one for each byte value. a.Upper is set after the
  // complete read, so it does not point to a partly filled table.
  bool ok = FileStat(h, &st) == 0 && st.st_size == 256 && FileSeek(h, 0, SEEK_SET) == 0 &&
            FileRead(h, a.UpperTable, 256) == 256;
  FileClose(h);
  if (!ok) return Fail(w, -146, "AAM Uppercase Translation File error!");
  a.Upper = a.UpperTable;
  return 0;
}

// A decimal number at p: its value (capped), or -1 when no digit stands there.
long Number(char*& p) {
  if (!UtlIsDigit(*p)) return -1;
  long v = 0;
  while (UtlIsDigit(*p)) {
    // Further digits are used up but not added once the value reaches 1000000, which prevents
    // overflow: 12345678 gives 1234567. That is still far above the column limit, so the callers'
    // range tests reject it.
    if (v < 1000000) v = v * 10 + (*p - '0');
    ++p;
  }
  return v;
}

// Stores the column from zero, with the exclusion flag in the same 16-bit field: "x10-14" gives
// column 9 with kAamKeyExcluded and length 5. A single number is a key of length 1.
int ParseKey(UtilityWork& w, char*& p, long maxColumn) {
  AamdexRun& a = w.Aam;
  bool excluded = false;
  if (UtlLower(*p) == 'x') {
    excluded = true;
    ++p;
  }
  long start = Number(p);
  if (start < 0) return Fail(w, -112, "Invalid key specification syntax.");
  long end = start;
  if (*p == '-') {
    ++p;
    end = Number(p);
    if (end < 0) return Fail(w, -112, "Invalid key specification syntax.");
  }
  if (*p == '-' || UtlLower(*p) == 'x') return Fail(w, -112, "Invalid key specification syntax.");
  // Size is tested before order, so "40000-1" is reported as too large and not as a syntax error.
  // The limit also keeps the column within 15 bits for the signed field.
  if (start > maxColumn || end > maxColumn) return Fail(w, -111, "A key specification is too large.");
  if (start == 0 || end < start) return Fail(w, -112, "Invalid key specification syntax.");
  if (a.KeyCount >= kAamMaxKeys) return Fail(w, -148, "Too many keys have been selected.");
  uint16_t column = static_cast<uint16_t>(start - 1);
  a.Header.KeyStart[a.KeyCount] = static_cast<int16_t>(excluded ? (column | kAamKeyExcluded) : column);
  a.Header.KeyLength[a.KeyCount] = static_cast<uint16_t>(end - start + 1);
  ++a.KeyCount;
  return 0;
}

// Reads the part after the 'p': 5='AB' stores position 4, operator '=' and two value bytes. The
// value may have up to 8 characters and cannot contain a quote. A later selection replaces an
// earlier one.
int ParseSelection(UtilityWork& w, char*& p, long maxColumn) {
  AamdexRun& a = w.Aam;
  long position = Number(p);
  if (position < 0 || position == 0) return Fail(w, -112, "Invalid key specification syntax.");
  if (position > maxColumn) return Fail(w, -111, "A key specification is too large.");
  char op = *p;
  if (op != '=' && op != '#') return Fail(w, -112, "Invalid key specification syntax.");
  ++p;
  if (*p != '\'') return Fail(w, -112, "Invalid key specification syntax.");
  ++p;
  char value[9];
  int n = 0;
  while (*p && *p != '\'') {
    if (n >= 8) return Fail(w, -112, "Invalid key specification syntax.");
    value[n++] = *p++;
  }
  if (*p != '\'') return Fail(w, -112, "Invalid key specification syntax.");
  ++p;
  AamHeader& h = a.Header;
  std::memset(h.SelectValue, 0, sizeof h.SelectValue);
  h.SelectLength = static_cast<uint8_t>(n);
  // An empty value, as in p5='', clears the selection, and CommandParts then writes no 'p' option
  // for it.
  if (n) {
    h.SelectPosition = static_cast<uint16_t>(position - 1);
    h.SelectOperator = static_cast<uint8_t>(op);
    std::memcpy(h.SelectValue, value, static_cast<size_t>(n));
  } else {
    h.SelectPosition = 0;
    h.SelectOperator = 0;
  }
  return 0;
}

// The continuation line after a ':' (command-line program): the parse goes on at its first character.
bool Continue(UtilityWork& w, char*& p) {
  // The new line overwrites the buffer that p walks through, so the old text is gone afterwards;
  // the names, options and keys read so far are already stored in the run. One byte less is
  // offered to the reader because the line starts at the second byte.
  AamdexRun& a = w.Aam;
  if (!a.ReadLine || !a.Cmd) return false;
  UtlMessage(":");
  a.Cmd[0] = 0;
  a.ReadLine(a.Cmd + 1, static_cast<int>(kAamdexCommandSize - 1));
  if (w.Log && !isatty(fileno(w.Log))) {
    std::fprintf(w.Log, "%s\n", a.Cmd + 1);
    std::fflush(w.Log);
  }
  p = a.Cmd + 1;
  return true;
}

// True when nothing but blanks follows.
bool RestIsBlank(const char* p) {
  while (*p == ' ') ++p;
  return *p == 0;
}

}  // namespace

// Reads "data index Lnnn -options,keys", where the index name and length may be left out. Returns
// 0 or a code with its text in w.Message, except -12, where the usage text was printed.
// DisplayHeader, Rebuild and RebuildAam are not reset here, since a rebuild carries them from one
// parse to the next.
int AamdexParse(UtilityWork& w, char* text) {
  AamdexRun& a = w.Aam;
  // A parse builds the header's command part anew (a rebuild parses the header's own command again).
  a.Header = AamHeader{};
  a.KeyCount = 0;
  a.BuilderFlags = 0;
  a.Fold = a.SpaceCompressed = a.Variable = a.WriteAtEnd = a.NoDrive = a.QuitMissing = a.NoPath = 0;
  a.NoSearch = 0;
  a.ExpandTabs = 1;
  a.CountProgress = 1;
  a.DontCare = '?';
  a.OsType = 0;
  a.GivenLength = 0;
  w.Message[0] = 0;
  // 1. Lower-case names.
  {
    const char* fnc = UtlGetEnv("KOB_FNC");
    if (!fnc) fnc = UtlGetEnv("TALDB_FNC");
    if (fnc) w.LowerCaseNames = strcasecmp(fnc, "Mixed") != 0;
  }
  // 2. Definition file and the client's extensions.
  ReadDefinitionFile(w);
  if (a.InServer) {
    // Called after the definition file is read, so an extension written here takes the place of
    // the one from that file.
    UtlClientExtension(a.DefaultDataExt, 1);
    UtlClientExtension(a.DefaultAamExt, 3);
  }
  // 3. Upper-case table.
  if (int r = LoadUpperTable(w)) return r;
  // 4. File fields.
  char* p = text;
  while (*p == ' ') ++p;
  int r = TakeName(w, p, a.DataName);
  if (r == -107) return Fail(w, -107, "One of the filenames is too long.");
  if (r < 0) return Fail(w, -104, "The command line is incomplete.  Use -? option.");
  // An empty name makes AamdexOpenFiles derive the index name from the data file.
  a.AamName[0] = 0;
  if (*p != '-' && *p != ';') {
    r = TakeName(w, p, a.AamName);
    if (r == -107) return Fail(w, -107, "One of the filenames is too long.");
    if (r < 0) return Fail(w, -104, "The command line is incomplete.  Use -? option.");
    if (*p != '-' && *p != ';') {
      char field[256];
      size_t n = 0;
      while (*p && *p != ',' && *p != ' ' && *p != ';') {
        if (n >= 255) return Fail(w, -107, "One of the filenames is too long.");
        field[n++] = UtlLower(*p++);
      }
      field[n] = 0;
      if (!*p) return Fail(w, -104, "The command line is incomplete.  Use -? option.");
      if (n) {
        // The number must fill the rest of the field: "l80" gives 80, while "l", "l80x" and a
        // field without the l are refused. With the default one-byte terminator the highest length
        // is 32766.
        char* q = field + 1;
        long value = field[0] == 'l' ? Number(q) : -1;
        if (value < 1 || *q || value > static_cast<long>(32767 - a.EorLength)) {
          return Fail(w, -108, "Invalid record length specification.");
        }
        a.GivenLength = static_cast<uint32_t>(value);
      }
    }
  }
  // 5. Up to the options.
  while (*p && *p != '-') ++p;
  if (!*p) return Fail(w, -104, "The command line is incomplete.  Use -? option.");
  ++p;
  // 6. Options and keys.
  const long maxColumn = 32767 - static_cast<long>(a.EorLength);
  // Decides what an unknown character means: after a blank it ends the command, elsewhere it is an
  // error. So "1-10 foo" stops at the f and succeeds, while "1-10,foo" gives -112.
  bool blankBefore = false;
  for (;;) {
    char c = *p;
    if (c == 0) break;
    if (c == ',' || c == ' ') {
      blankBefore = c == ' ';
      ++p;
      continue;
    }
    if (c == '>') break;
    char l = UtlLower(c);
    if (UtlIsDigit(c) || l == 'x') {
      if (int e = ParseKey(w, p, maxColumn)) return e;
      blankBefore = false;
      continue;
    }
    ++p;
    switch (l) {
      case '?':
        UtlUsage();
        return -12;
      case 'i':
      case 'r':
        // The command rebuilt from a header never asks for a header again.
        if (a.RebuildAam[0]) return Fail(w, -112, "Invalid key specification syntax.");
        // Nothing but blanks may follow 'i' or 'r', because the keys and options come from the
        // index header.
        if (!RestIsBlank(p)) return Fail(w, -147, "The input line is too long.");
        if (l == 'i') {
          a.DisplayHeader = 1;
        } else {
          a.Rebuild = 1;
        }
        break;
      case 'd':
        // The character is taken as it stands, so "d=," makes the comma the value and not a
        // separator. The casts keep bytes above 0x7F from comparing as negative, and the end of
        // the text fails the lower bound.
        if (*p != '=' || static_cast<unsigned char>(p[1]) < 0x20 || static_cast<unsigned char>(p[1]) > 0x7E) {
          return Fail(w, -112, "Invalid key specification syntax.");
        }
        a.DontCare = static_cast<uint8_t>(p[1]);
        p += 2;
        break;
      case 'b':
        a.ExpandTabs = 0;
        break;
      case 'm':
        a.NoSearch = 1;
        a.BuilderFlags |= 0x02;
        // Freed here and cleared, so AamdexFreeBuffers does not free it again.
        if (a.DataPath) HookFree(a.DataPath);
        a.DataPath = nullptr;
        break;
      case 'n':
        a.CountProgress = 0;
        a.BuilderFlags |= 0x01;
        break;
      case 'o':
        if (*p == '=') {
          if (p[1] == '1' || p[1] == '2') {
            a.OsType = static_cast<uint8_t>(p[1] - '0');
            p += 2;
          } else {
            return Fail(w, -159, "Invalid 'O' option value!");
          }
        } else {
          // A plain 'o' means the same as "o=2".
          a.OsType = 2;
        }
        break;
      case 'p':
        if (int e = ParseSelection(w, p, maxColumn)) return e;
        break;
      case 'q':
        a.QuitMissing = 1;
        a.BuilderFlags |= 0x04;
        break;
      case 's':
        a.SpaceCompressed = a.Variable = a.WriteAtEnd = 1;
        break;
      case 'u':
        a.Fold = 1;
        break;
      case 'v':
        a.Variable = a.WriteAtEnd = 1;
        break;
      case 'w':
        a.WriteAtEnd = 1;
        break;
      case 'y':
        a.NoDrive = 1;
        a.BuilderFlags |= 0x08;
        break;
      case 'z':
        a.NoPath = 1;
        a.BuilderFlags |= 0x10;
        break;
      case ':':
        // A server run, or one without a line reader, treats ':' like an unknown character.
        if (!a.InServer && Continue(w, p)) {
          blankBefore = false;
          continue;
        }
        if (blankBefore) goto done;
        return Fail(w, -112, "Invalid key specification syntax.");
      default:
        if (blankBefore) goto done;
        return Fail(w, -112, "Invalid key specification syntax.");
    }
    blankBefore = false;
  }
done:
  // 7.
  if (const char* noPath = UtlGetEnv("KOB_NOPATH")) {
    if (a.Verbose) UtlMessagef("'KOB_NOPATH=%s'\n", noPath);
    // ON in upper or lower case acts like 'z'. Setting the builder flag too puts the choice in the
    // header, so a command rebuilt from it contains the 'z'.
    if (strcasecmp(noPath, "ON") == 0) {
      a.NoPath = 1;
      a.BuilderFlags |= 0x10;
    }
  }
  // 8.
  if (a.KeyCount == 0 && !a.DisplayHeader && !a.Rebuild) {
    return Fail(w, -104, "The command line is incomplete.  Use -? option.");
  }
  // The keys and the selection went into the header while they were parsed; these three are copied
  // at the end, when later options can no longer change them.
  a.Header.DontCare = a.DontCare;
  a.Header.BuilderFlags = a.BuilderFlags;
  a.Header.OsType = a.OsType;
  return 0;
}

}  // namespace talfm
