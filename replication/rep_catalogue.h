// The replication catalogue: replicated directories and files with their ids, file information and last journal
// entries; the [replication] configuration read into it and into the master header; and the directory scan that
// turns changes made outside the server into journal entries.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "replication/rep_types.h"

namespace talfm {

// What a file record is made from (a type-11 record of the control file, a type-6 one, or a directory scan).
struct RepFileDef {
  uint32_t Id = 0;
  uint32_t LastSequence = 0;
  uint32_t LastPoster = 0;
  RepFileInfo Info;
  std::string Name;
};

// What a directory record is made from: the base's id (0 for a base directory), its own id and the text (the path
// of a base directory, the part below the base, beginning with '/', of a sub-directory).
struct RepDirDef {
  uint32_t BaseId = 0;
  uint32_t Id = 0;
  std::string Text;
};

// Checks of names and paths that come from the configuration, the control file or a peer: a path never leaves the
// replicated directories.
// Periods of the replication roles. Only the test build shortens them (UseShortReplicationTimings).
struct RepTimings {
  uint32_t failTimeMinimumSeconds = 20;  // least FAIL_TIME: seconds without a primary before a take-over
};
RepTimings& GetRepTimings();
void UseShortReplicationTimings();
// FAIL_TIME as it applies: the control information's value (from the configuration or the primary), never below
// the minimum.
uint32_t RepFailTime();

bool RepValidFileName(std::string_view name);  // 1..255 characters, no '/', '\\' or NUL, not "." or ".."
bool RepValidBasePath(std::string_view path);  // 1..255 characters, absolute, no NUL, no "." or ".." component
bool RepValidBelowPath(std::string_view below);  // "/" then components as above

uint32_t RepNameHash(const char* name, size_t length);
uint32_t RepConvertAttr(uint32_t stored, uint32_t local);

// Lookups in the live catalogue.
RepFileRecord* RepFindFileById(uint32_t id);
RepFileRecord* RepFindFileByName(RepDirRecord* dir, std::string_view name);
RepDirRecord* RepFindDirByPath(std::string_view path);
RepDirRecord* RepFindDirById(uint32_t id);

// Adds a file to the directory (head of its list, tail of its name bucket, in id order in its id bucket). None when
// the name is not a valid file name.
RepFileRecord* RepAddFile(RepDirRecord* dir, const RepFileDef& def);
// Adds a directory at the end of the list; unless noCreate, creates it on disk when a stat of its path fails. None
// when the base does not exist, or the path is not valid or longer than 255 characters.
RepDirRecord* RepAddDir(const RepDirDef& def, bool noCreate);
void RepRemoveFile(RepDirRecord* dir, RepFileRecord* file, bool fromSaved);
void RepRemoveDir(RepDirRecord* dir);
void RepFreeSavedDirs();
// Frees every directory and file of a catalogue.
void RepFreeCatalogue(RepCatalogue& catalogue);
// Sets the live catalogue aside as the saved one (with the header's mark) and starts an empty live catalogue.
void RepSaveCatalogue();
// Takes a file off the error-copy list (live catalogue).
void RepErrorListRemove(RepFileRecord* file);
void RepErrorListAdd(RepFileRecord* file);

// Directory scan.
RepDirRecord* RepAddBaseDir(std::string_view path);
int RepAddSubDir(RepDirRecord* base, RepDirRecord* dir, std::string_view name);
RepFileRecord* RepAddFoundFile(RepDirRecord* dir, const RepFindEntry* entry, std::string_view name);
int RepCheckFile(RepDirRecord* dir, const RepFindEntry& entry);
int RepScanDir(RepDirRecord* dir);
void RepScanAll(bool full);

// Configuration ([replication] keys).
int RepHostKey(int n, std::string& peerId, std::string& host, std::string& port);
int RepReadConfig();
int RepAddBaseDirValue(const char* value, bool strict, bool noSubs);
int RepReadDirKeys(int kind, int last);
int RepReloadControl();

}  // namespace talfm
