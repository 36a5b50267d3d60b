// Admin queries and commands, carried out by the admin main task on its task data set.
//
// A query selects task records (the client list, the admin list or one slot), tests the first field of its field
// list with a filter and answers a text: values separated by ',', records by ';'. Server fields (100 to 120) answer
// facts of the server. A command changes the SlotControlWords of the tasks it selects, stops them, stops the admin
// logon listener or writes a text into the server log.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "admin/admin_data_set.h"
#include "admin/admin_task.h"
#include "admin/server_log.h"
#include "core/task_queue.h"

namespace talfm {

// Field numbers with a meaning of their own.
enum AdminQueryField : int32_t {
  kQueryFieldSlot = 0,
  kQueryFieldOpenFiles = 3,
  kQueryFieldSeconds = 4,
  kQueryFieldLogLevel = 5,
  kQueryFieldVersionLow = 6,
  kQueryFieldTaskId = 7,
  kQueryFieldVersion = 8,
  kQueryFieldControlWord = 9,
  kQueryFieldLogging = 11,
  kQueryFieldFirstServer = 100,
  kQueryFieldLogLines = 113,
  kQueryFieldLastServer = 120,
  kQueryFieldFirstHighItem = 121,
};

// The most log lines one query of field 113 returns.
constexpr uint32_t kMaxQueryLogLines = 1000;

constexpr size_t kMaxQueryFields = 40;

// Facts of the server that the server fields answer (gathered by AdmRunQuery when it runs).
struct AdminServerFacts {
  uint32_t serverType = 9106;
  std::string programPath;
  std::string configName;
  uint32_t activeChildren = 0;
  uint32_t maxConnections = 0;
  std::string serverName;
  std::string loginName;
  std::string nodeName;
  uint32_t now = 0;
};

// The result text under construction: each value followed by ',', grown in steps of 1024 bytes.
class AdminResult {
 public:
  // Appends the text (null: an empty value) and a ','. A value that cannot get memory is not appended.
  void Append(const char* text);
  void Append(const std::string& text) { Append(text.c_str()); }
  void AppendNumber(uint32_t value);
  // Appends text as it is (no ',').
  void AppendRaw(const std::string& text);
  // Turns a final ',' into ';'.
  void EndRecord();
  // Drops the last character.
  void DropLast();
  const std::string& Text() const { return text_; }

 private:
  bool Reserve(size_t more);
  std::string text_;
};

// Reads a field list ("n, m, ..."), at most kMaxQueryFields numbers.
std::vector<int32_t> ParseFieldList(const char* text);

// The filter test of one value: a numeric field with a comparison filter ("=", "<>", "<=", "<", ">=", ">" and a
// number) or, for text and any other filter, the pattern match (exact case). An empty filter matches.
bool AdmFilterMatch(const std::string& value, bool numeric, const std::string& filter);

// The values of a field of a record (side: true for the admin side of the server fields); numeric is set when the
// field is a number. An item field without an item of its number has no values.
std::vector<std::string> AdmFieldValues(const AdminDataSet& dataSet, const AdminTaskRecord& record, int32_t field,
                                        bool adminSide, const AdminServerFacts& facts, const ServerLogFile* log,
                                        bool& numeric);

// The text of a query.
std::string AdmQueryText(const AdminDataSet& dataSet, const ServerLogFile* log, const AdminServerFacts& facts,
                         uint32_t selector, int32_t field, const std::string& filter, const std::string& fieldList);

// The slots a command with the field and filter selects.
std::vector<uint32_t> AdmCommandTargets(const AdminDataSet& dataSet, uint32_t field, const std::string& filter);

// The hooks of the admin main task: type 11 (replies type 12 to the sender) and type 13.
void AdmRunQuery(AdminDataSet& dataSet, const QueueRecord& message);
void AdmRunCommand(AdminDataSet& dataSet, const QueueRecord& message);

// Carries out a command (the body of AdmRunCommand), as if posted from sender.
void AdmDoCommand(AdminDataSet& dataSet, ServerLogFile* log, uint32_t sender, uint32_t command, uint32_t field,
                  const std::string& filter, const std::string& argument, bool haveArgument);

}  // namespace talfm
