// Trigram hashing: the hash values that stored index files depend on, byte for byte.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "index/aam_format.h"
#include "index/aam_hash.h"

namespace talfm {
namespace {

// Checks which of the 256 hash values a field or a whole record sets, since a changed value would
// make existing index files miss their records. This helper hashes one field into an empty array,
// where the index is the hash value and the bit marks the slot, and returns the values found. On
// the way it checks that the result is 2 when something was hashed and 0 when nothing was, and
// that value 0 stays unused. The record tests build their expectation from single-field hashes, so
// they rely on the table of exact values being right.
std::set<int> Hashes(const std::string& text, uint8_t flags, uint32_t length, int skip, bool fold, bool oldForm,
                     int key, uint32_t column = 0) {
  uint8_t bits[256] = {};
  AamTextRules rules;
  rules.OldForm = oldForm;
  int r = AamHashField(flags, reinterpret_cast<const uint8_t*>(text.data()), text.size(), column, skip, fold, 0x80,
                       bits, length, rules, key);
  std::set<int> out;
  for (int h = 0; h < 256; ++h)
    if (bits[h] & 0x80) out.insert(h);
  EXPECT_EQ(r, out.empty() ? 0 : 2) << text;
  EXPECT_EQ(bits[0], 0) << "hash value 0 does not exist";
  return out;
}

struct HashCase {
  const char* name;
  std::string text;
  uint8_t flags;
  // Counts columns, not bytes: in the TAB row five bytes fill 11 columns, A at 0, blanks at 1 to 7
  // and BCD at 8 to 10.
  uint32_t length;
  // The don't-care character. Most rows pass 0xFF, which has weight 0 and is never hashed anyway.
  int skip;
  bool fold;
  bool oldForm;
  int key;
  std::set<int> expected;
};

// The current form adds three times the one-based key number, modulo 256, to the 8.x value. The
// first letter of ABC gives 11 in the 8.x form, 14 for key 1 and 17 for key 2. For key 85 the term
// is 255, which brings the sum for "0" to 0, and that is stored under 1.
TEST(AamHash, FieldHashesAreByteExact) {
  // For ABC, 14 stands for the first letter, 125 for the first two, 212 for the three-letter
  // window, and 23 and 53 for the fragments at the field's end. Rows without the right anchor, or
  // whose record ends inside the field, lack the end fragments. BCD is window 67 both in ABCD and
  // behind the TAB.
  const HashCase cases[] = {
      {"three letters, both anchors", "ABC", 3, 3, 0xFF, false, false, 1, {14, 23, 53, 125, 212}},
      {"one character", "A", 3, 1, 0xFF, false, false, 1, {14, 79}},
      {"two characters, no window", "AB", 3, 2, 0xFF, false, false, 1, {14, 125, 179, 199}},
      {"key 2 adds 6", "ABC", 3, 3, 0xFF, false, false, 2, {17, 26, 56, 128, 215}},
      {"8.x form, key 1", "ABC", 3, 3, 0xFF, false, true, 1, {11, 20, 50, 122, 209}},
      {"8.x form, key 2 same", "ABC", 3, 3, 0xFF, false, true, 2, {11, 20, 50, 122, 209}},
      {"free fragment: windows only", "ABCD", 0, 4, '?', false, false, 1, {67, 212}},
      {"sum 0 stored under 1", "0", kAamHashLeft, 1, 0xFF, false, false, 85, {1}},
      {"blanks hash to nothing", "   ", 3, 3, 0xFF, false, false, 1, {}},
      {"control and DEL break windows", "A\x01" "B\x7F" "C", 0, 5, 0xFF, false, false, 1, {}},
      {"TAB stands for blanks to column 8", "A\tBCD", 3, 11, 0xFF, false, false, 1, {14, 67, 123, 163}},
      {"don't-care character is never weighed", "A?C", kAamHashLeft, 3, '?', false, false, 1, {14}},
      {"terminator ends the record, no right fragments", "AB\rCD", 3, 5, 0xFF, false, false, 1, {14, 125}},
      {"plain 0xA0 in the middle is weighed", "A\xA0" "B", 0, 3, 0xFF, false, false, 1, {92}},
      {"folded 0xA0 in the middle breaks the window", "A\xA0" "B", 0, 3, 0xFF, true, false, 1, {}},
      {"folded lower case weighs as upper", "abc", 3, 3, 0xFF, true, false, 1, {14, 23, 53, 125, 212}},
  };
  for (const HashCase& c : cases)
    EXPECT_EQ(Hashes(c.text, c.flags, c.length, c.skip, c.fold, c.oldForm, c.key), c.expected) << c.name;
}

TEST(AamHash, WeightTablesAndFolding) {
  // Sample rows W0/W1/W2 and the replacements of products that are 0 mod 256.
  EXPECT_EQ(AamWeights(0, false)['"'], 255);
  // Weight 0 marks a character that is not hashed, so a product that comes out as 0 has to become
  // 1 to keep its character in the index.
  EXPECT_EQ(AamWeights(0, false)[0xA0], 1);
  EXPECT_EQ(AamWeights(0, false)[0xE0], 1);
  EXPECT_EQ(AamWeights(1, false)[0xA0], 1);
  EXPECT_EQ(AamWeights(1, true)[0xA0], 0);
  for (int c : {0x00, 0x09, 0x20, 0x7F, 0xFF})
    for (int pos = 0; pos < 3; ++pos) EXPECT_EQ(AamWeights(pos, false)[c], 0) << c;
  // Ordinals count from the blank: 126 - 32 = 94 and 254 - 32 = 222.
  EXPECT_EQ(AamOrdinal('~'), 94);
  EXPECT_EQ(AamOrdinal(0xFE), 222);
  // Code-page-437 pairs fold alike.
  EXPECT_EQ(Hashes("A\x84" "B", 3, 3, 0xFF, true, false, 1), Hashes("A\x8E" "B", 3, 3, 0xFF, true, false, 1));
  // Without folding the two must differ, otherwise the check above would prove nothing.
  EXPECT_NE(Hashes("A\x84" "B", 3, 3, 0xFF, false, false, 1), Hashes("A\x8E" "B", 3, 3, 0xFF, false, false, 1));
}

TEST(AamHash, LoadedUpperTableTranslatesBeforeWeighing) {
  uint8_t table[256];
  for (int c = 0; c < 256; ++c) table[c] = static_cast<uint8_t>(c);
  table['x'] = 'A';  // a private folding: x weighs as A
  // The rules hold only a pointer to the table, which must outlive them.
  AamTextRules rules;
  rules.UpperTable = table;
  uint8_t a[256] = {}, b[256] = {};
  AamHashField(3, reinterpret_cast<const uint8_t*>("xBC"), 3, 0, 0xFF, true, 1, a, 3, rules, 1);
  AamHashField(3, reinterpret_cast<const uint8_t*>("ABC"), 3, 0, 0xFF, true, 1, b, 3, rules, 1);
  EXPECT_EQ(0, memcmp(a, b, 256));
  // Without folding the table is not used.
  uint8_t c[256] = {};
  AamHashField(3, reinterpret_cast<const uint8_t*>("xBC"), 3, 0, 0xFF, false, 1, c, 3, rules, 1);
  EXPECT_NE(0, memcmp(a, c, 256));
}

TEST(AamHash, RecordHashingWalksVariableRecords) {
  AamHeader h;
  h.Flags = kAamFlagVariable;
  h.RecordLength = 40;
  h.KeyStart[0] = 0;
  h.KeyLength[0] = 3;
  h.KeyStart[1] = 20;
  h.KeyLength[1] = 3;
  h.KeyStart[2] = 4;
  h.KeyLength[2] = 3;
  AamTextRules rules;
  // Key 2 lies past the record's end; keys 1 and 3 are still hashed.
  std::string rec = "ABC ABC\r";
  uint8_t bits[256] = {};
  AamHashRecordText(h, rules, reinterpret_cast<const uint8_t*>(rec.data()), rec.size(), 0x01, bits);
  std::set<int> got;
  for (int i = 0; i < 256; ++i)
    if (bits[i] & 1) got.insert(i);
  std::set<int> expected = Hashes("ABC", 3, 3, 0xFF, false, false, 1);
  // The third key keeps its own number although key 2 was skipped; renumbering it would put its
  // bits under other values.
  for (int v : Hashes("ABC", 3, 3, 0xFF, false, false, 3)) expected.insert(v);
  EXPECT_EQ(got, expected);

  // A TAB that covers the start column starts the field: "\tABC" puts ABC at column 8.
  h.KeyStart[0] = 6;
  h.KeyLength[0] = 5;
  // A zero length ends the key list, so the third entry, still filled in, no longer counts.
  h.KeyLength[1] = 0;
  std::string tabbed = "\tABC\r";
  uint8_t bits2[256] = {};
  AamHashRecordText(h, rules, reinterpret_cast<const uint8_t*>(tabbed.data()), tabbed.size(), 0x02, bits2);
  // The same field hashed directly: its first byte, the TAB, is taken to stand at column 6 and
  // reaches to column 8, so ABC fills columns 8 to 10 of the field 6 to 10.
  uint8_t direct[256] = {};
  AamHashField(3, reinterpret_cast<const uint8_t*>(tabbed.data()), tabbed.size(), 6, 0xFF, false, 0x02, direct, 5,
               rules, 1);
  EXPECT_EQ(0, memcmp(bits2, direct, 256));
  // Guards against two empty arrays comparing equal.
  EXPECT_EQ(direct[212] & 0x02, 0x02);  // the ABC window of key 1

  // Excluded keys are never hashed; the bit is cleared from every flag first.
  h.KeyStart[0] = static_cast<int16_t>(kAamKeyExcluded | 0);
  h.KeyLength[0] = 3;
  uint8_t bits3[256];
  // Bit 0x02 is this record's slot and has to go; 0x01 belongs to another slot in the same byte
  // and has to survive.
  memset(bits3, 0x03, sizeof bits3);
  AamHashRecordText(h, rules, reinterpret_cast<const uint8_t*>(rec.data()), rec.size(), 0x02, bits3);
  for (int i = 0; i < 256; ++i) EXPECT_EQ(bits3[i], 0x01);
}

// The result is zero-based, while AamHashField takes one-based numbers. A leading blank is
// accepted, a trailing one is not. "99" still gives 98, so the caller has to check the result
// against the key table.
TEST(AamHash, KeyNumbers) {
  struct {
    const char* two;
    int expected;
  } cases[] = {{"01", 0}, {" 1", 0}, {"96", 95}, {"99", 98}, {"00", -1}, {" 0", -1}, {"1 ", -1}, {"A1", -1},
               {"1A", -1}};
  for (auto& c : cases) EXPECT_EQ(AamKeyNumber(c.two[0], c.two[1]), c.expected) << c.two;
}

}  // namespace
}  // namespace talfm
