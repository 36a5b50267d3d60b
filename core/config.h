// Server configuration: the [environment], [replication] and [sql] sections of the configuration file, read again on
// every lookup outside a ConfigHold, with the process environment as fallback for [environment] keys.
#pragma once

#include <string>

namespace talfm {

// Configuration file name (default "talfm.cfg"); made absolute at the first lookup. Names longer than
// kMaxConfigPath characters are refused by the caller before they get here.
constexpr size_t kMaxConfigPath = 255;
void SetConfigFileName(const char* name);
// The configuration file's path, made absolute (against the working directory of its first use) so that a later
// change of directory does not lose it.
const char* ConfigFileName();
// 0 when the configuration file can be read, else the error number of its open or first read.
int ConfigReadError();

// While a ConfigHold lives, the calling task's lookups read the configuration file's text as the hold found it at its
// start instead of opening the file again: a task that looks up many settings at once (a child's start) reads the
// file once, and all of them from one version of it. Holds do not nest: an inner one changes nothing.
class ConfigHold {
 public:
  ConfigHold();
  ~ConfigHold();
  ConfigHold(const ConfigHold&) = delete;
  ConfigHold& operator=(const ConfigHold&) = delete;

 private:
  bool owner_ = false;
};

// Value of name in [environment] when there and not empty, else the process environment's value, else null. The
// text lives in the calling task's value buffer (or the environment) until its next lookup.
const char* GetConfigValue(const char* name);

// Value of name in [replication] with trailing spaces removed; null when absent or empty. No environment fallback.
const char* GetReplicationValue(const char* name);

// Value of name in [sql] (the SQL pass-through's named driver settings); null when absent or empty. No environment
// fallback: a client names these settings, so only what the configuration holds is reachable.
const char* GetSqlValue(const char* name);

// The GetEnv slot of TaskCallbacks.
const char* GetEnvCallback(const char* name);

// Leading decimal number of a text as atoi reads it (blanks, optional sign, digits; 0 when none).
long LeadingNumber(const char* text);

}  // namespace talfm
