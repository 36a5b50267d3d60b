// Weight tables and trigram hashing of the associative index.
#include "index/aam_hash.h"

#include <array>

#include "index/aam_format.h"

namespace talfm {

namespace {

constexpr uint8_t OrdinalOf(int c) {
  if (c >= 0x30 && c <= 0x39) return static_cast<uint8_t>(c - 0x30 + 1);
  if (c >= 0x41 && c <= 0x5A) return static_cast<uint8_t>(c - 0x41 + 11);
  if (c >= 0x61 && c <= 0x7A) return static_cast<uint8_t>(c - 0x61 + 37);
  if (c >= 0x21 && c <= 0x2F) return static_cast<uint8_t>(c - 0x21 + 63);
  if (c >= 0x3A && c <= 0x40) return static_cast<uint8_t>(c - 0x3A + 78);
  if (c >= 0x5B && c <= 0x60) return static_cast<uint8_t>(c - 0x5B + 85);
  if (c >= 0x7B && c <= 0x7E) return static_cast<uint8_t>(c - 0x7B + 91);
  if (c >= 0x80 && c <= 0xFE) return static_cast<uint8_t>(c - 32);
  return 0;
}

constexpr std::array<uint8_t, 256> MakeUpper() {
  std::array<uint8_t, 256> u{};
  for (int c = 0; c < 256; ++c) u[c] = static_cast<uint8_t>(c);
  for (int c = 0x61; c <= 0x7A; ++c) u[c] = static_cast<uint8_t>(c - 0x20);
  u[0x81] = 0x9A;
  u[0x82] = 0x90;
  u[0x84] = 0x8E;
  u[0x86] = 0x8F;
  u[0x87] = 0x80;
  u[0x91] = 0x92;
  u[0x94] = 0x99;
  u[0xA4] = 0xA5;
  return u;
}

constexpr std::array<uint8_t, 256> kUpper = MakeUpper();

// Weights of the plain set: position 0 weighs 100 x ordinal, 1 weighs 10 x ordinal, 2 the ordinal, all mod 256;
// a non-zero ordinal whose product is 0 mod 256 gets a replacement weight.
constexpr std::array<uint8_t, 256> MakePlain(int position) {
  std::array<uint8_t, 256> w{};
  const int factor = position == 0 ? 100 : position == 1 ? 10 : 1;
  for (int c = 0; c < 256; ++c) w[c] = static_cast<uint8_t>((factor * OrdinalOf(c)) % 256);
  if (position == 0) {
    w['"'] = 255;
    w[0xA0] = 1;
    w[0xE0] = 1;
  } else if (position == 1) {
    w[0xA0] = 1;
  }
  return w;
}

constexpr std::array<uint8_t, 256> MakeFolded(int position) {
  std::array<uint8_t, 256> plain = MakePlain(position);
  std::array<uint8_t, 256> w{};
  for (int c = 0; c < 256; ++c) w[c] = plain[kUpper[c]];
  // Stored files depend on this one exception: a folded window never has 0xA0 in its middle.
  if (position == 1) w[0xA0] = 0;
  return w;
}

constexpr std::array<std::array<uint8_t, 256>, 3> kPlain = {MakePlain(0), MakePlain(1), MakePlain(2)};
constexpr std::array<std::array<uint8_t, 256>, 3> kFolded = {MakeFolded(0), MakeFolded(1), MakeFolded(2)};

static_assert(kPlain[0][0x30] == 100 && kPlain[1][0x30] == 10 && kPlain[2][0x30] == 1);
static_assert(kPlain[0][0x41] == 76 && kPlain[1][0x41] == 110 && kPlain[2][0x41] == 11);
static_assert(kPlain[0][0x61] == 116 && kPlain[1][0x61] == 114 && kPlain[2][0x61] == 37);
static_assert(kPlain[0][0x21] == 156 && kPlain[1][0x21] == 118 && kPlain[2][0x21] == 63);
static_assert(kPlain[0][0x80] == 128 && kPlain[1][0x80] == 192 && kPlain[2][0x80] == 96);

// One hashing pass over a field: the reads are bounded by the record text available.
struct FieldHasher {
  const uint8_t* text;
  size_t available;
  int skip;
  const uint8_t* upper;  // translation before weighing, or null
  const uint8_t* w0;
  const uint8_t* w1;
  const uint8_t* w2;
  const AamTextRules& rules;
  uint8_t orValue;
  uint8_t* flags;
  uint32_t k;
  int produced = 0;

