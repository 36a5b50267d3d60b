// What the command-line index programs put where the server has its task callbacks: one static run record, plain
// heap allocation, a message hook that never cancels, the usage texts and the interrupt handler.
#pragma once

#include <cstddef>
#include <cstdint>

namespace talfm {

void* CliAlloc(size_t size);
void CliFree(void* block);
// Messages and progress lines reach the log stream through the utility itself; the hook only answers "go on".
int CliMessageHook(uint32_t kind, const char* text, uint32_t value);

// Sets up the process for one run: the file layer with private descriptors, the bound engine context with the
// hooks above, and the static run record.
void CliSetUp();
// The version text of the banners (release and build date).
const char* CliVersionText();

// Installs CliInterrupt for SIGINT: it asks the run to stop; the run deletes what it wrote and the program
// ends with status 1.
void CliInstallInterrupt(bool aamdex);
void CliInterrupt(int signal);

void IndexUsage();
void AamdexUsage();
// Reads one line of standard input (at most size - 1 characters are kept, the rest of the line is dropped): the
// number of characters kept.
int ReadContinuationLine(char* destination, int size);

int IndexCliMain(int argc, char** argv);
int AamdexCliMain(int argc, char** argv);

}  // namespace talfm
