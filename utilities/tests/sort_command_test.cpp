/*
 * Runs sort and index command lines on small input files and checks the result code, the message
 * text and the parsed command record behind Work(). A table covers accepted and refused commands,
 * while other tests run one command and compare the columns, ranges, selections, conditions or
 * reformat fields in Work().Cmd with values worked out by hand. That record starts again with a
 * new run, so its fields have to be checked before the next Sort or Index call. The lexer
 * functions and CondCombine are also called directly, on text or results that the test fills in
 * itself.
 */
#include <string>

#include "utilities/sort_internal.h"
#include "utilities/tests/sort_test_support.h"

namespace talfm::testing {
namespace {

class SortCommand : public UtilityTest {
 protected:
  SortCommand() {
    std::string data;
    // A record is 26 letters and a digit, 27 bytes without the newline. The index cases rely on
    // that length: l27 is accepted and l26 gives -6. Changing the text changes those results.
    for (int i = 0; i < 20; ++i) data += "ABCDEFGHIJKLMNOPQRSTUVWXYZ" + std::to_string(i % 10) + "\n";
    Write("data.txt", data);
    // 40 bytes are not a multiple of 7, which is what makes the -f=7 case end with -127.
    Write("fixed.txt", std::string(40, 'x'));
  }
};

struct CommandCase {
  // true runs the sort and false the index build; the two take different options and report
  // "Sorting " or "Indexing ".
  bool sort;
  const char* command;
  // 0 is success, and the refusals in the table are negative. A -? after the file names gives 1.
  int result;
  const char* message;  // expected in the messages (empty: none checked)
};

// Command lines with their results and the message the run reports.
const CommandCase kCases[] = {
    {true, "@data.txt,@out -1-10", 0, "Sorting "},
    {true, "@data.txt,@out -10-1", 0, ""},
    {true, "@data.txt,@out -1-5 3-8", -113, "Overlapping keys are not allowed.\n"},
    {true, "@data.txt,@out -1-151", -114, "Too many key bytes have been selected in each record.\n"},
    {true, "@data.txt,@out -1-150", 0, ""},
    {true, "@data.txt,@out -1-2-3", -112, "Invalid key specification syntax.\n"},
    {true, "@data.txt,@out -1-5z", -112, "Invalid key specification syntax.\n"},
    {true, "@data.txt,@out -1-5 zzz", 0, ""},
    {true, "@data.txt,@out -1-5>zzz", 0, ""},
    {true, "@data.txt,@out -70000", -111, "A key specification is too large.\n"},
    {true, "@data.txt,@out", -104, "The command line is incomplete.  Use -? option.\n"},
    {true, "@data.txt,@out -?", 1, ""},
    {true, "@data.txt,@out -p1=A", -104, ""},
    {true, "@data.txt,@out -oAn1-2", -128, "Conflicting key options.\n"},
    {true, "@data.txt,@out -n1-2oA3", -128, ""},
    {true, "@data.txt,@out -r#1-5# t1-3", -112, ""},
    {true, "@data.txt,@out -t r#1-5# 1-3", -128, ""},
    {true, "@data.txt,@out -r!1-5! 1-3", -130, "Invalid reformat specification syntax!\n"},
    {true, "@data.txt,@out -r#0# 1-3", -130, ""},
    {true, "@data.txt,@out -r#5-3# 1-3", -130, ""},
    {true, "@data.txt,@out -r#'ab# 1-3", -130, ""},
    {true, "@data.txt -t1-3", -132, "Output file not specified for tag file specification.\n"},
    {true, "@data.txt -r#1-5# 1-3", -134, "Output file not specified for reformat file specification!\n"},
    {true, "@data.txt,@out -f 1-3", -133, "Options '-f or -g' require record length specification.\n"},
    {true, "@fixed.txt,@out -f=7 1-3", -127, "Record size not valid for file length found.\n"},
    {true, "@data.txt,@out -p1=A s2=B 1-3", -118, "Invalid primary key information.\n"},
    {true, "@data.txt,@out -p1=A p=1='A' 1-3", -118, ""},
    {true, "@data.txt,@out -p='A 1-3", -118, ""},
    {true, "@data.txt,@data.txt -1-3", -126, "The Output file name can not be same as Input name.\n"},
    {true, "@missing.txt,@out -1-3", -120, "Can't open source file "},
    {true, "@data.txt,@nodir/out -1-3", -106, "Can't create output file "},
    {true, "@data.txt,@out,@nodir -1-3", -110, "One of the temporary files could not be opened.\n"},
    {true, "@data.txt,@out,,@none -1-3", -117, "Can't open sort sequence file "},
    {false, "@data.txt,@idx -u1-3", 0, "Indexing "},
    {false, "@data.txt,@idx -1-3u", -136, "Uppercase option must be given prior to key specifications.\n"},
    {false, "@data.txt,@idx -m99 1-3", 0, ""},
    {false, "@data.txt,@idx -m9x 1-3", -129, "Invalid Max sector fill percent specification\n"},
    {false, "@data.txt,@idx -m01 1-3", -129, ""},
    {false, "@data.txt,@idx -o=3 1-3", -159, "Invalid 'O' option value!\n"},
    {false, "@data.txt,@idx -f=27 v 1-3", -124, "Conflicting utility options specified. (f, s, & v).\n"},
    {false, "@data.txt,@idx,l27 -f=28 1-3", -137, "Conflicting record length specifications.\n"},
    {false, "@data.txt,@idx,l0 -1-3", -108, "Invalid record length specification.\n"},
    {false, "@data.txt,@idx,lx -1-3", -108, ""},
    {false, "@data.txt,@idx,l27 -1-3", 0, ""},
    {false, "@data.txt,@idx,l26 -1-3", -6, "Record length found was 27 and specified record length was 26.\n"},
    {false, "@data.txt,@data.txt -1-3", -126, ""},
    {false, "@data.txt,@idx -p1=A p2=B p3=C p4=D p5=E p6=F p7=G p8=H p9=I p10=J p11=K 1-3", -135,
     "Cannot use more than 10 'P' option parameters!\n"},
    {false, "@data.txt,@idx -p1=A p2=B p3=C p4=D p5=E p6=F p7=G p8=H p9=I p10=J 11-13", 0, ""},
    {false, "@nofile.txt,@idx -q1-3", -120, ""},
};

// The rows run in order in one fixture, so a file written by an accepted row is still there for
// the rows after it. A new row must not depend on its output name being unused.
TEST_F(SortCommand, CommandLinesGiveTheirResultsAndMessages) {
  for (const CommandCase& c : kCases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(Run(c.sort, c.command), c.result) << Messages();
    // An empty message skips the search, so such a row checks the result code alone.
    if (*c.message) EXPECT_NE(Messages().find(c.message), std::string::npos) << Messages();
  }
}

TEST_F(SortCommand, IndexAcceptsThirtyOneKeyRangesAndRefusesTheThirtySecond) {
  std::string ranges;
  // The text ends in a comma, as in "30,31,". The first build shows that a trailing comma adds no
  // range, and the second appends "32" straight after it to make the thirty-second.
  for (int i = 1; i <= 31; ++i) ranges += std::to_string(i) + ",";
  Write("wide.txt", std::string(40, 'w') + "\n");  // every range inside the record
  EXPECT_EQ(Index("@wide.txt,@idx -" + ranges), 0) << Messages();
  EXPECT_EQ(Index("@wide.txt,@idx -" + ranges + "32"), -115);
  EXPECT_NE(Messages().find("Cannot use more than 32 key specifications!\n"), std::string::npos);
}

TEST_F(SortCommand, KeyRangesBuildTheColumnTable) {
  // d covers columns 1 and 2 until a4 switches back to ascending. The rotation oA reaches column 6
  // only, since 7 comes out as a plain key, and the final l has no range and adds no column.
  ASSERT_EQ(Sort("@data.txt,@out -d1-2a4 oA6 7 l"), 0) << Messages();
  UtilityWork& w = Work();
  // Stops the test on a wrong count, because the loop below indexes the table by it.
  ASSERT_EQ(w.Cmd.ColumnCount, 5);
  EXPECT_EQ(w.Cmd.KeyLength, 5u);
  const uint16_t flags[] = {kColKey | kColDescending, kColKey | kColDescending, kColKey, kColKey | kColRotate, kColKey};
  const uint16_t columns[] = {0, 1, 3, 5, 6};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(w.Cmd.Columns[i].Column, columns[i]) << i;
    // Key bytes are packed without gaps: record column 4 is Column 3 but key byte 2.
    EXPECT_EQ(w.Cmd.Columns[i].KeyPosition, i) << i;
    EXPECT_EQ(w.Cmd.Columns[i].Flags, flags[i]) << i;
  }
  // The stored rotation is the character after the one given, the byte that is to sort first: with
  // A it is B.
  EXPECT_EQ(w.Cmd.Columns[3].Rotation, 'A' + 1);
  // The entry after the last column carries an end mark in place of a key position.
  EXPECT_EQ(w.Cmd.Columns[5].KeyPosition, kKeyPositionEnd);

