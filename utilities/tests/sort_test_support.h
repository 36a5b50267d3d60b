// Shared helpers of the utility tests: a bound task whose Progress slot records every message and progress
// line (and can answer with a cancel), data files in a scratch directory, and runs of SORT and INDEX.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fileio/tests/test_support.h"
#include "utilities/sort_index.h"
#include "utilities/utility_work.h"

namespace talfm::testing {

struct HookRecord {
  std::vector<std::string> messages;  // kind 0
  std::vector<std::string> progress;  // kind 1
  std::function<int(const std::string&)> answer;
  std::string All() const {
    std::string out;
    for (const auto& m : messages) out += m;
    return out;
  }
};

inline HookRecord& Hooks() {
  static HookRecord record;
  return record;
}

inline int RecordingProgress(uint32_t kind, const char* text, uint32_t) {
  HookRecord& h = Hooks();
  (kind == 0 ? h.messages : h.progress).push_back(text ? text : "");
  return h.answer ? h.answer(text ? text : "") : 0;
}

class UtilityTest : public ::testing::Test {
 protected:
  ScratchDir dir;
  BoundTask task;

  UtilityTest() {
    task.context.Callbacks.Progress = RecordingProgress;
    Hooks() = HookRecord{};
    FakeConfig().clear();
    FakeConfig()["TERM"] = "none-such-terminal";
  }
  ~UtilityTest() override {
    FreeUtilityWork();
    Hooks() = HookRecord{};
    FakeConfig().clear();
  }

  std::string P(const std::string& name) const { return dir / name; }
  void Write(const std::string& name, const std::string& data) const { WriteWholeFile(P(name), data); }
  std::string Read(const std::string& name) const { return ReadWholeFile(P(name)); }
  bool Exists(const std::string& name) const {
    struct stat st;
    return stat(P(name).c_str(), &st) == 0;
  }

  // Runs SORT or INDEX with the command text; the text's names are relative to the scratch directory when
  // they are written as @name.
  int Run(bool sort, const std::string& command) {
    std::string text;
    for (size_t i = 0; i < command.size(); ++i) {
      if (command[i] == '@') {
        text += dir.path() + "/";
      } else {
        text += command[i];
      }
    }
    Hooks().messages.clear();
    Hooks().progress.clear();
    return DoSortIndex(0, nullptr, text.c_str(), 0, nullptr, sort ? 1 : 0);
  }
  int Sort(const std::string& command) { return Run(true, command); }
  int Index(const std::string& command) { return Run(false, command); }
  std::string Messages() const { return Hooks().All(); }
  UtilityWork& Work() const { return *CurrentUtilityWork(); }
};

}  // namespace talfm::testing