  // The byte at index i of the field, or -1 past the record text.
  int Raw(ptrdiff_t i) const {
    return (i >= 0 && static_cast<size_t>(i) < available) ? text[i] : -1;
  }
  int T(ptrdiff_t i) const {
    int c = Raw(i);
    return (c >= 0 && upper) ? upper[c] : c;
  }
  // True when the byte at index i ends the record: past the text, or the terminator starts there.
  bool EndsRecord(ptrdiff_t i) const {
    int c = Raw(i);
    if (c < 0) return true;
    if (c != rules.Terminator1) return false;
    return rules.TerminatorLength < 2 || Raw(i + 1) == rules.Terminator2;
  }
  void Emit(uint32_t sum) {
    uint8_t h = static_cast<uint8_t>(sum & 0xFF);
    if (h == 0) h = 1;
    flags[h] |= orValue;
    produced = 2;
  }
};

}  // namespace

uint8_t AamOrdinal(uint8_t c) { return OrdinalOf(c); }

const uint8_t* AamWeights(int position, bool folded) {
  return folded ? kFolded[position].data() : kPlain[position].data();
}

const uint8_t* AamDefaultUpper() { return kUpper.data(); }

int AamHashField(uint8_t flags, const uint8_t* text, size_t available, uint32_t column, int skip, bool fold,
                 uint8_t orValue, uint8_t* hashFlags, uint32_t length, const AamTextRules& rules, int keyNumber) {
  const auto& set = fold ? kFolded : kPlain;
  FieldHasher f{text,        available,   skip,        (fold && rules.UpperTable) ? rules.UpperTable : nullptr,
                set[0].data(), set[1].data(), set[2].data(), rules, orValue, hashFlags,
                rules.OldForm ? 0u : static_cast<uint32_t>((3 * keyNumber) % 256)};
  if (length == 0) return 0;
  const uint8_t* w0 = f.w0;
  const uint8_t* w1 = f.w1;
  const uint8_t* w2 = f.w2;
  const uint32_t k = f.k;

  // Left fragments: the first characters as the last positions of a window that begins before the field.
  if (flags & kAamHashLeft) {
    int a = f.T(0);
    if (a >= 0 && a != skip && w2[a] != 0) {
      f.Emit(w2[a] + k);
      if (length > 1) {
        int b = f.T(1);
        if (b >= 0 && b != skip && w2[b] != 0) f.Emit(w1[a] + w2[b] + k);
      }
    }
  }

  // Windows of three characters.
  ptrdiff_t p = 0;
  ptrdiff_t end = static_cast<ptrdiff_t>(length) - 2;
  uint32_t col = column;
  while (p < end) {
    const uint32_t x = col;
    col = x + 1;
    int a = f.T(p);
    if (a == skip) {
      p += 1;
      continue;
    }
    if (a < 0 || w0[a] == 0) {
      if (f.EndsRecord(p)) return f.produced;
      if (f.Raw(p) == '\t') {
        col = (x | 7) + 1;
        end -= static_cast<ptrdiff_t>(col - x - 1);
      }
      p += 1;
      continue;
    }
    int b = f.T(p + 1);
    if (b == skip) {
      p += 1;
      continue;
    }
    if (b < 0 || w1[b] == 0) {
      if (f.EndsRecord(p + 1)) return f.produced;
      if (f.Raw(p + 1) == '\t') {
        col = ((x + 1) | 7) + 1;
        end -= static_cast<ptrdiff_t>(col - (x + 1) - 1);
        p += 1;  // over the TAB as well
      }
      p += 1;
      continue;
    }
    int c = f.T(p + 2);
    if (c == skip) {
      p += 1;
      continue;
    }
    if (c < 0 || w2[c] == 0) {
      if (f.EndsRecord(p + 2)) return f.produced;
      if (f.Raw(p + 2) == '\t') {
        col = ((x + 2) | 7) + 1;
        end -= static_cast<ptrdiff_t>(col - (x + 2) - 1);
        p += 2;  // over a, b and the TAB
      }
      p += 1;
      continue;
    }
    f.Emit(w0[a] + w1[b] + w2[c] + k);
    p += 1;
  }

  // Right fragments: the last characters as the first positions of a window that runs past the field.
  if (flags & kAamHashRight) {
    if (length < 2) {
      int a = f.T(p);
      if (a >= 0 && a != skip && w0[a] != 0) f.Emit(w0[a] + k);
    } else {
      if (p > end) p -= 1;
      if (p <= end) {
        int z = f.T(p + 1);
        if (z >= 0 && z != skip && w0[z] != 0) {
          f.Emit(w0[z] + k);
          int y = f.T(p);
          if (y >= 0 && y != skip && w0[y] != 0) f.Emit(w0[y] + w1[z] + k);
        }
      }
    }
  }
  return f.produced;
}

void AamHashRecordText(const AamHeader& header, const AamTextRules& rules, const uint8_t* record, size_t available,
                       uint8_t bit, uint8_t* hashFlags) {
  const uint8_t clear = static_cast<uint8_t>(~bit);
  for (int h = 0; h < 256; ++h) hashFlags[h] &= clear;
  const bool fold = (header.Flags & kAamFlagFold) != 0;
  const bool walk = header.Variable() || header.Compressed();
  for (int key = 0; key < kAamMaxKeys && header.KeyLength[key] != 0; ++key) {
    if (header.KeyIsExcluded(key)) continue;
    const uint32_t start = header.KeyColumn(key);
    size_t offset = start;
    if (walk) {
      // Walk the record by columns (a TAB advances to the next multiple of 8) up to the key's start column.
      size_t i = 0;
      uint32_t columnAt = 0;
      bool found = false;
      while (i < available) {
        uint8_t c = record[i];
        if (c == rules.Terminator1 &&
            (rules.TerminatorLength < 2 || (i + 1 < available && record[i + 1] == rules.Terminator2)))
          break;
        uint32_t next = c == '\t' ? ((columnAt | 7) + 1) : columnAt + 1;
        if (columnAt == start || (c == '\t' && next > start)) {
          found = true;
          break;
        }
        columnAt = next;
        ++i;
      }
      if (!found) continue;  // the record ends before this key
      offset = i;
    } else if (offset >= available) {
      continue;
    }
    AamHashField(kAamHashLeft | kAamHashRight, record + offset, available - offset, start, kAamRecordSkip, fold,
                 bit, hashFlags, header.KeyLength[key], rules, key + 1);
  }
}

int AamKeyNumber(uint8_t tens, uint8_t units) {
  if (units < '0' || units > '9') return -1;
  int value;
  if (tens == ' ')
    value = units - '0';
  else if (tens >= '0' && tens <= '9')
    value = (tens - '0') * 10 + (units - '0');
  else
    return -1;
  return value - 1;  // 00 gives -1
}

}  // namespace talfm
