// The SQL requests as a test client speaks them: request builders, the replies' parsers and the result codes.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "server/tests/support/test_client.h"
#include "services/tests/support/request_suite.h"

namespace talfm::sql_test {

using services_test::kError;
using services_test::kOk;
using testing_support::GetText;
using testing_support::GetU32;
using testing_support::Message;
using testing_support::ParseError;
using testing_support::PutU32;
using testing_support::TestClient;

// Request codes, passed to Message by the builders below; the answers are told apart by the word
// at byte 4 of the reply.
constexpr uint32_t kBreak = 0x5300, kDisconnect = 0x5301, kExec = 0x5302, kState = 0x5303, kConnect = 0x5304;
constexpr uint32_t kErrorReq = 0x5305, kFetchNext = 0x5306, kOpenStmt = 0x5307, kCloseStmt = 0x5308;
constexpr uint32_t kExecParams = 0x5309, kPrepare = 0x530A, kTrans = 0x530B, kFetchResult = 0x530C;
constexpr uint32_t kFetchPrior = 0x530D, kInfo = 0x530E;
// Reply codes. A request with nothing to return is answered with the general kOk instead, and a
// failed one with kError.
constexpr uint32_t kConnectReply = 0x5310, kValue = 0x5311, kErrorReply = 0x5312, kRow = 0x5313;
constexpr uint32_t kOpenStmtReply = 0x5314, kInfoReply = 0x5315;

// Results carried inside a kError reply, to be compared through ExpectError; they never stand in
// the code word at byte 4.
constexpr uint32_t kBadConnect = 0x4401, kUnknownId = 0x4405, kStateFailed = 0x4407, kBreakFailed = 0x4408;
constexpr uint32_t kNoMemory = 0x4410, kNotBound = 0x4420, kInitRefused = 0x4421, kNoEntryPoint = 0x4422;
constexpr uint32_t kI81 = 0x4981;

using Reply = std::vector<uint8_t>;

// The position counts from the start of the reply, so callers add the base of any relative offset
// themselves.
inline std::string Text(const Reply& r, size_t at) { return GetText(r, at, r.size()); }

// One fetched row: flags, field lengths and texts, checked for its layout.
struct Row {
  uint32_t flags = 0;
  std::vector<uint32_t> lengths;
  std::vector<uint32_t> offsets;
  std::vector<std::string> texts;
};
// The flags are at 12 and the field count n at 16, then come n lengths, n offsets and the texts.
// The checks are non-fatal, so the row is returned even when its layout is wrong.
inline Row ParseRow(const Reply& r) {
  Row row;
  row.flags = GetU32(r, 12);
  uint32_t n = GetU32(r, 16);
  // Adds up the size the reply should have: two fields "ab" and "c" give 20 + 16 + 3 + 2 = 41, and
  // with the four bytes after the last text the message is 45 long.
  size_t end = 20 + 8 * n;
  for (uint32_t i = 0; i < n; ++i) {
    row.lengths.push_back(GetU32(r, 20 + 4 * i));
    row.offsets.push_back(GetU32(r, 20 + 4 * (n + i)));
    // Offsets count from byte 20, where the length array starts, not from the start of the
    // message.
    row.texts.push_back(Text(r, 20 + row.offsets.back()));
    end += row.texts.back().size() + 1;
  }
  EXPECT_EQ(GetU32(r, 0), end + 4);
  EXPECT_EQ(r.size(), end + 4);
  return row;
}

// Talks SQL to a server.
class SqlClient {
 public:
  explicit SqlClient(TestClient& c) : c_(c) {}

  // A missing reply fails the test without stopping it and comes back as an empty Reply.
  Reply Ask(const std::vector<uint8_t>& m) {
    auto r = c_.Request(m);
    EXPECT_TRUE(r.has_value());
    return r ? *r : Reply{};
  }

  // MsgSqlConnect: the connection string at 32, the texts 2-5 after it (empty: none), word 7 the number.
  Reply Connect(const std::string& cs, const std::vector<std::string>& texts = {}, uint32_t number = 0) {
    std::vector<uint8_t> m = Message(32, kConnect);
    m.insert(m.end(), cs.begin(), cs.end());
    m.push_back(0);
    for (size_t i = 0; i < texts.size() && i < 4; ++i) {
      // A skipped text leaves its offset word unset, and later texts keep their own words because
      // the word is chosen by i, not by the texts sent so far.
      if (texts[i].empty()) continue;
      // The offset is taken before the text is appended and counts from byte 32. After the
      // connection string "abc" the first text has offset 4; none can have 0, since the string's
      // terminator comes before it.
      PutU32(m, 12 + 4 * i, static_cast<uint32_t>(m.size() - 32));
      m.insert(m.end(), texts[i].begin(), texts[i].end());
      m.push_back(0);
    }
    PutU32(m, 28, number);
    // The total length is known only now, so it replaces the 32 given to Message.
    PutU32(m, 0, static_cast<uint32_t>(m.size()));
    return Ask(m);
  }
  // Returns the connection id from byte 12, which must not be 0; OpenStmt takes it.
  uint32_t ConnectOk(const std::string& cs, const std::vector<std::string>& texts = {}, uint32_t number = 0) {
    Reply r = Connect(cs, texts, number);
    EXPECT_EQ(GetU32(r, 4), kConnectReply) << Describe(r);
    EXPECT_EQ(r.size(), 16u);
    EXPECT_NE(GetU32(r, 12), 0u);
    return GetU32(r, 12);
  }

