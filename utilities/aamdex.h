// The AAMDEX utility: builds an associative index file over a text data file in one pass.
//
// DoAamdex is called by the server's utility request (with the command text, run name "AAMDEX") and by the
// command-line program (with its argument vector, run name "talaamdx"). Like SORT and INDEX it works in the
// calling task on the task's run record; messages, progress lines and the cancel answer travel through the
// task's Progress hook.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "utilities/aamdex_work.h"

namespace talfm {

struct UtilityWork;

// Result: 0; -12 usage; -20 the -i display was given; -21 canceled; -152 data file in the wrong format; -153
// memory; -154 set-user-id privileges could not be given up; -155 bad -i option; else the failing step's code.
int DoAamdex(int argc, char** argv, const char* commandText, uint32_t ignored, FILE* log);

// The command line that rebuilds the index of an open header (for the server's file information query): 0 with
// the text in destination, -1 memory, -2 the text does not fit size (the error text is in destination then).
int GetAamCommandLine(const AamHeader& header, char* destination, size_t size);

// The version text of the command-line program's banner (null: no banner, as in the server).
void SetAamdexBanner(const char* versionText);

// Installs the reader of ':' continuation lines (the command-line program; null: none).
void SetAamdexLineReader(AamdexLineReader reader);

// Closes the run's files; failed: deletes the index file (and a data file this run created) and ends the log.
// All buffers of the run are freed.
void AamdexClose(UtilityWork& w, bool failed);
void AamdexEndLog(UtilityWork& w);

// Inner steps, for the driver and its tests.
void AamdexDefaults(UtilityWork& w);
int AamdexParse(UtilityWork& w, char* text);
int AamdexOpenFiles(UtilityWork& w);
int AamdexReadHeader(UtilityWork& w);
int BuildAamdexCommand(UtilityWork& w, bool oneLine);
void AamdexFreeBuffers(UtilityWork& w);

// The build pass.
int AamdexDetectEor(UtilityWork& w, FileHandle handle, uint8_t* buffer, uint32_t size);
uint32_t AamdexReadChunk(UtilityWork& w, FileHandle handle);
int AamdexReadRecord(UtilityWork& w);
void AamdexHashField(UtilityWork& w, const uint8_t* field, uint32_t available, uint32_t length, int keyNumber);
int AamdexScan(UtilityWork& w);
int AamdexBuild(UtilityWork& w);
// True when every key and the selection lie inside records of recordLength columns, as the index engine
// requires of the header.
bool AamdexKeysFit(const UtilityWork& w, uint32_t recordLength);

}  // namespace talfm
