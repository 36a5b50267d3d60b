// The server log: every task posts its lines here; the admin main task writes them.
//
// ServerLog filters a line by the posting task's log settings and posts it to the admin queue; the admin main task
// writes every posted line, in the order of posting, as one or two fixed 80-byte lines of the log file
// (ServerLogFile). Nothing but the admin main task touches the file.
#pragma once

#include <cstdint>
#include <string>

namespace talfm {

struct AdminTaskRecord;

enum LogLevel : int { kLogLevel0 = 0, kLogLevel1 = 1, kLogLevel2 = 2 };

// Posts one line (a NUL-terminated text) with its level. Never blocks on the file; dropped when the admin queue
// does not run, when the task's logging is off or its level is not on. Also the Log slot of TaskCallbacks.
void ServerLog(const char* text, int level);

// Formats into the calling task's LogTextBuffer and posts the line.
void LogPrintf(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

class ServerLogFile;
// Makes the calling task the writer of log: its own ServerLog lines go straight into the file (filtered as those of
// slot 0) instead of through the admin queue. Null ends it. Only the admin main task calls it.
void SetLogWriterTask(ServerLogFile* log);

// Layout of a log line: columns 0-25 the stamp, 26 blank, 27-78 text, 79 line feed.
constexpr size_t kLogLineSize = 80;
constexpr size_t kLogStampColumns = 27;
constexpr size_t kLogTextColumns = 52;
constexpr size_t kLogTextCut = 2048;  // a text with escapes is cut here before they are expanded
constexpr uint32_t kLogMinLines = 20;

constexpr const char* kLogBeginLine = "***********************BEGIN************************";
constexpr const char* kLogEndLine = "************************END*************************";

enum class LogMode : int { kClosed = 0, kRecord = 1, kAppend = 2 };

// Writes columns 0-26 of line: "yyyy-mm-dd hh:mm:ss ssss l" of the local time now, the slot and the level, then a
// blank; a stamp that would be longer (a level of two or more digits) is cut to 26 columns.
void LogStamp(uint32_t slot, int level, char* line, time_t now);

// The open server log, held by the admin main task alone.
class ServerLogFile {
 public:
  ~ServerLogFile() { Close(); }

  // Opens the log under its configured name: "@D"/"@d" become the date (yymmdd), "@T"/"@t" the time (hhmmss), any
  // other '@' is dropped and the next character kept. A name beginning with '#' opens an append-mode log (never
  // truncated; a BEGIN line is written first), any other a record-mode log that is emptied when truncate is set.
  // When the name cannot be opened, everything from its last '.' (or its end) is replaced by ".l00" to ".l09" in
  // turn. Result 1 opened, 0 failed (no log is open then). A log that is already open is closed first.
  int Open(bool truncate, uint32_t maxLines, const char* configuredName);

  // Writes text as one line and at most one continuation line, with the escapes "@C" (no stamp), "@P" (program
  // name, item 2 of the poster's record, "Unknown" when none), "@R" (run type) and "@V" (client version) expanded
  // for the poster (its record may be null). Nothing while no log is open.
  void Write(uint32_t slot, int level, const char* text, const AdminTaskRecord* poster);

  void Close();

  // Reads the 80 bytes of line index into line; false when no log is open or the line lies beyond the file's end.
  bool ReadLine(uint32_t index, std::string& line) const;

  LogMode Mode() const { return mode_; }
  const std::string& FileName() const { return fileName_; }
  uint32_t MaxLines() const { return maxLines_; }
  // The next line's index in the file (append mode: counted from the file's first line, earlier runs included).
  uint32_t NextLine() const { return nextLine_; }
  uint32_t WrapLine() const { return wrapLine_; }
  // The index of the newest line this run wrote (after a wrap: the one before the next line, which may be the last
  // line of the file); -1 when the run wrote none.
  int64_t NewestLine() const;

 private:
  bool TryOpen(const std::string& name, bool truncate, bool append);
  void WriteLine(const char* line);

  LogMode mode_ = LogMode::kClosed;
  int fd_ = -1;
  uint32_t maxLines_ = 0;
  uint32_t nextLine_ = 0;
  uint32_t wrapLine_ = 0;
  uint32_t firstLine_ = 0;  // the first line of this run (append mode: the lines of earlier runs come before)
  bool wrapped_ = false;    // a record-mode log went back to its wrap line at least once
  std::string fileName_;
};

// Builds the file name of a configured log name for the local time now (the '@' escapes above); lastDot receives the
// position of the last '.' of the result, or its length when it has none.
std::string LogFileName(const char* configuredName, time_t now, size_t& lastDot);

// Expands the escapes of a log text for a poster (see ServerLogFile::Write); noStamp is set when "@C" was seen.
std::string ExpandLogText(const char* text, const AdminTaskRecord* poster, bool& noStamp);

}  // namespace talfm
