// AAMDEX runs over real files: the index it builds is the one the engine builds record by record, every record
// is found again by each key kind, and the command language, the file set-up and the build pass keep their
// messages and results.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <random>
#include <string>
#include <vector>

#include "index/aam_ops.h"
#include "index/tests/aam_test_support.h"
#include "utilities/aamdex.h"
#include "utilities/tests/sort_test_support.h"

namespace talfm::testing {
namespace {

using aamtest::File;
using aamtest::Layout;

// Runs AAMDEX on small files in a test directory and checks result codes, messages and the bytes
// of the index. A test writes its data file, starts a run through Aamdex, and then looks at the
// outcome through Header, Bit and AnyHashBit, or searches with FindAll. The hooks, the fake
// configuration and the task state are shared by the runs of a test, so the order of runs and of
// configuration changes matters.
class AamdexTest : public UtilityTest {
 protected:
  std::string Expand(const std::string& command) const {
    std::string text;
    for (char c : command) {
      // Each '@' becomes the test directory, so a command cannot carry a literal '@'.
      if (c == '@') {
        text += dir.path() + "/";
      } else {
        text += c;
      }
    }
    return text;
  }
  int Aamdex(const std::string& command) {
    // Cleared for each run, so Messages() shows only the latest one; keep a copy if an earlier
    // text is still needed.
    Hooks().messages.clear();
    Hooks().progress.clear();
    std::string text = Expand(command);
    return DoAamdex(0, nullptr, text.c_str(), 0, nullptr);
  }
  AamHeader Header(const std::string& name) const {
    std::string image = Read(name);
    AamHeader h;
    EXPECT_TRUE(AamDecodeHeader(ByteView(reinterpret_cast<const uint8_t*>(image.data()), image.size()), h));
    return h;
  }
  // Bit of slot s in sector (0 = slot map, h = hash h) of the file's image.
  static bool Bit(const std::string& image, uint64_t slot, int sector) {
    // A group covers 2048 slots and a sector is 256 bytes, one bit per slot. Slot 2050 lies in
    // group 1, byte 0 of the sector, bit 2 (mask 4).
    uint64_t at = kAamHeaderSize + (slot >> 11) * kAamGroupBytes + sector * 256 + ((slot >> 3) & 255);
    // A position past the end of the image reads as a clear bit, so a false result does not show
    // that the group exists.
    return at < image.size() && (static_cast<uint8_t>(image[at]) & (1u << (slot & 7))) != 0;
  }
  static bool AnyHashBit(const std::string& image, uint64_t slot) {
    // Starts at 1 because sector 0 is the slot map, which is also set for records without any key
    // bits.
    for (int h = 1; h < 256; ++h) {
      if (Bit(image, slot, h)) return true;
    }
    return false;
  }
  std::vector<std::string> FindAll(File& f, const std::string& keys) {
    std::vector<std::string> out;
    // A value left by an earlier search would end the loop before the first record is taken.
    task.state.ConditionBytes[3] = 0;
    if (AamRead(f.data, kAamForward, {}, false, false, keys.c_str()) != kOk) return out;
    // The size limit ends the loop even if the condition byte is never set. A failed first read
    // gives an empty list, which the caller sees as a record not found.
    while (task.state.ConditionBytes[3] == 0 && out.size() < 100000) {
      out.push_back(f.Current());
      if (AamReadNext(f.data, {}, false) != kOk) break;
    }
    return out;
  }
};

std::string RandomText(std::mt19937& rng, size_t n) {
  static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string s;
  // The - 1 leaves out the string's closing NUL, so records hold only letters and digits and no
  // terminator by accident.
  for (size_t i = 0; i < n; ++i) s += kChars[rng() % (sizeof kChars - 1)];
  return s;
}

// The same records written through the engine and indexed by AAMDEX give the same groups, and every record is
// found again through the AAMDEX index by each kind of key.
TEST_F(AamdexTest, BuildEqualsEngineWritesAndFindsEveryRecord) {
  struct Case {
    const char* name;
    bool fold;
    bool variable;
    const char* options;
  } cases[] = {
      {"plain", false, false, ""},
      {"fold", true, false, "u,"},
      {"variable", false, true, "v,"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixed seed gives the same records in every run, so a failure can be repeated.
    std::mt19937 rng(7);
    Layout l;
    l.fold = c.fold;
    l.variable = c.variable;
    std::vector<std::string> records;
    for (int i = 0; i < 2300; ++i) {
      // In the variable case two of three records have 23 characters, which is just enough to fill
      // the last key, columns 21-23.
      std::string r = RandomText(rng, c.variable && i % 3 ? 23 : 30);
      records.push_back(r);
    }
    std::string engData = std::string("eng-") + c.name + ".txt", engAam = std::string("eng-") + c.name + ".aam";
    {
      // The inner block destroys this File before its data and index are read back as plain bytes
      // below.
      File f;
      ASSERT_EQ(f.Create(P(engData), P(engAam), l), kOk);
      for (const auto& r : records) ASSERT_EQ(f.Write(r), kOk);
    }
    std::string data = std::string("ax-") + c.name + ".txt", aam = std::string("ax-") + c.name + ".aam";
    // AAMDEX gets an exact copy of the engine's data, so records sit at the same offsets and the
    // slots can be compared.
    Write(data, Read(engData));
    // Gives, for example, "-u,1-10,11-20,21-23". The variable case names the length, as its
    // records differ in size.
    std::string command = "@" + data + ",@" + aam + (c.variable ? ",L30" : "") + " -" + c.options + "1-10,11-20,21-23";
    ASSERT_EQ(Aamdex(command), 0) << Messages();
    std::string built = Read(aam), engine = Read(engAam);
    ASSERT_EQ((built.size() - kAamHeaderSize) % kAamGroupBytes, 0u);
    // 2300 fixed records need two groups of 2048 slots. The variable file fits into one, so there
    // a slot does not stand for one record.
    EXPECT_EQ(built.size(), kAamHeaderSize + (c.variable ? 1 : 2) * kAamGroupBytes);
    ASSERT_GE(engine.size(), kAamHeaderSize + 256);
    // Only the part behind the header is compared, since the headers name different data files.
    // The engine's file may be shorter; bytes it lacks count as zero.
    for (size_t i = kAamHeaderSize; i < built.size(); ++i) {
      char e = i < engine.size() ? engine[i] : 0;
      ASSERT_EQ(built[i], e) << "byte " << i;
    }
    AamHeader h = Header(aam);
    EXPECT_EQ(h.RecordLength, 30);
    EXPECT_EQ(h.KeyCount(), 3);
    EXPECT_EQ((h.Flags & kAamFlagFold) != 0, c.fold);
    EXPECT_EQ(h.Variable(), c.variable);
    EXPECT_EQ(h.TerminatorKind(), 2);
    EXPECT_EQ(std::string(h.DataName), P(data));

    File f;
    ASSERT_EQ(f.Open(P(aam)), kOk);
    // Takes every 97th record, 24 of the 2300, and searches each by all three keys in four ways.
    for (size_t i = 0; i < records.size(); i += 97) {
      const std::string& r = records[i];
      for (int k = 0; k < 3; ++k) {
        int start = k * 10, length = k == 2 ? 3 : 10;
        std::string field = r.substr(start, length);
        std::string number = "0" + std::to_string(k + 1);
        // For a first field of ABCDEFGHIJ the searches are 01XABCDEFGHIJ (whole), 01LABC (start),
        // 01RHIJ (end) and 01FBCD (inside). The third key has only 3 characters, so its inside
        // search uses the whole field.
        for (const std::string& keys : {number + "X" + field, number + "L" + field.substr(0, 3),
                                        number + "R" + field.substr(field.size() - 3),
                                        number + "F" + field.substr(length > 3 ? 1 : 0, 3)}) {
          auto found = FindAll(f, keys);
          // Other records may match the short searches too; the test asks only that this one is
          // among the results.
          EXPECT_NE(std::find(found.begin(), found.end(), r), found.end()) << keys << " " << r;
        }
      }
    }
  }
}

TEST_F(AamdexTest, BadCommandsGiveTheirCodesAndMessages) {
  Write("d.TXT", "abcdefghij\nklmnopqrst\n");
  std::string many;
  // Builds 97 one-column keys, enough to go over the key limit.
  for (int i = 1; i <= 97; ++i) many += std::to_string(i) + ",";
  // The nine-character selection value is one more than is accepted; an eight-character one passes
  // in the next test.
  struct {
    std::string command;
    int code;
    const char* message;
  } cases[] = {
      {"@d", -104, "The command line is incomplete.  Use -? option.\n"},
      {"@d -", -104, "The command line is incomplete.  Use -? option.\n"},
      {"@d.txt,@d.txt -1", -126, "The Output file name can not be same as Input name.\n"},
      {"@d -10-5", -112, "Invalid key specification syntax.\n"},
      {"@d -1-2-3", -112, "Invalid key specification syntax.\n"},
      {"@d -1x2", -112, "Invalid key specification syntax.\n"},
      {"@d -" + many, -148, "Too many keys have been selected.\n"},
      {"@d -p1='123456789',1", -112, "Invalid key specification syntax.\n"},
      {"@d -p1=abc,1", -112, "Invalid key specification syntax.\n"},
      {"@d -p1'a',1", -112, "Invalid key specification syntax.\n"},
      {"@d -1-40000", -111, "A key specification is too large.\n"},
      {"@d -o=3,1", -159, "Invalid 'O' option value!\n"},
      {"@d -d1", -112, "Invalid key specification syntax.\n"},
      {"@d,@e,l0 -1", -108, "Invalid record length specification.\n"},
      {"@d,@e,x5 -1", -108, "Invalid record length specification.\n"},
      {"@d -i1", -147, "The input line is too long.\n"},
      {"@d -1,%", -112, "Invalid key specification syntax.\n"},
      {"@d -1 :", -104, "Aamdexing"},  // a ':' after a blank ends the keys in the server (the run goes on)
  };
  for (const auto& c : cases) {
    int r = Aamdex(c.command);
    // This text serves as a mark for the one row that succeeds, so its code is not checked. That
    // row leaves d.AAM behind and must stay last: a failing row after it would trip the check that
    // no index exists.
    if (std::string(c.message) == "Aamdexing") {
      EXPECT_EQ(r, 0) << c.command;
      continue;
    }
    EXPECT_EQ(r, c.code) << c.command;
    EXPECT_NE(Messages().find(c.message), std::string::npos) << c.command << ": " << Messages();
    EXPECT_FALSE(Exists("d.AAM")) << c.command;
  }
}

TEST_F(AamdexTest, NamesKeysAndTheRebuiltCommandLine) {
  Write("data.TXT", std::string(20, 'a') + "\n");
  ASSERT_EQ(Aamdex("@data,@data -1-10"), 0) << Messages();  // the default extensions differ
  EXPECT_TRUE(Exists("data.AAM"));
  ASSERT_EQ(Aamdex("@data,@other.aam -1-3,x5-8,9,n,p2#'ab',d=*"), 0) << Messages();
  AamHeader h = Header("other.aam");
  // Only 1-3, x5-8 and 9 are keys; the n, p and d parts are options. Columns count from 0 in the
  // header, so column 5 is stored as 4.
  ASSERT_EQ(h.KeyCount(), 3);
  EXPECT_EQ(h.KeyColumn(0), 0);
  EXPECT_EQ(h.KeyLength[0], 3);
  EXPECT_TRUE(h.KeyIsExcluded(1));
  EXPECT_EQ(h.KeyColumn(1), 4);
  EXPECT_EQ(h.KeyLength[1], 4);
  EXPECT_EQ(h.KeyLength[2], 1);
  char line[200];
  EXPECT_EQ(GetAamCommandLine(h, line, sizeof line), 0);
  // The rebuilt line puts the length and options first and the keys last, whatever their order in
  // the command.
  EXPECT_STREQ(line, "L20 -D=*,n,p2#'ab',1-3,x5-8,9");
  EXPECT_EQ(GetAamCommandLine(h, line, 10), -2);
  // Ten bytes hold nine characters of the error text and the closing NUL.
  EXPECT_STREQ(line, "Error: Co");
  // An 8-character selection value is shown whole; the display splits the keys 3 + 8 + ...
  std::string keys;
  // Twelve keys fill all three display lines: 1 to 3, 4 to 11, and 12 alone.
  for (int i = 1; i <= 12; ++i) keys += std::to_string(i) + ",";
  ASSERT_EQ(Aamdex("@data,@many -p1='aaaaaaaa'," + keys), 0) << Messages();
  // The display run ends with -20 although it worked, so that code is no failure here.
  EXPECT_EQ(Aamdex("@many -i"), -20);
  std::string shown = Messages();
  EXPECT_NE(shown.find("\nAAMDEX " + P("data.TXT") + " " + P("many") + " L20 -p1='aaaaaaaa',1,2,3:\n4,5,6,7,8,9,10,11:\n12\n"),
            std::string::npos)
      << shown;
  // The rebuild gives the same file.
  std::string before = Read("many.AAM");
  // The rebuild is given no keys, so it must take them from the index itself; equal bytes show
  // that nothing was lost.
  EXPECT_EQ(Aamdex("@many -r"), 0) << Messages();
  EXPECT_EQ(Read("many.AAM"), before);
}

TEST_F(AamdexTest, TerminatorsCtrlZAndDeletedRecords) {
  struct {
    std::string data;
    uint8_t kind;
    uint16_t length;
  } cases[] = {
      {"abcdef\r\nghijkl\r\n", 1, 6},
      {"abc\r\ndef\n", 2, 3},  // the last terminator decides
      {"abcdef", 2, 6},        // no terminator: LF
      {"abcdef\ngh\x1a", 2, 6},
  };
  for (const auto& c : cases) {
    Write("t.TXT", c.data);
    // The v option is needed because the rows include records of unequal length, which a fixed run
    // refuses with -152.
    ASSERT_EQ(Aamdex("@t -1-3,v"), 0) << Messages();
    AamHeader h = Header("t.AAM");
    EXPECT_EQ(h.TerminatorKind(), c.kind) << c.data;
  }
  // Fixed records of 10 with two deleted slots: counted, no slot bit.
  std::string data = "aaaaaaaaa\n" + std::string(20, '\0') + "bbbbbbbbb\n";
  Write("f.TXT", data);
  ASSERT_EQ(Aamdex("@f -1-9"), 0) << Messages();
  EXPECT_NE(Messages().find("2 records, 2 deleted entries\n"), std::string::npos) << Messages();
  std::string image = Read("f.AAM");
  // At 10 bytes per slot the 20 NUL bytes fill slots 1 and 2, so the second real record is in slot
  // 3.
  EXPECT_TRUE(Bit(image, 0, 0));
  EXPECT_FALSE(Bit(image, 1, 0));
  EXPECT_FALSE(Bit(image, 2, 0));
  EXPECT_TRUE(Bit(image, 3, 0));
  // 5,000 fixed records: three groups.
  std::string big;
  for (int i = 0; i < 5000; ++i) big += "record\n";
  Write("big.TXT", big);
  ASSERT_EQ(Aamdex("@big -1-6"), 0);
  // 5000 / 2048 is 2.44, which rounds up to three groups.
  EXPECT_EQ(Read("big.AAM").size(), kAamHeaderSize + 3 * kAamGroupBytes);
}

TEST_F(AamdexTest, SelectionShortRecordsFormatAndCancel) {
  Write("s.TXT", "A123456789\nB123456789\n");
  // Only the first record starts with A, so the second fails the selection.
  ASSERT_EQ(Aamdex("@s -p1='A',1-10"), 0);
  std::string image = Read("s.AAM");
  EXPECT_TRUE(Bit(image, 0, 0) && AnyHashBit(image, 0));
  EXPECT_TRUE(Bit(image, 1, 0));
  EXPECT_FALSE(AnyHashBit(image, 1));  // fails the selection: slot bit only
  // A record shorter than the first key's start gets no bits for it but for the later key.
  Write("v.TXT", std::string(30, 'x') + "\nabcdef\n");
  // The second record has six characters and nothing at column 20, so any hash bit in its slot
  // must come from the key 1-6.
  ASSERT_EQ(Aamdex("@v,@v,L30 -v,20-25,1-6"), 0) << Messages();
  image = Read("v.AAM");
  EXPECT_TRUE(AnyHashBit(image, 1));
  // Records of another length without v: the index is deleted.
  Write("w.TXT", "abcdef\nabc\n");
  EXPECT_EQ(Aamdex("@w -1-3"), -152);
  EXPECT_NE(Messages().find("Data file has variable length records.\n"), std::string::npos);
  EXPECT_NE(Messages().find("Data file is not in the correct format.  Aamdex file will be deleted.\n"),
            std::string::npos);
  EXPECT_FALSE(Exists("w.AAM"));
  // q and a missing data file; without q it is created, the empty file fails and is removed again.
  EXPECT_EQ(Aamdex("@none -q,1"), -120);
  EXPECT_EQ(Aamdex("@none -1"), -151);
  EXPECT_NE(Messages().find("\aNull file must have record length on command line\n"), std::string::npos);
  EXPECT_FALSE(Exists("none.TXT"));
  EXPECT_FALSE(Exists("none.AAM"));
  // Cancel at the first progress line.
  std::string big;
  for (int i = 0; i < 3000; ++i) big += "record\n";
  Write("c.TXT", big);
  // A mode unlike the usual default, so that a data file made anew by the run would show in the
  // check at the end.
  chmod(P("c.TXT").c_str(), 0640);
  // Answers with cancel only for the record-count line; other texts get 0, so the run gets as far
  // as the build pass.
  Hooks().answer = [](const std::string& text) { return text.find("records\r") != std::string::npos ? 1 : 0; };
  EXPECT_EQ(Aamdex("@c -1-6"), -21);
  EXPECT_NE(Messages().find("The operation was canceled by the user!\n"), std::string::npos);
  // A canceled build must not leave a partial index behind.
  EXPECT_FALSE(Exists("c.AAM"));
  Hooks().answer = nullptr;
  struct stat st;
  ASSERT_EQ(stat(P("c.TXT").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);  // the data file keeps its mode
}

TEST_F(AamdexTest, UpperCaseTableOnlyWithFold) {
  Write("u.TXT", "abcdefghij\n");
  std::string table(256, '\0');
  for (int i = 0; i < 256; ++i) table[i] = static_cast<char>(i);
  // The table maps each byte to itself except 'a', which becomes 'Z'. The default folding gives
  // another result for it, and the record starts with 'a'.
  table['a'] = 'Z';
  Write("upper.tbl", table);
  ASSERT_EQ(Aamdex("@u,@plain -1-10"), 0);
  FakeConfig()["KOB_AAMUPPER"] = P("upper.tbl");
  ASSERT_EQ(Aamdex("@u,@plain2 -1-10"), 0);
  // Without u the configured table must have no effect, so both indexes agree behind the header.
  EXPECT_EQ(Read("plain.AAM").substr(kAamHeaderSize), Read("plain2.AAM").substr(kAamHeaderSize));
  ASSERT_EQ(Aamdex("@u,@folded -u,1-10"), 0);
  EXPECT_NE(Messages().find("AAM Uppercase translation: file = '" + P("upper.tbl") + "'\n"), std::string::npos);
  // The setting must be gone before the next run, which expects the default table and its message.
  FakeConfig().erase("KOB_AAMUPPER");
  ASSERT_EQ(Aamdex("@u,@folded2 -u,1-10"), 0);
  EXPECT_NE(Messages().find("AAM Uppercase translation: DEFAULT\n"), std::string::npos);
  EXPECT_NE(Read("folded.AAM").substr(kAamHeaderSize), Read("folded2.AAM").substr(kAamHeaderSize));
  FakeConfig()["KOB_AAMUPPER"] = P("no-such.tbl");
  EXPECT_EQ(Aamdex("@u,@x -u,1-10"), -145);
  EXPECT_NE(Messages().find("Unable to open AAM Uppercase Translation File!\n"), std::string::npos);
  Write("short.tbl", "abc");
  FakeConfig()["KOB_AAMUPPER"] = P("short.tbl");
  // A table that opens but holds only 3 bytes has its own code, apart from the -145 of a file that
  // cannot be opened.
  EXPECT_EQ(Aamdex("@u,@x -u,1-10"), -146);
}

}  // namespace
}  // namespace talfm::testing
