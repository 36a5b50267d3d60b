// Shared helpers of the file layer tests: a scratch directory, a bound task context with a fake configuration,
// and a child process runner.
#pragma once

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <string>

#include "fileio/file_handler_state.h"
#include "fileio/task_context.h"

namespace talfm::testing {

// A fresh directory removed with its contents at the end.
class ScratchDir {
 public:
  ScratchDir() {
    char tmpl[] = "/tmp/talfm-fileio-XXXXXX";
    char* made = mkdtemp(tmpl);
    path_ = made ? made : "/tmp";
    chmod(path_.c_str(), 0755);
  }
  ~ScratchDir() {
    std::string command = "rm -rf '" + path_ + "'";
    if (std::system(command.c_str()) != 0) {
    }
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Configuration seen by the engines through the GetEnv slot.
inline std::map<std::string, std::string>& FakeConfig() {
  static std::map<std::string, std::string> values;
  return values;
}
inline const char* FakeGetEnv(const char* name) {
  auto it = FakeConfig().find(name);
  return it == FakeConfig().end() ? nullptr : it->second.c_str();
}

// A task context and file handler state bound to the calling thread with the fake configuration.
struct BoundTask {
  TaskContext context;
  FileHandlerState state;
  int errnoValue = 0;
  BoundTask() {
    context.Callbacks.ErrnoPtr = &errnoValue;
    context.Callbacks.GetEnv = FakeGetEnv;
    context.NameSlashes = 1;
    context.DefaultLockGeometry[1] = 0x7FFFFFFFFFFFFFFEull;
    context.DefaultLockGeometry[2] = 0x7FFFFFFFFFFFFFFEull;
    context.HostName = "host";
    context.UserName = "user";
    FileSystemInit(kFileSystemInterfaceVersion, &context, &state);
  }
};

// Runs body in a forked child and gives its exit status (or -1 when it did not exit).
inline int RunInChild(const std::function<int()>& body) {
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

inline std::string ReadWholeFile(const std::string& path) {
  std::string out;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::fclose(f);
  return out;
}

inline void WriteWholeFile(const std::string& path, const std::string& data) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return;
  std::fwrite(data.data(), 1, data.size(), f);
  std::fclose(f);
}

}  // namespace talfm::testing
