// The per-task block of the server.
//
// Every task (the main task that becomes the logon listener, each child task, the replicator, the admin tasks) owns
// one TaskLocals. Only the owning task touches it, so no member needs a lock. It is reached through Task(): in
// talfm the block is thread-local, in talfm-fork it is a process global of each forked process; the task layer
// linked into the program decides which (see task_layer.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/key_context.h"
#include "core/open_file_lists.h"
#include "fileio/file_handle.h"
#include "fileio/file_handler_state.h"
#include "fileio/ini_reader.h"
#include "fileio/task_context.h"

namespace talfm {

struct XferContext;
struct DirListing;
struct OdbcTable;
struct SqlRecord;

// The task's client socket and its message buffer: the argument of every send and receive routine.
struct ClientConnection {
  int socket = -1;
  std::vector<uint8_t>* buffer = nullptr;
};

constexpr uint32_t kInitialMessageSize = 2048;
constexpr size_t kLogTextBufferSize = 2048;

struct TaskLocals {
  ClientConnection Connection;
  std::vector<uint8_t> MessageBuffer;  // request received into it, reply built over it; size = MaxMessageSize

  TaskContext Context;
  FileHandlerState FileState;
  IniReaderState Ini;  // line window and value buffer of the configuration reader
  // The configuration file's text while a ConfigHold of the task lives (server/config.h).
  std::string ConfigText;
  uint8_t ConfigHeld = 0;        // a hold lives
  uint8_t ConfigTextPresent = 0;  // the file could be opened when the hold began

  char LogTextBuffer[kLogTextBufferSize] = {};
  uint32_t AdminSlot = 0;  // 0 main, 1 admin logon listener, 2-100 admin children, 101 and up client children
  uint32_t TaskState = 0;
  uint32_t TaskId = 0;           // 32-bit task number given to the task when it started
  uint32_t SessionStartTime = 0;

  uint32_t ClientVersion = 0;
  char ClientAddress[64] = {};
  uint32_t CurrentCommand = 0;
  uint32_t LastCommand = 0;

  uint8_t StopRequested = 0;
  uint8_t StartedAsReplica = 0;
  uint8_t ByteSwap = 0;
  uint8_t ConnectionFailed = 0;
  int32_t SocketErrorNumber = 0;
  int32_t SocketFailureType = 0;
  uint32_t SizeAtFailure = 0;

  // Replicated changes made by this task since its last commit mark.
  uint32_t ReplicatedChangeCount = 0;
  // The task has posted file-change records since its last answer: the answer waits for the secondary.
  uint8_t ReplicationPosted = 0;

  int Errno = 0;  // extended error number of the engines (the ErrnoPtr slot points here)

  // Admin traffic and idle counters: what the task reports to the admin data set (admin/admin_task.h).
  uint32_t AdminBytesSent = 0;         // bytes sent on the client socket (counted by the send routines)
  uint32_t AdminBytesReceived = 0;     // bytes received on the client socket
  int64_t AdminLastTrafficPost = 0;    // time of the last traffic post (seconds)
  int64_t AdminIdleStart = 0;          // when the task began to wait for its client (seconds)
  uint32_t AdminIdlePostedSeconds = 0; // idle seconds last posted since the idle start
  uint8_t AdminIdlePosted = 0;         // idle minutes were posted since the last idle start

