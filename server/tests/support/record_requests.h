// Text-file record requests of the end-to-end tests: an exclusive prepare, record writes and reads at the current
// position, and clients that hold exclusively opened files with acknowledged writes in them.
#pragma once

#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "server/tests/support/test_client.h"

namespace talfm::testing_support {

// Prepares (0x505C) or opens (0x5050) name for exclusive use with LF records; its file id, 0 on failure.
inline uint32_t PrepareExclusive(TestClient& c, const std::string& name, uint32_t recordLength = 0,
                                 uint32_t code = 0x505C) {
  std::vector<uint8_t> m = Message(346, code);
  PutU32(m, 12, recordLength);
  PutU32(m, 20, 0x10 | 0x4);  // exclusive, LF records
  std::memcpy(m.data() + 36, name.data(), name.size());
  m[339] = 2;  // LF
  auto r = c.Request(m);
  if (!r || GetU32(*r, 4) != (code == 0x505C ? 0x5153u : 0x5150u)) return 0;
  return GetU32(*r, 12);
}

// A record request (write 0x5053, read 0x5052) at the current position with one text item.
inline std::vector<uint8_t> RecordMessage(uint32_t code, uint32_t id, const std::string& text,
                                          uint32_t readLength = 0) {
  std::vector<uint8_t> m = Message(32, code, id);
  PutU32(m, 20, 0xFFFFFFFFu);  // the current record
  PutU32(m, 24, 0xFFFFFFFFu);
  std::vector<uint8_t> items;
  PutU32(items, 0, 0x603);
  if (code == 0x5053) {
    PutU32(items, 4, static_cast<uint32_t>(text.size()));
    items.insert(items.end(), text.begin(), text.end());
    while (items.size() % 4) items.push_back(0);
  } else {
    PutU32(items, 4, readLength);
    PutU32(items, 8, 0);
  }
  PutU32(m, 28, static_cast<uint32_t>(items.size() / 4));
  m.insert(m.end(), items.begin(), items.end());
  PutU32(m, 0, static_cast<uint32_t>(m.size()));
  return m;
}

inline bool WriteRecord(TestClient& c, uint32_t id, const std::string& text) {
  auto r = c.Request(RecordMessage(0x5053, id, text));
  return r && GetU32(*r, 4) == kCodeOk;
}

inline std::string ServerFileText(const TestServer& server, const std::string& name) {
  std::ifstream in(server.dir() / name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Idle clients that each hold an exclusively opened file with three acknowledged records in it.
struct IdleWriters {
  std::vector<std::unique_ptr<TestClient>> clients;
  bool Open(TestServer& server, int count) {
    for (int i = 0; i < count; ++i) {
      clients.push_back(std::make_unique<TestClient>());
      TestClient& c = *clients.back();
      if (!c.Open(server.port())) return false;
      uint32_t id = PrepareExclusive(c, Name(i));
      if (id == 0) return false;
      for (int r = 0; r < 3; ++r)
        if (!WriteRecord(c, id, Record(i, r))) return false;
    }
    return true;
  }
  static std::string Name(int i) { return "held" + std::to_string(i) + ".txt"; }
  static std::string Record(int i, int r) { return "client " + std::to_string(i) + " record " + std::to_string(r); }
  static std::string Expected(int i) {
    std::string text;
    for (int r = 0; r < 3; ++r) text += Record(i, r) + "\n";
    return text;
  }
  // Every acknowledged record is in its file.
  static bool AllWritten(const TestServer& server, int count) {
    for (int i = 0; i < count; ++i)
      if (ServerFileText(server, Name(i)) != Expected(i)) return false;
    return true;
  }
};

}  // namespace talfm::testing_support
