/*
 * Carries a log line from the calling task to the log file. ServerLog filters a line by the task's
 * log flags and posts it to the admin queue, or writes it at once when the calling thread has a
 * log of its own set by SetLogWriterTask. ServerLogFile::Write expands the '@' escapes, adds the
 * stamp and hands one or two 80-byte lines to WriteLine, which places them and moves the line
 * counter. Open has to succeed before Write does anything, since both rely on the mode it sets.
 * The file object has no lock, so one task must own it.
 */
#include "admin/server_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "admin/admin_data_set.h"
#include "admin/admin_slots.h"
#include "core/task_locals.h"
#include "core/task_queue.h"
#include "fileio/bytes.h"

namespace talfm {

// The log file is readable by the server's group, never by everyone.
constexpr mode_t kLogFileMode = 0640;

namespace {

// One pointer per thread: setting it for one task leaves the others on the queue path.
thread_local ServerLogFile* t_logWriter = nullptr;

}  // namespace

void SetLogWriterTask(ServerLogFile* log) { t_logWriter = log; }

void ServerLog(const char* text, int level) {
  if (!text) return;
  uint32_t slot = Task().AdminSlot;
  uint32_t flags;
  // The writer's own lines skip the queue, so they land in the file ahead of messages still
  // waiting there.
  if (t_logWriter) {
    flags = AdmMainFlags();
    if (level == kLogLevel1 && !(flags & kSlotLogLevel1)) return;
    if (level == kLogLevel2 && !(flags & kSlotLogLevel2)) return;
    t_logWriter->Write(slot, level, text, nullptr);
    return;
  }
  // Slots below the first admin child slot are filtered by the main flags; higher ones have a
  // control word of their own, which can also switch logging off for that slot alone.
  if (slot < kFirstAdminChildSlot) {
    flags = AdmMainFlags();
  } else {
    if (!AdmSlotTableExists()) return;
    flags = SlotControlWord(slot);
    if (flags & kSlotLogOff) return;
  }
  if (level == kLogLevel1 && !(flags & kSlotLogLevel1)) return;
  if (level == kLogLevel2 && !(flags & kSlotLogLevel2)) return;
  uint8_t head[4];
  // Message data: the level as a 32-bit value, then the text without its NUL.
  MutableByteView(head, sizeof head).PutU32(0, static_cast<uint32_t>(level));
  // Nothing after the first 2048 characters can reach the file.
  AdmQueuePost(kAdmMsgLogLine, head, sizeof head, text, static_cast<long>(strnlen(text, kLogTextCut)), nullptr, 0);
}

void LogPrintf(int level, const char* format, ...) {
  TaskLocals& task = Task();
  va_list args;
  va_start(args, format);
  // A text longer than the buffer is cut here and still ends in a NUL.
  std::vsnprintf(task.LogTextBuffer, sizeof task.LogTextBuffer, format, args);
  va_end(args);
  ServerLog(task.LogTextBuffer, level);
}

void LogStamp(uint32_t slot, int level, char* line, time_t now) {
  struct tm local = {};
  localtime_r(&now, &local);
  char stamp[96];
  int n = std::snprintf(stamp, sizeof stamp, "%.4d-%.2d-%.2d %.2d:%.2d:%.2d %.4d %d", local.tm_year + 1900,
                        local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                        static_cast<int>(slot), level);
  if (n < 0) n = 0;
  // snprintf returns the length it wanted, not what it stored, so it is capped at 26. A one-digit
  // level gives exactly that: 10 for the date, 8 for the time, 4 for the slot, 1 for the level and
  // 3 blanks.
  size_t length = static_cast<size_t>(n) < kLogStampColumns - 1 ? static_cast<size_t>(n) : kLogStampColumns - 1;
  std::memset(line, ' ', kLogStampColumns);
  std::memcpy(line, stamp, length);
}

std::string LogFileName(const char* configuredName, time_t now, size_t& lastDot) {
  std::string name;
  struct tm local = {};
  bool haveTime = false;
  size_t dot = std::string::npos;
  for (const char* p = configuredName ? configuredName : ""; *p; ++p) {
    if (*p == '@' && p[1]) {
      char c = p[1];
      ++p;
      if (c == 'D' || c == 'd' || c == 'T' || c == 't') {
        if (!haveTime) {
          localtime_r(&now, &local);
          haveTime = true;
        }
        char text[32];
        if (c == 'D' || c == 'd')
          std::snprintf(text, sizeof text, "%.2d%.2d%.2d", local.tm_year % 100, local.tm_mon + 1, local.tm_mday);
        else
          std::snprintf(text, sizeof text, "%.2d%.2d%.2d", local.tm_hour, local.tm_min, local.tm_sec);
        name += text;
        continue;
      }
      if (c == '.') dot = name.size();
      name += c;
      continue;
    }
    if (*p == '.') dot = name.size();
    name += *p;
  }
  lastDot = dot == std::string::npos ? name.size() : dot;
  return name;
}

std::string ExpandLogText(const char* text, const AdminTaskRecord* poster, bool& noStamp) {
  noStamp = false;
  size_t length = strnlen(text, kLogTextCut);
  std::string out;
  out.reserve(length);
  for (size_t i = 0; i < length; ++i) {
    // A '@' in the last position, or right at the cut, is plain text.
    if (text[i] != '@' || i + 1 >= length) {
      out += text[i];
      continue;
    }
    char c = text[i + 1];
    char number[16];
    switch (c) {
      case 'C':
      case 'c':
        noStamp = true;
        break;
      case 'P':
      case 'p': {
        const AdminItem* item = poster ? poster->FindItem(kItemProgramName) : nullptr;
        out += item ? item->text : std::string("Unknown");
        break;
      }
      case 'R':
      case 'r':
        std::snprintf(number, sizeof number, "%d", poster ? static_cast<int>(poster->runType) : 0);
        out += number;
        break;
      case 'V':
      case 'v':
        // Only the low 16 bits are shown: 0x20003 prints as 3.
        std::snprintf(number, sizeof number, "%d", poster ? static_cast<int>(poster->clientVersion & 0xFFFF) : 0);
        out += number;
        break;
      // Unlike in a file name, an unknown escape keeps both characters. In "@@P" the second '@' is
      // used up here, so the P is not expanded.
      default:
        out += '@';
        out += c;
        break;
    }
    ++i;
  }
  return out;
}

bool ServerLogFile::TryOpen(const std::string& name, bool truncate, bool append) {
  // Opened for reading too, because ReadLine uses the same descriptor.
  int flags = O_RDWR | O_CREAT | O_CLOEXEC;
  if (truncate && !append) flags |= O_TRUNC;
  int fd = ::open(name.c_str(), flags, kLogFileMode);
  if (fd < 0) return false;
  fd_ = fd;
  if (append) {
    off_t end = ::lseek(fd_, 0, SEEK_END);
    // This run's lines follow those already in the file; a torn last line of an earlier run is counted whole.
    uint64_t lines = end > 0 ? (static_cast<uint64_t>(end) + kLogLineSize - 1) / kLogLineSize : 0;
    // Rounded up: 165 bytes count as 3 lines, so this run starts at index 3.
    firstLine_ = nextLine_ = lines > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(lines);
  }
  return true;
}

int ServerLogFile::Open(bool truncate, uint32_t maxLines, const char* configuredName) {
  Close();
  // 0 stays 0 and means no wrap; 1 to 19 are raised to 20.
  maxLines_ = (maxLines > 0 && maxLines < kLogMinLines) ? kLogMinLines : maxLines;
  nextLine_ = wrapLine_ = firstLine_ = 0;
  wrapped_ = false;
  bool append = configuredName && configuredName[0] == '#';
  size_t lastDot = 0;
  std::string name = LogFileName(configuredName, AdminNow(), lastDot);
  bool opened = TryOpen(name, truncate, append);
  for (int n = 0; !opened && n <= 9; ++n) {
    char suffix[8];
    std::snprintf(suffix, sizeof suffix, ".l%.2d", n);
    // Cutting at the same lastDot each time replaces the earlier suffix: "server.log",
    // "server.l00", "server.l01".
    name = name.substr(0, lastDot) + suffix;
    opened = TryOpen(name, truncate, append);
  }
  if (!opened) return 0;
  fileName_ = name;
  // Must be set before the BEGIN line, as Write does nothing in closed mode.
  mode_ = append ? LogMode::kAppend : LogMode::kRecord;
  // The BEGIN line marks the start of this run before any line of it.
  if (append) Write(0, kLogLevel0, kLogBeginLine, nullptr);
  return 1;
}

bool ServerLogFile::ReadLine(uint32_t index, std::string& line) const {
  line.clear();
  if (fd_ < 0) return false;
  char bytes[kLogLineSize];
  // pread leaves the file position alone. A line cut short by the file's end is returned with the
  // bytes it has.
  ssize_t got = ::pread(fd_, bytes, sizeof bytes, static_cast<off_t>(index) * kLogLineSize);
  if (got <= 0) return false;
  line.assign(bytes, static_cast<size_t>(got));
  return true;
}

void ServerLogFile::WriteLine(const char* line) {
  // Writes are not checked: a failing write loses the line and the counter still advances.
  if (mode_ == LogMode::kAppend) {
    ::lseek(fd_, 0, SEEK_END);
    ssize_t written = ::write(fd_, line, kLogLineSize);
    (void)written;
  } else {
    ssize_t written = ::pwrite(fd_, line, kLogLineSize, static_cast<off_t>(nextLine_) * kLogLineSize);
    (void)written;
  }
  if (nextLine_ < UINT32_MAX) ++nextLine_;
  // Only a record-mode log wraps: an append-mode log grows at its end.
  if (mode_ == LogMode::kRecord && maxLines_ != 0 && nextLine_ >= maxLines_) {
    nextLine_ = wrapLine_;
    wrapped_ = true;
  }
}

int64_t ServerLogFile::NewestLine() const {
  if (mode_ == LogMode::kClosed) return -1;
  if (wrapped_ && nextLine_ == wrapLine_) return int64_t(maxLines_) - 1;
  if (nextLine_ == firstLine_) return -1;
  return int64_t(nextLine_) - 1;
}

void ServerLogFile::Write(uint32_t slot, int level, const char* text, const AdminTaskRecord* poster) {
  if (mode_ == LogMode::kClosed || !text) return;
  std::string expanded;
  bool noStamp = false;
  if (std::strchr(text, '@')) expanded = ExpandLogText(text, poster, noStamp);
  else expanded = text;
  // The first line from a child slot fixes the wrap line, which protects the startup lines before
  // it; 0 means not set yet.
  if (wrapLine_ == 0 && slot >= kFirstAdminChildSlot) wrapLine_ = nextLine_;
  char line[kLogLineSize];
  std::memset(line, ' ', sizeof line);
  if (!noStamp) LogStamp(slot, level, line, AdminNow());
  size_t first = expanded.size() < kLogTextColumns ? expanded.size() : kLogTextColumns;
  std::memcpy(line + kLogStampColumns, expanded.data(), first);
  line[kLogLineSize - 1] = '\n';
  WriteLine(line);
  if (expanded.size() <= kLogTextColumns) return;
  std::memset(line, ' ', sizeof line);
  // Up to 52 characters make one line. Of 120, 52 go on the first line, 52 on this one, and the
  // last 16 are dropped.
  size_t rest = expanded.size() - kLogTextColumns;
  if (rest > kLogTextColumns) rest = kLogTextColumns;
  std::memcpy(line + kLogStampColumns, expanded.data() + kLogTextColumns, rest);
  line[kLogLineSize - 1] = '\n';
  WriteLine(line);
}

void ServerLogFile::Close() {
  // Closing twice is harmless, as the descriptor is reset to -1. The file name and counters stay
  // as they were.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  mode_ = LogMode::kClosed;
}

}  // namespace talfm
