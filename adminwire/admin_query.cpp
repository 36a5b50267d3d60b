/*
 * Answers admin queries as text and carries out admin commands on the task data set. AdmRunQuery
 * unpacks a queued message, gathers fresh server facts, lets AdmQueryText build the answer and
 * queues the reply to the sender. AdmQueryText picks the records, reads their fields through
 * AdmFieldValues, tests the first field with AdmFilterMatch and joins the values in an
 * AdminResult. AdmRunCommand checks the lengths in its message and passes the parts to
 * AdmDoCommand, which stops the listener, writes a log text or changes the slots that
 * AdmCommandTargets selects. Those targets are found with the same field and filter code as
 * queries, so a filter means the same in both, apart from the plain slot numbers of field 0.
 */
#include "adminwire/admin_query.h"

#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "admin/admin_slots.h"
#include "admin/admin_task.h"
#include "admin/wildcard_match.h"
#include "adminwire/admin_protocol.h"
#include "core/config.h"
#include "core/process_state.h"
#include "server/child_task.h"

namespace talfm {

namespace {

constexpr size_t kResultStep = 1024;

std::string Number(uint32_t value) { return std::to_string(value); }

// Decides whether a field is looked up by number among the record's items. Fields from 121 up are
// items, and so are 0 to 99 except those listed here, which AdmFieldValues computes itself. A
// number missing from this list would be searched among the items and yield no value unless an
// item had that number. Negative fields and 100 to 120 are not items.
bool IsItemField(int32_t field) {
  if (field >= kQueryFieldFirstHighItem) return true;
  if (field < 0 || field >= kQueryFieldFirstServer) return false;
  switch (field) {
    case kQueryFieldSlot: case kQueryFieldOpenFiles: case kQueryFieldSeconds: case kQueryFieldLogLevel:
    case kQueryFieldVersionLow: case kQueryFieldTaskId: case kQueryFieldVersion: case kQueryFieldControlWord:
    case kQueryFieldLogging: case kFieldBytesSent: case kFieldBytesReceived: case kFieldRunType:
    case kFieldIdleMinutes: case kFieldNumeric23: case kFieldNumeric24: case kFieldNumeric25:
      return false;
    default:
      return true;
  }
}

// A record may hold several items of one number; each adds a value, in the order of the record's
// items.
void ItemTexts(const AdminTaskRecord& record, uint32_t number, std::vector<std::string>& out) {
  for (const AdminItem& item : record.items)
    if (item.number == number) out.push_back(item.text);
}

// Reads "first count" (blanks or ',' between) of a log-lines filter.
void LogLineRange(const std::string& filter, uint32_t& first, uint32_t& count) {
  first = count = 0;
  const char* p = filter.c_str();
  uint32_t* targets[] = {&first, &count};
  for (uint32_t* target : targets) {
    while (*p == ' ' || *p == ',' || *p == '\t') ++p;
    uint64_t value = 0;
    while (std::isdigit(static_cast<unsigned char>(*p))) {
      // Once the value reaches 0xFFFFFFFF further digits are skipped but still consumed. The
      // largest possible value before that test fails is ten times 4294967294 plus 9, which fits
      // 64 bits and is then cut to 0xFFFFFFFF.
      if (value < 0xFFFFFFFFull) value = value * 10 + static_cast<uint64_t>(*p - '0');
      ++p;
    }
    *target = value > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(value);
  }
  if (count == 0) count = 1;
}

// Appends the log lines of field 113, each followed by ';'.
void AppendLogLines(AdminResult& result, const ServerLogFile* log, const std::string& filter) {
  if (!log || log->Mode() == LogMode::kClosed) return;
  uint32_t first = 0, count = 0;
  LogLineRange(filter, first, count);
  // Callers count lines from 1, the log from 0: first 1 reads index 0. A negative index from
  // NewestLine ends the query without text.
  int64_t index = first != 0 ? int64_t(first) - 1 : log->NewestLine();
  if (index < 0) return;
  // One query reads at most kMaxQueryLogLines lines (logging waits while it reads); a wrapping log at most once
  // round, a log without a maximum at most up to its end.
  if (count > kMaxQueryLogLines) count = kMaxQueryLogLines;
  bool wraps = log->Mode() == LogMode::kRecord && log->MaxLines() != 0;
  if (wraps && count > log->MaxLines()) count = log->MaxLines();
  std::string line;
  for (uint32_t n = 0; n < count; ++n) {
    // In a log that wraps, reading past the last line goes on at WrapLine rather than at 0, so
    // whatever lies before the wrap line is not read again. The index is tested before the read,
    // so a first line beyond the maximum also starts there.
    if (wraps && index >= int64_t(log->MaxLines())) index = log->WrapLine();
    if (!log->ReadLine(static_cast<uint32_t>(index), line)) break;
    // Trailing blanks, line ends and NULs are cut so that the padding of fixed-length lines does
    // not fill the reply.
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r' || line.back() == '\n' || line.back() == '\0'))
      line.pop_back();
    result.AppendRaw(line + ";");
    ++index;
  }
}

// Expects a field from 100 to 120; AdmFieldValues checks this. The default case therefore sees 117
// to 120, where the field selects a peak counter. Field 113 gives no values here because
// AdmQueryText handles it with AppendLogLines when it answers server fields. The log's line
// counters (110 to 112) are 0 for the admin side and when there is no log.
std::vector<std::string> ServerValues(const AdminDataSet& dataSet, int32_t field, bool adminSide,
                                      const AdminServerFacts& facts, const ServerLogFile* log, bool& numeric) {
  numeric = true;
  const AdminCounters& counters = dataSet.Counters();
  const AdminTaskRecord* main = dataSet.Record(0);
  // Without a main record the start time is taken as now, which makes the running time of field
  // 103 zero.
  uint32_t started = main ? main->startTime : facts.now;
  switch (field) {
    case 100: return {Number(adminSide ? 9106 : facts.serverType)};
    case 101: return {Number(adminSide ? counters.adminChildrenStarted : counters.clientChildrenStarted)};
    case 102: return {Number(adminSide ? counters.adminPortConnections : counters.mainPortConnections)};
    case 103: return {Number(facts.now - started)};
    case 104: return {Number(2)};
    case 105: numeric = false; return {facts.programPath};
    case 106: numeric = false; return {facts.configName};
    case 107: numeric = false; return {log ? log->FileName() : std::string()};
    case 108:
      return {Number(adminSide ? static_cast<uint32_t>(dataSet.ListSlots(AdminList::kAdmin).size())
                               : facts.activeChildren)};
    case 109: return {Number(adminSide ? kLastAdminChildSlot : facts.maxConnections)};
    case 110: return {Number(adminSide || !log ? 0 : log->NextLine())};
    case 111: return {Number(adminSide || !log ? 0 : log->MaxLines())};
    case 112: return {Number(adminSide || !log ? 0 : log->WrapLine())};
    case 113: numeric = false; return {};
    case 114: numeric = false; return {facts.serverName};
    case 115: numeric = false; return {facts.loginName};
    case 116: numeric = false; return {facts.nodeName};
    default: return {Number(counters.peaks[field - kFieldFirstPeak])};
  }
}

// Keeps the low 32 bits as a signed number. AdmFilterMatch applies it to both sides of a
// comparison, so 4294967295 becomes -1 on both: "=4294967295" matches that value, and so does
// "<0".
int32_t ToInt32(long value) { return static_cast<int32_t>(static_cast<uint32_t>(value)); }

}  // namespace

// --- Result text ---

bool AdminResult::Reserve(size_t more) {
  // Rounds up to the next step beyond the need: 100 bytes reserve 1024, and 1500 reserve 2048.
  // Room is made before anything is appended, so a lack of memory returns false with the text
  // unchanged.
  size_t need = text_.size() + more;
  if (need <= text_.capacity()) return true;
  try {
    text_.reserve((need / kResultStep + 1) * kResultStep);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

void AdminResult::Append(const char* text) {
  if (!text) text = "";
  size_t length = std::strlen(text);
  // Reserves the value and its ',' together: either both are appended or neither, and no value is
  // left without its separator.
  if (!Reserve(length + 1)) return;
  text_.append(text, length);
  text_.push_back(',');
}

void AdminResult::AppendNumber(uint32_t value) { Append(Number(value)); }

void AdminResult::AppendRaw(const std::string& text) {
  if (Reserve(text.size())) text_.append(text);
}

void AdminResult::EndRecord() {
  if (!text_.empty() && text_.back() == ',') text_.back() = ';';
}

void AdminResult::DropLast() {
  if (!text_.empty()) text_.pop_back();
}

// --- Fields and filters ---

std::vector<int32_t> ParseFieldList(const char* text) {
  std::vector<int32_t> fields;
  const char* p = text ? text : "";
  // Reads one entry per turn and then skips to the next ','. "0, 2 ,4" gives 0, 2 and 4; "5x,7"
  // gives 5 and 7; an entry without a leading number, as in "x,7", adds nothing. Too large a
  // number is cut to 0x7FFFFFFF before the sign is applied, so negating it cannot overflow.
  while (*p && fields.size() < kMaxQueryFields) {
    while (*p == ' ' || *p == '\t') ++p;
    bool negative = *p == '-';
    if (negative) ++p;
    if (std::isdigit(static_cast<unsigned char>(*p))) {
      int64_t value = 0;
      while (std::isdigit(static_cast<unsigned char>(*p))) {
        if (value < 0x7FFFFFFF) value = value * 10 + (*p - '0');
        ++p;
      }
      if (value > 0x7FFFFFFF) value = 0x7FFFFFFF;
      fields.push_back(static_cast<int32_t>(negative ? -value : value));
    }
    // Anything else up to the next ',' is not part of a number.
    while (*p && *p != ',') ++p;
    if (*p == ',') ++p;
  }
  return fields;
}

bool AdmFilterMatch(const std::string& value, bool numeric, const std::string& filter) {
  if (filter.empty()) return true;
  if (numeric) {
    // The order matters because the first matching prefix wins: with "<" ahead of "<=", the filter
    // "<=5" would be read as "<" followed by "=5", which converts to 0. A numeric field whose
    // filter starts with none of these operators falls through to the pattern match on its decimal
    // text.
    static const struct {
      const char* op;
      int kind;
    } kOperators[] = {{"<>", 1}, {"<=", 2}, {">=", 4}, {"=", 0}, {"<", 3}, {">", 5}};
    for (const auto& o : kOperators) {
      size_t n = std::strlen(o.op);
      if (filter.compare(0, n, o.op) != 0) continue;
      int32_t number = ToInt32(std::atol(filter.c_str() + n));
      int32_t v = ToInt32(std::strtol(value.c_str(), nullptr, 10));
      switch (o.kind) {
        case 0: return v == number;
        case 1: return v != number;
        case 2: return v <= number;
        case 3: return v < number;
        case 4: return v >= number;
        default: return v > number;
      }
    }
  }
  return WildcardMatch(value.data(), value.size(), filter.data(), filter.size(), true);
}

std::vector<std::string> AdmFieldValues(const AdminDataSet& dataSet, const AdminTaskRecord& record, int32_t field,
                                        bool adminSide, const AdminServerFacts& facts, const ServerLogFile* log,
                                        bool& numeric) {
  numeric = true;
  if (field >= kQueryFieldFirstServer && field <= kQueryFieldLastServer)
    return ServerValues(dataSet, field, adminSide, facts, log, numeric);
  std::vector<std::string> values;
  if (IsItemField(field)) {
    numeric = false;
    ItemTexts(record, static_cast<uint32_t>(field), values);
    return values;
  }
  uint32_t word = SlotControlWord(record.slot);
  switch (field) {
    case kQueryFieldSlot: return {Number(record.slot)};
    // The open files are items of a range of numbers, not of one number, so they are collected
    // here and may give several values.
    case kQueryFieldOpenFiles:
      numeric = false;
      for (const AdminItem& item : record.items)
        if (item.number >= kItemAamFile && item.number <= kItemDataFile) values.push_back(item.text);
      return values;
    case kQueryFieldSeconds: return {Number(facts.now - record.startTime)};
    // Level 2 is tested first because the log level command sets both level bits for it.
    case kQueryFieldLogLevel:
      return {Number((word & kSlotLogLevel2) ? 2 : (word & kSlotLogLevel1) ? 1 : 0)};
    case kQueryFieldVersionLow: return {Number(record.clientVersion & 0xFFFF)};
    case kQueryFieldTaskId: return {Number(record.taskId)};
    case kQueryFieldVersion: return {Number(record.clientVersion)};
    case kQueryFieldControlWord: return {Number(word)};
    case kQueryFieldLogging: return {Number((word & kSlotLogOff) ? 0 : 1)};
    case kFieldBytesSent: return {Number(record.bytesSent)};
    case kFieldBytesReceived: return {Number(record.bytesReceived)};
    case kFieldRunType: return {Number(record.runType)};
    case kFieldIdleMinutes: return {Number(record.idleMinutes)};
    case kFieldNumeric23: return {Number(record.numeric[0])};
    case kFieldNumeric24: return {Number(record.numeric[1])};
    case kFieldNumeric25: return {Number(record.numeric[2])};
    default: return values;  // a negative field has no values
  }
}

// --- Queries ---

std::string AdmQueryText(const AdminDataSet& dataSet, const ServerLogFile* log, const AdminServerFacts& facts,
                         uint32_t selector, int32_t field, const std::string& filter, const std::string& fieldList) {
  AdminResult result;
  // The empty set is tested first so that the count minus one is not formed from 0.
  if (dataSet.RecordCount() == 0 || selector > dataSet.RecordCount() - 1) return std::string();
  std::vector<int32_t> fields =
      field == kAdmQueryFieldList ? ParseFieldList(fieldList.c_str()) : std::vector<int32_t>{field};
  // A field list without a single number gives an empty answer.
  if (fields.empty()) return std::string();
  int32_t first = fields[0];
  bool adminSide = selector == 1;

  // The first field alone chooses this branch; later fields of the list may be of other kinds and
  // are answered from record 0. A selector above 1 goes the record way instead, where the filter
  // does apply to a server field.
  if (first >= kQueryFieldFirstServer && first <= 199 && selector <= 1) {
    // The server's own values: no filter, no slot number.
    for (int32_t f : fields) {
      if (f == kQueryFieldLogLines) {
        if (!adminSide) AppendLogLines(result, log, filter);
        continue;
      }
      bool numeric = false;
      const AdminTaskRecord* main = dataSet.Record(0);
      std::vector<std::string> values = AdmFieldValues(dataSet, *main, f, adminSide, facts, log, numeric);
      // A field without values still gets an empty place, so the fields after it keep their
      // positions in the answer.
      if (values.empty()) result.Append("");
      for (const std::string& v : values) result.Append(v);
    }
    result.DropLast();
    return result.Text();
  }

  std::vector<uint32_t> slots;
  bool list = selector <= 1;
  // Selector 0 is the client list and 1 the admin list. A higher one names a slot, which is
  // answered when its record is on a list; a free slot gives an empty text.
  if (selector == 0) slots = dataSet.ListSlots(AdminList::kClient);
  else if (selector == 1) slots = dataSet.ListSlots(AdminList::kAdmin);
  else if (const AdminTaskRecord* r = dataSet.Record(selector); r && r->list != AdminList::kNone) slots = {selector};

  for (uint32_t slot : slots) {
    const AdminTaskRecord& record = *dataSet.Record(slot);
    bool numeric = false;
    std::vector<std::string> values = AdmFieldValues(dataSet, record, first, adminSide, facts, log, numeric);
    std::vector<std::string> matching;
    for (const std::string& v : values)
      if (AdmFilterMatch(v, numeric, filter)) matching.push_back(v);
    // A record is left out when its first field has no values, even with an empty filter. When the
    // field has several values, the matching ones alone are shown.
    if (matching.empty()) continue;
    // The slot number leads each record of a list; a first field 0 is that number already.
    if (list && first != kQueryFieldSlot) result.AppendNumber(slot);
    for (const std::string& v : matching) result.Append(v);
    for (size_t i = 1; i < fields.size(); ++i) {
      std::vector<std::string> more = AdmFieldValues(dataSet, record, fields[i], adminSide, facts, log, numeric);
      if (more.empty()) result.Append("");
      for (const std::string& v : more) result.Append(v);
    }
    // With fields "0,2" and slots 101 and 102 the text grows to "101,a,", becomes "101,a;" and
    // then "101,a;102,b;". The final DropLast leaves "101,a;102,b".
    result.EndRecord();
  }
  result.DropLast();
  return result.Text();
}

namespace {

// The NUL-terminated text at offset of the message's data (the rest of the data when no NUL ends it).
std::string DataText(ByteView data, size_t offset, size_t length) {
  // An offset at or past the end gives an empty text; this also keeps the subtraction in the next
  // line from wrapping.
  if (offset >= data.size()) return std::string();
  length = std::min(length, data.size() - offset);
  const char* p = reinterpret_cast<const char*>(data.data() + offset);
  return std::string(p, strnlen(p, length));
}

std::string LoginName() {
  struct passwd entry;
  struct passwd* found = nullptr;
  char buffer[1024];
  // The entry's strings lie in the local buffer, so the name is copied into the returned string
  // before the buffer goes. LOGNAME serves when the user has no entry or the lookup fails.
  if (getpwuid_r(geteuid(), &entry, buffer, sizeof buffer, &found) == 0 && found && found->pw_name)
    return found->pw_name;
  const char* name = std::getenv("LOGNAME");
  return name ? name : "";
}

std::string NodeName() {
  struct utsname names;
  if (uname(&names) != 0) return std::string();
  return names.nodename;
}

AdminServerFacts GatherFacts() {
  AdminServerFacts facts;
  facts.serverType = AdmSettings().serverType ? AdmSettings().serverType : 9106;
  facts.programPath = Process().programName;
  const char* config = ConfigFileName();
  facts.configName = config ? config : "";
  // A negative count would turn into a huge unsigned number, so it is reported as 0.
  int32_t active = ActiveChildren();
  facts.activeChildren = active > 0 ? static_cast<uint32_t>(active) : 0;
  facts.maxConnections = Process().maxConnections;
  facts.serverName = AdmSettings().serverName;
  facts.loginName = LoginName();
  facts.nodeName = NodeName();
  facts.now = static_cast<uint32_t>(AdminNow());
  return facts;
}

}  // namespace

void AdmRunQuery(AdminDataSet& dataSet, const QueueRecord& message) {
  ByteView data(message.data.data(), std::min<size_t>(message.length, message.data.size()));
  uint32_t selector = 0, field = 0;
  std::string text;
  // The data holds the selector, the field, the filter with its NUL and, for a field list query,
  // the list. With the filter "=101" at bytes 8 to 11, the NUL is byte 12 and the list starts at
  // 13.
  if (data.GetU32(0, selector) && data.GetU32(4, field)) {
    std::string filter = DataText(data, 8, data.size());
    std::string fieldList;
    if (static_cast<int32_t>(field) == kAdmQueryFieldList) fieldList = DataText(data, 8 + filter.size() + 1, data.size());
    text = AdmQueryText(dataSet, &AdmMainLog(), GatherFacts(), selector, static_cast<int32_t>(field), filter,
                        fieldList);
  }
  // A reply is queued even when the message was too short or nothing matched; it then carries just
  // the terminating NUL.
  AdmQueueReply(message.address, kAdmMsgQueryReply, text.c_str(), text.size() + 1);
}

// --- Commands ---

std::vector<uint32_t> AdmCommandTargets(const AdminDataSet& dataSet, uint32_t field, const std::string& filter) {
  // A filter of digits alone is a slot number here, not a pattern: "0" selects the client
  // children, "1" the admin children and "101" slot 101, whether or not it is in use. "=101" is
  // not all digits and goes to the comparison below, which looks at client children.
  if (field == kQueryFieldSlot && !filter.empty()) {
    size_t digits = 0;
    while (digits < filter.size() && std::isdigit(static_cast<unsigned char>(filter[digits]))) ++digits;
    if (digits == filter.size()) {
      uint64_t number = 0;
      for (char c : filter) number = number < 0xFFFFFFFFull ? number * 10 + static_cast<uint64_t>(c - '0') : number;
      if (number == 0) return dataSet.ListSlots(AdminList::kClient);
      if (number == 1) return dataSet.ListSlots(AdminList::kAdmin);
      if (number >= dataSet.RecordCount()) return {};
      return {static_cast<uint32_t>(number)};
    }
  }
  // Tested against the whole filter: a comparison or pattern selects the client children it matches.
  std::vector<uint32_t> targets;
  AdminServerFacts facts;
  // The time is the one fact filled in, since the seconds field is computed from it.
  facts.now = static_cast<uint32_t>(AdminNow());
  for (uint32_t slot : dataSet.ListSlots(AdminList::kClient)) {
    bool numeric = false;
    std::vector<std::string> values =
        AdmFieldValues(dataSet, *dataSet.Record(slot), static_cast<int32_t>(field), false, facts, nullptr, numeric);
    for (const std::string& v : values) {
      if (AdmFilterMatch(v, numeric, filter)) {
        targets.push_back(slot);
        // One matching value is enough; going on could list the slot twice and carry out the
        // command twice.
        break;
      }
    }
  }
  return targets;
}

void AdmDoCommand(AdminDataSet& dataSet, ServerLogFile* log, uint32_t sender, uint32_t command, uint32_t field,
                  const std::string& filter, const std::string& argument, bool haveArgument) {
  if (command == kAdmCmdLogonStop) {
    AdmLogonStop();
    return;
  }
  if (command >= kAdmCmdLog0 && command <= kAdmCmdLog2) {
    // A log text is written under the sender's own slot, so the sender must be a valid, nonzero
    // slot number before its control word is read.
    if (!AdmSlotTableExists() || !haveArgument || sender == 0 || sender >= dataSet.MaxConnections() + kFirstClientSlot)
      return;
    uint32_t word = SlotControlWord(sender);
    // Level 0 needs logging not switched off; levels 1 and 2 need their own bit. Since level 2
    // sets both bits, such a sender may write level 1 texts too.
    bool allowed = command == kAdmCmdLog0   ? !(word & kSlotLogOff)
                   : command == kAdmCmdLog1 ? (word & kSlotLogLevel1) != 0
                                            : (word & kSlotLogLevel2) != 0;
    if (allowed && log) log->Write(sender, static_cast<int>(command - kAdmCmdLog0), argument.c_str(),
                                   dataSet.Record(sender));
    return;
  }
  for (uint32_t slot : AdmCommandTargets(dataSet, field, filter)) {
    // AdmCommandTargets returns a directly named slot without looking at its state, so free slots
    // are dropped here.
    if (!(SlotControlWord(slot) & kSlotInUse)) continue;
    switch (command) {
      case kAdmCmdSoftTerm:
        LogPrintf(kLogLevel0, "AdmCmdSoftTerm received for child id: '%.4d'", static_cast<int>(slot));
        SetSlotControlBits(slot, kSlotSoftStop);
        break;
      case kAdmCmdHardTerm:
        LogPrintf(kLogLevel0, "AdmCmdHardTerm received for child id: '%.4d'", static_cast<int>(slot));
        // Cooperative: the task wakes on its shut-down socket, ends itself, lowers the child count once and
        // clears its own control word and record.
        if (AdminTaskRecord* record = dataSet.Record(slot)) AdmHardTerminate(*record);
        break;
      case kAdmCmdLogOff: SetSlotControlBits(slot, kSlotLogOff); break;
      case kAdmCmdLogOn: ClearSlotControlBits(slot, kSlotLogOff); break;
      case kAdmCmdLogLevel: {
        // A missing argument counts as level 0, and so does text that is not a number. Levels
        // other than 0, 1 and 2 leave the bits as they are.
        long level = haveArgument ? std::atol(argument.c_str()) : 0;
        if (level == 0) {
          ClearSlotControlBits(slot, kSlotLogLevel1 | kSlotLogLevel2);
        } else if (level == 1) {
          ClearSlotControlBits(slot, kSlotLogLevel2);
          SetSlotControlBits(slot, kSlotLogLevel1);
        } else if (level == 2) {
          SetSlotControlBits(slot, kSlotLogLevel1 | kSlotLogLevel2);
        }
        break;
      }
      case kAdmCmdUserValue: {
        // The value is taken modulo 65536, so 65537 stores 1 and the control bits above the low 16
        // cannot be set through it.
        uint32_t value = static_cast<uint32_t>(haveArgument ? std::atol(argument.c_str()) : 0) % 65536u;
        // Clears just the bits that are 0 in the new value, then sets the others. Going from 6 to
        // 3 clears bit 4, leaving 2, and then sets 3; the shared bit 2 stays set throughout.
        ClearSlotControlBits(slot, kSlotUserValue & ~value);
        SetSlotControlBits(slot, value);
        break;
      }
      default: break;
    }
  }
}

void AdmRunCommand(AdminDataSet& dataSet, const QueueRecord& message) {
  ByteView data(message.data.data(), std::min<size_t>(message.length, message.data.size()));
  uint32_t command = 0, field = 0, filterLength = 0, argumentLength = 0;
  // The four words fill bytes 0 to 15. Having read them all, the data is at least 16 bytes long,
  // so the subtraction in the length test below cannot wrap.
  if (!data.GetU32(0, command) || !data.GetU32(4, field) || !data.GetU32(8, filterLength) ||
      !data.GetU32(12, argumentLength))
    return;
  // The lengths come from an admin client: each text must lie inside the message.
  size_t filterAt = 16;
  if (filterLength > data.size() - filterAt) return;
  std::string filter = DataText(data, filterAt, filterLength);
  // The filter is followed by a NUL: a filter of length 3 at byte 16 puts the argument at byte 20.
  size_t argumentAt = filterAt + filterLength + 1;
  // An argument that does not fit in the message counts as missing and the command still runs,
  // whereas a filter that does not fit drops the whole message. The position is checked before it
  // is subtracted from the size.
  bool haveArgument = argumentLength > 0 && argumentAt <= data.size() && argumentLength <= data.size() - argumentAt;
  std::string argument = haveArgument ? DataText(data, argumentAt, argumentLength) : std::string();
  AdmDoCommand(dataSet, &AdmMainLog(), message.address, command, field, filter, argument, haveArgument);
}

}  // namespace talfm
