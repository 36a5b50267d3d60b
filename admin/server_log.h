// The server log: every task posts its lines here; the admin main task writes them.
#pragma once

namespace talfm {

enum LogLevel : int { kLogLevel0 = 0, kLogLevel1 = 1, kLogLevel2 = 2 };

// Posts one line (a NUL-terminated text) with its level. Never blocks on the file; dropped when the admin queue
// does not run. Also the Log slot of TaskCallbacks.
void ServerLog(const char* text, int level);

// Formats into the calling task's LogTextBuffer and posts the line.
void LogPrintf(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace talfm
