// Internal interfaces between the parts of the SORT and INDEX utility: command language, files, sort phase,
// merge, output callbacks and the ISI builder. All work on the run record.
#pragma once

#include <cstdint>

#include "fileio/file_handle.h"
#include "utilities/utility_work.h"

namespace talfm {

void SetCurrentUtilityWork(UtilityWork* w);

// Driver support.
void SortDefaults(UtilityWork& w);
void SortFreeBuffers(UtilityWork& w);

// Command language.
int SortParseCommand(UtilityWork& w, char* commandText);
int AddKeyRange(UtilityWork& w, int start, int end);
int ParseSelectOption(UtilityWork& w, char** cursor);
int ParseReformat(UtilityWork& w, char** cursor, char delimiter);
KeyColumn* CondParse(UtilityWork& w, char** cursor);
int LexSkipBlanks(char** cursor);
int LexNumber(char** cursor);
int LexLiteral(char** cursor);
int LexOperator(char** cursor);
void CondEvalColumn(UtilityWork& w, const uint8_t* record, uint32_t column);
int CondCombine(UtilityWork& w);
void CondReset(UtilityWork& w);

// Files.
int SortOpenFiles(UtilityWork& w);
int DetectEor(UtilityWork& w, FileHandle handle, uint8_t* buffer, uint32_t size);
int IndexReadHeader(UtilityWork& w);
void SortCloseFiles(UtilityWork& w, bool failed);
// Creates a temporary file of the run (index 0 or 1) under the temporary path: 0, -109 or -110.
int CreateTempFile(UtilityWork& w, int index);

// Sort phase.
uint64_t SortAllocMemory(UtilityWork& w, uint64_t request);
int64_t fillInputBuffer(UtilityWork& w, FileHandle handle);
int SortTrains(UtilityWork& w);
int CompareItems(const UtilityWork& w, const uint8_t* a, const uint8_t* b);
bool IsEndMarker(const uint8_t* item);

// Merge and output callbacks.
int DoFancyMerge(UtilityWork& w);
int CopyRecordOut(UtilityWork& w, const uint8_t* item);
int ReformatRecordOut(UtilityWork& w, const uint8_t* item);
int WriteTagRecord(UtilityWork& w, const uint8_t* item);

// ISI builder and buffered output.
int IndexBuildIsi(UtilityWork& w, uint32_t keyLength, uint32_t entrySize);
int IndexInsertKey(UtilityWork& w, const uint8_t* item, uint32_t link);
int IndexAddDeleted(UtilityWork& w);
// The record length that the index header names: the run's record length less its terminator.
uint32_t IndexTxtRecLen(const UtilityWork& w);
// Buffers data for handle (the buffer's bytes for another file are written first): 0, or -1 once a write failed.
int OutWrite(OutputBuffer& out, FileHandle handle, const void* data, uint32_t length);
// Writes all of data to handle: 0, or -1 with the write error and the failing file noted in out.
int WriteAll(OutputBuffer& out, FileHandle handle, const void* data, uint64_t length);
// Writes the buffered bytes to the file they were buffered for (handle when none is noted): 0 or -1.
int OutFlush(OutputBuffer& out, FileHandle handle);

// Item field access: u64 record offset, u16 record length, key bytes.
uint64_t ItemOffset(const uint8_t* item);
uint16_t ItemLength(const uint8_t* item);
constexpr uint32_t kItemKey = 10;

}  // namespace talfm