  // A reversed range takes its columns from the highest down.
  ASSERT_EQ(Sort("@data.txt,@out -3-1"), 0);
  // The table entries keep their order and only the key positions turn round: entry 0 supplies key
  // byte 2 and entry 2 supplies key byte 0, so the range's highest column weighs most.
  EXPECT_EQ(Work().Cmd.Columns[0].KeyPosition, 2);
  EXPECT_EQ(Work().Cmd.Columns[2].KeyPosition, 0);

  // Numeric ranges mark their last byte.
  ASSERT_EQ(Sort("@data.txt,@out -n1-3"), 0);
  EXPECT_EQ(Work().Cmd.Columns[2].Flags, kColKey | kColNumeric | kColNumericLast);
  EXPECT_EQ(Work().Cmd.Columns[1].Flags, kColKey | kColNumeric);
}

TEST_F(SortCommand, IndexTablesForTheHeader) {
  ASSERT_EQ(Index("@data.txt,@idx -u1-3 10 p5=E p2#X"), 0) << Messages();
  UtilityWork& w = Work();
  // A range is held as a 0-based start and a length: 1-3 becomes 0 and 3, and column 10 becomes 9
  // and 1.
  EXPECT_EQ(w.Cmd.KeyRanges[0][0], 0);
  EXPECT_EQ(w.Cmd.KeyRanges[0][1], 3);
  EXPECT_EQ(w.Cmd.KeyRanges[1][0], 9);
  EXPECT_EQ(w.Cmd.KeyRanges[1][1], 1);
  // A length of 0 marks the end of the ranges.
  EXPECT_EQ(w.Cmd.KeyRanges[2][1], 0);
  // Selections in column order: 1-based column, kind, character.
  EXPECT_EQ(w.Cmd.Selections[0][0], 2);
  // The kind is 0x10 for '#' and 0x20 for '='. p5=E was written first, yet p2#X comes first in the
  // table.
  EXPECT_EQ(w.Cmd.Selections[0][2], 0x10);
  EXPECT_EQ(w.Cmd.Selections[0][3], 'X');
  EXPECT_EQ(w.Cmd.Selections[1][0], 5);
  EXPECT_EQ(w.Cmd.Selections[1][2], 0x20);
  EXPECT_EQ(w.Cmd.SelectionParams, 2);
  // No m option was given, so this is the default fill.
  EXPECT_EQ(w.Cmd.FillPercent, 100);
  EXPECT_EQ(std::string(w.Cmd.HeaderCommand).find(",-u1-3 10 p5=E p2#X") != std::string::npos, true)
      << w.Cmd.HeaderCommand;
}

TEST_F(SortCommand, ConditionListsParseAndCombine) {
  ASSERT_EQ(Sort("@data.txt,@out -p=\"1='AB' & 5>'X' | 9#'Z'\" 1-3"), 0) << Messages();
  UtilityWork& w = Work();
  ASSERT_EQ(w.Cmd.ConditionCount, 3);
  // The connector tells how a condition joins the one before it: 1 for the first, 2 for &, 3 for
  // |. The entry after the last holds 4 to end the list, although ConditionCount stays 3.
  EXPECT_EQ(w.Cmd.Conditions[0].Connector, 1u);
  EXPECT_EQ(w.Cmd.Conditions[1].Connector, 2u);
  EXPECT_EQ(w.Cmd.Conditions[2].Connector, 3u);
  EXPECT_EQ(w.Cmd.Conditions[3].Connector, 4u);
  // Operators use the numbers that LexOperator returns: 2 for '>' and 4 for '#'.
  EXPECT_EQ(w.Cmd.Conditions[1].Operator, 2u);
  EXPECT_EQ(w.Cmd.Conditions[2].Operator, 4u);
  EXPECT_EQ(w.Cmd.SelectionKind, 'P');
  // The carrier is the entry of the highest column the list uses.
  bool carrier = false;
  for (int i = 0; i < w.Cmd.ColumnCount; ++i) {
    // Column 8 counts from 0, so it is the 9 of 9#'Z'. It lies outside the key 1-3 and is in the
    // table only because of the condition.
    if (w.Cmd.Columns[i].Column == 8) {
      carrier = (w.Cmd.Columns[i].Flags & (kColCondition | kColSelectEqual)) == (kColCondition | kColSelectEqual);
    }
  }
  EXPECT_TRUE(carrier);
  // AND binds tighter than OR.
  struct Combine {
    // 2 is a condition that held and 1 one that failed. The row 1, 2, 2 shows the binding: (no AND
    // yes) OR yes selects, while no AND (yes OR yes) would not.
    uint32_t results[3];
    int selected;
  } combos[] = {{{2, 2, 1}, 1}, {{2, 1, 1}, 0}, {{1, 2, 2}, 1}, {{1, 1, 1}, 0}, {{2, 1, 2}, 1}, {{0, 0, 0}, 0}};
  for (const auto& c : combos) {
    // CondCombine sets the first result back to 0, so the results are filled in again before each
    // call.
    for (int i = 0; i < 3; ++i) w.Cmd.Conditions[i].Result = c.results[i];
    EXPECT_EQ(CondCombine(w), c.selected);
    EXPECT_EQ(w.Cmd.Conditions[0].Result, 0u);
  }
}

TEST_F(SortCommand, LexerPieces) {
  struct Op {
    const char* text;
    int op;
  } ops[] = {{"<", 1}, {"l", 1}, {">", 2}, {"G", 2}, {"=", 3}, {"e", 3}, {"#", 4}, {"n", 4}, {"!=", 4},
             {"<>", 4}, {"<=", 5}, {"LE", 5}, {">=", 6}, {"ge", 6}, {"x", 0}};
  for (const auto& o : ops) {
    char buffer[8];
    // The quote after the operator stands where a literal would start, as in a real condition.
    // "<='" has to give 5 and not stop at '<' with 1.
    std::snprintf(buffer, sizeof buffer, "%s'", o.text);
    char* p = buffer;
    EXPECT_EQ(LexOperator(&p), o.op) << o.text;
  }
  char number[] = "  32767x";
  char* p = number;
  // Leading blanks are skipped and reading stops at the x. 32767 is the largest value taken; 32768
  // gives 0, the same as no number.
  EXPECT_EQ(LexNumber(&p), 32767);
  char big[] = "32768";
  p = big;
  EXPECT_EQ(LexNumber(&p), 0);
  char literal[] = " 'it''s'rest";
  p = literal;
  // The return value is the length after doubled quotes are folded, and p ends up behind the
  // closing quote. Folding happens in the buffer itself, so the text must be a writable array and
  // not a string constant.
  EXPECT_EQ(LexLiteral(&p), 4);
  EXPECT_STREQ(p, "rest");
  EXPECT_EQ(std::string(literal + 2, 4), "it's");
  char empty[] = "''";
  p = empty;
  EXPECT_EQ(LexLiteral(&p), 0);
  char amp[] = " & x";
  p = amp;
  // & and | return 2 and 3, the same numbers that the connectors of a condition list hold.
  EXPECT_EQ(LexSkipBlanks(&p), 2);
  char bar[] = "|";
  p = bar;
  EXPECT_EQ(LexSkipBlanks(&p), 3);
}

TEST_F(SortCommand, ReformatLayout) {
  ASSERT_EQ(Sort("@data.txt,@out -r\"1-5,'--',10,'it''s',12-11\" 1-3"), 0) << Messages();
  UtilityWork& w = Work();
  ASSERT_EQ(w.Cmd.FieldCount, 5);
  EXPECT_EQ(w.Cmd.FieldStart[0], 0u);
  EXPECT_EQ(w.Cmd.FieldLength[0], 5u);
  // The bit 0x8000 marks a literal and the low bits hold its length, here 2. Column fields hold a
  // plain length.
  EXPECT_EQ(w.Cmd.FieldLength[1], 0x8002u);
  EXPECT_EQ(w.Cmd.FieldStart[2], 9u);
  EXPECT_EQ(w.Cmd.FieldLength[2], 1u);
  EXPECT_EQ(w.Cmd.FieldLength[3], 0x8004u);
  // 12-11 has length 11 - 12 + 1 = 0 and is accepted as an empty field, while 5-3 in the command
  // table is refused with -130.
  EXPECT_EQ(w.Cmd.FieldLength[4], 0u);
  EXPECT_EQ(w.Cmd.FieldStart[5], 65535u);
  // 5 + 2 + 1 + 4 + 0 = 12, with the doubled quote in 'it''s' counted once.
  EXPECT_EQ(w.Cmd.ReformatLength, 12u);
}

TEST_F(SortCommand, LeadingOptionsOfTheDriver) {
  EXPECT_EQ(DoSortIndex(1, nullptr, nullptr, 0, nullptr, 1), -12);
  // Ahead of the file names -? gives -12; after them, as in the command table, it gives 1.
  EXPECT_EQ(Sort("-? @data.txt,@out -1-3"), -12);
  EXPECT_EQ(Sort("-i"), -11);
  EXPECT_NE(Messages().find("Invalid parameter for -i option!\n"), std::string::npos);
  EXPECT_EQ(Sort("-i -x @data.txt,@out -1-3"), -11);

  struct Limit {
    const char* option;
    uint32_t limit;
    const char* message;
  } limits[] = {{"-t100", 100, "Max sort trains set to 100.\n"},
                {"-t16384", 999, "-t option value too large.  Default of 999 assumed.\n"},
                {"-t-5", 999, "-t option value too large.  Default of 999 assumed.\n"}};
  // Values out of range do not stop the run: 16384 and -5 both fall back to 999 with a message.
  for (const auto& l : limits) {
    ASSERT_EQ(Sort(std::string(l.option) + " @data.txt,@out -1-3"), 0) << l.option;
    EXPECT_EQ(Work().Cmd.TrainLimit, l.limit) << l.option;
    EXPECT_NE(Messages().find(l.message), std::string::npos) << Messages();
  }
  ASSERT_EQ(Sort("-m1048576 @data.txt,@out -1-3"), 0);
  // 1048576 is the default itself, the value that -m100 falls back to below, so no change is
  // reported.
  EXPECT_EQ(Messages().find("Max memory set to"), std::string::npos);
  ASSERT_EQ(Sort("-m20000 @data.txt,@out -1-3"), 0);
  EXPECT_NE(Messages().find("Max memory set to 20000.\n"), std::string::npos);
  EXPECT_EQ(Work().Cmd.SortMemRequest, 20000u);
  ASSERT_EQ(Sort("-m100 @data.txt,@out -1-3"), 0);
  EXPECT_NE(Messages().find("-m option value too small.  Default assumed.\n"), std::string::npos);
  EXPECT_EQ(Work().Cmd.SortMemRequest, 1048576u);
  // Position decides the meaning: before the file names -1 picks the sort method, after them it is
  // key column 1.
  ASSERT_EQ(Sort("-1 @data.txt,@out -1-3"), 0);
  EXPECT_EQ(Work().Cmd.SortMethod, 1);
}

TEST_F(SortCommand, ALogFileThatCannotBeCreatedLeavesTheCallersStream) {
  std::string command = "-l" + P("nodir/log") + " " + P("data.txt") + "," + P("out") + " -1-3";
  FILE* caller = std::tmpfile();
  ASSERT_NE(caller, nullptr);
  EXPECT_EQ(DoSortIndex(0, nullptr, command.c_str(), 0, caller, 1), 0);
  // The run leaves the stream at its end, and C requires a reposition between writing and reading
  // the same stream.
  std::rewind(caller);
  char line[4096] = {};
  std::string text;
  while (std::fgets(line, sizeof line, caller)) text += line;
  std::fclose(caller);
  EXPECT_NE(text.find("Sorting "), std::string::npos) << text;

  // A log that opens receives the echoed arguments and the messages.
  command = "-l " + P("run.log") + " " + P("data.txt") + "," + P("out") + " -1-3";
  EXPECT_EQ(DoSortIndex(0, nullptr, command.c_str(), 0, nullptr, 1), 0);
  std::string log = Read("run.log");
  EXPECT_EQ(log.find("SORT -l "), 0u) << log;
  EXPECT_NE(log.find("Sorting "), std::string::npos);
  EXPECT_NE(log.find("20 records\n"), std::string::npos);
}

TEST_F(SortCommand, TheRecordOfASecondRunStartsZeroed) {
  // The first run only serves to fill the fields: a leading -d turns on Verbose, unlike the d for
  // descending among the key options, and p1=A sets the selection kind.
  ASSERT_EQ(Sort("-d @data.txt,@out -p1=A 1-3"), 0);
  EXPECT_EQ(Work().Cmd.Verbose, 1);
  ASSERT_EQ(Sort("@data.txt,@out -1-2"), 0);
  EXPECT_EQ(Work().Cmd.Verbose, 0);
  EXPECT_EQ(Work().Cmd.SelectionKind, 0);
  EXPECT_EQ(Work().Cmd.ColumnCount, 2);
}

}  // namespace
}  // namespace talfm::testing