  // --- Message transport (transport.h, key_context.h) ---
  KeyContext ConnectionKeys;  // set 1: client public key, set 2: the client's user key
  KeyContext AdminKeys;       // set 1: admin public key, set 2: admin user key; deciphers sealed frames
  uint64_t UserKey = 0;       // first half of the client's user key (from its logon); 0 = none
  std::vector<uint64_t> CompressWork;  // LZO1X-1 work memory, allocated at the first compression
  uint32_t DebugPeer = 0;              // IPv4 address (network order) whose messages are dumped; 0 = off
  uint32_t KeepaliveSeconds = 0;       // receive keepalive in force; 0 = none
  uint32_t RestoreKeepalive = 0;       // keepalive to put back after a long-keepalive wait
  int64_t ReceiveStartTime = 0;        // seconds; when the current guarded receive began
  uint32_t LastSentCode = 0;           // word 1 of the last message sent
  // Reconnect recovery: sequence numbers (bits 24-25 of word 0) and the copy of the last reply.
  uint8_t RecoveryEnabled = 0;
  uint8_t SequenceIn = 0;
  uint8_t SequenceOut = 0;
  uint8_t SocketOpen = 0;
  std::vector<uint8_t> LastReply;  // capacity: its size, a multiple of 1024
  uint32_t LastReplyLength = 0;
  // The session identity: two words from the system's random source, sent in the hello (so nobody can guess the
  // identity of another client's session). With recovery on it is also the reconnect identity: a reconnecting
  // client that names it takes this task's session over once its connection has failed; {0, 0} = no reconnect
  // accepted (recovery.h).
  uint32_t SessionIdentity[2] = {0, 0};
  uint32_t ReconnectIdentity[2] = {0, 0};
  uint8_t RecoveryAllowed = 0;
  uint64_t SessionBufferLimit = 0;  // FM_SESSIONMEMORY: most bytes the session's message buffers may take (0: none)  // FM_CHILDRECOVERY is not "off": recovery may be switched on at logon
  // Run by the signal handler when a fault signal hits this task (signals.h); null: the task just ends.
  void (*FaultHandler)(int signal) = nullptr;

  // --- Child task and request dispatcher (child_task.h) ---
  std::vector<uint8_t> RecordBuffer;  // reply-building area: 4 spare bytes, then RecordBufferSize bytes
  uint32_t RecordBufferSize = 0;
  std::vector<uint8_t> KeyBuffer;      // key text of the AAM reads
  uint32_t ReplyDataLength = 0;        // reply data that a read left in the RecordBuffer
  uint8_t ReplyStandard = 1;           // the reply tail sends MsgOk or MsgError (a handler with its own reply clears it)
  uint8_t SessionEnds = 0;             // the request loop ends after this turn's reply (logoff, failed logon)
  uint8_t LogonPassed = 0;             // the client's logon succeeded
  uint8_t PendingUserKeySwitch = 0;    // switch the connection key to the user key before the next receive
  uint8_t LongTimeout = 0;             // FM_USELONGTIMEOUT: the long time-out capability is offered
  uint32_t HelloFlags = 0;             // capability flags sent in the hello
  uint32_t RunType = 0;                // client kind (admin field 14)
  uint32_t UtilityProgressInterval = 0;
  uint8_t Prep87Setting = 0;           // FM_PREP87 at child start: 0 absent, 1 "off", 2 "on"
  uint8_t DptFileNameSetting = 0;      // FM_DPTFILENAME at child start: 0 absent, 1 "off", 2 "on"
  std::string SearchPathCopy;          // KOB_PATH, the task's search path
  struct ChildStatusSlot* StatusSlot = nullptr;  // the child's entry of the debug table, or null

  // --- Open files of the client (open_file_lists.h) ---
  OpenFileLists OpenFiles;  // TXT, ISI, AAM and spool lists, newest first, and the last file id handed out

  // --- Remote file transfer and directory listing (services/file_transfer.h, services/directory_listing.h) ---
  XferContext* Transfer = nullptr;  // the client's open transfer, or null; freed by its close or the session's end
  DirListing* Listing = nullptr;    // the client's open directory listing, or null

  // --- Block channel of one file (services/file_requests.h) ---
  FileHandle BlockFile;       // open from MsgFileBlockOpen to MsgFileBlockClose, the next open or the session's end
  uint8_t BlockFileOpen = 0;
  uint32_t BlockSize = 0;     // bytes of one MsgFileBlockRead

  // --- Table access (services/table_access.h) ---
  OdbcTable* OdbcTables = nullptr;  // the client's open tables, newest first; closed at the session's end

  // --- SQL pass-through (services/sql_requests.h) ---
  SqlRecord* SqlRecords = nullptr;  // the client's connections and statements, newest first
  uint32_t SqlLastId = 0;           // the last connection or statement id handed out

  // --- Admin connection of an admin task (admin/admin_protocol.h) ---
  std::vector<uint8_t> AdminMessage;   // admin message buffer; its size is the admin buffer size
  std::vector<uint8_t> AdminCompress;  // admin compression buffer: frames are packed and unpacked through it
};

// The current task's block.
TaskLocals& Task();

// The 32-bit number of the current task (talfm: a number given to each thread when it first asks; talfm-fork: the
// process id).
uint32_t CurrentTaskId();

}  // namespace talfm
