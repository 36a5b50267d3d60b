// The process-wide table of bound SQL drivers.
#include "services/sql_driver.h"

#include <dlfcn.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/task_locals.h"

namespace talfm {

const char* const kSqlEntryPointNames[kSqlEntryPointCount] = {
    "dbinitdrv",     "dbbreak",     "dbdisc",        "dbexec",        "dbstate",       "dbconn",
    "dbinit",        "FetchRow",    "dbGetField",    "dbGetFieldLen", "dbGetFieldCount", "dbErrorMsg",
    "dbHasError",    "dbopen",      "dbclose",       "dbexecex",      "dbprep",        "dbtrans",
    "FetchResult",   "FetchRowPrev", "dbGetDataSrcs", "dbGetConnInfo", "dbGetStmtInfo", "dbGetGenInfo",
    "dbGetTableInfo", "dbGetColInfo",
};

void* TaskAlloc(size_t size) { return ContextAlloc(Task().Context, size); }

void TaskFree(void* block) { ContextFree(Task().Context, block); }

namespace {

static_assert(sizeof(SqlDriverCalls) == kSqlEntryPointCount * sizeof(void*));

// Indices into kSqlEntryPointNames of the entry points every driver must have.
constexpr int kRequired[] = {1, 2, 3, 5, 6, 7, 8, 9, 10, 11, 12};

struct DriverTable {
  std::mutex lock;          // held while a slot is looked up, bound, initialised and counted
  std::atomic<int> count{0};  // slots in use; a counted slot is read without the lock
  SqlDriver slots[kSqlDriverSlots] = {};
};

DriverTable& Table() {
  static DriverTable table;
  return table;
}

// The loader's text after its first ':' (all of it without one), cut to the last characters that fit the task's
// error text.
void SetLoaderText(const char* text) {
  char* out = Task().Context.ExtendedErrorText;
  out[0] = '\0';
  if (!text) return;
  if (const char* colon = std::strchr(text, ':')) text = colon + 1;
  size_t n = std::strlen(text);
  constexpr size_t kRoom = kSqlErrorTextSize - 1;
  if (n > kRoom) text += n - kRoom;
  std::memcpy(out, text, std::min(n, kRoom));
  out[std::min(n, kRoom)] = '\0';
}


void SetErrorText(const char* text) {
  char* out = Task().Context.ExtendedErrorText;
  size_t n = strnlen(text, kSqlErrorTextSize - 1);
  std::memcpy(out, text, n);
  out[n] = '\0';
}

}  // namespace

bool SqlLibraryNameAllowed(const char* libraryName) {
  if (!libraryName || !*libraryName) return false;
  if (libraryName[0] == '/') return true;
  if (std::strchr(libraryName, '/')) return false;
  // A bare name: the loader tries the directories of LD_LIBRARY_PATH first, where an empty or relative entry means
  // the working directory.
  const char* path = std::getenv("LD_LIBRARY_PATH");
  if (!path || !*path) return true;
  for (const char* p = path;;) {
    const char* end = std::strpbrk(p, ":;");
    if (*p != '/') return false;
    if (!end) return true;
    p = end + 1;
  }
}

ErrorCode LoadSqlDriver(const char* driverName, const char* libraryName, int& slot) {
  DriverTable& table = Table();
  std::lock_guard<std::mutex> guard(table.lock);
  int count = table.count.load(std::memory_order_relaxed);
  for (int i = 0; i < count; ++i) {
    if (strcasecmp(table.slots[i].name, driverName) == 0) {
      slot = i;
      return 0;
    }
  }
  if (count >= kSqlDriverSlots) return kSqlErrNotBound;
  if (std::strlen(driverName) > kSqlDriverNameMax) return kSqlErrBadConnect;
  // An empty name would make the loader hand back the program itself.
  if (!libraryName || !*libraryName) return kSqlErrNotBound;
  if (!SqlLibraryNameAllowed(libraryName)) {
    SetErrorText("library path not absolute");
    return kSqlErrNotBound;
  }

  void* library = dlopen(libraryName, RTLD_NOW);
  if (!library) {
    SetLoaderText(dlerror());
    return kSqlErrNotBound;
  }
  SqlDriverCalls calls{};
  void** entries = reinterpret_cast<void**>(&calls);
  for (size_t i = 0; i < kSqlEntryPointCount; ++i) {
    dlerror();
    entries[i] = dlsym(library, kSqlEntryPointNames[i]);
  }
  for (int i : kRequired) {
    if (!entries[i]) {
      SetLoaderText(kSqlEntryPointNames[i]);
      dlclose(library);
      return kSqlErrNotBound;
    }
  }
  if (calls.dbinitdrv) {
    int ok = 0;
    int rc = calls.dbinitdrv(&ok, TaskAlloc, TaskFree);
    if (rc != 0 || ok == 0) {
      dlclose(library);
      if (rc != 0) {
        ErrorCode code = static_cast<ErrorCode>(rc);
        return code ? code : kSqlErrInitRefused;
      }
      return kSqlErrInitRefused;
    }
  }
  SqlDriver& d = table.slots[count];
  std::memcpy(d.name, driverName, std::strlen(driverName) + 1);
  d.library = library;
  d.calls = calls;
  table.count.store(count + 1, std::memory_order_release);
  slot = count;
  return 0;
}

const SqlDriver* SqlDriverSlot(int slot) {
  DriverTable& table = Table();
  if (slot < 0 || slot >= table.count.load(std::memory_order_acquire)) return nullptr;
  return &table.slots[slot];
}

int SqlDriverCount() { return Table().count.load(std::memory_order_acquire); }

}  // namespace talfm
