// The SORT and INDEX utility: one run from its command to its result.
//
// DoSortIndex is called by the server's utility request (with the command text) and by the command-line index
// program (with its argument vector). It works in the calling task: the task's bound TaskContext supplies the
// allocator, the configuration lookup and the Progress hook through which messages, progress lines and the
// cancel answer travel.
#pragma once

#include <cstdint>
#include <cstdio>

namespace talfm {

// sortFlag non-zero: SORT, else INDEX. commandText non-null: split into the run's own argument vector, which
// replaces argc and argv. log: the caller's stream for messages (null in the server).
// Result: 0, 1 (usage in the command text, or a failure after the files were prepared), or a negative code.
int DoSortIndex(int argc, char** argv, const char* commandText, uint32_t ignored, FILE* log, uint8_t sortFlag);

// Minimum seconds between two record-count progress lines of the merge (one value for the process).
void SetProgressInterval(uint32_t seconds);
uint32_t ProgressInterval();

// Releases the task's run record (when the task ends).
void FreeUtilityWork();

// The banner that the command-line index program writes after the argument echo (its version text); none in
// the server.
void SetSortIndexBanner(const char* versionText);

// The usage output of the running program (the command-line programs install theirs; none in the server).
void SetUtilityUsageHook(void (*hook)());

}  // namespace talfm
