// SQL pass-through: the requests that let a client run SQL statements through a driver library that the server
// binds at run time (services/sql_driver.h).
//
// Each connection and statement the client opens is an SqlRecord in the task's list (TaskLocals::SqlRecords,
// newest first). The client names it by a 32-bit id that is only compared with the ids of the records while the
// list is walked, so an id the task never handed out, or one whose record is gone, answers 0x4405. The library a
// connection binds comes only from the configuration: KOB_SQL, or the [sql] setting that a "name;;" prefix of the
// connection string names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "fileio/error_code.h"
#include "services/sql_driver_api.h"

namespace talfm {

constexpr uint32_t kMsgSqlBreak = 0x5300;
constexpr uint32_t kMsgSqlDisconnect = 0x5301;
constexpr uint32_t kMsgSqlExec = 0x5302;
constexpr uint32_t kMsgSqlState = 0x5303;
constexpr uint32_t kMsgSqlConnect = 0x5304;
constexpr uint32_t kMsgSqlError = 0x5305;
constexpr uint32_t kMsgSqlFetchNext = 0x5306;
constexpr uint32_t kMsgSqlOpenStmt = 0x5307;
constexpr uint32_t kMsgSqlCloseStmt = 0x5308;
constexpr uint32_t kMsgSqlExecParams = 0x5309;
constexpr uint32_t kMsgSqlPrepare = 0x530A;
constexpr uint32_t kMsgSqlTrans = 0x530B;
constexpr uint32_t kMsgSqlFetchResult = 0x530C;
constexpr uint32_t kMsgSqlFetchPrior = 0x530D;
constexpr uint32_t kMsgSqlInfo = 0x530E;

constexpr uint32_t kMsgSqlConnectReply = 0x5310;
constexpr uint32_t kMsgSqlValue = 0x5311;
constexpr uint32_t kMsgSqlErrorReply = 0x5312;
constexpr uint32_t kMsgSqlRow = 0x5313;
constexpr uint32_t kMsgSqlOpenStmtReply = 0x5314;
constexpr uint32_t kMsgSqlInfoReply = 0x5315;

// Smallest frames: the end of the fixed fields each handler reads (a text field needs at least its NUL).
constexpr uint32_t kSqlIdRequestLength = 16;
constexpr uint32_t kSqlTextRequestLength = 17;
constexpr uint32_t kSqlWord4RequestLength = 20;
constexpr uint32_t kSqlConnectRequestLength = 33;
constexpr uint32_t kSqlExecParamsRequestLength = 24;

constexpr size_t kSqlConnectTextOffset = 32;
constexpr size_t kSqlStatementTextOffset = 16;
constexpr size_t kSqlParamsOffset = 24;
constexpr size_t kSqlParamSize = 12;
constexpr size_t kSqlConnectTextMax = 65535;
constexpr size_t kSqlStatementTextMax = 64511;  // its buffer, a multiple of 1024, fits 16 bits
constexpr size_t kSqlSettingMax = 599;
constexpr size_t kSqlInfoMax = 999;
constexpr uint32_t kSqlInfoFirstCode = 302;
constexpr uint32_t kSqlInfoLastCode = 307;
constexpr int kSqlStateWithoutEntryPoint = 2;

// One connection or statement of the task.
struct SqlRecord {
  SqlRecord* next = nullptr;
  SqlHandle* handle = nullptr;
  uint8_t statement = 0;          // 1: a statement (MsgSqlOpenStmt), 0: a connection
  uint8_t ownsInfoCopies = 0;     // connection: the server stored copies of the connect texts
  int slot = 0;                   // the driver's slot
  uint32_t id = 0;                // the id the client names it by
  SqlHandle* connection = nullptr;  // statement: its connection's handle
};

ErrorCode SqlCmdConnect();
ErrorCode SqlCmdBreak();
ErrorCode SqlCmdDisconnect();
ErrorCode SqlCmdExec();
ErrorCode SqlCmdState();
ErrorCode SqlCmdError();
ErrorCode SqlCmdFetchRow(bool prior);
ErrorCode SqlCmdFetchNext();   // SqlCmdFetchRow with next
ErrorCode SqlCmdFetchPrior();  // SqlCmdFetchRow with prior
ErrorCode SqlCmdOpenStmt();
ErrorCode SqlCmdCloseStmt();
ErrorCode SqlCmdExecParams();
ErrorCode SqlCmdPrepare();
ErrorCode SqlCmdTrans();
ErrorCode SqlCmdFetchResult();
ErrorCode SqlCmdInfo();

// A connection string as MsgSqlInfo shows it: the values of PWD, PASSWORD and similar keys replaced by
// kSqlMaskedValue, everything else as it is.
constexpr const char* kSqlMaskedValue = "****";
std::string MaskConnectionSecrets(const char* text);

// At the end of a session: closes every statement of the task, then disconnects every connection.
void SqlCloseAll();

// Number of records in the task's list (tests).
size_t SqlRecordCount();

}  // namespace talfm
