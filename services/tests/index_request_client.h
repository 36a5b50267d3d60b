// Client-side helpers of the end-to-end tests of the index file requests: messages, reply fields, the AAM and table
// requests the suites share, and a fixture that runs one talfm for a whole test suite.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <random>
#include <string>
#include <vector>

#include "server/tests/support/test_client.h"
#include "services/tests/support/request_suite.h"

namespace talfm::index_requests_test {

using namespace services_test;  // the client, the server, the fixtures, message helpers, kOk and kError

// The one field of a read reply, or "" when there is none.
inline std::string Field(const std::vector<uint8_t>& reply) {
  auto f = Fields(reply);
  return f.empty() ? std::string() : f[0];
}

inline void PutText(std::vector<uint8_t>& m, size_t at, const std::string& text) {
  if (m.size() < at + text.size() + 1) m.resize(at + text.size() + 1);
  std::memcpy(m.data() + at, text.data(), text.size());
  m[at + text.size()] = 0;
}
inline void PutU16(std::vector<uint8_t>& m, size_t at, uint16_t v) {
  if (m.size() < at + 2) m.resize(at + 2);
  m[at] = uint8_t(v);
  m[at + 1] = uint8_t(v >> 8);
}
// Appends bytes and pads the message to whole words; word 0 becomes the length.
inline void Append(std::vector<uint8_t>& m, const std::vector<uint8_t>& bytes) {
  m.insert(m.end(), bytes.begin(), bytes.end());
  PutU32(m, 0, uint32_t(m.size()));
}
inline void AppendText(std::vector<uint8_t>& m, const std::string& text, bool nul = true) {
  m.insert(m.end(), text.begin(), text.end());
  if (nul) m.push_back(0);
  PutU32(m, 0, uint32_t(m.size()));
}

// Result of a reply: 0 for MsgOk or a reply of the request's own, else the MsgError result.
inline uint32_t ResultOf(const std::vector<uint8_t>& r) { return GetU32(r, 4) == kError ? GetU32(r, 12) : 0; }
inline uint32_t ErrnoOf(const std::vector<uint8_t>& r) { return GetU32(r, 4) == kError ? GetU32(r, 16) : 0; }
// The end-of-file condition byte of a reply.
inline bool AtEnd(const std::vector<uint8_t>& r) { return r.size() > 11 && r[11] != 0; }

// Names of an index file that alias its data file `data` in the server's directory: the name itself, the name
// through "./", a symbolic link and a hard link to it. Made makes the links (dir: the server's directory).
struct AliasName {
  const char* kind;
  std::string name;
};
inline std::vector<AliasName> AliasNamesOf(const std::string& data, const std::string& dir) {
  std::filesystem::remove(dir + "/" + data + ".sym");
  std::filesystem::remove(dir + "/" + data + ".hard");
  std::filesystem::create_symlink(data, dir + "/" + data + ".sym");
  std::filesystem::create_hard_link(dir + "/" + data, dir + "/" + data + ".hard");
  return {{"same name", data}, {"through ./", "./" + data}, {"symbolic link", data + ".sym"},
          {"hard link", data + ".hard"}};
}

// One condition of a table selection: the field at offset and length compared by op with value.
struct Cond {
  uint16_t offset, length;
  uint8_t op;
  std::string value;
};

// MsgAamPrep over dataName: records of recordLength, fields 01 (columns 1-10), 02 (11-20) and 03 (21-22), LF,
// '?' as the wildcard.
inline std::vector<uint8_t> AamPrepMessage(const std::string& aamName, const std::string& dataName,
                                           uint16_t recordLength, uint32_t flags, bool fixed) {
  std::vector<uint8_t> m = Message(1445, 0x5039);
  PutU16(m, 24, recordLength);
  PutU32(m, 32, flags);
  PutU16(m, 40, recordLength);
  const uint16_t starts[] = {0, 10, 20}, lengths[] = {10, 10, 2};
  for (int i = 0; i < 3; ++i) {
    PutU16(m, 48 + 4 * i, starts[i]);
    PutU16(m, 432 + 4 * i, lengths[i]);
  }
  std::memcpy(m.data() + 816, aamName.data(), aamName.size());
  std::memcpy(m.data() + 1116, dataName.data(), dataName.size());
  m[1420] = 2;  // LF
  m[1422] = fixed;
  m[1433] = '?';
  return m;
}

// MsgAamRead: direction word, a read of recordLength bytes, then the key text.
inline std::vector<uint8_t> AamReadMessage(uint32_t id, const std::string& keys, uint32_t recordLength,
                                           uint32_t direction = 2) {
  Items list;
  list.Word(direction).ReadText(recordLength).Word(0);
  std::vector<uint8_t> m = Message(40, 0x5032, id);
  PutU32(m, 28, list.words());
  PutU32(m, 32, uint32_t(keys.size()));
  Append(m, list.bytes);
  AppendText(m, keys, false);
  return m;
}

// Shared ISI files of 40-character LF records keyed by 10 columns, as the lock and list tests use them.
constexpr uint32_t kSharedIsiRecordLength = 40;

// MsgIsiPrepEx of a shared ISI over dataName keyed by the 10 columns from keyStart (0-based).
inline std::vector<uint8_t> SharedPrep(const std::string& isiName, const std::string& dataName, uint16_t keyStart,
                                       const std::string& keyText, bool recordLocking = false,
                                       bool noDuplicates = false) {
  std::vector<uint8_t> m = Message(374, 0x504A);
  PutU16(m, 28, kSharedIsiRecordLength);
  PutU32(m, 32, 0x4);  // shared, LF
  PutU32(m, 36, 10);
  PutU16(m, 80, keyStart);
  PutU16(m, 204, 10);
  PutU32(m, 328, uint32_t(isiName.size() + 1));
  PutU32(m, 332, uint32_t(isiName.size() + 1 + dataName.size() + 1));
  m[340 + 3] = noDuplicates;
  m[340 + 4] = 2;  // LF
  m[340 + 7] = recordLocking;
  m[340 + 8] = recordLocking;  // and wait for a locked record
  AppendText(m, isiName);
  AppendText(m, dataName);
  AppendText(m, keyText);
  return m;
}

// MsgIsiOpen of a shared ISI; the lock time-out in seconds.
inline std::vector<uint8_t> SharedOpen(const std::string& isiName, bool recordLocking, uint32_t timeout = 0) {
  std::vector<uint8_t> m = Message(348, 0x5040);
  PutU32(m, 12, timeout);
  PutU16(m, 28, kSharedIsiRecordLength);
  PutU32(m, 32, 0x4);  // shared, LF
  std::memcpy(m.data() + 36, isiName.data(), isiName.size());
  m[343] = recordLocking;
  m[344] = recordLocking;
  return m;
}

// MsgIsiWrite of one record, its key built from the record.
inline std::vector<uint8_t> IsiWriteMessage(uint32_t id, const std::string& record) {
  Items items;
  items.Text(record).Word(0);
  std::vector<uint8_t> m = Message(20, 0x5045, id);
  PutU32(m, 16, items.words());
  Append(m, items.bytes);
  AppendText(m, "");
  return m;
}

// MsgIsiRead of the record with the key.
inline std::vector<uint8_t> IsiReadMessage(uint32_t id, const std::string& key) {
  Items items;
  items.ReadText(kSharedIsiRecordLength).Word(0);
  std::vector<uint8_t> m = Message(40, 0x5042, id);
  PutU32(m, 28, items.words());
  Append(m, items.bytes);
  AppendText(m, key);
  return m;
}

// One server for the suite; each test logs on anew.
class IndexRequestsBase : public services_test::ClientSuite {
 protected:
  // --- AAM requests ---

