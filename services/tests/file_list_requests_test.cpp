// End-to-end tests of the file-list requests: one record written, updated and deleted through two ISI files over
// one data file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "services/tests/index_request_client.h"

namespace talfm::index_requests_test {
namespace {

constexpr uint32_t kListRecordLength = 40;

// MsgIsiPrepEx of a shared ISI over dataName keyed by the 10 columns from keyStart (0-based).
std::vector<uint8_t> SharedPrep(const std::string& isiName, const std::string& dataName, uint16_t keyStart,
                                const std::string& keyText) {
  std::vector<uint8_t> m = Message(374, 0x504A);
  PutU16(m, 28, kListRecordLength);
  PutU32(m, 32, 0x4);  // shared, LF
  PutU32(m, 36, 10);
  PutU16(m, 80, keyStart);
  PutU16(m, 204, 10);
  PutU32(m, 328, uint32_t(isiName.size() + 1));
  PutU32(m, 332, uint32_t(isiName.size() + 1 + dataName.size() + 1));
  m[340 + 4] = 2;  // LF
  AppendText(m, isiName);
  AppendText(m, dataName);
  AppendText(m, keyText);
  return m;
}

class FileListRequests : public IndexRequestsBase {
 protected:
  static void SetUpTestSuite() { StartServer(); }
  static void TearDownTestSuite() { StopServer(); }

  uint32_t Prep(const std::string& isi, uint16_t keyStart, const std::string& keyText) {
    auto r = Ask(SharedPrep(isi, "list.dat", keyStart, keyText));
    EXPECT_EQ(GetU32(r, 4), 0x5142u) << std::hex << ResultOf(r);
    return GetU32(r, 4) == 0x5142u ? GetU32(r, 12) : 0;
  }
  std::vector<uint8_t> Read(uint32_t id, const std::string& key) {
    Items items;
    items.ReadText(kListRecordLength).Word(0);
    std::vector<uint8_t> m = Message(40, 0x5042, id);
    PutU32(m, 28, items.words());
    Append(m, items.bytes);
    AppendText(m, key);
    return Ask(m);
  }
  static std::vector<uint8_t> ListWrite(uint32_t code, const std::vector<uint32_t>& ids, const std::string& record) {
    Items items;
    items.Text(record).Word(0);
    std::vector<uint8_t> m = Message(20, code, uint32_t(ids.size()));
    PutU32(m, 16, items.words());
    for (size_t i = 0; i < ids.size(); ++i) PutU32(m, 20 + 4 * i, ids[i]);
    Append(m, items.bytes);
    return m;
  }
  static std::vector<uint8_t> ListDelete(const std::vector<uint32_t>& ids) {
    std::vector<uint8_t> m = Message(uint32_t(16 + 4 * ids.size()), 0x5072, uint32_t(ids.size()));
    for (size_t i = 0; i < ids.size(); ++i) PutU32(m, 16 + 4 * i, ids[i]);
    return m;
  }
};

TEST_F(FileListRequests, WriteUpdateAndDeleteThroughTwoIndexes) {
  uint32_t byFirst = Prep("list1.isi", 0, "1-10");
  uint32_t bySecond = Prep("list2.isi", 10, "11-20");
  ASSERT_TRUE(byFirst && bySecond);

  const std::string record = "AAAAAAAAAABBBBBBBBBB one";
  ASSERT_EQ(ResultOf(Ask(ListWrite(0x5070, {byFirst, bySecond}, record))), 0u);
  EXPECT_EQ(Field(Read(byFirst, "AAAAAAAAAA")).substr(0, record.size()), record);
  EXPECT_EQ(Field(Read(bySecond, "BBBBBBBBBB")).substr(0, record.size()), record);

  // An update through the list after a read moves the record under both keys.
  ASSERT_EQ(GetU32(Read(byFirst, "AAAAAAAAAA"), 4), 0x5141u);
  const std::string changed = "CCCCCCCCCCDDDDDDDDDD one";
  ASSERT_EQ(ResultOf(Ask(ListWrite(0x5071, {byFirst, bySecond}, changed))), 0u);
  EXPECT_EQ(Field(Read(bySecond, "DDDDDDDDDD")).substr(0, changed.size()), changed);
  EXPECT_NE(Field(Read(bySecond, "BBBBBBBBBB")).substr(0, record.size()), record);

  // A delete through the list takes the record out of both indexes.
  ASSERT_EQ(GetU32(Read(byFirst, "CCCCCCCCCC"), 4), 0x5141u);
  ASSERT_EQ(ResultOf(Ask(ListDelete({byFirst, bySecond}))), 0u);
  EXPECT_NE(Field(Read(byFirst, "CCCCCCCCCC")).substr(0, changed.size()), changed);
  EXPECT_NE(Field(Read(bySecond, "DDDDDDDDDD")).substr(0, changed.size()), changed);

  // Unknown ids and frames that do not hold their lists.
  EXPECT_EQ(ResultOf(Ask(ListWrite(0x5070, {byFirst, 0x7777}, record))), 0x4905u);
  EXPECT_EQ(ResultOf(Ask(ListDelete({0x7777}))), 0x4905u);
  std::vector<uint8_t> lying = ListWrite(0x5070, {byFirst, bySecond}, record);
  PutU32(lying, 12, 5000);
  EXPECT_EQ(ResultOf(Ask(lying)), 0x4981u);
  EXPECT_EQ(ErrnoOf(Ask(ListDelete({}))), 22u);
  // Naming a file twice links it once.
  EXPECT_EQ(ResultOf(Ask(ListWrite(0x5070, {byFirst, bySecond, bySecond}, record))), 0u);
  EXPECT_EQ(Field(Read(bySecond, "BBBBBBBBBB")).substr(0, record.size()), record);
}

}  // namespace
}  // namespace talfm::index_requests_test
