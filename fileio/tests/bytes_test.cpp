/*
 * Checks the bounds and byte order of the byte views, and of the reader and writer that step
 * through them, against small fixed arrays. A view is laid over the caller's array, with an
 * optional third argument that swaps the order of multi-byte values; unswapped, the low byte comes
 * first. A view's gets and puts report by a bool whether the access fitted, while the reader and
 * writer remember a failure and are asked through ok(). Because the views write straight into the
 * array, some tests look at its raw bytes.
 */
#include "fileio/bytes.h"

#include <gtest/gtest.h>

#include <array>
#include <limits>

namespace talfm {
namespace {

TEST(ByteView, LittleEndianAndSwappedGets) {
  const std::array<uint8_t, 8> raw = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
  ByteView le(raw.data(), raw.size());
  ByteView sw(raw.data(), raw.size(), true);
  uint16_t a16 = 0, b16 = 0;
  uint32_t a32 = 0, b32 = 0;
  uint64_t a64 = 0, b64 = 0;
  // Offset 1 picks the bytes 02 03, which read as 0x0302 unswapped and 0x0203 swapped.
  ASSERT_TRUE(le.GetU16(1, a16));
  ASSERT_TRUE(sw.GetU16(1, b16));
  ASSERT_TRUE(le.GetU32(0, a32));
  ASSERT_TRUE(sw.GetU32(0, b32));
  ASSERT_TRUE(le.GetU64(0, a64));
  ASSERT_TRUE(sw.GetU64(0, b64));
  EXPECT_EQ(a16, 0x0302);
  EXPECT_EQ(b16, 0x0203);
  EXPECT_EQ(a32, 0x04030201u);
  EXPECT_EQ(b32, 0x01020304u);
  EXPECT_EQ(a64, 0x0807060504030201ull);
  EXPECT_EQ(b64, 0x0102030405060708ull);
}

TEST(ByteView, GetsPastTheEndFailAndLeaveOutputAlone) {
  const std::array<uint8_t, 6> raw = {1, 2, 3, 4, 5, 6};
  ByteView v(raw.data(), raw.size());
  struct Case {
    size_t offset;
    int width;
    bool fits;
  };
  // The last two offsets guard against wrap-around: max - 1 + 4 comes to 2 in size_t, so a check
  // that added offset and width first would let them through.
  const Case cases[] = {
      {0, 1, true},  {5, 1, true},  {6, 1, false}, {4, 2, true},  {5, 2, false},
      {2, 4, true},  {3, 4, false}, {0, 8, false}, {std::numeric_limits<size_t>::max(), 2, false},
      {std::numeric_limits<size_t>::max() - 1, 4, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "offset " << c.offset << " width " << c.width);
    // The outputs start with a pattern other than zero, so a failed get that cleared its output
    // would be noticed.
    uint8_t u8 = 0xEE;
    uint16_t u16 = 0xEEEE;
    uint32_t u32 = 0xEEEEEEEE;
    uint64_t u64 = 0xEE;
    bool got = false;
    switch (c.width) {
      case 1: got = v.GetU8(c.offset, u8); if (!got) { EXPECT_EQ(u8, 0xEE); } break;
      case 2: got = v.GetU16(c.offset, u16); if (!got) { EXPECT_EQ(u16, 0xEEEE); } break;
      case 4: got = v.GetU32(c.offset, u32); if (!got) { EXPECT_EQ(u32, 0xEEEEEEEEu); } break;
      case 8: got = v.GetU64(c.offset, u64); if (!got) { EXPECT_EQ(u64, 0xEEu); } break;
    }
    EXPECT_EQ(got, c.fits);
  }
}

TEST(MutableByteView, PutsRoundTripInBothOrdersAndRefuseOverflow) {
  std::array<uint8_t, 16> buf{};
  for (bool swapped : {false, true}) {
    MutableByteView w(buf.data(), buf.size(), swapped);
    ASSERT_TRUE(w.PutU16(0, 0xA1B2));
    ASSERT_TRUE(w.PutU32(2, 0xC3D4E5F6));
    ASSERT_TRUE(w.PutU64(6, 0x1122334455667788ull));
    // Each refused put starts inside the 16 bytes and ends one past them: 9 + 8, 13 + 4 and 15 + 2
    // are all 17. The first two overlap the value at 6 to 13, so a partial write would spoil the
    // read below.
    EXPECT_FALSE(w.PutU64(9, 1));
    EXPECT_FALSE(w.PutU32(13, 1));
    EXPECT_FALSE(w.PutBytes(15, "ab", 2));
    uint16_t a = 0;
    uint32_t b = 0;
    uint64_t c = 0;
    ASSERT_TRUE(w.GetU16(0, a));
    ASSERT_TRUE(w.GetU32(2, b));
    ASSERT_TRUE(w.GetU64(6, c));
    EXPECT_EQ(a, 0xA1B2);
    EXPECT_EQ(b, 0xC3D4E5F6u);
    EXPECT_EQ(c, 0x1122334455667788ull);
    // A round trip passes in either order as long as both sides agree; only the raw byte shows
    // which order was stored.
    EXPECT_EQ(buf[0], swapped ? 0xA1 : 0xB2);
  }
}

TEST(ByteView, TextLengthNeedsATerminatorInsideTheView) {
  const uint8_t raw[] = {'a', 'b', 0, 'c', 'd'};
  ByteView v(raw, sizeof raw);
  size_t n = 99;
  EXPECT_TRUE(v.TextLength(0, n));
  EXPECT_EQ(n, 2u);
  EXPECT_TRUE(v.TextLength(2, n));
  EXPECT_EQ(n, 0u);
  // From offset 3 the view ends after "cd" with no NUL, and offset 5 is already the end.
  EXPECT_FALSE(v.TextLength(3, n));
  EXPECT_FALSE(v.TextLength(5, n));
}

TEST(ByteReaderWriter, FailureIsStickyAndPositionStops) {
  std::array<uint8_t, 7> buf{};
  ByteWriter w(MutableByteView(buf.data(), buf.size()));
  w.U32(0xDEADBEEF);
  w.U16(0x1234);
  EXPECT_TRUE(w.ok());
  w.U16(0x5678);  // one byte short
  EXPECT_FALSE(w.ok());
  w.U8(1);  // would fit, but the writer has already failed
  EXPECT_EQ(w.position(), 6u);
  EXPECT_EQ(buf[6], 0);

  ByteReader r(ByteView(buf.data(), buf.size()));
  EXPECT_EQ(r.U32(), 0xDEADBEEFu);
  EXPECT_EQ(r.U16(), 0x1234);
  EXPECT_EQ(r.remaining(), 1u);
  // One byte is left and two are needed. A failed read returns 0, which looks like a stored zero,
  // so only ok() tells them apart.
  EXPECT_EQ(r.U16(), 0);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.U8(), 0);
}

TEST(ByteView, SubViewsStayInsideTheirParent) {
  const uint8_t raw[10] = {};
  ByteView v(raw, sizeof raw, true);
  bool ok = false;
  ByteView s = v.Sub(4, 6, &ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(s.size(), 6u);
  EXPECT_TRUE(s.swapped());
  // 5 + 6 is 11, past the 10 bytes. The refused view comes back empty, not cut down to the 5 bytes
  // that would fit.
  s = v.Sub(5, 6, &ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(s.size(), 0u);
}

}  // namespace
}  // namespace talfm
