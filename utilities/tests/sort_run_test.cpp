/*
 * Runs whole sorts on files written by the test and compares the output byte for byte with literal
 * text or with a std::stable_sort of the same lines. The small cases cover key options,
 * selections, reformatting, tag files and fixed records; the large ones use -m8192 to force
 * several sort trains and merge passes. Progress texts collected in Hooks() show which phases ran,
 * and its answer function can cancel a run. Other tests check which files exist afterwards:
 * outputs, work files and an input sorted in place.
 */
#include <dirent.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "utilities/tests/sort_test_support.h"

namespace talfm::testing {
namespace {

class SortRun : public UtilityTest {};

struct SortCase {
  const char* name;
  // A C string, so a NUL byte inside the text ends it early for ordinary use.
  const char* input;
  const char* options;  // after "@in.txt,@out.txt "
  const char* expected;
};

// Small sorts checked byte for byte.
const SortCase kSorts[] = {
    {"ascending", "cc1\naa2\nbb3\n", "-1-2", "aa2\nbb3\ncc1\n"},
    {"descending", "cc1\naa2\nbb3\n", "-d1-2", "cc1\nbb3\naa2\n"},
    {"descending then ascending", "a2\nb1\na1\nb2\n", "-d1a2", "b1\nb2\na1\na2\n"},
    {"reversed range", "12\n21\n13\n", "-2-1", "21\n12\n13\n"},
    {"stable ties", "x3\nx1\ny0\nx2\n", "-1", "x3\nx1\nx2\ny0\n"},
    {"case kept", "b\nB\na\nA\n", "-1", "A\nB\na\nb\n"},
    {"upper case", "b1\nB2\na3\nA4\n", "-u1", "a3\nA4\nb1\nB2\n"},
    {"lower after upper", "Bx\nbX\n", "-u1l2", "bX\nBx\n"},
    {"numeric", " 10\n  3\n -5\n-12\n", "-n1-3", "-12\n -5\n  3\n 10\n"},
    {"rotation", "a\nb\nc\n", "-oa1", "b\nc\na\n"},
    {"rotation of the first byte only", "ab\nbb\nba\n", "-oa1-2", "ba\nbb\nab\n"},
    {"short record pads blanks", "ab\na\n", "-1-2", "a\nab\n"},
    {"short record descending", "ab\na\n", "-d1-2", "ab\na\n"},
    {"primary selection", "A3\nx1\nA1\ny0\n", "-p1=A 2", "A1\ny0\nA3\nx1\n"},
    {"selection drops", "A3\nx1\nA1\ny0\n", "-s1=A 2", "A1\nA3\n"},
    {"selection differs", "A3\nx1\nA1\ny0\n", "-s1#A 2", "y0\nx1\n"},
    {"extended selection", "ABcdX9\nABcdA1\nZZzzZZ\nQQqqQZ\n", "-s=\"1='AB' & 5>'B' | 6#'Z'\" 6",
     "ABcdA1\nABcdX9\n"},
    {"extended selection inverted", "ABcdX9\nABcdA1\nZZzzZZ\nQQqqQZ\n", "-s#\"1='AB' & 5>'B' | 6#'Z'\" 6",
     "ZZzzZZ\nQQqqQZ\n"},
    {"doubled quote literal", "a'1\nab2\n", "-s=\"2=''''\" 3", "a'1\n"},
    {"condition past the record", "AB\nA\n", "-s=\"1>='AB'\" 1", "AB\n"},
    {"tab expansion", "\tb\n        a\n", "-9", "        a\n\tb\n"},
    {"no tab expansion", "\tb\n        a\n", "-b1", "\tb\n        a\n"},
    {"crlf records", "b\r\na\r\n", "-1", "a\r\nb\r\n"},
    {"last record without terminator", "b\na", "-1", "a\nb\n"},
    {"ctrl-z ends the input", "b\na\n\x1a", "-1", "a\nb\n"},
    {"deleted records skipped", "b\n\0\0\0a\n", "-1", "a\nb\n"},
    {"reformat", "abcdefghij\nabc\n", "-r\"1-5,'--',10\" 1", "abcde--j\nabc  -- \n"},
    {"reformat with tabs", "\tX\n", "-r#9,1# 1", "X \n"},
};

TEST_F(SortRun, SmallSortsAreByteExact) {
  for (const SortCase& c : kSorts) {
    SCOPED_TRACE(c.name);
    // Inputs may hold NUL bytes: the deleted-record case is written with its length.
    std::string input = c.input;
    if (std::strcmp(c.name, "deleted records skipped") == 0) input = std::string("b\n\0\0\0a\n", 7);
    // Built from the table text, the input would stop at "b\n". The explicit length 7 keeps the
    // three NUL bytes and the "a\n" behind them.
    Write("in.txt", input);
    // With a p selection, records that do not match travel behind the matching record before them:
    // "A3 x1 A1 y0" under -p1=A 2 becomes A1 y0 A3 x1. With s they are dropped, which leaves A1
    // A3.
    ASSERT_EQ(Sort("@in.txt,@out.txt " + std::string(c.options)), 0) << Messages();
    EXPECT_EQ(Read("out.txt"), c.expected);
  }
}

TEST_F(SortRun, ShellSortAndQuicksortGiveTheSameOrder) {
  // A fixed seed gives the same input on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  std::string input;
  // Five letters over 3000 records make many equal keys, and the rising number behind the letter
  // records the file order.
  for (int i = 0; i < 3000; ++i) input += std::string(1, static_cast<char>('a' + rng() % 5)) + std::to_string(i) + "\n";
  Write("in.txt", input);
  ASSERT_EQ(Sort("-0 @in.txt,@shell.txt -1"), 0);
  ASSERT_EQ(Sort("-1 @in.txt,@quick.txt -1"), 0);
  EXPECT_EQ(Read("shell.txt"), Read("quick.txt"));
  // Ties stay in file order.
  std::string out = Read("shell.txt");
  // Starts at -1 because record number 0 has to count as greater than the last one seen.
  std::vector<int> lastOf(5, -1);
  size_t at = 0;
  while (at < out.size()) {
    size_t nl = out.find('\n', at);
    int letter = out[at] - 'a';
    int n = std::stoi(out.substr(at + 1, nl - at - 1));
    // Within one letter the numbers must rise; a drop means two records with equal keys changed
    // places.
    EXPECT_GT(n, lastOf[letter]);
    lastOf[letter] = n;
    at = nl + 1;
  }
}

TEST_F(SortRun, AlternateSequenceFileReplacesKeyBytes) {
  std::string seq(512, '\0');
  // Only the second 256 bytes are filled, indexed by the key byte: 'a' (97) becomes 158 and 'c'
  // (99) becomes 156, so c sorts first.
  for (int i = 0; i < 256; ++i) seq[256 + i] = static_cast<char>(255 - i);  // reverses the order
  Write("order.seq", seq);
  Write("in.txt", "a\nc\nb\n");
  ASSERT_EQ(Sort("@in.txt,@out.txt,,@order -1"), 0) << Messages();
  EXPECT_EQ(Read("out.txt"), "c\nb\na\n");
  EXPECT_NE(Messages().find("Using Alternate Sort Sequence File\n"), std::string::npos);
}

TEST_F(SortRun, TagFiles) {
  Write("in.txt", "bb\naa\n");
  ASSERT_EQ(Sort("@in.txt,@tags.tag -t1-2"), 0) << Messages();
  std::string t = Read("tags.tag");
  // Header record, then whole items: u64 offset, u16 length, key.
  ASSERT_EQ(t.size(), 3u * 12);
  EXPECT_EQ(t.substr(0, 12), "0000000011xx");
  // "aa" starts at byte 3 of the input, behind "bb\n". Numbers are stored low byte first.
  EXPECT_EQ(t.substr(12, 8), std::string("\x03\0\0\0\0\0\0\0", 8));
  // The length is 3 because it counts the newline.
  EXPECT_EQ(t.substr(20, 4), std::string("\x03\0aa", 4));
  EXPECT_EQ(t.substr(24, 8), std::string(8, '\0'));
  EXPECT_EQ(t.substr(32, 4), std::string("\x03\0bb", 4));

  ASSERT_EQ(Sort("@in.txt,@tags.k -k1-2"), 0);
  // For the same two records -k writes 8 bytes in all, without the header record and the keys that
  // -t writes.
  EXPECT_EQ(Read("tags.k"), std::string("\x03\0\0\0\0\0\0\0", 8));

  // A key column beyond a short record's end sorts descending as 0xE0.
  Write("in.txt", "a\nab\n");
  ASSERT_EQ(Sort("@in.txt,@tags.tag -d1-2 t"), 0);
  t = Read("tags.tag");
  ASSERT_EQ(t.size(), 36u);
  // 24 skips the header and the first item, 10 the offset and length, and 1 the first key byte.
  // That first item is "ab", whose second key byte is ~'b' = 0x9D; as this is below 0xE0, "ab"
  // comes before "a".
  EXPECT_EQ(static_cast<uint8_t>(t[24 + 10 + 1]), 0xE0);
  EXPECT_EQ(static_cast<uint8_t>(t[12 + 10 + 1]), static_cast<uint8_t>(~'b'));
}

TEST_F(SortRun, FixedRecords) {
  // Records of four bytes without terminators; bytes of every value, NUL included inside the records.
  std::string input = std::string("d\0\n\x01", 4) + std::string("a\xff\xff\xff", 4) + std::string("c123", 4);
  Write("in.bin", input);
  // The newline in the first record is plain data here, since -f cuts the file every 4 bytes.
  ASSERT_EQ(Sort("@in.bin,@out.bin -f=4 1"), 0) << Messages();
  EXPECT_EQ(Read("out.bin"), std::string("a\xff\xff\xff", 4) + "c123" + std::string("d\0\n\x01", 4));
  // A whole record of NUL bytes is a deleted record; NUL bytes that start a record but end inside it are data.
  Write("in.bin", std::string("zzzz\0\0\0\0\0abcyyyy", 16));
  // The 16 bytes are zzzz, four NULs, NUL abc and yyyy. Only the second record is dropped, which
  // leaves 12 bytes.
  ASSERT_EQ(Sort("@in.bin,@out.bin -f=4 1-4"), 0) << Messages();
  EXPECT_EQ(Read("out.bin"), std::string("\0abcyyyyzzzz", 12));
  // Records with a terminator inside the length.
  Write("in.txt", "b1\na2\n");
  // -g gives the length without the terminator, so these records take 3 bytes each in the file.
  ASSERT_EQ(Sort("@in.txt,@out.txt -g=2 1"), 0) << Messages();
  EXPECT_EQ(Read("out.txt"), "a2\nb1\n");
  Write("in.txt", "b1xa2\n");
  // An x stands at byte 2, where the terminator of the first record belongs. The message names the
  // start of that record, 0, and not the position of the x.
  EXPECT_EQ(Sort("@in.txt,@out.txt -g=2 1"), -5);
  EXPECT_NE(Messages().find("Invalid EOR found for record starting at byte offset: 0.\n"), std::string::npos);
  // The run before this one did write out.txt, so the failed run also removes an older output.
  EXPECT_FALSE(Exists("out.txt"));
}

TEST_F(SortRun, InPlaceSortReplacesTheInput) {
  Write("in.txt", "b\na\n");
  ASSERT_EQ(Sort("@in.txt -1"), 0) << Messages();
  EXPECT_EQ(Read("in.txt"), "a\nb\n");
  EXPECT_FALSE(Exists("dsort.000"));
  // An existing work file of another run is left alone.
  Write("dsort.000", "other run\n");
  Write("in.txt", "b\na\n");
  ASSERT_EQ(Sort("@in.txt -d1"), 0);
  EXPECT_EQ(Read("in.txt"), "b\na\n");
  // The run has to choose another work file name when dsort.000 is taken, and must remove only the
  // file it made itself.
  EXPECT_EQ(Read("dsort.000"), "other run\n");
  EXPECT_FALSE(Exists("dsort.001"));
}

TEST_F(SortRun, AVerboseRunLeavesItsTemporaryFiles) {
  // The temporary directory has to exist beforehand; a missing one ends the run with -110.
  mkdir(P("tmp").c_str(), 0755);
  Write("in.txt", "b\na\n");
  ASSERT_EQ(Sort("-d @in.txt,@out.txt,@tmp -1"), 0) << Messages();
  EXPECT_NE(Messages().find("Created "), std::string::npos);
  EXPECT_NE(Messages().find(" as temp file 2\n"), std::string::npos);
  int count = 0;
  if (DIR* d = opendir(P("tmp").c_str())) {
    while (dirent* e = readdir(d)) count += std::strncmp(e->d_name, "dsort", 5) == 0;
    closedir(d);
  }
  EXPECT_EQ(count, 2);
  ASSERT_EQ(Sort("@in.txt,@out.txt,@tmp -1"), 0);
  count = 0;
  if (DIR* d = opendir(P("tmp").c_str())) {
    while (dirent* e = readdir(d)) count += std::strncmp(e->d_name, "dsort", 5) == 0;
    closedir(d);
  }
  // Still the two files of the verbose run: a higher count would mean the plain run left files
  // behind, a lower one that it deleted files of another run.
  EXPECT_EQ(count, 2);  // the plain run removed its own
}

TEST_F(SortRun, EmptyInputMakesAnEmptyOutput) {
  Write("in.txt", "");
  ASSERT_EQ(Sort("@in.txt,@out.txt -1"), 0);
  EXPECT_NE(Messages().find("Input file is null.  Creating null output file.\n"), std::string::npos);
  EXPECT_TRUE(Exists("out.txt"));
  EXPECT_EQ(Read("out.txt"), "");
  ASSERT_EQ(Sort("@in.txt -1"), 0);
  // An empty input sorted in place must neither leave a work file nor lose the input.
  EXPECT_FALSE(Exists("dsort.000"));
  EXPECT_TRUE(Exists("in.txt"));
}

TEST_F(SortRun, DefaultExtensionsAndNames) {
  Write("data.TXT", "b\na\n");
  // Names without an extension get .TXT, for the output as well as the input.
  ASSERT_EQ(Sort("@data,@out -1"), 0) << Messages();
  EXPECT_EQ(Read("out.TXT"), "a\nb\n");
  Write("plain", "b\na\n");
  // A trailing dot means no extension: "plain." opens the file plain and not plain.TXT.
  ASSERT_EQ(Sort("@plain.,@sorted.txt -1"), 0) << Messages();
  EXPECT_EQ(Read("sorted.txt"), "a\nb\n");
}

TEST_F(SortRun, RecordsLongerThanTheLimitAreRefused) {
  Write("in.txt", std::string(65534, 'x') + "\n");
  // With its newline this record is 65,535 bytes, the most a 16-bit length can hold. One more byte
  // gives -161.
  ASSERT_EQ(Sort("@in.txt,@out.txt -1"), 0) << Messages();
  Write("in.txt", std::string(65535, 'x') + "\n");
  EXPECT_EQ(Sort("@in.txt,@out.txt -1"), -161);
  EXPECT_NE(Messages().find("A record longer than 65533 bytes was found."), std::string::npos);
}

TEST_F(SortRun, LargeSortNeedsTrainsAndMergePasses) {
  std::mt19937 rng(11);
  std::vector<std::string> lines;
  std::string input;
  for (int i = 0; i < 60000; ++i) {
    char line[32];
    // Values below 50,000,000 fit the 8 zero-padded digits, so byte order equals numeric order.
    // The running number makes each line unique, so swapped ties would show in the output.
    std::snprintf(line, sizeof line, "%08u%06d payload\n", static_cast<unsigned>(rng() % 50000000), i);
    lines.push_back(line);
    input += line;
  }
  Write("big.txt", input);
  ASSERT_EQ(Sort("-m8192 @big.txt,@big.out -1-8"), 0) << Messages();
  // Ties on the key keep file order, so the order is the stable sort of the lines by their first 8 bytes.
  std::stable_sort(lines.begin(), lines.end(),
                   [](const std::string& a, const std::string& b) { return a.compare(0, 8, b, 0, 8) < 0; });
  std::string expected;
  for (const auto& l : lines) expected += l;
  // Comparing inside EXPECT_TRUE keeps a failure from printing two texts of about 1.4 MB each.
  EXPECT_TRUE(Read("big.out") == expected);
  bool sawMerge = false, sawTrain = false;
  for (const auto& p : Hooks().progress) {
    // rfind with position 0 can match only at the start, so this tests for a prefix.
    if (p.rfind("Merge pass ", 0) == 0) sawMerge = true;
    if (p.rfind("Sort train ", 0) == 0) sawTrain = true;
  }
  EXPECT_TRUE(sawMerge);
  EXPECT_TRUE(sawTrain);
  EXPECT_NE(Messages().find("60000 records\n"), std::string::npos);

  // Input already in order is one train: no merge pass.
  Write("sorted.txt", expected);
  ASSERT_EQ(Sort("-m8192 @sorted.txt,@sorted.out -1-8"), 0);
  EXPECT_TRUE(Read("sorted.out") == expected);
  // The run above did report merge passes, so this check needs a progress list that starts afresh
  // with each run.
  for (const auto& p : Hooks().progress) EXPECT_NE(p.rfind("Merge pass ", 0), 0u) << p;
}

TEST_F(SortRun, ThreeMergePassesBeyondNineHundredTrains) {
  std::mt19937 rng(5);
  std::string input;
  std::vector<std::string> keys;
  // Keys of 100 bytes make items of 110: 8192 / 114 - 1 = 70 items per memory load, 69 per train, so 63,000
  // records need more than 900 trains.
  for (int i = 0; i < 63000; ++i) {
    std::string line(100, 'x');
    // Three random letters give 26 * 26 * 26 = 17,576 possible keys for 63,000 records, so there
    // are many ties. Tied lines are identical throughout, and their order cannot show here.
    for (int k = 0; k < 3; ++k) line[k] = static_cast<char>('a' + rng() % 26);
    line += "\n";
    input += line;
    keys.push_back(line);
  }
  Write("many.txt", input);
  ASSERT_EQ(Sort("-m8192 @many.txt,@many.out -1-100"), 0) << Messages();
  std::stable_sort(keys.begin(), keys.end());
  std::string expected;
  for (const auto& k : keys) expected += k;
  EXPECT_TRUE(Read("many.out") == expected);
  int newlines = 0;
  for (const auto& p : Hooks().progress) newlines += p == "\n";
  EXPECT_EQ(newlines, 3);  // the train line and two merge passes before the final one
}

TEST_F(SortRun, CancelThroughTheProgressHook) {
  std::string input;
  // The numbers fall from 5000 to 1, so the input is not already in order and cannot pass as a
  // single train; the hook needs a second and a third one to answer.
  for (int i = 0; i < 5000; ++i) input += std::to_string(5000 - i) + "\n";
  Write("in.txt", input);
  // A return value of 1 cancels the run and 0 lets it go on, so the cancel comes after sorting has
  // begun.
  Hooks().answer = [](const std::string& text) { return text.rfind("Sort train 2", 0) == 0 ? 1 : 0; };
  EXPECT_EQ(Sort("-m8192 @in.txt,@out.txt -1-4"), -21);
  EXPECT_NE(Messages().find("The operation was canceled by the user!\n"), std::string::npos);
  EXPECT_FALSE(Exists("out.txt"));
  // In place: the input stays as it was.
  Hooks().answer = [](const std::string& text) { return text.rfind("Sort train 3", 0) == 0 ? 1 : 0; };
  EXPECT_EQ(Sort("-m8192 @in.txt -1-4"), -21);
  EXPECT_EQ(Read("in.txt"), input);
  // Removes the answer function so that it cannot cancel a later run.
  Hooks().answer = nullptr;
}

}  // namespace
}  // namespace talfm::testing
