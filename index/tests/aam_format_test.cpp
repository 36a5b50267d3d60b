// Header forms of the associative index: the current image, the 8.x image, byte order and validation.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "index/aam_format.h"

namespace talfm {
namespace {

AamHeader SampleHeader() {
  AamHeader h;
  h.Flags = kAamFlagFold | (1 << kAamFlagTerminatorShift);
  h.RecordLength = 80;
  h.SelectPosition = 10;
  h.SelectLength = 2;
  h.SelectOperator = '#';
  memcpy(h.SelectValue, "XY", 2);
  h.BuilderFlags = 0x05;
  h.DontCare = '*';
  h.KeyStart[0] = 0;
  h.KeyLength[0] = 20;
  h.KeyStart[1] = static_cast<int16_t>(kAamKeyExcluded | 30);
  h.KeyLength[1] = 10;
  strcpy(h.DataName, "customers.txt");
  return h;
}

TEST(AamFormat, CurrentImageLayout) {
  AamHeader h = SampleHeader();
  // The 0xEE filler exposes bytes the encoder leaves alone: the final byte, 767, has to come back
  // as 0.
  std::vector<uint8_t> image(kAamHeaderSize, 0xEE);
  AamEncodeHeader(h, MutableByteView(image.data(), image.size()));
  EXPECT_EQ(0, memcmp(image.data(), "TAAM", 4));
  EXPECT_EQ(image[4], 0x04);  // marker 0xFB04, little-endian
  EXPECT_EQ(image[5], 0xFB);
  EXPECT_EQ(image[6], h.Flags);
  EXPECT_EQ(image[8], 80);
  EXPECT_EQ(image[10], 10);
  EXPECT_EQ(image[12], 2);
  EXPECT_EQ(image[13], '#');
  EXPECT_EQ(image[14], 'X');
  EXPECT_EQ(image[22], 0x05);
  EXPECT_EQ(image[24], '*');
  // Starts are two bytes each from offset 32, so key 2 sits at 34. Its value 0x8000 | 30 = 0x801E
  // is stored as 1E 80.
  EXPECT_EQ(image[32 + 2], 30);    // key 2 start, low byte
  EXPECT_EQ(image[32 + 3], 0x80);  // excluded bit
  EXPECT_EQ(image[224], 20);
  EXPECT_EQ(0, strcmp(reinterpret_cast<char*>(&image[416]), "customers.txt"));
  EXPECT_EQ(image[767], 0);
  AamHeader back;
  ASSERT_TRUE(AamDecodeHeader(ByteView(image.data(), image.size()), back));
  EXPECT_EQ(back.KeyCount(), 2);
  EXPECT_TRUE(back.KeyIsExcluded(1));
  EXPECT_EQ(back.KeyColumn(1), 30);
  // This compares raw memory, so a new member that brings padding into the struct could fail here
  // although all fields agree.
  EXPECT_EQ(0, memcmp(&back, &h, sizeof h));
}

TEST(AamFormat, OtherByteOrderIsSwapped) {
  AamHeader h = SampleHeader();
  std::vector<uint8_t> image(kAamHeaderSize);
  AamEncodeHeader(h, MutableByteView(image.data(), image.size(), /*swapped=*/true));
  AamHeader read;
  // Decoding accepts a foreign image but leaves its numbers as read: 80 (0x0050) is still 0x5000
  // here. The marker tells the caller to run AamSwapHeader before using any of them.
  ASSERT_TRUE(AamDecodeHeader(ByteView(image.data(), image.size()), read));
  EXPECT_EQ(read.Marker, kAamMarkerSwapped);
  AamSwapHeader(read);
  EXPECT_EQ(read.RecordLength, 80);
  EXPECT_EQ(read.SelectPosition, 10);
  EXPECT_EQ(read.KeyLength[0], 20);
  EXPECT_EQ(read.KeyColumn(1), 30);
}

TEST(AamFormat, OldFormRoundTrip) {
  AamHeader h = SampleHeader();
  strcpy(h.DataName, "a-name-that-is-longer-than-forty-six-characters-in-all.txt");
  h.KeyStart[94] = 5;  // entries past the first zero length are carried as they are
  std::vector<uint8_t> old(kAamOldHeaderSize, 0xEE);
  AamHeaderToOld(h, MutableByteView(old.data(), old.size()));
  // The 8.x name is a length byte, at most 46 characters in bytes 1 to 46, and a NUL at 47. The
  // rest of a longer name is lost, so the way back yields only the first 46.
  EXPECT_EQ(old[0], 46);
  EXPECT_EQ(old[47], 0);
  EXPECT_EQ(old[48], '*');
  EXPECT_EQ(old[49], h.Flags);
  EXPECT_EQ(old[254], 0x03);  // marker 0xFC03
  EXPECT_EQ(old[255], 0xFC);
  for (size_t i = 448; i < 512; ++i) EXPECT_EQ(old[i], 0);
  AamHeader back;
  ASSERT_TRUE(AamHeaderFromOld(ByteView(old.data(), old.size()), back));
  EXPECT_EQ(back.Marker, kAamMarker);
  EXPECT_EQ(std::string(back.DataName), std::string(h.DataName, 46));
  EXPECT_EQ(back.RecordLength, 80);
  EXPECT_EQ(back.KeyLength[0], 20);
  EXPECT_EQ(back.KeyColumn(1), 30);
  EXPECT_EQ(back.KeyStart[94], 5);
  EXPECT_EQ(back.KeyLength[95], 0);
  EXPECT_EQ(back.OsType, 0);
  // The other byte order's markers ask for a swap.
  for (uint16_t marker : {0x03FC, 0x02FD}) {
    // 0x03FC is stored as FC 03, the mirror of the 03 FC checked above. Both foreign markers
    // become the one swapped marker of the current form.
    old[254] = static_cast<uint8_t>(marker & 0xFF);
    old[255] = static_cast<uint8_t>(marker >> 8);
    ASSERT_TRUE(AamHeaderFromOld(ByteView(old.data(), old.size()), back));
    EXPECT_EQ(back.Marker, kAamMarkerSwapped);
  }
  // One byte short of the 512-byte form is refused.
  EXPECT_FALSE(AamHeaderFromOld(ByteView(old.data(), 511), back));
}

TEST(AamFormat, ValidationKeepsScansInsideTheRecord) {
  const ErrorCode bad = MakeError('I', 0x80);
  EXPECT_EQ(AamValidateHeader(SampleHeader(), kAamMaxKeys), kOk);
  struct {
    const char* name;
    void (*change)(AamHeader&);
  } cases[] = {
      {"zero record length", [](AamHeader& h) { h.RecordLength = 0; }},
      {"key past the record", [](AamHeader& h) { h.KeyLength[0] = 81; }},
      {"excluded key past the record", [](AamHeader& h) { h.KeyStart[1] = static_cast<int16_t>(0x8000 | 75); }},
      {"selection past the record", [](AamHeader& h) { h.SelectPosition = 79; }},
      {"selection longer than its value", [](AamHeader& h) { h.SelectLength = 9; }},
      {"unknown selection operator", [](AamHeader& h) { h.SelectOperator = '<'; }},
      {"name without NUL", [](AamHeader& h) { memset(h.DataName, 'a', sizeof h.DataName); }},
  };
  for (auto& c : cases) {
    // Each case gets a fresh sample, so a single fault decides the result. The excluded key ends
    // at 75 + 10 = 85, past 80, which shows that excluded keys are checked too, with the flag bit
    // masked off. The selection at 79 ends at 81. A selection length of 9 still fits the record
    // (10 + 9 = 19) and fails only against the stored value.
    AamHeader h = SampleHeader();
    c.change(h);
    EXPECT_EQ(AamValidateHeader(h, kAamMaxKeys), bad) << c.name;
  }
  AamHeader full = SampleHeader();
  for (int k = 0; k < kAamMaxKeys; ++k) {
    full.KeyStart[k] = 0;
    full.KeyLength[k] = 1;
  }
  EXPECT_EQ(AamValidateHeader(full, kAamMaxKeys), kOk);
  // The key limit comes from the caller because the 8.x form holds fewer keys: the same full table
  // passes one limit and fails the other.
  EXPECT_EQ(AamValidateHeader(full, kAamOldMaxKeys), bad);
}

TEST(AamFormat, SlotArithmetic) {
  // Slot 2048 is the first slot of group 1; slot 13 is byte 1, bit 5.
  EXPECT_EQ(AamGroupBaseOf(2047), 0u);
  EXPECT_EQ(AamGroupBaseOf(2048), 256u);
  EXPECT_EQ(AamSlotByteOf(13), 1);
  EXPECT_EQ(AamSlotMaskOf(13), 0x20);
  // Byte 491 is the last one of slot 5, as the division rounds down.
  EXPECT_EQ(AamSlotOf(82 * 5 + 81, 82), 5u);
  // Position arithmetic has to stay 64-bit: 2^40 / 2048 is group 2^29, whose base of 2^37 would
  // not fit in 32 bits.
  EXPECT_EQ(AamGroupBaseOf(uint64_t{1} << 40), (uint64_t{1} << 29) * 256);
}

}  // namespace
}  // namespace talfm