  uint32_t CloseAam(uint32_t id, uint32_t mode = 0) {
    std::vector<uint8_t> m = Message(24, 0x5031, id);
    PutU32(m, 16, mode);
    return ResultOf(Ask(m));
  }
  uint32_t WriteAam(uint32_t id, const std::string& record) {
    Items items;
    items.Text(record).Word(0);
    std::vector<uint8_t> m = Message(20, 0x5035, id);
    PutU32(m, 16, items.words());
    Append(m, items.bytes);
    return ResultOf(Ask(m));
  }

  // --- Table requests ---

  // Writes (or inserts) a row: the request, its acknowledgement, then the row block and its result.
  uint32_t WriteRow(uint32_t table, const std::string& row, bool insert) {
    std::vector<uint8_t> m = Message(24, 0x5205, table);
    PutU32(m, 16, uint32_t(row.size()));
    m[20] = insert;
    auto ack = Ask(m);
    if (GetU32(ack, 4) != kOk) return ResultOf(ack);
    EXPECT_EQ(ack.size(), 12u);  // a plain MsgOk
    // The row block travels as it is, enciphered with the connection key.
    std::vector<uint8_t> block(row.begin(), row.end());
    testing_support::CipherKeys keys;
    keys.Load(testing_support::kClientPublicFirst, testing_support::kClientPublicSecond);
    keys.Encipher(block.data(), block.size());
    EXPECT_TRUE(client_.SendRaw(block));
    auto r = client_.Receive();
    EXPECT_TRUE(r.has_value());
    return r ? ResultOf(*r) : 0xFFFF;
  }

