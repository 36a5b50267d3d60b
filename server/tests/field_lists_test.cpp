// Item lists of the other byte order and the checks of lists that arrive in requests.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fileio/bytes.h"
#include "server/field_lists.h"

namespace talfm {
namespace {

// Words in the other byte order, data bytes as they are.
struct Foreign {
  std::vector<uint8_t> b;
  Foreign& W(uint32_t v) {
    uint32_t s = SwapU32(v);
    size_t at = b.size();
    b.resize(at + 4);
    std::memcpy(b.data() + at, &s, 4);
    return *this;
  }
  Foreign& Bytes(std::vector<uint8_t> d) {
    b.insert(b.end(), d.begin(), d.end());
    return *this;
  }
  uint32_t Host(size_t word) const {
    uint32_t v;
    std::memcpy(&v, b.data() + word * 4, 4);
    return v;
  }
};

TEST(SwapItemList, ConvertsTagsAndLengthsButNotData) {
  Foreign f;
  f.W(0x602).W(5).Bytes({'1', '2', '3', '4', '5', 0, 0, 0})  // length 5 skips 8 data bytes
      .W(0x502).Bytes({'a', 'b', 'c', 0xFF})                  // the 0xFF in the last byte of a word
      .W(0x102).W(7)
      .W(0x101).Bytes({'|', 0, 0, 0})
      .W(0x601).W(2).Bytes({'Q', 'R', 0, 0})
      .W(0);
  std::vector<uint8_t> data = f.b;
  ASSERT_TRUE(SwapItemList(f.b.data(), f.b.size() / 4, true));
  EXPECT_EQ(f.Host(0), 0x602u);
  EXPECT_EQ(f.Host(1), 5u);
  EXPECT_EQ(0, std::memcmp(f.b.data() + 8, "12345", 5));
  EXPECT_EQ(f.Host(4), 0x502u);
  EXPECT_EQ(0, std::memcmp(f.b.data() + 20, data.data() + 20, 4));
  EXPECT_EQ(f.Host(6), 0x102u);
  EXPECT_EQ(f.Host(7), 7u);
  EXPECT_EQ(f.Host(8), 0x101u);
  EXPECT_EQ(f.b[36], '|');
  EXPECT_EQ(f.Host(10), 0x601u);
  EXPECT_EQ(f.Host(11), 2u);
  EXPECT_EQ(f.b[48], 'Q');
  EXPECT_EQ(f.Host(13), 0u);
  EXPECT_TRUE(ValidateItemList({f.b.data(), f.b.size()}, true));
}

TEST(SwapItemList, ReadListsCarryNoData) {
  Foreign f;
  f.W(0x603).W(10).W(0x602).W(7 * 256 + 4).W(0);
  ASSERT_TRUE(SwapItemList(f.b.data(), f.b.size() / 4, false));
  EXPECT_EQ(f.Host(1), 10u);
  EXPECT_EQ(f.Host(2), 0x602u);
  EXPECT_EQ(f.Host(3), 7u * 256 + 4);
  EXPECT_EQ(f.Host(4), 0u);
}

TEST(ValidateItemList, RefusesItemsPastTheEnd) {
  struct Case {
    const char* name;
    std::vector<uint32_t> words;
    bool carriesData;
    bool ok;
  } cases[] = {
      {"text length past the list", {0x603, 40, 0x41414141}, true, false},
      {"numeric length past the list", {0x602, 0xFFFFFFFF}, true, false},
      {"raw item without its data word", {0x601, 2}, true, false},
      {"literal without its end byte", {0x502, 0x41414141}, true, false},
      {"column without its word", {0x102}, false, false},
      {"numeric read wider than the template", {0x602, 153 * 256}, false, false},
      {"numeric read of the widest template", {0x602, 152 * 256, 0}, false, true},
      {"read list", {0x603, 5000, 0x101, '|', 17, 0}, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes(c.words.size() * 4);
    std::memcpy(bytes.data(), c.words.data(), bytes.size());
    EXPECT_EQ(ValidateItemList({bytes.data(), bytes.size()}, c.carriesData), c.ok);
    std::vector<uint8_t> swapped = bytes;
    for (size_t i = 0; i < c.words.size(); ++i) {
      uint32_t v = SwapU32(c.words[i]);
      std::memcpy(swapped.data() + i * 4, &v, 4);
    }
    // The conversion never walks past the list, whatever its items claim.
    SwapItemList(swapped.data(), c.words.size(), c.carriesData);
  }
}

}  // namespace
}  // namespace talfm

namespace talfm {
namespace {

std::string Converted(std::string field, uint32_t point, bool* ok = nullptr) {
  bool good = ConvertNumeric(reinterpret_cast<uint8_t*>(field.data()), static_cast<uint32_t>(field.size()), point);
  if (ok) *ok = good;
  return good ? field : "malformed";
}

// Record characters of a numeric field and what the client reads; the sign of a value between -1 and 0 stays.
TEST(NumericFields, ReadConversions) {
  struct Case {
    const char* record;
    uint32_t point;
    const char* read;
  };
  const Case cases[] = {
      {"-0.50", 2, " -.50"},
      {"-0.05", 2, " -.05"},
      {" -.5", 2, " -.5"},
      {"-0.5", 2, " -.5"},
      {"-.50", 1, "-.50"},
      {" 0.50", 2, "  .50"},
      {"0.00", 1, " .00"},
      {"   0", 4, "   0"},
      {"    ", 4, "   0"},
      {"12.50", 2, "12.50"},
      {"-12.5", 3, "-12.5"},
      {"-1   ", 2, "-1.00"},
      {"  12   ", 4, "  12.00"},
      {"  .5}", 2, " -.50"},   // overpunch: -0.50
      {"0.0J", 1, "-.01"},     // overpunch: -0.01
      {"   J", 4, "  -1"},
      {"  1K", 4, " -12"},
      {"001K", 4, " -12"},
      {"-", 1, "malformed"},
      {"--1", 3, "malformed"},
      {"-0", 2, "malformed"},  // a sign without digits
      {"1-2", 3, "malformed"},
      {"12,5", 2, "malformed"},
      {"-1J", 3, "malformed"}, // two signs
      {"1J", 2, "malformed"},  // an overpunch with no blank for its sign
  };
  for (const Case& c : cases) EXPECT_EQ(Converted(c.record, c.point), c.read) << "'" << c.record << "'";
}

// What a numeric write item puts into the record with each of the per-field flags, and what a read of that record
// gives back: the value the client wrote, its sign included.
TEST(NumericFields, WriteAndReadBack) {
  constexpr uint32_t kZeros = 0x04, kOverpunch = 0x20;
  struct Case {
    const char* data;
    uint32_t point;
    uint32_t flags;
    const char* written;
    const char* read;
  };
  const Case cases[] = {
      {"-0.50", 2, 0, "-0.50", " -.50"},
      {"-0.50", 2, kZeros, "-0.50", " -.50"},
      {"-0.50", 2, kOverpunch, " 0.5}", " -.50"},
      {"-0.50", 2, kZeros | kOverpunch, "00.5}", " -.50"},
      {" -.50", 2, 0, " -.50", " -.50"},
      {" -.50", 2, kZeros, "-0.50", " -.50"},
      {" -.05", 2, kOverpunch, "  .0N", " -.05"},
      {"-0.05", 2, kZeros | kOverpunch, "00.0N", " -.05"},
      {"    0", 5, 0, "    0", "    0"},
      {"    0", 5, kZeros, "00000", "    0"},
      {"    0", 5, kOverpunch, "    0", "    0"},
      {" -12", 4, kOverpunch, "  1K", " -12"},
      {" -12", 4, kZeros | kOverpunch, "001K", " -12"},
      {" -12", 4, kZeros, "-012", " -12"},
      {"12.50", 2, kOverpunch, "12.50", "12.50"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("'") + c.data + "' flags " + std::to_string(c.flags));
    std::vector<uint8_t> out;
    FormatNumeric(reinterpret_cast<const uint8_t*>(c.data), static_cast<uint32_t>(std::strlen(c.data)), c.flags, out);
    std::string written(out.begin(), out.end());
    EXPECT_EQ(written, c.written);
    EXPECT_EQ(Converted(written, c.point), c.read);
  }
}

}  // namespace
}  // namespace talfm
