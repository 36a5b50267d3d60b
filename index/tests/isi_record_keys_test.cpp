/*
 * Checks which key and which selection verdict come out of a record's bytes. A test creates an
 * index from a spec, points the descriptor at a record text with SetRecord, calls the key or
 * selection function, and looks at PrevKey or the return value.
 */
#include "index/isi_record_keys.h"

#include "index/tests/isi_test_support.h"

namespace talfm::testing {
namespace {

class IsiRecordKeys : public IsiFixture {
 protected:
  std::string record;
  void SetRecord(const std::string& text, bool fixed) {
    record = text;
    // The descriptor points into the member string, so the bytes stay valid until the next
    // SetRecord.
    data.RecordData = reinterpret_cast<uint8_t*>(record.data());
    data.RecordLength = static_cast<uint16_t>(record.size());
    data.RecordBufferSize = static_cast<uint32_t>(record.size());
    data.TerminatorLength = 1;
    data.TerminatorByte1 = '\n';
    data.FlagsA = fixed ? kFlagAFixedRecords : 0;
  }
};

TEST_F(IsiRecordKeys, SegmentsExpandTabsAndPadPastTheRecordEnd) {
  IsiNewIndex spec = Spec(10, 40, kIsiF1Variable);
  spec.segments[0][0] = 8;  // column 8: the text after the first TAB
  spec.segments[0][1] = 4;
  spec.segments[1][0] = 30;  // beyond the record: blanks
  spec.segments[1][1] = 3;
  spec.segments[2][0] = 0;
  spec.segments[2][1] = 3;
  Create(spec);
  fd->Flags1 |= kIsiUpperKeys;
  SetRecord("ab\tkey1\tz\n", false);
  FhBuildKeyI(&data, *fd);
  // Columns 8 to 11 give "KEY1", column 30 gives three blanks, and columns 0 to 2 give "AB ". In
  // the second record the field is one letter, and the next TAB fills the segment with blanks.
  EXPECT_EQ(PrevKey(), "KEY1   AB ");
  SetRecord("ab\tk\tz\n", false);
  FhBuildKeyI(&data, *fd);
  EXPECT_EQ(PrevKey(), "K      AB ");
}

TEST_F(IsiRecordKeys, FixedRecordsTakeBytesAsTheyStand) {
  IsiNewIndex spec = Spec(4, 10);
  spec.segments[0][0] = 2;
  spec.segments[0][1] = 4;
  Create(spec);
  SetRecord("ab\tcdefgh", true);
  FhBuildKeyI(&data, *fd);
  EXPECT_EQ(PrevKey(), "\tcde");
}

TEST_F(IsiRecordKeys, SelectionsCompareOneColumnEach) {
  IsiNewIndex spec = Spec(4, 20);
  spec.selections[0][0] = 1;
  spec.selections[0][2] = 0x20;
  spec.selections[0][3] = 'A';
  spec.selections[1][0] = 5;
  spec.selections[1][2] = 0x10;
  spec.selections[1][3] = 'X';
  Create(spec);
  // Column 1 must be 'A' and column 5 must differ from 'X'. "A12" has no column 5 and is not
  // selected.
  struct Case {
    const char* record;
    int selected;
  } cases[] = {{"A123Y", 1}, {"A123X", 0}, {"B123Y", 0}, {"A12", 0}};
  for (const auto& c : cases) {
    SetRecord(c.record, false);
    EXPECT_EQ(IsiSelectRecord(&data, *fd), c.selected) << c.record;
  }
}

TEST_F(IsiRecordKeys, GivenKeysAreCutPaddedAndUpperCased) {
  Create(6);
  fd->Flags1 |= kIsiUpperKeys;
  FhSetKeyI(*fd, reinterpret_cast<const uint8_t*>("abcdefgh"), 8);
  EXPECT_EQ(PrevKey(), "ABCDEF");
  FhSetKeyI(*fd, reinterpret_cast<const uint8_t*>("xy"), 2);
  EXPECT_EQ(PrevKey(), "XY    ");
}

}  // namespace
}  // namespace talfm::testing