  // A selection of the conditions; indexCondition 0xFF when no index answers one of them.
  static std::vector<uint8_t> SelectMessage(uint32_t table, const std::vector<Cond>& conds,
                                            uint8_t indexCondition = 0xFF, uint8_t indexId = 0, uint8_t field = 0) {
    std::vector<uint8_t> m = Message(20, 0x5202, table);
    m[16] = static_cast<uint8_t>(conds.size());
    m[17] = indexCondition;
    m[18] = indexId;
    m[19] = field;
    std::vector<uint8_t> tail(8 * conds.size());
    std::string values;
    for (size_t i = 0; i < conds.size(); ++i) {
      uint8_t* d = tail.data() + 8 * i;
      d[0] = uint8_t(conds[i].offset), d[1] = uint8_t(conds[i].offset >> 8);
      d[2] = uint8_t(conds[i].length), d[3] = uint8_t(conds[i].length >> 8);
      d[4] = uint8_t(conds[i].value.size()), d[5] = uint8_t(conds[i].value.size() >> 8);
      d[6] = conds[i].op;
      values += conds[i].value;
    }
    tail.insert(tail.end(), values.begin(), values.end());
    Append(m, tail);
    return m;
  }

  // Frames of random length and content for each request code on an open pair: each is answered, nothing
  // crashes, and the session goes on.
  void RandomFramesOnOpenPair(uint32_t id, std::initializer_list<uint32_t> codes, uint32_t seed) {
    std::mt19937 random(seed);
    for (uint32_t code : codes) {
      for (int i = 0; i < 150; ++i) {
        std::vector<uint8_t> m(12 + random() % 500);
        for (uint8_t& b : m) b = uint8_t(random());
        // Small numbers in the first words now and then, so that counts and offsets near the truth are met too.
        for (size_t w = 16; w + 4 <= m.size() && w < 48; w += 4)
          if (random() % 2) PutU32(m, w, random() % 64);
        PutU32(m, 0, uint32_t(m.size()));
        PutU32(m, 4, code);
        PutU32(m, 8, 0);
        if (m.size() >= 16) PutU32(m, 12, random() % 4 ? id : uint32_t(random()));
        auto r = Ask(m);
        ASSERT_GE(r.size(), 12u) << std::hex << code << " " << std::dec << i;
        ASSERT_NE(GetU32(r, 4), 0u) << std::hex << code << " " << std::dec << i;
      }
    }
    auto noop = Ask(Message(12, 0x500A));
    EXPECT_EQ(GetU32(noop, 4), kOk);
  }

  // Lets the server take requests of up to size bytes (its buffer starts at 2048).
  void GrowBuffer(uint32_t size, TestClient* c = nullptr) {
    auto r = Ask(Message(16, 0x5104, size), c);
    ASSERT_EQ(GetU32(r, 4), kOk);
  }
};

}  // namespace talfm::index_requests_test
