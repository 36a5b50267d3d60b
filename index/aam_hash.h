// Trigram hashing of the associative index.
//
// Every key field of a record is cut into windows of three characters; each window (and, at the field's edges,
// the anchored one- and two-character fragments) is weighed through three 256-byte weight tables and folded into
// a hash value 1..255. The index files store one bit sector per hash value, so these tables and the order of the
// steps below are part of the file format: the engine and the index builder both hash through this file only.
#pragma once

#include <cstddef>
#include <cstdint>

namespace talfm {

struct AamHeader;

// Flags of AamHashField.
constexpr uint8_t kAamHashLeft = 0x01;   // the left-anchor fragments of the field
constexpr uint8_t kAamHashRight = 0x02;  // the right-anchor fragments of the field

// Skip character of record hashing (never weighed anyway).
constexpr int kAamRecordSkip = 0xFF;

// The character rules of one file: terminator bytes of the data file, the loaded upper-case translation table
// (null: the built-in map) and whether the index is of the 8.x form (no key-number term in the hash).
struct AamTextRules {
  uint8_t TerminatorLength = 1;
  uint8_t Terminator1 = '\r';
  uint8_t Terminator2 = 0;
  bool OldForm = false;
  const uint8_t* UpperTable = nullptr;
};

// Ordinal of a character (0 for characters that are never part of a hashed window).
uint8_t AamOrdinal(uint8_t c);
// The weight tables: position 0, 1 or 2 of a window; folded = the case-folded set.
const uint8_t* AamWeights(int position, bool folded);
// The built-in upper-case map (the default case table of text comparison).
const uint8_t* AamDefaultUpper();

// Hashes one field of length columns that starts at text[0] (column = its start column, for TAB arithmetic).
// available bounds every read: text[0..available) is all the record text there is. For every hash value h
// produced, hashFlags[h] |= orValue. Returns 2 when at least one hash was produced, else 0.
int AamHashField(uint8_t flags, const uint8_t* text, size_t available, uint32_t column, int skip, bool fold,
                 uint8_t orValue, uint8_t* hashFlags, uint32_t length, const AamTextRules& rules, int keyNumber);

// Hashes every key field of one record (record[0..available), the text from the record's first byte): clears
// bit in all 256 hash flags, then ORs bit into the flag of every hash the keys produce.
void AamHashRecordText(const AamHeader& header, const AamTextRules& rules, const uint8_t* record, size_t available,
                       uint8_t bit, uint8_t* hashFlags);

// Key number of a query key from its two characters (blank or digit, then a digit): the 0-based key index, or -1
// when a character is not a digit or the number is 00.
int AamKeyNumber(uint8_t tens, uint8_t units);

}  // namespace talfm
