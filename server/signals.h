// Signal handling of the server: fault handlers, crash logs and the stop signals.
//
// A fault signal (SIGSEGV, SIGBUS, SIGILL, SIGABRT) runs the FaultHandler of the task it hits. The handler does only
// what is safe inside a signal handler: it closes the task's socket, writes the crash log "FM_<task number>.gpf" and
// hands the rest to the fault reaper thread through a pipe; the faulting thread then never runs again (a thread
// cannot be unwound safely from a fault). The reaper logs the end of the task, gives back its child count and
// traffic counters and, for the main task, ends the server once the children are gone.
//
// The stop signals (SIGINT, SIGTERM, SIGQUIT) are blocked in every thread and taken by the reaper, which passes them
// to the listener; the listener runs the main task's handler at its next wait, so that a stop never interrupts it in
// the middle of its work.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/task_locals.h"

namespace talfm {

// Installs the handlers, starts the fault reaper and makes MainFaultHandler the main task's handler; also plugs
// reconnect recovery into the transport.
void ServerSignalsInit();

// The handler of the fault signals: runs the receiving task's FaultHandler; a task without one just ends.
void SignalDispatch(int signal);

// The fault handlers of the main task (the listener) and of a child task. Both are safe inside a signal handler
// and never return.
[[noreturn]] void MainFaultHandler(int signal);
[[noreturn]] void ChildFaultHandler(int signal);
// The admin tasks' fault handlers. Admin main task: the admin queue stops (no post is taken, no waiter waits) and
// "fm_adminamt.gpf" gets the crash lines appended. Admin logon listener: its listening socket (the task's
// Connection.socket) is closed, control word 1 cleared and "Admin Logon terminated (GPF)! signal: %d" logged.
// Admin child: its socket (Connection.socket) is closed, "Admin Child terminated (GPF)! Ip: %s, Slot: %d, signal:
// %d" logged, its end posted and its control word cleared. Each then ends its thread.
[[noreturn]] void AdminMainFaultHandler(int signal);
[[noreturn]] void AdminLogonFaultHandler(int signal);
[[noreturn]] void AdminChildFaultHandler(int signal);

// Makes handler the calling task's FaultHandler and gives the task its own signal stack (so that a fault by stack
// overflow still reaches the handler). ReleaseTaskSignalStack at the task's end.
void SetTaskFaultHandler(void (*handler)(int));
void ReleaseTaskSignalStack();

// A stop signal (SIGINT, SIGTERM, SIGQUIT) not yet acted on (0 = none). The listener takes it (TakeStopSignal
// returns it and clears it) and carries out an orderly terminate. NoteStopSignal records one; it is safe inside a
// signal handler (the process layer of talfm-fork installs it as its stop-signal handler).
int PendingStopSignal();
int TakeStopSignal();
void NoteStopSignal(int signal);

// Ends the calling task: the thread never runs again.
[[noreturn]] void TaskExit();

// The fields of a crash log and its text (lines ended by CR LF). Formatting uses no library call, so that it may
// run inside a signal handler.
struct CrashLogFields {
  bool child = false;
  bool adminMain = false;  // the admin main task's form (no command line)
  const char* version = "";
  int month = 0, day = 0, year = 0, hour = 0, minute = 0, second = 0;
  uint32_t lastCommand = 0;  // child only
  uint32_t state = 0;        // the child's TaskState, or the listener state byte
  int signal = 0;
};
size_t FormatCrashLog(const CrashLogFields& fields, char* out, size_t room);
// "FM_%4.4x.gpf" of a task number.
void CrashLogName(uint32_t taskId, char* out, size_t room);
// Local date and time of a time in seconds, with the UTC offset last noted outside a handler.
void CrashLogTime(int64_t seconds, CrashLogFields& fields);
// Writes the crash log of a task (created or truncated, permissions 0666) into the working directory; the file's
// name in name. False when it could not be written.
// Opens a dump file of the server (crash logs, the debug file) for writing in the working directory, where clients
// may create files: never through a symbolic link, mode 0640 (less the umask). Fresh: any old file of that name is
// removed first and the file is created anew (so a planted link or another file's hard link is never written
// through); else the file is appended to, created when missing. The descriptor, or -1. Safe in a signal handler.
int OpenDumpFile(const char* name, bool fresh);

bool WriteCrashLog(const TaskLocals& task, bool child, uint32_t state, int signal, char* name, size_t nameRoom);

}  // namespace talfm
