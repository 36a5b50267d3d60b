// The SORT and INDEX command language: file names, options, key ranges, selections, condition lists and
// reformat layouts, and the evaluation of condition lists during the sort phase.

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "fileio/file_names.h"
#include "fileio/ini_reader.h"
#include "utilities/sort_internal.h"
#include "utilities/utility_support.h"

namespace talfm {

namespace {

// Finds the entry of a column, or adds one (refused when it would be entry number limit or beyond).
KeyColumn* FindOrAddColumn(UtilityWork& w, uint32_t column, int limit) {
  // Columns are zero-based here. An existing entry is shared, so one column can serve as key,
  // selection and condition through its flags.
  for (int i = 0; i < w.Cmd.ColumnCount; ++i) {
    if (w.Cmd.Columns[i].Column == column) return &w.Cmd.Columns[i];
  }
  // Stopping one short of limit keeps a place for the end entry that SortParseCommand appends.
  if (w.Cmd.ColumnCount + 1 >= limit) return nullptr;
  KeyColumn& c = w.Cmd.Columns[w.Cmd.ColumnCount++];
  c = KeyColumn{static_cast<uint16_t>(column), 0, 0, 0, 0};
  return &c;
}

// Takes one file name at *p (at most 250 characters) into out: 1 taken, 0 omitted, or a negative code.
int TakeName(char*& p, char* out, size_t outSize) {
  // Clearing out first means an omitted name leaves an empty string. A blank, comma-ended or
  // missing name lets the following positional arguments keep their meaning.
  out[0] = 0;
  while (*p == ' ') ++p;
  // The end of the text or the start of the options means the name was left out; the marker itself
  // is not consumed.
  if (*p == 0 || *p == '-' || *p == ';') return 0;
  int n = ValidateFileName(p, out, static_cast<int>(std::strlen(p)), static_cast<int>(outSize < 251 ? outSize : 251),
                           true);
  // Code -2 from the name check is passed on as -107 and any other failure as -104; out is emptied
  // in both cases.
  if (n == -2) {
    out[0] = 0;
    return -107;
  }
  if (n < 0) {
    out[0] = 0;
    return -104;
  }
  p += n;
  while (*p == ' ') ++p;
  if (*p == ',') ++p;
  return out[0] ? 1 : 0;
}

void AppendHeader(UtilityWork& w, const char* text) {
  size_t used = std::strlen(w.Cmd.HeaderCommand);
  size_t n = std::strlen(text);
  // Text that does not fit is cut without an error, leaving room for the NUL.
  if (used + n >= sizeof w.Cmd.HeaderCommand) n = sizeof w.Cmd.HeaderCommand - 1 - used;
  std::memcpy(w.Cmd.HeaderCommand + used, text, n);
  w.Cmd.HeaderCommand[used + n] = 0;
}

void ListColumns(UtilityWork& w) {
  UtlMessage("  Col   Pos Char  Other\n");
  for (int i = 0; i < w.Cmd.ColumnCount; ++i) {
    const KeyColumn& c = w.Cmd.Columns[i];
    char line[200];
    // Columns and key positions are zero-based in the table and printed from 1; a column outside
    // the key shows position 0.
    int n = std::snprintf(line, sizeof line, "%5d %5d", c.Column + 1, (c.Flags & kColKey) ? c.KeyPosition + 1 : 0);
    if (c.Flags & (kColSelectDiffer | kColSelectEqual)) {
      n += std::snprintf(line + n, sizeof line - n, "  '%c'", c.Match);
    } else {
      n += std::snprintf(line + n, sizeof line - n, "     ");
    }
    static const struct {
      uint16_t flag;
      const char* text;
    } kNames[] = {{kColKey, "  Key;"},         {kColSelectDiffer, "  != match;"}, {kColSelectEqual, "  = match;"},
                  {kColCondition, "  extended;"}, {kColUpper, "  Upper Case;"},    {kColDescending, "  Descending;"}};
    for (const auto& k : kNames) {
      if (c.Flags & k.flag) n += std::snprintf(line + n, sizeof line - n, "%s", k.text);
    }
    std::snprintf(line + n, sizeof line - n, "\n");
    UtlMessage(line);
  }
}

// The definition file's separator and extensions (the index extension for INDEX only).
void ReadDefinitionFile(UtilityWork& w) {
  UtlDefinition d;
  // Without a definition file the separator and extensions keep the values they had.
  if (!UtlReadDefinition(d)) return;
  w.Rec.Separator = d.Separator;
  if (d.HasData) std::memcpy(w.Files.DataExt, d.DataExt, sizeof d.DataExt);
  if (w.Cmd.IsIndex && d.HasIndex) std::memcpy(w.Files.IndexExt, d.IndexExt, sizeof d.IndexExt);
}

}  // namespace

// Besides skipping blanks, this reads the connector between two conditions: 2 for '&', 3 for '|',
// and 4 when the list ends. Only a connector is consumed, so the closing quote stays for
// CondParse.
int LexSkipBlanks(char** cursor) {
  char* p = *cursor;
  while (*p == ' ') ++p;
  *cursor = p;
  if (*p == '&') {
    *cursor = p + 1;
    return 2;
  }
  if (*p == '|') {
    *cursor = p + 1;
    return 3;
  }
  return 4;
}

// Reads a number from 1 to 32767. On 0, which stands for an error, the caller's cursor has not
// moved.
int LexNumber(char** cursor) {
  char* p = *cursor;
  while (*p == ' ') ++p;
  if (!UtlIsDigit(*p)) return 0;
  long value = 0;
  while (UtlIsDigit(*p)) {
    value = value * 10 + (*p - '0');
    // Testing after each digit stops a long run of digits before value can overflow.
    if (value > 32767) return 0;
    ++p;
  }
  if (value < 1) return 0;
  *cursor = p;
  return static_cast<int>(value);
}

// A quoted literal: its length (1 to 299), its text (doubled quotes resolved in place) at *text, the cursor
// after the closing quote; 0 on error.
static int LexLiteralText(char** cursor, char** text) {
  char* p = *cursor;
  while (*p == ' ') ++p;
  if (*p != '\'') return 0;
  ++p;
  // The text is packed inside the command itself, so 'O''Brien' becomes O'Brien with length 7. The
  // result is not NUL-terminated, and the command text must outlive whatever keeps the pointer.
  char* start = p;
  char* out = p;
  for (;;) {
    if (*p == 0) return 0;
    if (*p == '\'') {
      if (p[1] == '\'') {
        *out++ = '\'';
        p += 2;
        continue;
      }
      break;
    }
    *out++ = *p++;
  }
  int length = static_cast<int>(out - start);
  // The text may already have been packed when the length is refused; only the cursor is left
  // unchanged.
  if (length < 1 || length > 299) return 0;
  *text = start;
  *cursor = p + 1;
  return length;
}

int LexLiteral(char** cursor) {
  char* text = nullptr;
  return LexLiteralText(cursor, &text);
}

// Returns 1 less, 2 greater, 3 equal, 4 not equal, 5 less or equal, 6 greater or equal, the codes
// CondEvalOne switches on. 0 means no operator.
int LexOperator(char** cursor) {
  char* p = *cursor;
  while (*p == ' ') ++p;
  char a = UtlLower(p[0]), b = p[0] ? UtlLower(p[1]) : 0;
  struct Op {
    const char* text;
    int op;
  };
  // The two-character forms are tried first; otherwise "<=" would match "<" and leave the "=" in
  // front of the literal.
  static const Op kTwo[] = {{"<=", 5}, {"le", 5}, {">=", 6}, {"ge", 6}, {"!=", 4}, {"<>", 4}};
  for (const Op& o : kTwo) {
    if (a == o.text[0] && b == o.text[1]) {
      *cursor = p + 2;
      return o.op;
    }
  }
  static const Op kOne[] = {{"<", 1}, {"l", 1}, {">", 2}, {"g", 2}, {"=", 3}, {"e", 3}, {"#", 4}, {"n", 4}};
  for (const Op& o : kOne) {
    if (a == o.text[0]) {
      *cursor = p + 1;
      return o.op;
    }
  }
  return 0;
}

// Parses a whole list such as 5='A' & 9>'M' into Conditions and returns the table entry of its
// highest column, here column 9. The caller puts the selection flag on that entry. As the table is
// later sorted by column, it comes after the other columns of the list.
KeyColumn* CondParse(UtilityWork& w, char** cursor) {
  char* p = *cursor;
  while (*p == ' ') ++p;
  bool quoted = *p == '"';
  if (quoted) ++p;
  // One condition list per command: a second one would run into the first.
  if (w.Cmd.ConditionCount != 0) return nullptr;
  uint32_t connector = 1;
  uint32_t highest = 0;
  for (;;) {
    if (w.Cmd.ConditionCount >= kMaxConditions) return nullptr;
    int column = LexNumber(&p);
    if (column == 0) return nullptr;
    int op = LexOperator(&p);
    if (op == 0) return nullptr;
    char* text = nullptr;
    int length = LexLiteralText(&p, &text);
    if (length == 0) return nullptr;
    KeyColumn* entry = FindOrAddColumn(w, static_cast<uint32_t>(column - 1), kMaxKeyColumns);
    if (!entry) return nullptr;
    entry->Flags |= kColCondition;
    Condition& c = w.Cmd.Conditions[w.Cmd.ConditionCount++];
    // The literal is kept as a pointer into the command text, not as a copy. Connector tells how
    // this condition joins the one before it; the first gets 1.
    c = Condition{connector, static_cast<uint32_t>(column - 1), static_cast<uint32_t>(length), text,
                  static_cast<uint32_t>(op), 0};
    if (static_cast<uint32_t>(column - 1) > highest) highest = static_cast<uint32_t>(column - 1);
    int next = LexSkipBlanks(&p);
    if (next == 4) break;
    connector = static_cast<uint32_t>(next);
  }
  // The end entry goes behind the last condition. ConditionCount may equal kMaxConditions here, so
  // the array needs one element more than that.
  w.Cmd.Conditions[w.Cmd.ConditionCount] = Condition{4, 0, 0, nullptr, 0, 0};
  // Quotes around the list must be paired: a missing closing quote and a closing quote without an
  // opening one are both refused.
  if (quoted) {
    if (*p != '"') return nullptr;
    ++p;
  } else if (*p == '"') {
    return nullptr;
  }
  *cursor = p;
  for (int i = 0; i < w.Cmd.ColumnCount; ++i) {
    if (w.Cmd.Columns[i].Column == highest) return &w.Cmd.Columns[i];
  }
  return nullptr;
}

// Expects the cursor on the option letter and handles two forms: p12=X compares one column with
// one character, and p= or p# introduces a condition list. Returns 1, or 0 with the caller's
// cursor unchanged.
int ParseSelectOption(UtilityWork& w, char** cursor) {
  char* p = *cursor;
  char letter = UtlLower(p[0]);
  ++p;
  bool primary = letter == 'p';
  if (*p == '=' || *p == '#') {
    // Extended form: a condition list.
    if (w.Cmd.SelectionParams > 0) return 0;
    bool equal = *p == '=';
    ++p;
    KeyColumn* carrier = CondParse(w, &p);
    if (!carrier) return 0;
    carrier->Flags |= equal ? kColSelectEqual : kColSelectDiffer;
    // Capital letters mark the extended form, which lets the test further down refuse a simple
    // selection after it.
    w.Cmd.SelectionKind = primary ? 'P' : 'S';
    if (w.Cmd.IsIndex && w.Cmd.SelectionCount < kMaxSelections) {
      uint8_t* s = w.Cmd.Selections[w.Cmd.SelectionCount++];
      uint16_t column = static_cast<uint16_t>(carrier->Column + 1);
      s[0] = static_cast<uint8_t>(column);
      s[1] = static_cast<uint8_t>(column >> 8);
      s[2] = equal ? 0x20 : 0x10;
      s[3] = 0;
    }
    ++w.Cmd.SelectionParams;
    *cursor = p;
    return 1;
  }
  if (w.Cmd.SelectionKind == 'P' || w.Cmd.SelectionKind == 'S') return 0;
  // In SORT, simple selections may not mix the letters p and s.
  if (w.Cmd.IsSort && w.Cmd.SelectionKind && (w.Cmd.SelectionKind == 'p') != primary) return 0;
  int column = 0;
  if (!UtlIsDigit(*p)) return 0;
  while (UtlIsDigit(*p)) {
    column = column * 10 + (*p - '0');
    if (column > 65535) return 0;
    ++p;
  }
  // The operator must be followed by a match character; the test of p[1] keeps the cursor from
  // passing the end of the text.
  if (column < 1 || (*p != '=' && *p != '#') || p[1] == 0) return 0;
  bool equal = *p == '=';
  uint8_t match = static_cast<uint8_t>(p[1]);
  p += 2;
  KeyColumn* entry = FindOrAddColumn(w, static_cast<uint32_t>(column - 1), kMaxKeyColumns);
  if (!entry) return 0;
  // A second selection on the same column replaces the kind and character of the first in the
  // table, while its key flags stay.
  entry->Flags = static_cast<uint16_t>((entry->Flags & ~(kColSelectEqual | kColSelectDiffer)) |
                                       (equal ? kColSelectEqual : kColSelectDiffer));
  entry->Match = match;
  w.Cmd.SelectionKind = primary ? 'p' : 's';
  if (w.Cmd.IsIndex && w.Cmd.SelectionCount < kMaxSelections) {
    int at = w.Cmd.SelectionCount;
    // Keeps the header's selections in column order: with 5 and 9 stored, a new 7 moves 9 up one
    // place. Columns are one-based, low byte first, so 300 is stored as 0x2C, 0x01.
    while (at > 0 && (w.Cmd.Selections[at - 1][0] | (w.Cmd.Selections[at - 1][1] << 8)) > column) {
      std::memcpy(w.Cmd.Selections[at], w.Cmd.Selections[at - 1], 4);
      --at;
    }
    w.Cmd.Selections[at][0] = static_cast<uint8_t>(column);
    w.Cmd.Selections[at][1] = static_cast<uint8_t>(column >> 8);
    w.Cmd.Selections[at][2] = equal ? 0x20 : 0x10;
    w.Cmd.Selections[at][3] = match;
    ++w.Cmd.SelectionCount;
  }
  // This counts on even when the header list is full, so the caller can see the excess and return
  // -135.
  ++w.Cmd.SelectionParams;
  *cursor = p;
  return 1;
}

// Adds columns start to end, both one-based, to the key. A reversed range such as 5-3 takes
// columns 5, 4, 3 in that order. Returns 1 if a column is already in the key and 2 if there is no
// room.
int AddKeyRange(UtilityWork& w, int start, int end) {
  int step = start <= end ? 1 : -1;
  for (int col = start - 1;; col += step) {
    KeyColumn* entry = nullptr;
    for (int i = 0; i < w.Cmd.ColumnCount; ++i) {
      if (w.Cmd.Columns[i].Column == col) entry = &w.Cmd.Columns[i];
    }
    if (entry && (entry->Flags & kColKey)) return 1;
    if (!entry) {
      if (w.Cmd.ColumnCount >= kMaxKeyColumns) return 2;
      entry = &w.Cmd.Columns[w.Cmd.ColumnCount++];
      *entry = KeyColumn{static_cast<uint16_t>(col), 0, 0, 0, 0};
    }
    if (w.Cmd.KeyLength >= kMaxKeyColumns) return 2;
    // The position comes from the order on the command line, so sorting the table by column later
    // does not change the key.
    entry->KeyPosition = static_cast<uint16_t>(w.Cmd.KeyLength++);
    entry->Flags |= kColKey;
    // The options are copied from the settings in force now, so an option letter affects only the
    // ranges after it.
    if (w.Cmd.Descending) entry->Flags |= kColDescending;
    if (w.Cmd.Upper) entry->Flags |= kColUpper;
    if (w.Cmd.IsSort && w.Cmd.Numeric) entry->Flags |= kColNumeric;
    // A pending rotation applies to the first column of the next range and is then used up.
    if (w.Cmd.IsSort && w.Cmd.RotationPending) {
      entry->Flags |= kColRotate;
      entry->Rotation = w.Cmd.RotationValue;
      w.Cmd.RotationPending = 0;
    }
    if (col == end - 1) {
      if (w.Cmd.IsSort && w.Cmd.Numeric) entry->Flags |= kColNumericLast;
      break;
    }
  }
  return 0;
}

// Parses a layout such as 1-10,'-',20-25 into parallel start and length arrays. Settings of an
// earlier layout are cleared first. Returns 1, or 0 on a syntax or size error.
int ParseReformat(UtilityWork& w, char** cursor, char delimiter) {
  char* p = *cursor;
  w.Cmd.FieldCount = 0;
  w.Cmd.LiteralUsed = 0;
  w.Cmd.ReformatLength = 0;
  w.Cmd.ReformatHighest = 0;
  for (;;) {
    while (*p == ' ') ++p;
    if (*p == delimiter || *p == 0) break;
    if (w.Cmd.FieldCount >= kMaxReformatFields) return 0;
    if (*p == '\'') {
      char* text = nullptr;
      int length = LexLiteralText(&p, &text);
      if (length == 0) return 0;
      if (w.Cmd.LiteralUsed + static_cast<uint32_t>(length) > 997) return 0;
      std::memcpy(w.Cmd.LiteralPool + w.Cmd.LiteralUsed, text, static_cast<size_t>(length));
      w.Cmd.FieldStart[w.Cmd.FieldCount] = w.Cmd.LiteralUsed;
      // The 0x8000 bit marks a literal, whose start is then an offset in LiteralPool. A column
      // field cannot reach that bit, since LexNumber stops at 32767.
      w.Cmd.FieldLength[w.Cmd.FieldCount] = static_cast<uint32_t>(length) | 0x8000u;
      w.Cmd.LiteralUsed += static_cast<uint32_t>(length);
      w.Cmd.ReformatLength += static_cast<uint32_t>(length);
    } else {
      int first = LexNumber(&p);
      if (first == 0) return 0;
      int last = first;
      while (*p == ' ') ++p;
      if (*p == '-') {
        ++p;
        last = LexNumber(&p);
        if (last == 0) return 0;
      }
      // An end one below the start is accepted as an empty field: 5-4 has length 0.
      if (last < first - 1) return 0;
      uint32_t length = static_cast<uint32_t>(last - first + 1);
      w.Cmd.FieldStart[w.Cmd.FieldCount] = static_cast<uint32_t>(first - 1);
      w.Cmd.FieldLength[w.Cmd.FieldCount] = length;
      w.Cmd.ReformatLength += length;
      // The highest column used by a field is kept for the whole layout; literals do not count.
      if (static_cast<uint32_t>(last) > w.Cmd.ReformatHighest) w.Cmd.ReformatHighest = static_cast<uint32_t>(last);
    }
    if (w.Cmd.ReformatLength > kReformatMaxOutput) return 0;
    ++w.Cmd.FieldCount;
    while (*p == ' ') ++p;
    if (*p == ',') {
      ++p;
      continue;
    }
    if (*p == delimiter || *p == 0) break;
    return 0;
  }
  if (w.Cmd.FieldCount == 0) return 0;
  // The end entry takes the place after the last field, so the arrays need room for one more than
  // kMaxReformatFields.
  w.Cmd.FieldStart[w.Cmd.FieldCount] = 65535;
  w.Cmd.FieldLength[w.Cmd.FieldCount] = 0;
  if (*p == delimiter) ++p;
  *cursor = p;
  return 1;
}

// Compares one condition's literal with the record bytes from its column on; sets its result.
static void CondEvalOne(UtilityWork& w, Condition& c, const uint8_t* raw, const uint8_t* rawEnd, uint32_t column,
                        uint32_t pendingBlanks) {
  // The comparison stops at the first difference, and the operator is then applied to its sign.
  // pendingBlanks are what is left of a tab that began before this column.
  int cmp = 0;
  uint32_t col = column;
  const uint8_t* q = raw;
  bool expand = w.Cmd.ExpandBlanks && !w.Cmd.Fixed;
  for (uint32_t i = 0; i < c.Length && cmp == 0; ++i) {
    int byte;
    if (pendingBlanks > 0) {
      --pendingBlanks;
      byte = ' ';
    } else if (q >= rawEnd || *q == '\n' || (w.Rec.EorLength && *q == w.Rec.Eor[0])) {
      // The record's terminator ends it, whatever its kind.
      cmp = -1;
      break;
    } else if (*q == '\t' && expand) {
      // This byte is the first blank of the tab; the rest run to the next multiple of 8. At column
      // 3, 8 - 3 - 1 = 4 more follow, filling columns 3 to 7.
      pendingBlanks = 8 - (col % 8) - 1;
      ++q;
      byte = ' ';
    } else {
      byte = *q++;
    }
    ++col;
    // Both sides are compared as unsigned bytes, so values above 127 sort after the ASCII
    // characters.
    int lit = static_cast<uint8_t>(c.Literal[i]);
    if (byte != lit) cmp = byte < lit ? -1 : 1;
  }
  bool r = false;
  switch (c.Operator) {
    case 1: r = cmp < 0; break;
    case 2: r = cmp > 0; break;
    case 3: r = cmp == 0; break;
    case 4: r = cmp != 0; break;
    case 5: r = cmp <= 0; break;
    case 6: r = cmp >= 0; break;
  }
  // 2 is true and 1 is false; 0 is left for a condition that was not evaluated.
  c.Result = r ? 2 : 1;
}

void CondEvalColumnAt(UtilityWork& w, const uint8_t* raw, const uint8_t* rawEnd, uint32_t column,
                      uint32_t pendingBlanks) {
  // Several conditions may name the same column, so the loop does not stop at the first match.
  for (int i = 0; i < w.Cmd.ConditionCount; ++i) {
    if (w.Cmd.Conditions[i].Column == column) CondEvalOne(w, w.Cmd.Conditions[i], raw, rawEnd, column, pendingBlanks);
  }
}

void CondEvalColumn(UtilityWork& w, const uint8_t* record, uint32_t column) {
  // This form needs a NUL-terminated record, and column must be where record points.
  CondEvalColumnAt(w, record, record + std::strlen(reinterpret_cast<const char*>(record)), column, 0);
}

// Evaluates the list from left to right with '&' binding tighter than '|'. For A & B | C with A
// false, the scan jumps over B to C; with A and B true it selects at once. An unevaluated
// condition counts as false.
int CondCombine(UtilityWork& w) {
  int selected = 0;
  int i = 0;
  int n = w.Cmd.ConditionCount;
  while (i < n) {
    if (w.Cmd.Conditions[i].Result == 2) {
      if (i + 1 < n && w.Cmd.Conditions[i + 1].Connector == 2) {
        ++i;
        continue;
      }
      selected = 1;
      break;
    }
    int j = i + 1;
    while (j < n && w.Cmd.Conditions[j].Connector != 3) ++j;
    if (j >= n) break;
    i = j;
  }
  // The results are cleared here, so the answer can be fetched only once per record.
  CondReset(w);
  return selected;
}

void CondReset(UtilityWork& w) {
  for (int i = 0; i < w.Cmd.ConditionCount; ++i) w.Cmd.Conditions[i].Result = 0;
}

// Reads the positional names, then the options, then checks them together and opens the files.
// Returns 0 to go on, or a negative code. The text is changed in place and must stay allocated
// while conditions are in use, since their literals point into it.
int SortParseCommand(UtilityWork& w, char* text) {
  if (w.Cmd.Verbose) UtlMessagef("Command line is:%s\n", text);
  // Environment.
  if (char* path = UtlDataSearchPath()) {
    // The run owns its search path, so the old one is released before being replaced.
    if (w.Cmd.DataPath) HookFree(w.Cmd.DataPath);
    w.Cmd.DataPath = path;
  }
  {
    const char* fnc = UtlGetEnv("KOB_FNC");
    if (!fnc) fnc = UtlGetEnv("TALDB_FNC");
    if (fnc) {
      char mixed[8];
      std::snprintf(mixed, sizeof mixed, "%s", fnc);
      // Names are lowered for any value other than Mixed, in whatever case that is written;
      // without the variable the setting stays as it was.
      w.LowerCaseNames = CompareNoCase(mixed, "Mixed") != 0;
    }
  }
  ReadDefinitionFile(w);
  UtlClientExtension(w.Files.DataExt, 1);
  UtlClientExtension(w.Files.IndexExt, 2);

  char* p = text;
  // Input (data) name.
  int r = TakeName(p, w.Files.InName, sizeof w.Files.InName);
  if (r < 0) return r;
  // The input name is required, and something must follow it.
  if (r == 0 || *p == 0) return -104;
  if (w.Cmd.IsIndex) {
    // The names and the rest of the command are collected for the index header, before later
    // parsing packs quoted literals in the text.
    AppendHeader(w, w.Files.InName);
    AppendHeader(w, ",");
  }
  // Output (index) name.
  r = TakeName(p, w.Files.OutName, sizeof w.Files.OutName);
  if (r < 0) return r;
  if (w.Cmd.IsSort && r == 0) {
    // A SORT without an output name replaces its input; the options for reformat and tag output
    // refuse this mode later.
    w.Cmd.InPlace = 1;
    std::strcpy(w.Files.OutName, "dsort.000");
  }
  if (w.Cmd.IsIndex) {
    AppendHeader(w, w.Files.OutName);
    AppendHeader(w, ",");
    AppendHeader(w, p);
  }
  // Record length (INDEX).
  if (w.Cmd.IsIndex) {
    while (*p == ' ') ++p;
    if (*p && *p != '-' && *p != ';') {
      char field[256];
      size_t n = 0;
      while (p[n] && p[n] != ',' && p[n] != ';' && p[n] != ' ') {
        // The last place of field is kept for the NUL.
        if (n >= 255) return -107;
        field[n] = UtlLower(p[n]);
        ++n;
      }
      field[n] = 0;
      p += n;
      while (*p == ' ') ++p;
      if (*p == ',') ++p;
      if (n > 0) {
        if (field[0] != 'l' || n == 1) return -108;
        uint32_t value = 0;
        for (size_t i = 1; i < n; ++i) {
          if (!UtlIsDigit(field[i])) return -108;
          value = value * 10 + static_cast<uint32_t>(field[i] - '0');
          // The length plus its terminator must fit in 16 bits: with a 2-byte terminator the
          // largest value is 65533.
          if (value > 65535 - w.Rec.EorLength) return -108;
        }
        if (value == 0) return -108;
        w.Rec.GivenLength = value;
      }
    }
  }
  // Temporary path.
  r = TakeName(p, w.Files.TmpPath, sizeof w.Files.TmpPath);
  if (r < 0) return r;
  // A bare drive such as C: gets a slash, so that it names the root of the drive.
  if (std::strlen(w.Files.TmpPath) == 2 && w.Files.TmpPath[1] == ':') std::strcat(w.Files.TmpPath, "/");
  if (w.Cmd.Verbose && w.Files.TmpPath[0]) UtlMessagef("Temporary file path is:%s\n", w.Files.TmpPath);
  // The temporary files exist from here on, even if an option further down is refused.
  for (int i = 0; i < 2; ++i) {
    r = CreateTempFile(w, i);
    if (r) return r;
    if (w.Cmd.Verbose) UtlMessagef("Created %s as temp file %d\n", w.Files.TmpName[i], i + 1);
  }
  // Sort sequence file.
  if (w.Cmd.IsSort) {
    r = TakeName(p, w.Files.SeqName, sizeof w.Files.SeqName);
    if (r < 0) return r;
  }
  // Options.
  while (*p && *p != '-' && *p != ';') ++p;
  if (*p == 0) return -104;
  ++p;
  if (w.Cmd.IsSort) {
    // Key settings start from zero for each parse; INDEX also empties the ranges and selections
    // that go into the header.
    w.Cmd.Upper = w.Cmd.RotationPending = w.Cmd.Numeric = w.Cmd.Descending = 0;
  } else {
    w.Cmd.Upper = w.Cmd.Descending = 0;
    std::memset(w.Cmd.KeyRanges, 0, sizeof w.Cmd.KeyRanges);
    std::memset(w.Cmd.Selections, 0, sizeof w.Cmd.Selections);
    w.Cmd.KeyRangeCount = 0;
    w.Cmd.SelectionCount = 0;
  }
  const uint32_t limit = 65535 - w.Rec.EorLength;
  bool pending = false, dash = false, endDigits = false;
  uint32_t start = 0, end = 0;
  char outputKind = 0;
  bool afterBlank = false;
  bool stop = false;
  bool keyOrSelectionSeen = false;
  // Ends the key range being read, when one is: 0 or its error.
  auto closeRange = [&]() -> int {
    // Called before each character that cannot belong to a number range, and once more after the
    // loop for a range at the end of the text.
    if (!pending) return 0;
    pending = false;
    keyOrSelectionSeen = true;
    // A single number, or one with a dash and no second number, is a range of one column.
    if (!dash || !endDigits) end = start;
    if (start == 0 || end == 0) return -112;
    // An index's key segments run forward: a reversed range has no segment the index could name.
    if (w.Cmd.IsIndex && end < start) return -112;
    int k = AddKeyRange(w, static_cast<int>(start), static_cast<int>(end));
    if (k == 1) return -113;
    if (k == 2) return -114;
    if (w.Cmd.IsIndex) {
      if (w.Cmd.KeyRangeCount >= kMaxKeyRanges - 1) return -115;
      // The header stores a zero-based start and a length: 5-9 becomes 4 and 9 - 4 = 5.
      w.Cmd.KeyRanges[w.Cmd.KeyRangeCount][0] = static_cast<uint16_t>(start - 1);
      w.Cmd.KeyRanges[w.Cmd.KeyRangeCount][1] = static_cast<uint16_t>(end - (start - 1));
      ++w.Cmd.KeyRangeCount;
    }
    return 0;
  };
  // A '>' ends the options just as the end of the text does.
  while (*p && *p != '>' && !stop) {
    char c = *p;
    if (UtlIsDigit(c)) {
      if (!pending) {
        pending = true;
        dash = endDigits = false;
        start = end = 0;
      }
      uint32_t& v = dash ? end : start;
      v = v * 10 + static_cast<uint32_t>(c - '0');
      if (v > limit) return -111;
      if (dash) endDigits = true;
      ++p;
      afterBlank = false;
      continue;
    }
    // Directly after a number a dash belongs to the range; elsewhere it only separates options. A
    // second dash in the same range is an error.
    if (c == '-' && pending) {
      if (dash) return -112;
      dash = true;
      ++p;
      continue;
    }
    if (int e = closeRange()) return e;
    char o = UtlLower(c);
    bool prevBlank = afterBlank;
    afterBlank = false;
    ++p;
    switch (o) {
      case '?':
        UtlUsage();
        return -12;
      case ',':
        break;
      case ' ':
        afterBlank = true;
        break;
      case '-':
      case ';':
        break;
      case 'b':
        w.Cmd.ExpandBlanks = 0;
        break;
      case 'x':
        w.Cmd.CountProgress = 0;
        break;
      case 'u':
        // Keys take the upper-case flag when they are added, so in INDEX the letter must come
        // before the first key or selection.
        if (w.Cmd.IsIndex && keyOrSelectionSeen) return -136;
        w.Cmd.Upper = 1;
        break;
      case 'p':
      case 's':
        // In INDEX the letter s means space compression, which implies variable length and so
        // rules out record numbers. Only SORT reads it as a selection.
        if (o == 's' && w.Cmd.IsIndex) {
          w.Cmd.SpaceCompressed = 1;
          w.Cmd.Variable = 1;
          w.Cmd.NumberMode = 0;
          break;
        }
        {
          // ParseSelectOption expects the option letter, which has already been passed, so it gets
          // a cursor one step back.
          char* q = p - 1;
          if (!ParseSelectOption(w, &q)) return -118;
          p = q;
          keyOrSelectionSeen = true;
          if (w.Cmd.IsIndex && w.Cmd.SelectionParams > kMaxSelections) return -135;
        }
        break;
      case 'f':
      case 'g': {
        w.Cmd.Fixed = 1;
        // With g the records keep their terminators, whose length is added to the record length
        // once the files are open. With f there are none, so the terminator length becomes 0.
        if (o == 'g') w.Cmd.FixedEor = 1;
        if (o == 'f') w.Rec.EorLength = 0;
        if (*p == '=') {
          ++p;
          uint32_t v = 0;
          bool any = false;
          while (UtlIsDigit(*p)) {
            v = v * 10 + static_cast<uint32_t>(*p - '0');
            if (v > 65535) return -108;
            any = true;
            ++p;
          }
          if (!any || v == 0) return -108;
          // One separating character after the number is skipped, whatever it is.
          if (*p) ++p;
          if (w.Cmd.IsIndex && w.Rec.GivenLength && w.Rec.GivenLength != v) return -137;
          w.Rec.GivenLength = v;
        }
        break;
      }
      default:
        // In the inner switches, continue goes on with the next character of the command; a letter
        // they do not know leaves them for the tests at the end of this case.
        if (w.Cmd.IsSort) {
          switch (o) {
            case 'a': w.Cmd.Descending = 0; continue;
            case 'd': w.Cmd.Descending = 1; continue;
            case 'l': w.Cmd.Upper = 0; continue;
            case 'm': w.Cmd.NoSearch = 1; continue;
            case 'n':
              if (w.Cmd.RotationPending) return -128;
              w.Cmd.Numeric = 1;
              continue;
            case 'o':
              if (w.Cmd.RotationPending || w.Cmd.Numeric || *p == 0) return -128;
              w.Cmd.RotationPending = 1;
              // The value kept is the character after the given one: 'Z' gives the code of '['.
              w.Cmd.RotationValue = static_cast<uint8_t>(static_cast<uint8_t>(*p) + 1);
              ++p;
              continue;
            case 'r': {
              // Only one output kind may be chosen, since each installs its own Merge.Output
              // routine.
              if (outputKind) return -128;
              if (w.Cmd.InPlace) return -134;
              char delimiter = *p;
              if (delimiter != '"' && delimiter != '#') return -130;
              ++p;
              if (!ParseReformat(w, &p, delimiter)) return -130;
              w.Merge.Reformat1 = static_cast<uint8_t*>(HookAlloc(kReformatBufferSize));
              w.Merge.Reformat2 = static_cast<uint8_t*>(HookAlloc(kReformatBufferSize));
              if (!w.Merge.Reformat1 || !w.Merge.Reformat2) return -131;
              outputKind = 'r';
              w.Merge.Output = ReformatRecordOut;
              continue;
            }
            case 't':
            case 'k':
              if (outputKind) return -112;
              if (w.Cmd.InPlace) return -132;
              outputKind = 't';
              w.Cmd.TagKind = o == 't' ? 1 : 4;
              w.Merge.Output = WriteTagRecord;
              continue;
          }
        } else {
          switch (o) {
            case 'i':
            case 'r':
              // A saved command that asks for its own header again would never end.
              if (w.Cmd.ParsingSaved) return -112;
              (o == 'i' ? w.Cmd.DisplayHeader : w.Cmd.Rebuild) = 1;
              continue;
            case 'z': w.Cmd.NoPath = 1; continue;
            case 'y': w.Cmd.NoDrive = 1; continue;
            case 'd': w.Cmd.NoDuplicates = 0; w.Cmd.SkipDuplicates = 0; w.Cmd.QuietDuplicates = 0; continue;
            case 'e': w.Cmd.ErrorFileOpt = 1; continue;
            case 'q': w.Cmd.QuitMissing = 1; continue;
            case 'w': w.Cmd.WriteAtEnd = 1; continue;
            case 'v':
              w.Cmd.Variable = 1;
              w.Cmd.NumberMode = 0;
              continue;
            case 'n':
              // Plain n refuses duplicates and logs them; n0 skips them and logs them; n$ skips
              // them without a report.
              w.Cmd.NoDuplicates = 1;
              if (*p == '0') {
                w.Cmd.SkipDuplicates = 1;
                w.Cmd.ErrorFileOpt = 1;
                ++p;
              } else if (*p == '$') {
                w.Cmd.SkipDuplicates = 1;
                w.Cmd.QuietDuplicates = 1;
                ++p;
              } else {
                w.Cmd.ErrorFileOpt = 1;
              }
              continue;
            case 'm':
              // Exactly two digits are read, so 5 percent is written m05.
              if (!UtlIsDigit(p[0]) || !UtlIsDigit(p[1])) return -129;
              w.Cmd.FillPercent = static_cast<uint8_t>((p[0] - '0') * 10 + (p[1] - '0'));
              p += 2;
              continue;
            case 'o':
              if (*p == '=') {
                // OS type 1 is one the index engine refuses to open.
                if (p[1] == '2') w.Cmd.OsType = 0x10;
                else return -159;
                p += 2;
              } else {
                w.Cmd.OsType = 0x10;
              }
              continue;
          }
        }
        // When the header supplies the command, characters that are not options are passed over.
        if (w.Cmd.IsIndex && (w.Cmd.DisplayHeader || w.Cmd.Rebuild)) break;
        // An unknown character after a blank ends the options, and the rest of the line is
        // ignored; elsewhere it is an error.
        if (prevBlank) {
          stop = true;
          continue;
        }
        return -112;
    }
  }
  if (int e = closeRange()) return e;
  // After the options.
  if (w.Cmd.IsIndex) {
    const char* noPath = UtlGetEnv("KOB_NOPATH");
    if (noPath) {
      char value[16];
      std::snprintf(value, sizeof value, "%s", noPath);
      if (w.Cmd.Verbose) UtlMessagef("'KOB_NOPATH=%s'\n", value);
      if (CompareNoCase(value, "ON") == 0) w.Cmd.NoPath = 1;
    }
    // The match byte of the last selection slot marks an extended selection given with p.
    if (w.Cmd.SelectionKind == 'P') w.Cmd.Selections[kMaxSelections - 1][3] = 0xFF;
  } else if (!outputKind) {
    w.Merge.Output = CopyRecordOut;
  }
  if (w.Cmd.Fixed) {
    if (w.Cmd.Variable) return -124;
    // Fixed records need a length, either from the command or already known from the run.
    if (w.Rec.GivenLength == 0 && w.Rec.RecordLength == 0) return -133;
    if (w.Rec.GivenLength) w.Rec.RecordLength = w.Rec.GivenLength;
  }
  bool headerRun = w.Cmd.IsIndex && (w.Cmd.DisplayHeader || w.Cmd.Rebuild);
  if (w.Cmd.ColumnCount == 0 && !headerRun) return -104;
  // A sort needs at least one key byte; selections alone cannot be sorted.
  if (w.Cmd.KeyLength == 0 && !headerRun) return -104;
  // End entry, then the table in column order.
  for (int i = 1; i < w.Cmd.ColumnCount; ++i) {
    // Insertion sort by column. Each entry carries its key position, so only the table order
    // changes.
    KeyColumn c = w.Cmd.Columns[i];
    int j = i;
    while (j > 0 && w.Cmd.Columns[j - 1].Column > c.Column) {
      w.Cmd.Columns[j] = w.Cmd.Columns[j - 1];
      --j;
    }
    w.Cmd.Columns[j] = c;
  }
  // The highest 16-bit column number closes the table, behind the real entries.
  w.Cmd.Columns[w.Cmd.ColumnCount] = KeyColumn{0xFFFF, kKeyPositionEnd, 0, 0, 0};
  if (w.Cmd.Verbose) ListColumns(w);
  if (w.Cmd.IsIndex && !headerRun) {
    // Every block must take at least two keys, or the tree cannot grow.
    uint32_t entry = (w.Cmd.KeyLength + 15) & ~3u;
    // An entry is 12 bytes plus the key, rounded up to 4: a 10-byte key gives 24. In 512-byte
    // blocks 20 fit, so m10 leaves 2 and passes, while m09 leaves 1 and is refused.
    if ((w.Builder.BlockBytes - 12) / entry * w.Cmd.FillPercent / 100 < 2) return -129;
  }

  if (w.Cmd.IsSort) {
    r = SortOpenFiles(w);
    if (r) return r;
    int64_t size = FileSeek(w.Files.In, 0, SEEK_END);
    w.Files.InputSize = size < 0 ? 0 : static_cast<uint64_t>(size);
    if (w.Cmd.Fixed) {
      if (w.Cmd.FixedEor) {
        // With g the terminator becomes part of the record: 80 plus 2 gives 82, and EorLength
        // drops to 0 so that it is not counted twice.
        w.Rec.GivenLength += w.Rec.EorLength;
        w.Rec.RecordLength = w.Rec.GivenLength;
        w.Rec.EorLength = 0;
      }
      // The file must hold a whole number of records; an empty file passes.
      if (w.Rec.RecordLength == 0 || w.Files.InputSize % w.Rec.RecordLength != 0) return -127;
    }
    if (w.Merge.Output == ReformatRecordOut) {
      UtlMessagef("Reformating %s into %s\n", w.Files.InName, w.Cmd.InPlace ? w.Files.InName : w.Files.OutName);
    } else {
      UtlMessagef("Sorting %s into %s\n", w.Files.InName, w.Cmd.InPlace ? w.Files.InName : w.Files.OutName);
    }
    if (w.Log) std::fflush(w.Log);
    return 0;
  }
  if (headerRun) {
    bool display = w.Cmd.DisplayHeader && !w.Cmd.Rebuild;
    r = IndexReadHeader(w);
    if (r) return r;
    // -20 ends a run that only displays the header, while a rebuild returns 0 and goes on.
    return display ? -20 : 0;
  }
  r = SortOpenFiles(w);
  if (r) return r;
  if (w.Rec.GivenLength) w.Rec.GivenLength += w.Rec.EorLength;
  if (w.Cmd.FixedEor) {
    w.Rec.RecordLength = w.Rec.GivenLength;
    w.Rec.EorLength = 0;
  }
  // A record length already known from opening the file is kept; the given one only fills a gap.
  if (w.Rec.RecordLength == 0) w.Rec.RecordLength = w.Rec.GivenLength;
  if (w.Cmd.Fixed && w.Rec.RecordLength && w.Files.InputSize % w.Rec.RecordLength != 0) return -127;
  // Fixed-length records: every key segment and selection must lie inside the record.
  if (!w.Cmd.Variable && w.Rec.RecordLength) {
    uint32_t length = IndexTxtRecLen(w);
    for (int i = 0; i < w.Cmd.KeyRangeCount; ++i) {
      // A zero-based start plus a length is the one-based last column, so 4 and 5 need a record of
      // at least 9 bytes.
      if (static_cast<uint32_t>(w.Cmd.KeyRanges[i][0]) + w.Cmd.KeyRanges[i][1] > length) return -111;
    }
    for (int i = 0; i < kMaxSelections; ++i) {
      // Unused slots hold position 0 and pass the test.
      uint16_t position = static_cast<uint16_t>(w.Cmd.Selections[i][0] | (w.Cmd.Selections[i][1] << 8));
      if (position > length) return -118;
    }
  }
  UtlMessagef("Indexing %s into %s\n", w.Files.InName, w.Files.OutName);
  return 0;
}

}  // namespace talfm
