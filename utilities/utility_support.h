// Routines that the utilities share: the utility INI file, variable lookup, path helpers, output creation,
// elapsed time, argument splitting, and messages and progress lines with the cancel check.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "fileio/file_handle.h"
#include "utilities/utility_work.h"

namespace talfm {

// INI file reading over the run's 900-byte line buffer.
int IniReadLine(UtilityWork& w, FileHandle handle);
int IniSectionNames(UtilityWork& w, FileHandle handle, char* destination, int size);
int IniKeyNames(UtilityWork& w, FileHandle handle, const char* section, char* destination, int size);
int IniKeyValue(UtilityWork& w, FileHandle handle, const char* section, const char* key, char* destination, int size);
int IniGetProfileString(UtilityWork& w, const char* section, const char* key, const char* defaultText,
                        char* destination, int size, const char* iniName);

// A variable's value: the INI file's [environment], the server configuration, the process environment.
const char* UtlGetEnv(const char* name);

// Replaces destination (8 bytes: the text after the dot) with the client's default extension of a file type
// when the client sent one: a leading dot and trailing blanks are dropped, and an empty, blank or malformed
// extension (one holding a dot, a '/' or a control character) leaves destination as it was.
void UtlClientExtension(char* destination, int fileType);

// Character classes of the command languages: ASCII only, whatever the locale.
inline char UtlLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
inline bool UtlIsDigit(char c) { return c >= '0' && c <= '9'; }

// The run's record: the task's own, allocated through the task allocator by its first run, and zeroed for every
// run. Null when it cannot be allocated.
UtilityWork* UtlRunRecord();

// The HH:MM:SS text of the local time of when (9 bytes with the NUL).
void UtlClockText(char* output, time_t when);

// The -i option of a driver (the rest of option, else the next argument, which the index then passes): the INI
// file name with ".ini" appended when its last component has no '.'. False when the name is missing, begins
// with '-' or is longer than the record holds (a cut name would name another file).
bool UtlIniOption(UtilityWork& w, const char* option, int& arg, int argc, char** argv);

// The sizes of the name parts that the run records keep (NUL included).
constexpr size_t kDriveSize = 3;
constexpr size_t kDirSize = 250;
constexpr size_t kBaseSize = 60;
constexpr size_t kExtSize = 6;

void UtlSplitPath(const char* path, char* drive, char* directory, char* name, char* extension);
// UtlSplitPath into parts of the sizes above: false when a part does not fit.
bool UtlSplitChecked(const char* path, char* drive, char* directory, char* name, char* extension);
// '$' substitution (when substitute is set) and volume resolution of a name in place: false when either fails or
// the result does not fit in size.
bool UtlResolveName(char* name, size_t size, char separator, bool substitute);
// A name with the base-directory prefix, for opening.
void UtlPrefixed(const char* name, char* output, size_t size);
// The data search path (KOB_PATH, else TALDB_DBPATH, else DBPATH) as a heap copy of the run, or null.
char* UtlDataSearchPath();
// The directory (kDirSize bytes) from the data search path when the name has none; a directory that does not
// fit leaves it empty.
void UtlSearchDirectory(const char* pathList, char* directory, const char* name, const char* extension);

// The terminal definition file (the directory of KOB_SYSTEM, TALDB_DBC, DBC or /usr/koc, the name of KOB_TERM,
// TALDB_TERM or TERM, and ".def"): the record separator and the three default extensions (the text after the
// dot). An extension is taken only when the file holds all its bytes; an extension length above 4 is cut to 4.
struct UtlDefinition {
  char Separator;
  bool HasData, HasIndex, HasAam;
  char DataExt[5];
  char IndexExt[5];
  char AamExt[5];
};
// False when no name is set or the file does not open or is shorter than its separator and length bytes.
bool UtlReadDefinition(UtlDefinition& definition);
// Joins the parts; a result that does not fit in size is cut.
void UtlJoinPath(char* destination, size_t size, const char* drive, const char* directory, const char* name,
                 const char* extension);
int UtlListElement(const char* list, char* destination);
int UtlSearchPath(const char* name, char* directory, const char* pathList);
FileHandle UtlCreateOutput(const char* name);
// True when path names the very file that handle has open (same device and inode), whatever the name's form:
// "./", a symbolic or a hard link. Checked before an output is created, so an alias never truncates its input.
bool UtlNamesOpenFile(FileHandle handle, const char* path);

// The data file of an index being rebuilt, found as the engines' open finds it: the stored name's last
// component in the index's directory first, then the stored name as it stands when it has a directory part.
// False when neither exists (a rebuild never creates its data file).
bool UtlDataBesideIndex(const char* indexPath, const char* storedName, char* out, size_t size);
// Creates a new private file (0600) in the directory of target, for a build that replaces target only once it
// is complete; its name goes to name.
FileHandle UtlCreateReplacement(const char* target, char* name, size_t size);
// Puts the contents of source into target through the file layer and deletes source. target keeps its inode,
// so its mode, owner and hard links stay, and the file-change hooks see every write. The room for a longer
// content is taken before the first byte is written, so a file-size limit or a full file system leaves target
// as it was. 0, or -1 with errno.
int UtlReplaceContents(const char* target, const char* source);
// Writes all of data, going on after short writes (a short write is followed by another, whose failure tells the
// real error): 0, or the errno of the failure (EIO when the write gave none).
int UtlWriteFully(FileHandle handle, const void* data, uint64_t length);
// The message of a failed write: the file and, when known, the error.
void UtlReportWriteError(const char* runName, const char* name, int error);
// The messages of a failed UtlReplaceContents: the file, the error, and where the finished output stays.
void UtlReportReplaceFailure(const char* runName, const char* target, const char* kept, int error);
void UtlFormatElapsed(uint32_t seconds, char* output);
void UtlBuildArgv(UtilityWork& w, const char* commandText);

// The log option of a run (-l{name} truncates, -q{name} appends; the name may be the next argument): a log that
// opens becomes the run's log. Gives the index of the first argument after the option.
int UtlLogOption(UtilityWork& w, int argc, char** argv);

void UtlMessage(const char* text);
// Non-zero: the user cancelled.
int UtlProgress(const char* text);
void UtlUsage();
void UtlCloseLog();
// printf-style wrappers of UtlMessage and UtlProgress.
void UtlMessagef(const char* format, ...) __attribute__((format(printf, 1, 2)));
int UtlProgressf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The text every canceled run writes before it ends with -21.
constexpr const char* kCancelMessage = "The operation was canceled by the user!\n";
constexpr int kCanceled = -21;
constexpr const char* kInterruptMessage = "Processing aborted via user interrupt.\n";

// Asks the running utility to stop (async-signal-safe: it only sets a flag). The run ends at its next check as
// if the user had cancelled it, and cleans up as a failed run does.
void UtlRequestStop();
bool UtlStopRequested();
// Writes the message of a cancelled run (the interrupt's when a stop was requested) and gives kCanceled.
int UtlCanceled();
// True once UtlCanceled wrote the interrupt's message.
bool UtlInterruptReported();

// Progress hook kinds passed to the task's Progress slot.
constexpr uint32_t kProgressMessage = 0;
constexpr uint32_t kProgressLine = 1;

}  // namespace talfm
