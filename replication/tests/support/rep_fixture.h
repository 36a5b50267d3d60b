// A working directory of its own, a configuration file with a [replication] section, the journal entries the
// catalogue appends, and a clean replicator context for every test.
#pragma once

#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/process_state.h"
#include "fileio/file_handle.h"
#include "replication/rep_catalogue.h"
#include "replication/rep_report.h"
#include "replication/rep_types.h"

namespace talfm {

// Each test runs in a fresh directory under /tmp, with the configuration name pointing at a
// talfm.cfg there. The replicator's journal and log callbacks feed journal_ and log_, which the
// test then inspects. TearDown unhooks them and deletes the directory. The working directory
// belongs to the whole process, so two such tests cannot share one process at the same time.
struct SeenEntry {
  uint32_t file;
  uint32_t posLow;
  uint32_t posHigh;
  int32_t size;
  bool withRecord;
  bool operator==(const SeenEntry&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const SeenEntry& e) {
  return os << "{" << e.file << "," << e.posLow << "," << e.posHigh << "," << e.size << (e.withRecord ? ",rec" : "")
            << "}";
}

class RepFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    oldCwd_ = cwd;
    // mkdtemp overwrites the X's in place, so this must be a writable array.
    char pattern[] = "/tmp/talfm_repl_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    ASSERT_EQ(chdir(root_.c_str()), 0);
    SetConfigFileName((root_ + "/talfm.cfg").c_str());
    RepResetContext();
    Rep().DebugIo = false;
    Rep().Journal = [this](RepFileRecord* file, const RepJournalEntry& e) {
      // Only the presence of the record is kept, so expected entries compare without knowing its
      // address.
      journal_.push_back({e.File, e.PosLow, e.PosHigh, e.Size, file != nullptr});
    };
    SetRepLogObserver([this](const std::string& line) { log_.push_back(line); });
    Process().replica.store(0);
    SetFileOpenOnce(true);
    SetFileLayerReplica(false);
  }
  void TearDown() override {
    RepResetContext();
    // Both callbacks capture this fixture and must not outlive it.
    Rep().Journal = nullptr;
    SetRepLogObserver(nullptr);
    Process().replica.store(0);
    SetFileOpenOnce(true);
    SetFileLayerReplica(false);
    // Leaving root_ comes before deleting it; otherwise getcwd in the next SetUp would fail.
    EXPECT_EQ(chdir(oldCwd_.c_str()), 0);
    std::string command = "rm -rf '" + root_ + "'";
    EXPECT_EQ(system(command.c_str()), 0);
  }

  // Replaces the whole file on each call; SetUp writes none. Callers end their lines with a
  // newline themselves.
  void Config(const std::string& replicationLines) {
    std::ofstream f(root_ + "/talfm.cfg", std::ios::binary | std::ios::trunc);
    f << "[environment]\nFM_PORTNUM=52100\n[replication]\n" << replicationLines;
  }
  std::string Path(const std::string& relative) const { return root_ + "/" + relative; }
  // Creates one level: "a/b" needs "a" first.
  void MakeDir(const std::string& relative) { ASSERT_EQ(mkdir(Path(relative).c_str(), 0777), 0) << relative; }
  void WriteFile(const std::string& relative, const std::string& content) {
    std::ofstream f(Path(relative), std::ios::binary | std::ios::trunc);
    f << content;
  }
  // A missing file reads as empty, just like an empty one.
  std::string ReadFile(const std::string& relative) const {
    std::ifstream f(Path(relative), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  }
  bool Logged(const std::string& text) const {
    for (const std::string& line : log_) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  std::string oldCwd_;
  std::string root_;
  std::vector<SeenEntry> journal_;
  std::vector<std::string> log_;
};

}  // namespace talfm
