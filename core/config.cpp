/*
 * Finds settings by section and name for the calling task. The getters go through LookUp, which
 * reads the file through the ini reader or, under a ConfigHold, searches the text kept in the
 * task's locals. Both ways leave the value in the task's one value buffer, so a caller must copy a
 * result before its next lookup. The path is shared by the whole process and guarded by a mutex
 * and an atomic flag.
 */
#include "core/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/task_locals.h"
#include "fileio/ini_reader.h"

namespace talfm {

namespace {

char g_configPath[kMaxConfigPath + 1] = "talfm.cfg";
std::atomic<bool> g_pathAbsolute{false};
std::mutex g_pathMutex;

// The configuration path is made absolute once, at the first lookup, before the working directory changes.
const char* AbsoluteConfigPath() {
  // The acquire load pairs with the release store below: a thread that sees true also sees the
  // finished path, without taking the mutex.
  if (!g_pathAbsolute.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> lock(g_pathMutex);
    // Another thread may have made the path absolute while this one waited for the mutex.
    if (!g_pathAbsolute.load(std::memory_order_relaxed)) {
      MakeAbsolutePath(g_configPath, sizeof g_configPath);
      g_pathAbsolute.store(true, std::memory_order_release);
    }
  }
  return g_configPath;
}

int LookUp(const char* section, const char* name) {
  TaskLocals& task = Task();
  IniReaderState& ini = task.Ini;
  if (!task.ConfigHeld) return GetProfileString(ini, section, name, "", ini.value, kIniValueSize, AbsoluteConfigPath());
  // The held text, with the file reader's rules: absent, empty or unreadable gives the empty default.
  ini.value[0] = '\0';
  if (!task.ConfigTextPresent) return 0;
  int length = GetSectionValueInText(ini, task.ConfigText.data(), task.ConfigText.size(), section, name, ini.value,
                                     kIniValueSize);
  if (length <= 0) {
    ini.value[0] = '\0';
    return 0;
  }
  return length;
}

// The whole file as one read of the reader would see it: a read error ends it there.
bool ReadWholeFile(const char* path, std::string& text) {
  text.clear();
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char chunk[4096];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    // End of file and a read error both stop here; the text read so far is kept and the result is
    // still true.
    if (n <= 0) break;
    text.append(chunk, static_cast<size_t>(n));
  }
  ::close(fd);
  return true;
}

}  // namespace

void SetConfigFileName(const char* name) {
  std::lock_guard<std::mutex> lock(g_pathMutex);
  // strncpy writes no closing zero when the name fills the whole count, so the next line sets it.
  std::strncpy(g_configPath, name ? name : "", kMaxConfigPath);
  g_configPath[kMaxConfigPath] = '\0';
  g_pathAbsolute.store(false, std::memory_order_release);
}

ConfigHold::ConfigHold() {
  TaskLocals& task = Task();
  // An inner hold returns with owner_ false, so its destructor leaves the outer hold's text alone.
  if (task.ConfigHeld) return;
  task.ConfigTextPresent = ReadWholeFile(AbsoluteConfigPath(), task.ConfigText) ? 1 : 0;
  task.ConfigHeld = 1;
  owner_ = true;
}

ConfigHold::~ConfigHold() {
  if (!owner_) return;
  TaskLocals& task = Task();
  task.ConfigHeld = 0;
  task.ConfigTextPresent = 0;
  // Swapping with an empty string gives the memory back; clear() would usually keep the capacity.
  std::string().swap(task.ConfigText);
}

const char* ConfigFileName() { return AbsoluteConfigPath(); }

int ConfigReadError() {
  int fd = ::open(AbsoluteConfigPath(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  char byte;
  ssize_t n = ::read(fd, &byte, 1);
  // errno is taken before close can change it. An empty file reads 0 bytes and counts as readable.
  int error = n < 0 ? errno : 0;
  ::close(fd);
  return error;
}

const char* GetConfigValue(const char* name) {
  if (name == nullptr) return nullptr;
  if (LookUp("environment", name) > 0) return Task().Ini.value;
  return std::getenv(name);
}

const char* GetReplicationValue(const char* name) {
  if (name == nullptr) return nullptr;
  int length = LookUp("replication", name);
  if (length <= 0) return nullptr;
  // Trimmed in place in the value buffer. The loop stops at one character, so a value of blanks
  // alone would come back as a single blank, not as empty text.
  char* value = Task().Ini.value;
  while (length > 1 && value[length - 1] == ' ') value[--length] = '\0';
  return value;
}

const char* GetSqlValue(const char* name) {
  if (name == nullptr) return nullptr;
  return LookUp("sql", name) > 0 ? Task().Ini.value : nullptr;
}

const char* GetEnvCallback(const char* name) { return GetConfigValue(name); }

long LeadingNumber(const char* text) {
  if (text == nullptr) return 0;
  return std::strtol(text, nullptr, 10);
}

}  // namespace talfm