  // Shared form of requests with one zero-terminated text at byte 16.
  Reply WithText(uint32_t code, uint32_t id, const std::string& text) {
    std::vector<uint8_t> m = Message(16, code, id);
    m.insert(m.end(), text.begin(), text.end());
    m.push_back(0);
    PutU32(m, 0, static_cast<uint32_t>(m.size()));
    return Ask(m);
  }
  Reply Exec(uint32_t id, const std::string& text) { return WithText(kExec, id, text); }
  void ExecOk(uint32_t id, const std::string& text) {
    Reply r = Exec(id, text);
    EXPECT_EQ(GetU32(r, 4), kOk) << text.substr(0, 40) << ": " << Describe(r);
  }
  // One parameter of MsgSqlExecParams: a value (type 1) or data of any other type.
  struct Param {
    uint32_t type;
    uint32_t value = 0;
    std::string data;
  };
  // MsgSqlExecParams: the descriptors from 24, each parameter's data after them, then the statement text.
  Reply ExecParams(uint32_t id, const std::string& text, const std::vector<Param>& params) {
    // Room for all descriptors is reserved first, so that appending data cannot shift them.
    std::vector<uint8_t> m = Message(static_cast<uint32_t>(24 + 12 * params.size()), kExecParams, id);
    PutU32(m, 16, static_cast<uint32_t>(params.size()));
    for (size_t i = 0; i < params.size(); ++i) {
      const Param& p = params[i];
      PutU32(m, 24 + 12 * i, p.type);
      PutU32(m, 28 + 12 * i, p.type == 1 ? p.value : static_cast<uint32_t>(p.data.size()));
      // Offsets count from byte 24 and data is packed without padding. With a type 1 value and
      // then "abc", both parameters get offset 24 and the statement text gets 27.
      PutU32(m, 32 + 12 * i, static_cast<uint32_t>(m.size() - 24));
      m.insert(m.end(), p.data.begin(), p.data.end());
    }
    PutU32(m, 20, static_cast<uint32_t>(m.size() - 24));
    m.insert(m.end(), text.begin(), text.end());
    m.push_back(0);
    PutU32(m, 0, static_cast<uint32_t>(m.size()));
    return Ask(m);
  }
  Reply Id(uint32_t code, uint32_t id) { return Ask(Message(16, code, id)); }
  // Lets the server take (and send) messages of up to size bytes.
  void GrowBuffer(uint32_t size) { EXPECT_EQ(GetU32(Ask(Message(16, 0x5104, size)), 4), kOk); }
  Reply Word4(uint32_t code, uint32_t id, uint32_t word4) {
    std::vector<uint8_t> m = Message(20, code, id);
    PutU32(m, 16, word4);
    return Ask(m);
  }
  uint32_t OpenStmt(uint32_t connection, uint32_t option = 0) {
    Reply r = Word4(kOpenStmt, connection, option);
    EXPECT_EQ(GetU32(r, 4), kOpenStmtReply) << Describe(r);
    EXPECT_EQ(r.size(), 16u);
    return GetU32(r, 12);
  }
  Row Fetch(uint32_t id, bool prior = false, uint32_t option = 0) {
    Reply r = Word4(prior ? kFetchPrior : kFetchNext, id, option);
    EXPECT_EQ(GetU32(r, 4), kRow) << Describe(r);
    return ParseRow(r);
  }
  Reply Info(uint32_t id, uint32_t code) {
    Reply r = Word4(kInfo, id, code);
    EXPECT_EQ(GetU32(r, 4), kInfoReply);
    // The length at 12 covers only the text: 5 characters make a reply of 25 bytes, 16 before the
    // text and 4 more.
    EXPECT_EQ(r.size(), GetU32(r, 12) + 20);
    return r;
  }
  std::string InfoText(uint32_t id, uint32_t code) {
    Reply r = Info(id, code);
    std::string t = Text(r, 16);
    EXPECT_EQ(t.size(), GetU32(r, 12));
    return t;
  }
  uint32_t Value(uint32_t code, uint32_t id) {
    Reply r = Id(code, id);
    EXPECT_EQ(GetU32(r, 4), kValue) << Describe(r);
    return GetU32(r, 12);
  }

  static std::string Describe(const Reply& r) {
    if (GetU32(r, 4) != kError) return "code " + std::to_string(GetU32(r, 4));
    auto e = ParseError(r);
    std::ostringstream s;
    s << "MsgError 0x" << std::hex << e.result << std::dec << " errno " << e.errnoValue << " '" << e.text << "'";
    return s.str();
  }

 private:
  // Held by reference, so the TestClient must outlive this object.
  TestClient& c_;
};

// An error reply's result and text.
inline void ExpectError(const Reply& r, uint32_t result, const std::string& text = "", int errnoValue = -1) {
  // Stops only this function, before a reply of another kind is parsed as an error; the calling
  // test goes on.
  ASSERT_EQ(GetU32(r, 4), kError) << SqlClient::Describe(r);
  auto e = ParseError(r);
  EXPECT_EQ(e.result, result) << SqlClient::Describe(r);
  if (!text.empty()) {
    EXPECT_EQ(e.text, text);
  }
  if (errnoValue >= 0) {
    EXPECT_EQ(e.errnoValue, static_cast<uint32_t>(errnoValue));
  }
}

}  // namespace talfm::sql_test
