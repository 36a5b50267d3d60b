// Shared helpers of the admin tests: a fixed clock, a scratch directory and file reading.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

#include "admin/admin_slots.h"

namespace talfm::testing {

// 2026-03-04 05:06:07 UTC.
constexpr time_t kFixedTime = 1772600767;

inline time_t& FakeNow() {
  static time_t now = kFixedTime;
  return now;
}
inline time_t FakeClock() { return FakeNow(); }

inline void UseFakeClock(time_t now = kFixedTime) {
  setenv("TZ", "UTC", 1);
  tzset();
  FakeNow() = now;
  SetAdminClock(FakeClock);
}

// A fresh directory under /tmp that the test works in; removed with its files at the end.
class ScratchDir {
 public:
  ScratchDir() {
    char pattern[] = "/tmp/talfm_admin_XXXXXX";
    path_ = mkdtemp(pattern);
  }
  ~ScratchDir() {
    std::string command = "rm -rf '" + path_ + "'";
    int ignored = std::system(command.c_str());
    (void)ignored;
  }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

inline bool FileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// An 80-byte log line: stamp (or blanks), blank, text padded to 52, line feed.
inline std::string LogLineOf(const std::string& stamp, const std::string& text) {
  std::string line(80, ' ');
  line.replace(0, stamp.size(), stamp);
  line.replace(27, text.size(), text);
  line[79] = '\n';
  return line;
}

}  // namespace talfm::testing
