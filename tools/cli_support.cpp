// Hooks, usage texts, interrupt handling and entry points of the command-line index programs.
#include "tools/cli_support.h"

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fileio/file_handle.h"
#include "fileio/file_handler_state.h"
#include "fileio/task_context.h"
#include "utilities/aamdex.h"
#include "utilities/sort_index.h"
#include "utilities/sort_internal.h"
#include "utilities/utility_support.h"
#include "utilities/utility_work.h"

namespace talfm {

namespace {

// Supplies the process around one run of the index utilities, which otherwise rely on their caller
// for callbacks and a run record. Each entry point first calls CliSetUp, then installs its usage
// text, banner and interrupt handler, and only then starts the utility on the argument vector with
// stdout as the log. The static objects below are shared by the whole process, so it can hold one
// run at a time. Control comes back through CliFinish, which turns the utility's result and the
// stop flag into the exit status.
UtilityWork g_work;
TaskContext g_context;
FileHandlerState g_state;
int g_errno = 0;
// Empty until CliVersionText first fills it; the first character doubles as the "already built"
// mark.
char g_version[64];

// The run's own log when one is open, otherwise standard output, so a usage text can also be shown
// before the run has set Log.
FILE* LogStream() {
  UtilityWork* w = CurrentUtilityWork();
  return w && w->Log ? w->Log : stdout;
}

// The left column of the talindex option table is 39 characters wide.
constexpr const char* kIndexOptions[][2] = {
    {"  b = Treat space comp as binary char  ", "  d = Allow duplicate keys\n"},
    {"  e = Error file of duplicate keys     ", "  f={nn} = Binary data & no EOR\n"},
    {"  g={nn} = Binary data with EOR        ", "  i = Display file index info\n"},
    {"  m{nn} = Max sector fill percent      ", "  n = Don't allow duplicate keys\n"},
    {"  n0= Duplicate keys ignored for NODUP ", "  n$= Quietly ignore duplicate keys\n"},
    {"  o[={n}] = Set ISI OS type            ", "  p{nnn}{=|#}{c} = Primary record\n"},
    {"  q = Quit if unable to OPEN data file ", "  r = Reindex file using index info\n"},
    {"  s = Allow space compression          ", "  u = Convert lower case to upper case\n"},
    {"  v = Allow variable length records    ", "  w = Write all records at End Of File\n"},
    {"  x = Disable record count             ", "  y = Don't put Drive in ISI header\n"},
    {"  z = Discard Path in ISI header\n", ""},
};

}  // namespace

void* CliAlloc(size_t size) { return std::malloc(size); }
void CliFree(void* block) { std::free(block); }
int CliMessageHook(uint32_t, const char*, uint32_t) { return 0; }

// Built on the first call and kept in a static buffer, so the returned pointer stays valid for the
// whole process. A text longer than 63 characters is cut by snprintf.
const char* CliVersionText() {
  if (!g_version[0]) std::snprintf(g_version, sizeof g_version, "%s %s", TALFM_TOOL_VERSION, __DATE__);
  return g_version;
}

// The callbacks are stored in the context before FileSystemInit receives it, and the run record is
// made current before any utility call, since LogStream and the utility look it up there.
void CliSetUp() {
  FileLayerInit();
  SetFileOpenOnce(false);
  g_context.Callbacks.ErrnoPtr = &g_errno;
  g_context.Callbacks.Alloc = CliAlloc;
  g_context.Callbacks.Free = CliFree;
  g_context.Callbacks.Progress = CliMessageHook;
  g_context.DefaultLockGeometry[1] = 0x7FFFFFFFFFFFFFFEull;
  g_context.DefaultLockGeometry[2] = 0x7FFFFFFFFFFFFFFEull;
  FileSystemInit(kFileSystemInterfaceVersion, &g_context, &g_state);
  SetCurrentUtilityWork(&g_work);
}

// Only a flag: the run sees it at its next check and cleans up as a cancelled run does, outside the handler. A
// second interrupt ends the process at once.
void CliInterrupt(int) { UtlRequestStop(); }

// With SA_RESETHAND the first SIGINT also restores the default action, which is what lets the
// second one kill the process. When the signal breaks off a blocked read, fgetc returns EOF and
// ReadContinuationLine returns with what it has kept so far.
void CliInstallInterrupt(bool) {
  struct sigaction action = {};
  action.sa_handler = CliInterrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESETHAND;  // no SA_RESTART: a read of a continuation line comes back
  sigaction(SIGINT, &action, nullptr);
}

// The exit status of a run; an interrupted run ends with 1 after the interrupt's message.
int CliFinish(int result) {
  // A requested stop overrides even a result of 0. The message is printed here only if the run has
  // not already reported the interrupt, so it appears once.
  if (UtlStopRequested()) {
    if (!UtlInterruptReported()) {
      std::fputs(kInterruptMessage, stdout);
    }
    result = 1;
  }
  // Flushes every open output stream, not just stdout, before the status is returned.
  std::fflush(nullptr);
  // Utility results are negative codes that do not fit an exit status, so each nonzero one becomes
  // 1: the -20 of an -i display ends as 1 too.
  return result == 0 ? 0 : 1;
}

void IndexUsage() {
  FILE* log = LogStream();
  const char* name = "talindex";
  std::fprintf(log, "\n%s [-l{log}] {data}[,{isi}[,{Lnnn}[,{tmppath}]]] -[{opts}]{keyspecs}", name);
  std::fprintf(log, "\n%s isi -[i|r]", name);
  std::fputs("\n  data - Data file spec              ", log);
  std::fputs("    isi  - Index file spec", log);
  std::fputs("\n  Lnnn - Record size for NULL file/Max record size for variable length records", log);
  std::fputs("\n         (65533 Max)", log);
  std::fputs("\n  tmppath - Location of temporary work files", log);
  std::fputs("\nopts:\n", log);
  for (const auto& row : kIndexOptions) {
    std::fputs(row[0], log);
    std::fputs(row[1], log);
  }
  std::fputs("  keyspecs: 1-10,21-30,15-20,...etc;  Up to 150 bytes can be used", log);
  std::fprintf(log, "\nExamples: %s test,test,l100 -un,p11=A,1-10,20,30-40\n", name);
  std::fprintf(log, "          %s test.dat,test.is2 -11-20,1-5,7-8,21-30\n", name);
  std::fflush(log);
}

// Written in three pieces: those that name the program go through fprintf, the middle one through
// fputs, which takes the text as it is.
void AamdexUsage() {
  FILE* log = LogStream();
  int fd = fileno(log);
  if (fd >= 0) {
    int flags = fcntl(fd, F_GETFL);
    // On a non-blocking pipe or terminal a full buffer would fail the write and lose part of this
    // long text. The flag belongs to the open file description, so clearing it also affects other
    // descriptors that share it, and it is not set again afterwards.
    if (flags >= 0 && (flags & O_NONBLOCK)) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  }
  const char* n = "talaamdx";
  std::fprintf(log,
               "\n%s [-l{log}] {data}[,{aam}[,{Lnnn}]] -[{opts}]{keyspecs}[:]\n%s {aam} -{i|r}\n  data - Data file "
               "spec                   aam  - Aam file spec\n  Lnnn - Record size for NULL file/Max record size for "
               "variable length records\n         (32765 Max)\nopts:\n  d=n = Don't care character is 'n'       i = "
               "get command line, this AAM file \n",
               n, n);
  std::fputs(
      "  n = no record count display             o[={n}] = Set AAM OS type           \n  p{nnn}{=|#}{'lll'} = "
      "Primary record     q = Quit if unable to OPEN data file\n  r = re-amdex per this AAM file          s = Allow "
      "space compressed records  \n  u = Convert lower case to upper case    v = Allow variable length records   \n  "
      "w = Write all records at End Of File    z = Discard Path in AAM header      \n",
      log);
  std::fprintf(log,
               "keyspecs: 1-10,x21-30,15-20,...etc   (95 keyspecs Max)\n  x = preceeding any key spec excludes from "
               "Aam file\ncontinuation: ':' character at end of line\nExamples:\n  %s TEST -1-10\n  %s "
               "TEST,TEST,L100 -uv1-10,20,30-40\n  %s TEST.DAT,TEST.AM2 -p1='03',s,11-20,1-5,7-8,x21-30\n",
               n, n, n);
  std::fflush(log);
}

// Reads on to the newline even when the buffer is full, so the rest of a long line is not taken
// for the next one. With size 4 and the input "abcdef", "abc" is kept and 3 returned. An empty
// line and the end of input both give 0.
int ReadContinuationLine(char* destination, int size) {
  int kept = 0;
  for (;;) {
    int c = std::fgetc(stdin);
    if (c == EOF || c == '\n') break;
    if (kept < size - 1) destination[kept++] = static_cast<char>(c);
  }
  if (size > 0) destination[kept] = 0;
  return kept;
}

int IndexCliMain(int argc, char** argv) {
  CliSetUp();
  SetUtilityUsageHook(IndexUsage);
  CliInstallInterrupt(false);
  SetSortIndexBanner(CliVersionText());
  // The command text is null because the arguments come from argv; the final 0 selects INDEX,
  // where the server passes 1 for SORT.
  return CliFinish(DoSortIndex(argc, argv, nullptr, 0, stdout, 0));
}

int AamdexCliMain(int argc, char** argv) {
  CliSetUp();
  SetUtilityUsageHook(AamdexUsage);
  SetAamdexLineReader(ReadContinuationLine);
  SetAamdexBanner(CliVersionText());
  CliInstallInterrupt(true);
  return CliFinish(DoAamdex(argc, argv, nullptr, 0, stdout));
}

}  // namespace talfm
