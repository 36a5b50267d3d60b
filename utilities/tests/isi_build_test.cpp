/*
 * Runs INDEX on data files written to the fixture's directory and compares the index it leaves
 * with values worked out by hand. A run's return code, its messages and the files left behind are
 * checked first-hand, while Check has the tree walked by a separate checker whose report lists
 * entries in key order. Header fields are read as raw bytes at fixed offsets, so a change of the
 * header layout breaks these tests. Later steps of a test often use the files of earlier ones, so
 * their order matters.
 */
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "index/isam_keys.h"
#include "index/isi_file.h"
#include "index/tests/isi_checker.h"
#include "utilities/tests/sort_test_support.h"

namespace talfm::testing {
namespace {

class IsiBuild : public UtilityTest {
 protected:
  // The checker's verdict is an EXPECT, since a fatal assertion cannot be used in a function that
  // returns a value. A test therefore goes on after a bad report and must assert the number of
  // entries before it indexes into them.
  IsiCheckReport Check(const std::string& name, bool countsExact = true) {
    IsiCheckReport report = CheckIsiFile(P(name), countsExact);
    EXPECT_TRUE(report.ok()) << report.Summary();
    return report;
  }
  std::string Header(const std::string& name) { return Read(name).substr(0, 1024); }
  static uint32_t U32(const std::string& h, size_t off) {
    uint32_t v = 0;
    std::memcpy(&v, h.data() + off, 4);
    return v;
  }
  // Copies the two bytes in host order, which also avoids an unaligned read. Nothing checks the
  // offset, so off + 2 must lie within the string.
  static uint16_t U16(const std::string& h, size_t off) {
    uint16_t v = 0;
    std::memcpy(&v, h.data() + off, 2);
    return v;
  }
};

TEST_F(IsiBuild, HundredThousandRecordsOpenInTheEngineAndReadInKeyOrder) {
  // The fixed seed gives the same keys in every run. Repeated numbers are dropped, so each key
  // belongs to one record, and the zero padding to 8 digits makes byte order equal numeric order.
  std::mt19937 rng(3);
  std::set<uint32_t> used;
  std::vector<std::string> keys;
  std::string data;
  while (keys.size() < 100000) {
    uint32_t k = rng() % 100000000;
    if (!used.insert(k).second) continue;
    char line[40];
    std::snprintf(line, sizeof line, "%08u record %012zu\n", k, keys.size());
    // The position in keys is the record's number in the file, counted from 0, which is what lets
    // the entries' drn be checked against it below.
    keys.push_back(std::string(line, 8));
    data += line;
  }
  Write("big.txt", data);
  ASSERT_EQ(Index("@big.txt,@big -1-8"), 0) << Messages();
  EXPECT_NE(Messages().find("100000 records, 0 deleted entries\n"), std::string::npos) << Messages();
  IsiCheckReport report = Check("big.ISI");
  ASSERT_EQ(report.entries.size(), 100000u);
  EXPECT_TRUE(report.numberMode);
  EXPECT_EQ(report.nextSeqDrn, 100000u);
  EXPECT_GE(report.rootLevel, 2);
  std::vector<std::string> sorted = keys;
  std::sort(sorted.begin(), sorted.end());
  for (size_t i = 0; i < sorted.size(); ++i) {
    ASSERT_EQ(report.entries[i].key, sorted[i]) << i;
    ASSERT_EQ(keys[report.entries[i].drn], sorted[i]) << i;
    // 8 key digits, 8 bytes of " record ", 12 digits and the LF make 29; the header's length field
    // leaves the LF out and holds 28.
    ASSERT_EQ(report.entries[i].recordLength, 29);
  }
  std::string h = Header("big.ISI");
  EXPECT_EQ(U16(h, 8), 28);       // record length without terminator
  EXPECT_EQ(U16(h, 10), 8);       // key length
  EXPECT_EQ(static_cast<uint8_t>(h[6]), 0x80);  // LF records
  EXPECT_EQ(U16(h, 112), 0);      // key segment 1-8
  EXPECT_EQ(U16(h, 114), 8);
  EXPECT_EQ(std::string(h.data() + 240), P("big.txt"));

  // The engine opens the index and steps through every key in order.
  DataFileDesc desc;
  desc.OpenMode = kModeExclusive;
  auto fd = std::make_unique<IsiFd>();
  ASSERT_EQ(IsiOpenIndexFile(*fd, &desc, P("big.ISI").c_str(), kModeExclusive, 1), 0);
  // No key consists of NUL bytes, so the lookup must miss with -1. It still leaves the position
  // ahead of the lowest key, and the first IreadSeq then returns sorted[0].
  std::memset(fd->Prev.key, 0, sizeof fd->Prev.key);
  ASSERT_EQ(Iread(&desc, *fd), -1);
  size_t n = 0;
  while (IreadSeq(&desc, *fd) == 0) {
    // Checked before sorted[n] is read, so an index that yields too many keys fails here instead
    // of running past the vector.
    ASSERT_LT(n, sorted.size());
    ASSERT_EQ(std::string(reinterpret_cast<const char*>(fd->Prev.key), 8), sorted[n]) << n;
    ++n;
  }
  EXPECT_EQ(n, sorted.size());
  EXPECT_EQ(IsiCloseIndexFile(*fd), 0);
}

TEST_F(IsiBuild, BlocksFillBottomUpAndPromoteTheKeyThatDoesNotFit) {
  // Keys of 8 bytes give 25 entries a block; a fill of 12 percent leaves 3.
  struct Shape {
    int keys;
    uint16_t rootLevel;
    // With 3 entries a block, keys 1-3 fill a leaf and key 4 goes up into a new root, giving 2
    // sectors; key 5 starts a second leaf, giving 3. With 16 keys, four leaves hold 12, the level
    // above holds keys 4, 8 and 12, and key 16 finds that block full and rises to level 2: 4 + 1 +
    // 1 = 6 sectors. An empty index still has its one root block.
    uint32_t treeSectors;
  } shapes[] = {{3, 0, 1}, {4, 1, 2}, {5, 1, 3}, {13, 1, 5}, {16, 2, 6}, {0, 0, 1}};
  for (const auto& s : shapes) {
    SCOPED_TRACE(s.keys);
    std::string data;
    for (int i = 0; i < s.keys; ++i) data += "key" + std::to_string(10000 + i) + "\n";
    Write("d.txt", data);
    // The l8 gives the record length, which the run could not find out from the empty file of the
    // 0 case.
    ASSERT_EQ(Index("@d.txt,@d,l8 -m12 1-8"), 0) << Messages();
    IsiCheckReport r = Check("d.ISI");
    EXPECT_EQ(r.entries.size(), static_cast<size_t>(s.keys));
    EXPECT_EQ(r.rootLevel, s.rootLevel);
    EXPECT_EQ(r.treeSectors, s.treeSectors);
  }
}

TEST_F(IsiBuild, DuplicateKeysAndTheErrorFile) {
  Write("d.txt", "AA1\nBB1\nAA2\nAA3\nCC1\n");
  // e: duplicates entered with ids 0, 1, 2 and listed.
  ASSERT_EQ(Index("@d.txt,@d -e1-2"), 0) << Messages();
  IsiCheckReport r = Check("d.ISI");
  ASSERT_EQ(r.entries.size(), 5u);
  EXPECT_EQ(r.entries[0].dup, 0);
  EXPECT_EQ(r.entries[1].dup, 1);
  EXPECT_EQ(r.entries[2].dup, 2);
  // The numbers are hexadecimal byte offsets: records are 4 bytes with the LF, so the third and
  // fourth start at 8 and C. The first AA, at 0, is not a duplicate and is not listed.
  EXPECT_EQ(Read("d.ERR"), "Duplicate Key at:               8 Key:AA \r\nDuplicate Key at:               C Key:AA \r\n");
  EXPECT_NE(Messages().find("Data file has 2 duplicate key entries.\n"), std::string::npos);

  // n: a run that met duplicates deletes its index; the keys are listed as messages too.
  ASSERT_EQ(Index("@d.txt,@n -n1-2"), -10);
  EXPECT_FALSE(Exists("n.ISI"));
  EXPECT_TRUE(Exists("n.ERR"));
  EXPECT_NE(Messages().find("Duplicate Key at:               8 Key:AA \n"), std::string::npos);
  EXPECT_NE(Messages().find("Data file is not in the correct format.  Index file will be deleted.\n"), std::string::npos);

  // n0: only the first of equal keys stays; the others are listed as ignored.
  ASSERT_EQ(Index("@d.txt,@z -n01-2"), 0) << Messages();
  r = Check("z.ISI");
  ASSERT_EQ(r.entries.size(), 3u);
  // Record 0 is the first AA in the file, so it is file order that decides which of the equal keys
  // stays.
  EXPECT_EQ(r.entries[0].drn, 0u);
  EXPECT_EQ(Read("z.ERR"),
            "Duplicate Key ignored at:               8 Key:AA \r\nDuplicate Key ignored at:               C Key:AA \r\n");
  EXPECT_EQ(static_cast<uint8_t>(Header("z.ISI")[6]) & 0x04, 0x04);

  // n$: skipped quietly, no error file.
  ASSERT_EQ(Index("@d.txt,@q -n$1-2"), 0);
  EXPECT_EQ(Check("q.ISI").entries.size(), 3u);
  EXPECT_FALSE(Exists("q.ERR"));

  // Without duplicates the error file is removed at the end.
  Write("u.txt", "AA\nBB\n");
  ASSERT_EQ(Index("@u.txt,@u -n1-2"), 0);
  EXPECT_FALSE(Exists("u.ERR"));
}

TEST_F(IsiBuild, DuplicatesAcrossFullBlocks) {
  std::string data;
  // Records 0, 50, 100 and 150 get keys K100, K105, K110 and K115; the other 196 share SAME, far
  // more than one block takes at this fill. Skipping duplicates must therefore leave 4 + 1 = 5
  // entries. Both kinds of line have 5 characters, as a file indexed without v needs equal
  // lengths.
  for (int i = 0; i < 200; ++i) data += (i % 50 == 0 ? "K" + std::to_string(1000 + i) : std::string("SAMEX")) + "\n";
  Write("d.txt", data);
  ASSERT_EQ(Index("@d.txt,@d -m12 1-4"), 0) << Messages();
  IsiCheckReport r = Check("d.ISI", true);
  EXPECT_EQ(r.entries.size(), 200u);
  ASSERT_EQ(Index("@d.txt,@s -n$ m12 1-4"), 0) << Messages();
  r = Check("s.ISI");
  EXPECT_EQ(r.entries.size(), 5u);
}

TEST_F(IsiBuild, DeletedRecordsOfFixedFiles) {
  struct Case {
    int deleted;
    uint32_t ddrSectors;
  } cases[] = {{3, 0}, {126, 1}, {127, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.deleted);
    std::string data;
    for (int i = 0; i < 5; ++i) data += "R" + std::to_string(i) + "xxx";
    // A record made up wholly of NUL bytes counts as deleted: it gets no entry, but its number
    // goes on the deleted list.
    data += std::string(static_cast<size_t>(c.deleted) * 5, '\0');
    data += "Zlast";
    Write("f.dat", data);
    ASSERT_EQ(Index("@f.dat,@f -f=5 1-2"), 0) << Messages();
    IsiCheckReport r = Check("f.ISI");
    EXPECT_EQ(r.entries.size(), 6u);
    EXPECT_EQ(r.deletedCount, static_cast<uint32_t>(c.deleted));
    ASSERT_EQ(r.deletedDrns.size(), static_cast<size_t>(c.deleted));
    EXPECT_EQ(r.ddrSectors, c.ddrSectors);
    std::vector<uint32_t> drns = r.deletedDrns;
    // Sorted first, so the test does not depend on the order in which the index chains the deleted
    // numbers. They follow the five live records, so they run from 5 to 4 + deleted, and Zlast
    // comes next.
    std::sort(drns.begin(), drns.end());
    for (int i = 0; i < c.deleted; ++i) EXPECT_EQ(drns[i], static_cast<uint32_t>(5 + i));
    EXPECT_EQ(r.entries.back().drn, static_cast<uint32_t>(5 + c.deleted));
    std::string h = Header("f.ISI");
    EXPECT_EQ(static_cast<uint8_t>(h[6]) & 0x10, 0x10);
    EXPECT_EQ(U16(h, 8), 5);
  }
  // Half a record of NUL bytes is data.
  Write("g.dat", std::string("B1xxx\0\0yyyA2zzz", 15));
  ASSERT_EQ(Index("@g.dat,@g -f=5 1-2"), 0) << Messages();
  IsiCheckReport r = Check("g.ISI");
  ASSERT_EQ(r.entries.size(), 3u);
  EXPECT_EQ(r.entries[0].key, std::string("\0\0", 2));
  EXPECT_EQ(r.deletedCount, 0u);
}

TEST_F(IsiBuild, VariableRecordsInByteMode) {
  Write("v.txt", "bbb\na\ncccccccc\n");
  ASSERT_EQ(Index("@v.txt,@v -v1"), 0) << Messages();
  IsiCheckReport r = Check("v.ISI");
  EXPECT_FALSE(r.numberMode);
  ASSERT_EQ(r.entries.size(), 3u);
  // In byte mode drn is the record's byte offset: "bbb" with its LF takes bytes 0-3, so "a" starts
  // at 4 and the c record at 6. The entry's length of 2 includes the LF.
  EXPECT_EQ(r.entries[0].drn, 4u);
  EXPECT_EQ(r.entries[0].recordLength, 2);
  EXPECT_EQ(r.entries[2].drn, 6u);
  EXPECT_EQ(static_cast<uint8_t>(Header("v.ISI")[6]) & 0x22, 0x22);

  // The same file without v is not in the format the index needs.
  ASSERT_EQ(Index("@v.txt,@w -1"), -10);
  EXPECT_FALSE(Exists("w.ISI"));
}

TEST_F(IsiBuild, SelectionsIndexOnlyTheRecordsThatPass) {
  Write("s.txt", "A1\nB2\nA3\nC4\n");
  ASSERT_EQ(Index("@s.txt,@s -p1=A 2"), 0) << Messages();
  IsiCheckReport r = Check("s.ISI");
  ASSERT_EQ(r.entries.size(), 2u);
  EXPECT_EQ(r.entries[0].drn, 0u);
  // Records that fail the condition still count, so A3 keeps number 2 although it is the second
  // entry.
  EXPECT_EQ(r.entries[1].drn, 2u);
  std::string h = Header("s.ISI");
  EXPECT_EQ(U16(h, 64), 1);
  EXPECT_EQ(static_cast<uint8_t>(h[66]), 0x20);
  EXPECT_EQ(h[67], 'A');
  EXPECT_EQ(static_cast<uint8_t>(h[6]) & 0x20, 0x20);
}

TEST_F(IsiBuild, DisplayAndRebuildFromTheSavedCommand) {
  Write("d.txt", "bb\naa\n");
  ASSERT_EQ(Index("@d.txt,@d -u1-2"), 0);
  // The header keeps the command as NUL-terminated text at offset 496, with the names already
  // expanded to full paths.
  std::string saved = std::string(Header("d.ISI").data() + 496);
  EXPECT_EQ(saved, P("d.txt") + "," + P("d") + ",-u1-2");
  ASSERT_EQ(Index("@d -i"), 0) << Messages();
  EXPECT_NE(Messages().find("\ntalindex " + saved + "\n"), std::string::npos) << Messages();
  // A rebuild parses the saved command again and builds the index anew.
  Write("d.txt", "cc\nbb\naa\n");
  ASSERT_EQ(Index("@d -r"), 0) << Messages();
  IsiCheckReport r = Check("d.ISI");
  ASSERT_EQ(r.entries.size(), 3u);
  // The data holds "aa"; the upper-case key shows that the rebuild applied the saved -u option.
  EXPECT_EQ(r.entries[0].key, "AA");

  Write("bad.ISI", std::string(1024, 'x'));
  EXPECT_EQ(Index("@bad -i"), -102);
  EXPECT_NE(Messages().find("Not a valid .isi file "), std::string::npos);
  EXPECT_TRUE(Exists("bad.ISI"));
  // Apart from its first six bytes this header is all NUL, so the command at 496 is empty and
  // there is nothing to display.
  std::string empty(2048, '\0');
  std::memcpy(&empty[0], "TISI", 4);
  empty[4] = 0x03;
  empty[5] = static_cast<char>(0xFC);
  Write("empty.ISI", empty);
  EXPECT_EQ(Index("@empty -i"), -103);
  EXPECT_NE(Messages().find("No key information available for "), std::string::npos);
  EXPECT_TRUE(Exists("empty.ISI"));
  EXPECT_EQ(Index("@none -i"), -101);
}

TEST_F(IsiBuild, ASavedCommandThatAsksForAHeaderAgainIsRefused) {
  Write("d.txt", "bb\naa\n");
  ASSERT_EQ(Index("@d.txt,@d -u1-2"), 0);
  for (const char* option : {"r", "i"}) {
    SCOPED_TRACE(option);
    std::string image = Read("d.ISI");
    std::string saved = P("d.txt") + "," + P("d") + ",-u1-2" + option;
    // The size + 1 copies the terminating NUL too, so nothing of the former command is left behind
    // the new one.
    std::memcpy(&image[496], saved.c_str(), saved.size() + 1);
    Write("d.ISI", image);
    EXPECT_EQ(Index("@d -r"), -112) << Messages();
    EXPECT_EQ(Read("d.ISI"), image);
  }
}

TEST_F(IsiBuild, ACanceledRebuildLeavesTheOldIndex) {
  std::string data;
  for (int i = 0; i < 3000; ++i) data += std::to_string(900000 - i) + "\n";
  Write("d.txt", data);
  ASSERT_EQ(Index("@d.txt,@d -1-6"), 0);
  std::string old = Read("d.ISI");
  Write("d.txt", data + "100000\n");
  // Answering 1 cancels the run. The -m8192 keeps the sort memory small enough that 3001 records
  // need a second train, without which the cancel would never happen.
  Hooks().answer = [](const std::string& text) { return text.rfind("Sort train 2", 0) == 0 ? 1 : 0; };
  EXPECT_EQ(Index("-m8192 @d -r"), -21);
  Hooks().answer = nullptr;
  // Compared byte for byte: the old index must not be touched before the new one is complete.
  EXPECT_EQ(Read("d.ISI"), old);
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.path().c_str())) {
    while (dirent* e = readdir(d)) names.push_back(e->d_name);
    closedir(d);
  }
  for (const std::string& name : names) EXPECT_EQ(name.find("dsort"), std::string::npos) << name;
  // Finished, the rebuild takes the old index's place: the same inode, with the new record.
  struct stat before, after;
  ASSERT_EQ(stat(P("d.ISI").c_str(), &before), 0);
  ASSERT_EQ(Index("@d -r"), 0) << Messages();
  ASSERT_EQ(stat(P("d.ISI").c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(Check("d.ISI").entries.size(), 3001u);
}

// A 150-byte key at 67 percent fill leaves two entries per block: 70,000 keys need eleven levels.
TEST_F(IsiBuild, LongKeysBuildTreesDeeperThanTenLevels) {
  std::string data;
  const int count = 70000;
  data.reserve(static_cast<size_t>(count) * 151);
  std::string filler(142, 'k');
  char number[16];
  for (int i = 0; i < count; ++i) {
    // 7919 and 70000 have no common factor, so the products modulo count give each number from 0
    // to 69999 once, in scattered order. The largest product, about 554 million, still fits an
    // int.
    std::snprintf(number, sizeof number, "%08d", (i * 7919) % count);
    data += number;
    data += filler;
    data += '\n';
  }
  Write("d.txt", data);
  // The option reads as m67 followed by the key 1-150.
  ASSERT_EQ(Index("@d.txt,@d -m671-150"), 0) << Messages();
  IsiCheckReport r = Check("d.ISI");
  ASSERT_EQ(r.entries.size(), static_cast<size_t>(count));
  // Two entries mean three children a block, so ten levels hold at most 3^10 - 1 = 59048 keys.
  // 70000 need an eleventh, which is level 10 counted from 0 at the leaves.
  EXPECT_GE(r.rootLevel, 10);
  EXPECT_EQ(r.entries.front().key.substr(0, 8), "00000000");
  EXPECT_EQ(r.entries.back().key.substr(0, 8), "00069999");
}

TEST_F(IsiBuild, MissingAndEmptyDataFiles) {
  // A missing data file is created empty; without a record length the run fails and removes it again.
  EXPECT_EQ(Index("@new.txt,@new -1-4"), -160);
  EXPECT_NE(Messages().find("Unable to determine record length for fixed record length file: "), std::string::npos);
  EXPECT_FALSE(Exists("new.txt"));
  EXPECT_FALSE(Exists("new.ISI"));
  // With the record length an empty index is built.
  ASSERT_EQ(Index("@new.txt,@new,l20 -1-4"), 0) << Messages();
  EXPECT_TRUE(Exists("new.txt"));
  IsiCheckReport r = Check("new.ISI");
  EXPECT_EQ(r.entries.size(), 0u);
  EXPECT_EQ(U16(Header("new.ISI"), 8), 20);
  // The default index name is the data file's with the index extension.
  Write("plain.txt", "ab\n");
  ASSERT_EQ(Index("@plain.txt -1"), 0);
  EXPECT_TRUE(Exists("plain.ISI"));
}

TEST_F(IsiBuild, CancelDuringTheBuildRemovesTheIndex) {
  std::string data;
  for (int i = 0; i < 3000; ++i) data += std::to_string(900000 - i) + "\n";
  Write("d.txt", data);
  Hooks().answer = [](const std::string& text) { return text.rfind("Sort train 2", 0) == 0 ? 1 : 0; };
  EXPECT_EQ(Index("-m8192 @d.txt,@d -1-6"), -21);
  Hooks().answer = nullptr;
  EXPECT_NE(Messages().find("The operation was canceled by the user!\n"), std::string::npos);
  // Unlike a canceled rebuild, there was no earlier index to keep, so no d.ISI may remain.
  EXPECT_FALSE(Exists("d.ISI"));
  EXPECT_TRUE(Exists("d.txt"));
}

}  // namespace
}  // namespace talfm::testing
