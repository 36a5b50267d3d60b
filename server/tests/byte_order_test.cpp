/*
 * Converts sample messages between the server's byte order and that of a client with the other
 * order, and compares the whole buffer with the expected bytes. Each row of the case table names
 * the fields that must turn; Build makes both forms of the message from it, and the test converts
 * one into the other in each direction. A field left out and a byte turned too many therefore both
 * fail. Two smaller tests hold the number of codes with fields and keep the conversion inside the
 * real buffer.
 */
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "fileio/bytes.h"
#include "server/byte_order.h"

namespace talfm {
namespace {

struct Field {
  size_t offset;
  size_t width;
};

// Both ends are word indexes and are included: Words(3, 4) gives the fields at bytes 12 and 16.
std::vector<Field> Words(size_t first, size_t last) {
  std::vector<Field> f;
  for (size_t w = first; w <= last; ++w) f.push_back({4 * w, 4});
  return f;
}
// Parts must not overlap: Build would turn a field listed twice back to where it was.
std::vector<Field> Join(std::vector<std::vector<Field>> parts) {
  std::vector<Field> all;
  for (auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}
// Takes byte offsets, unlike Words, because two-byte fields need not start on a word.
std::vector<Field> Halves(std::initializer_list<size_t> offsets) {
  std::vector<Field> f;
  for (size_t o : offsets) f.push_back({o, 2});
  return f;
}

struct Case {
  const char* name;
  uint32_t code;
  size_t size;
  std::vector<std::pair<size_t, uint32_t>> words;  // words set in the server's order (counts)
  std::vector<std::pair<size_t, uint8_t>> bytes;   // single bytes set (byte counts)
  std::vector<Field> turned;                       // beyond words 0 and 1
};

// The message in the server's order, and the client's form of it: the expected fields turned.
void Build(const Case& c, std::vector<uint8_t>& server, std::vector<uint8_t>& client) {
  server.assign(c.size, 0);
  // Neighbouring bytes all differ (bytes 12 to 15 hold 85, 92, 99, 106), so turning a field always
  // shows. The header and the counts are written over this filler afterwards.
  for (size_t i = 0; i < c.size; ++i) server[i] = static_cast<uint8_t>(i * 7 + 1);
  MutableByteView v(server.data(), server.size());
  v.PutU32(0, static_cast<uint32_t>(c.size));
  v.PutU32(4, c.code);
  for (auto& [offset, value] : c.words) v.PutU32(offset, value);
  for (auto& [offset, value] : c.bytes) v.PutU8(offset, value);
  client = server;
  // Words 0 and 1, length and code, turn in every message, even in one whose code has no fields of
  // its own.
  std::vector<Field> all = Join({{{0, 4}, {4, 4}}, c.turned});
  for (const Field& f : all)
    for (size_t i = 0; i < f.width / 2; ++i) std::swap(client[f.offset + i], client[f.offset + f.width - 1 - i]);
}

// Counts decide how far the fields reach. MsgTxBegin with 3 in word 3 turns that word and the
// three after it, Words(3, 6). MsgOdbcSelect with 2 turns three halves in each 8-byte entry, so
// bytes 26 and 34 stay as they are.
TEST(ByteOrder, TableOfMessageKinds) {
  const std::vector<Case> cases = {
      {"unknown code", 0x5005, 40, {}, {}, {}},
      {"admin code", 4001, 40, {}, {}, {}},
      {"past the table's end", 0x5513, 40, {}, {}, {}},
      {"MsgStartChild", 0x5002, 60, {}, {}, Words(3, 4)},
      {"MsgDirPage (table's last code)", 0x5512, 40, {}, {}, Words(3, 4)},
      {"MsgLogon", 0x5007, 100, {}, {}, Words(3, 10)},
      {"MsgHello keeps words 6-8", 0x5103, 48, {}, {}, Words(3, 5)},
      {"MsgUtilityText", 0x5017, 40, {}, {}, Words(3, 3)},
      {"MsgIsiReadNext", 0x5043, 40, {}, {}, Join({Words(3, 4), Words(6, 6)})},
      {"MsgTxtRead", 0x5052, 40, {}, {}, Join({Words(3, 3), Words(5, 7)})},
      {"MsgTxtSetEof", 0x5056, 40, {}, {}, Join({Words(3, 3), Words(5, 6)})},
      {"MsgAamPrep", 0x5039, 820, {}, {}, Words(3, 203)},
      {"MsgIsiPrep bytes 12-327", 0x5049, 340, {}, {}, Words(3, 81)},
      {"MsgIsiPrepEx", 0x504a, 344, {}, {}, Words(3, 84)},
      {"MsgXferOpenDest", 0x5507, 60, {}, {}, Words(3, 11)},
      {"MsgInfoBlock290", 0x5163, 40, {}, {}, Join({Words(3, 5), Halves({24, 26, 28})})},
      {"MsgInfoBlock309", 0x5164, 48, {}, {}, Join({Words(3, 8), Halves({36, 38, 40})})},
      {"MsgTxBegin n=3", 0x5020, 40, {{12, 3}}, {}, Words(3, 6)},
      {"MsgFlistDelete n=1", 0x5072, 40, {{12, 1}}, {}, Words(3, 4)},
      {"MsgFilepi flag byte", 0x5067, 40, {{12, 0x80000002}}, {}, Words(3, 5)},
      {"MsgFlistWrite n=2", 0x5070, 40, {{12, 2}}, {}, Join({Words(3, 4), Words(5, 6)})},
      {"MsgOdbcSelect n=2", 0x5202, 44, {}, {{16, 2}}, Join({Words(3, 3), Halves({20, 22, 24, 28, 30, 32})})},
      {"MsgOdbcSort n=1", 0x5208, 80, {{16, 1}}, {}, Join({Words(3, 4), Words(5, 8)})},
      {"MsgOdbcAttachIsi n=2", 0x520a, 48, {{24, 2}}, {}, Join({Words(3, 4), Words(6, 6), Halves({28, 30, 32, 34})})},
      {"MsgOdbcAttachAamReply n=2", 0x5251, 32, {{12, 0x00000200}}, {}, Halves({16, 18, 20, 22})},
      {"MsgSqlExecParams n=1", 0x5309, 48, {{16, 1}}, {}, Join({Words(3, 5), Words(6, 8)})},
      {"MsgSqlRow n=2", 0x5313, 48, {{16, 2}}, {}, Join({Words(3, 4), Words(5, 8)})},
      // Counts that reach past the message: fields are turned up to its end and no further.
      {"MsgTxBegin count past the end", 0x5020, 32, {{12, 1000}}, {}, Words(3, 7)},
      {"MsgLogon shorter than its fields", 0x5007, 24, {}, {}, Words(3, 5)},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> server, client;
    Build(c, server, client);
    std::vector<uint8_t> received = client;
    // A count arrives in the client's order and must be turned before it can be used; before a
    // send it must be read before it is turned. Running both directions catches a mix-up of the
    // two.
    ConvertMessageByteOrder(received.data(), received.size(), kAfterReceive);
    EXPECT_EQ(received, server) << c.name << " after receive";
    std::vector<uint8_t> sent = server;
    ConvertMessageByteOrder(sent.data(), sent.size(), kBeforeSend);
    EXPECT_EQ(sent, client) << c.name << " before send";
  }
}

TEST(ByteOrder, TableCoversTheListedCodesOnly) {
  int withFields = 0;
  // The range includes its last code. Giving fields to another code, or taking them away, changes
  // the sum, and 139 must follow.
  for (uint32_t code = kFirstConvertedCode; code <= kLastConvertedCode; ++code) withFields += HasByteOrderFields(code);
  EXPECT_EQ(139, withFields);
  EXPECT_TRUE(HasByteOrderFields(0x5512));
  // Differs from the listed 0x5512 only in its top digit, so a lookup by the low bits alone would
  // fail here.
  EXPECT_FALSE(HasByteOrderFields(0x6512));
}

TEST(ByteOrder, LengthWordBeyondTheBufferStaysInside) {
  // Word 0 claims 0xFFFFFF bytes; only the 24 real bytes may be touched (ASan checks the rest).
  std::vector<uint8_t> message(24, 0);
  MutableByteView v(message.data(), message.size());
  v.PutU32(0, SwapU32(0x00FFFFFF));
  // This code has fields up to word 203, far past the 24 bytes, so the real size has to stop the
  // conversion.
  v.PutU32(4, SwapU32(0x5039));
  ConvertMessageByteOrder(message.data(), message.size(), kAfterReceive);
  uint32_t code = 0;
  v.GetU32(4, code);
  EXPECT_EQ(0x5039u, code);
}

}  // namespace
}  // namespace talfm
