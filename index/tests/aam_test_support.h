// A bound task and a scratch directory for the associative index tests, and a small file builder.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "fileio/file_handler_state.h"
#include "fileio/record_locks.h"
#include "fileio/task_context.h"
#include "index/aam_ops.h"

namespace talfm::aamtest {

// A local Scratch has to be declared before the files placed in it: locals are destroyed in
// reverse order, so the files are then closed before the destructor removes the directory.
class Scratch {
 public:
  Scratch() {
    // mkdtemp writes the generated name over the six X characters, so this has to be a writable
    // array and not a pointer to a literal.
    char tmpl[] = "/tmp/talfm-aam-XXXXXX";
    char* made = mkdtemp(tmpl);
    path_ = made ? made : "/tmp";
  }
  ~Scratch() {
    std::string command = "rm -rf '" + path_ + "'";
    if (std::system(command.c_str()) != 0) {
    }
  }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// ErrnoPtr points into the object itself, so a Task must stay where it was built; a copy would
// still report errors into the original.
struct Task {
  TaskContext context;
  FileHandlerState state;
  int errnoValue = 0;
  Task() {
    context.Callbacks.ErrnoPtr = &errnoValue;
    context.DefaultLockGeometry[1] = 0x7FFFFFFFFFFFFFFEull;
    context.DefaultLockGeometry[2] = 0x7FFFFFFFFFFFFFFEull;
    context.HostName = "host";
    context.UserName = "user";
    FileSystemInit(kFileSystemInterfaceVersion, &context, &state);
  }
  ~Task() { RecLockPoolRelease(); }
  // The condition byte is not cleared here. Callers zero it before AamRead, so that an end met by
  // an earlier scan does not count for the new one.
  bool AtEnd() const { return state.ConditionBytes[3] != 0; }
};

// Layout of a test file: each key is {start column, length}.
struct Layout {
  uint16_t recordLength = 30;
  bool variable = false;
  bool append = false;
  bool fold = false;
  bool compressed = false;  // space-compressed records
  uint8_t terminator = kTermLf;
  // The columns count from 0, so the default keys cover columns 0-9, 10-19 and 20-22, and a record
  // of 23 characters holds them in full.
  std::vector<std::pair<int, int>> keys = {{0, 10}, {10, 10}, {20, 3}};
  uint8_t selectLength = 0;
  uint16_t selectPosition = 0;
  char selectOp = '=';
  std::string selectValue;
};

// One open index file over its data file.
struct File {
  DataFileDesc data;
  AamDescriptor aam;
  // The descriptor points at the aam member beside it, so a copied File would still refer to the
  // index of its source.
  File() { data.IndexDesc = &aam; }
  ~File() {
    // The handle is tested because a File may be destroyed without having been opened.
    if (aam.Handle.valid()) AamCloseFile(data, 0);
  }
  ErrorCode Create(const std::string& dataPath, const std::string& aamPath, const Layout& l, uint32_t options = 0x10) {
    data = DataFileDesc{};
    aam = AamDescriptor{};
    // The assignment above wiped this pointer, so it is set again before the index is used through
    // data.
    data.IndexDesc = &aam;
    data.Terminator = l.terminator;
    if (!l.variable) data.FlagsA |= kFlagAFixedRecords;
    if (l.append) data.FlagsA |= kFlagAAppend;
    if (l.compressed) data.FlagsA |= kFlagASpaceCompressedFile;
    AamHeader& h = aam.Header;
    h.RecordLength = l.recordLength;
    if (l.fold) h.Flags |= kAamFlagFold;
    for (size_t k = 0; k < l.keys.size(); ++k) {
      h.KeyStart[k] = static_cast<int16_t>(l.keys[k].first);
      h.KeyLength[k] = static_cast<uint16_t>(l.keys[k].second);
    }
    h.SelectLength = l.selectLength;
    h.SelectPosition = l.selectPosition;
    h.SelectOperator = static_cast<uint8_t>(l.selectOp);
    // At most 8 bytes are copied: "ABCDEFGHIJ" gives "ABCDEFGH", and a shorter value leaves the
    // remaining bytes as the fresh header has them.
    memcpy(h.SelectValue, l.selectValue.data(), l.selectValue.size() < 8 ? l.selectValue.size() : 8);
    return AamPrepFile(data, dataPath.c_str(), aamPath.c_str(), options);
  }
  // Takes no Layout: the header fields are filled by hand in Create alone.
  ErrorCode Open(const std::string& aamPath, uint32_t options = 0x10) {
    data = DataFileDesc{};
    aam = AamDescriptor{};
    data.IndexDesc = &aam;
    return AamOpenFile(data, aamPath.c_str(), 0, options);
  }
  ErrorCode Write(const std::string& text) {
    return AamWrite(data, ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  }
  ErrorCode Update(const std::string& text) {
    return AamUpdateRecord(data, ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  }
  // Copies the bytes out of the view, so the result stays usable after the next read.
  std::string Current() const {
    ByteView v = AamCurrentRecord(aam);
    return std::string(reinterpret_cast<const char*>(v.data()), v.size());
  }
};

}  // namespace talfm::aamtest
