/*
 * Drives the replication catalogue through real files and directories: a test writes a
 * configuration, reads it into the shared context that Rep() returns, scans, and then looks
 * directories and files up by path, name or id. Scans also report what they find as journal
 * entries, which the tests compare with the changes they made on disk. The general keys are read
 * before the directory keys, and a full scan follows where deeper sub-directories matter. Other
 * tests call the building blocks directly: path checks, host keys, hash buckets, removal and
 * attribute conversion.
 */
#include "replication/rep_catalogue.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <set>

#include "replication/tests/support/rep_fixture.h"

namespace talfm {
namespace {

// The inherited journal_ gathers the entries made so far and is not emptied by a scan, so tests
// clear it before a pass whose entries they want to check alone.
class RepCatalogueTest : public RepFixture {
 protected:
  // Two hosts and the given directory keys.
  void DirConfig(const std::string& dirKeys) { Config("HOST00=PRIMARY:10.0.0.1:4000\nHOST01=SECOND1:10.0.0.2\n" + dirKeys); }
  // Reads the general keys first, then the four kinds of directory keys, and stops at the first
  // result that is not 0. That result is returned, so a test sees the error that ended the read.
  int ReadAll() {
    int result = RepReadConfig();
    for (int kind = 1; kind <= 4 && result == 0; ++kind) result = RepReadDirKeys(kind, 99);
    return result;
  }
  void SetUp() override {
    RepFixture::SetUp();
    // Ids are handed out from this counter, and the first test relies on the start value: after n
    // records the counter must stand at n + 1.
    Rep().Header.NextId = 1;
  }
  // Sets the modification time of a file.
  void Touch(const std::string& relative, time_t mtime) {
    // The two fields are the access time and the modification time, so both get the same value.
    struct utimbuf times{mtime, mtime};
    ASSERT_EQ(utime(Path(relative).c_str(), &times), 0);
  }
};

TEST_F(RepCatalogueTest, CatalogueFromSeveralDirectoriesAndPatterns) {
  // The tree holds the cases a scan must tell apart: nested levels below rec, a name with a
  // leading underscore that stays out, and a sub-directory of flat that must not be catalogued.
  MakeDir("rec");
  MakeDir("rec/sub");
  MakeDir("rec/sub/deeper");
  MakeDir("rec/_hidden");
  WriteFile("rec/a.dat", "aa");
  WriteFile("rec/sub/b.dat", "bbb");
  WriteFile("rec/sub/deeper/c.dat", "c");
  MakeDir("strict");
  WriteFile("strict/s.dat", "s");
  MakeDir("flat");
  MakeDir("flat/notcatalogued");
  WriteFile("flat/f.dat", "f");
  WriteFile("flat/notcatalogued/g.dat", "g");
  // Alternates are separated by bars and keep their position: the empty second one still takes a
  // slot, so /alt/three is number 3 at index 2. The directory "created" does not exist yet.
  DirConfig("MANAGED_RECURS_DIR01=" + Path("rec") + "|/alt/one||/alt/three\n" +
            "UNMANAGED_RECURS_DIR01=" + Path("strict") + "\n" + "MANAGED_DIR03=" + Path("flat") + "\n" +
            "UNMANAGED_DIR01=" + Path("created") + "\n");
  ASSERT_EQ(ReadAll(), 0);
  // Reading the keys scans each base directory; the full pass of a primary start reads the sub-directories.
  EXPECT_EQ(RepFindDirByPath(Path("rec/sub/deeper")), nullptr);
  RepScanAll(true);

  RepDirRecord* rec = RepFindDirByPath(Path("rec"));
  ASSERT_NE(rec, nullptr);
  // The key's name decides the flags: UNMANAGED adds strict and a key without RECURS adds no-subs.
  // The four keys above cover all four combinations.
  EXPECT_EQ(rec->Flags, kRepDirBase);
  EXPECT_EQ(rec->Alternates[0], "/alt/one");
  EXPECT_EQ(rec->Alternates[1], "");
  EXPECT_EQ(rec->Alternates[2], "/alt/three");
  EXPECT_TRUE(Logged("Alternate directory name 3 is /alt/three."));
  RepDirRecord* sub = RepFindDirByPath(Path("rec/sub"));
  RepDirRecord* deeper = RepFindDirByPath(Path("rec/sub/deeper"));
  ASSERT_NE(sub, nullptr);
  ASSERT_NE(deeper, nullptr);
  // Base points to the configured directory at the top, not to the parent: for rec/sub/deeper it
  // is rec, and Below holds the rest of the path from there.
  EXPECT_EQ(sub->Base, rec);
  EXPECT_EQ(deeper->Base, rec);
  EXPECT_EQ(deeper->Below, "/sub/deeper");
  EXPECT_EQ(RepFindDirByPath(Path("rec/_hidden")), nullptr);
  EXPECT_NE(RepFindFileByName(deeper, "c.dat"), nullptr);
  EXPECT_NE(RepFindFileByName(sub, "B.DAT"), RepFindFileByName(sub, "b.dat"));  // names compare exactly

  RepDirRecord* strict = RepFindDirByPath(Path("strict"));
  ASSERT_NE(strict, nullptr);
  EXPECT_EQ(strict->Flags, kRepDirBase | kRepDirStrict);
  EXPECT_TRUE(Logged("Replicating directory " + Path("strict") + " in strict mode."));
  RepDirRecord* flat = RepFindDirByPath(Path("flat"));
  ASSERT_NE(flat, nullptr);
  EXPECT_EQ(flat->Flags, kRepDirBase | kRepDirNoSubs);
  EXPECT_EQ(RepFindDirByPath(Path("flat/notcatalogued")), nullptr);
  RepDirRecord* created = RepFindDirByPath(Path("created"));
  ASSERT_NE(created, nullptr);
  EXPECT_EQ(created->Flags, kRepDirBase | kRepDirStrict | kRepDirNoSubs);
  struct stat st;
  EXPECT_EQ(stat(Path("created").c_str(), &st), 0);  // a missing base directory is created

  // Every directory and file has its own id from the one counter, and each is found by it.
  std::set<uint32_t> ids;
  size_t files = 0;
  for (RepDirRecord* d = Rep().Live.Dirs; d; d = d->Next) {
    EXPECT_TRUE(ids.insert(d->Id).second);
    EXPECT_EQ(RepFindDirById(d->Id), d);
    for (RepFileRecord* f = d->Files; f; f = f->Next) {
      EXPECT_TRUE(ids.insert(f->Id).second);
      EXPECT_EQ(RepFindFileById(f->Id), f);
      ++files;
    }
  }
  EXPECT_EQ(files, 5u);
  // Six directories and five files make 11 ids, so the counter ends at 12. A skipped or wasted id
  // would show here even if all ids were unique.
  EXPECT_EQ(Rep().Header.NextId, ids.size() + 1);
  RepFileRecord* a = RepFindFileByName(rec, "a.dat");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->Info.SizeLow, 2u);
}

TEST_F(RepCatalogueTest, PathsThatLeaveTheReplicatedDirectoriesAreRefused) {
  // The path is refused as a whole with error 28, and nothing enters the catalogue.
  DirConfig("MANAGED_DIR01=" + Path("x/../etc") + "\n");
  EXPECT_EQ(ReadAll(), 28);
  EXPECT_EQ(Rep().Live.Dirs, nullptr);
  RepResetContext();
  // The base path is acceptable here and the dots are in the alternate, written with backslashes,
  // so alternates are checked as well and both separators count.
  DirConfig("MANAGED_DIR01=" + Path("ok") + "|/alt/..\\..\\x\n");
  EXPECT_EQ(ReadAll(), 28);

  EXPECT_TRUE(RepValidFileName("a.dat"));
  for (const char* bad : {"", ".", "..", "a/b", "a\\b"}) EXPECT_FALSE(RepValidFileName(bad)) << bad;
  // The length is given because a plain literal would end at the null character and be tested as
  // the valid name "a".
  EXPECT_FALSE(RepValidFileName(std::string("a\0b", 3)));
  EXPECT_FALSE(RepValidFileName(std::string(256, 'n')));
  EXPECT_TRUE(RepValidBelowPath("/a/b"));
  for (const char* bad : {"a", "/", "/a/../..", "\\..\\x"}) EXPECT_FALSE(RepValidBelowPath(bad)) << bad;

  // A sub-directory definition must name an existing base and stay below it.
  RepDirDef base{0, 50, Path("b")};
  // A definition holds the base's id, its own id and its path. With base 50 in place, 51 fails for
  // its path, 52 fails because no directory has id 49, and 53 is accepted.
  ASSERT_NE(RepAddDir(base, false), nullptr);
  EXPECT_EQ(RepAddDir(RepDirDef{50, 51, "/../../etc"}, true), nullptr);
  EXPECT_EQ(RepAddDir(RepDirDef{49, 52, "/s"}, true), nullptr);
  EXPECT_NE(RepAddDir(RepDirDef{50, 53, "/s"}, true), nullptr);
}

TEST_F(RepCatalogueTest, ConfigurationValuesAndBounds) {
  // Each row gives the lines added to the configuration and the values expected after reading.
  // Numbers outside a range are moved to its nearest end instead of being refused: a
  // TRANSACTION_WINDOW of 5 becomes 10 and 500 becomes 200, while a FAIL_TIME of 3 becomes 20 and
  // 600 stands.
  struct Case {
    const char* lines;
    uint32_t window, fail, scan, idle, flags;
  } cases[] = {
      {"", 100, 180, 20, 120, 0},
      {"TRANSACTION_WINDOW=5\nFAIL_TIME=3\nSCAN_TIME=1\nIDLE_CLOSE=2\n", 10, 20, 10, 10, 0},
      {"TRANSACTION_WINDOW=500\nFAIL_TIME=600\nSCAN_TIME=30\nIDLE_CLOSE=99\n", 200, 600, 30, 99, 0},
      {"SCAN_ON_ROLLOVER=On\nUPDATE_FILE_ATTRIBUTES=OFF\n", 100, 180, 20, 120, 20},
      {"SCAN_ON_ROLLOVER=yes\nUPDATE_FILE_ATTRIBUTES=on\n", 100, 180, 20, 120, 0},
  };
  for (const Case& c : cases) {
    // The bit is set beforehand so that the rows expecting 0 prove that reading clears an old
    // setting. Only "On" keeps it: the last row, with "yes", ends at 0.
    Rep().Header.Flags = kRepCtlScanOnRollover;
    DirConfig(c.lines);
    ASSERT_EQ(RepReadConfig(), 0) << c.lines;
    EXPECT_EQ(Rep().Header.TransactionWindow, c.window) << c.lines;
    EXPECT_EQ(Rep().Header.FailTime, c.fail) << c.lines;
    EXPECT_EQ(Rep().Header.ScanTime, c.scan) << c.lines;
    EXPECT_EQ(Rep().Header.IdleClose, c.idle) << c.lines;
    EXPECT_EQ(Rep().Header.Flags, c.flags) << c.lines;
    Rep().Header.Flags = 0;
  }
  DirConfig("VALIDATE_ADDR=10.1.1.1\n");
  ASSERT_EQ(RepReadConfig(), 0);
  EXPECT_EQ(Rep().Header.ValidateAddr, "10.1.1.1");
  // A host this long is an error of its own, 26; it is not cut to fit.
  DirConfig("VALIDATE_ADDR=" + std::string(200, 'h') + "\n");
  EXPECT_EQ(RepReadConfig(), 26);
}

TEST_F(RepCatalogueTest, HostEntries) {
  // The entries differ in what follows the peer id: address and port, address alone (port 3934 is
  // filled in), the word Dynamic in any case (stored in lower case), and nothing, which still
  // counts as a host.
  Config("HOST00=PRIMARY:10.0.0.1:4000\nHOST01=SECOND1:10.0.0.2\nHOST02=BACKUP1:Dynamic\nHOST03=NOHOST\n");
  ASSERT_EQ(RepReadConfig(), 0);
  RepContext& rep = Rep();
  ASSERT_EQ(rep.HostCount, 4u);
  // Compared over a given length, so the check does not need a null after the id.
  EXPECT_EQ(std::string(rep.Hosts[0].PeerId, 7), "PRIMARY");
  EXPECT_EQ(rep.Hosts[0].Host, "10.0.0.1");
  EXPECT_EQ(rep.Hosts[0].Port, "4000");
  EXPECT_EQ(rep.Hosts[1].Port, "3934");
  EXPECT_TRUE(rep.Hosts[2].Dynamic);
  EXPECT_EQ(rep.Hosts[2].Host, "dynamic");
  EXPECT_EQ(rep.Hosts[3].Host, "");

  // The primary must have a fixed address: what HOST02 may say above is error 27 in HOST00.
  Config("HOST00=PRIMARY:dynamic\nHOST01=SECOND1:10.0.0.2\n");
  EXPECT_EQ(RepReadConfig(), 27);
  EXPECT_TRUE(Logged("Replication error 27. Unable to find HOST00 or invalid HOST00"));
  Config("HOST00=PRIMARY:10.0.0.1\n");
  EXPECT_EQ(RepReadConfig(), 25);
  EXPECT_TRUE(Logged("Replication error 25. HOST00 or HOST01 is missing from [replication] section"));
  Config("HOST00=PRIMARY:10.0.0.1\nHOST02=SECOND1:10.0.0.2\n");
  EXPECT_EQ(RepReadConfig(), 25);  // the host keys are read until one is missing
  Config("HOST00=TOOLONGID:10.0.0.1\nHOST01=SECOND1:10.0.0.2\n");
  EXPECT_EQ(RepReadConfig(), 27);

  std::string peer, host, port;
  // A colon with nothing after it leaves the port empty at this level. The result is 1 for a key
  // that exists and 0 for one that is missing.
  Config("HOST00=ID:h:\n");
  ASSERT_EQ(RepHostKey(0, peer, host, port), 1);
  EXPECT_EQ(port, "");
  EXPECT_EQ(RepHostKey(1, peer, host, port), 0);
}

// The periodic scan of a strict directory turns changes made outside the server into journal entries.
TEST_F(RepCatalogueTest, ScanFindsNewChangedAndDeletedFiles) {
  MakeDir("s");
  WriteFile("s/keep.dat", "1234");
  WriteFile("s/grow.dat", "12");
  WriteFile("s/mode.dat", "m");
  WriteFile("s/gone.dat", "g");
  WriteFile("s/open.dat", "o");
  // A fixed old time, changed to another fixed time below, makes the difference certain however
  // fast the test runs.
  Touch("s/grow.dat", 1000000);
  DirConfig("UNMANAGED_RECURS_DIR01=" + Path("s") + "\n");
  ASSERT_EQ(ReadAll(), 0);
  RepDirRecord* s = RepFindDirByPath(Path("s"));
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(journal_.size(), 5u);  // a new-file entry for each file found first
  // For these entries the field named size carries the operation code.
  for (const SeenEntry& e : journal_) EXPECT_EQ(e.size, kRepOpNewFile);
  journal_.clear();

  RepFileRecord* grow = RepFindFileByName(s, "grow.dat");
  RepFileRecord* mode = RepFindFileByName(s, "mode.dat");
  RepFileRecord* gone = RepFindFileByName(s, "gone.dat");
  RepFileRecord* open = RepFindFileByName(s, "open.dat");
  // Marks the file as open by a client. Its content changes below, yet the scan must make no entry
  // for it, and none is in the expected list.
  open->Flags |= kRepFileClientOpen;
  WriteFile("s/grow.dat", "123456");
  Touch("s/grow.dat", 2000000);
  ASSERT_EQ(chmod(Path("s/mode.dat").c_str(), 0600), 0);
  ASSERT_EQ(unlink(Path("s/gone.dat").c_str()), 0);
  WriteFile("s/open.dat", "changed by its client");
  WriteFile("s/new.dat", "new!");
  MakeDir("s/newsub");
  struct stat st;
  // The times entry carries the access time beside the modification time, so it is read back from
  // the file before the scan.
  ASSERT_EQ(stat(Path("s/grow.dat").c_str(), &st), 0);

  RepScanAll(false);
  RepFileRecord* added = RepFindFileByName(s, "new.dat");
  ASSERT_NE(added, nullptr);
  RepDirRecord* newsub = RepFindDirByPath(Path("s/newsub"));
  ASSERT_NE(newsub, nullptr);
  EXPECT_TRUE(newsub->Flags & kRepDirStrict);  // inherits the strict flag
  // The last field is true for files and false for directories. Changed content gives two entries,
  // one with the new size 6 and one with the times; a changed mode gives only an attributes entry.
  // The untouched keep.dat gives none.
  std::vector<SeenEntry> expected = {
      {grow->Id, 6, 0, kRepOpFullUpdate, true},
      {grow->Id, 2000000, static_cast<uint32_t>(st.st_atime), kRepOpTimes, true},
      {mode->Id, 0x22000000u | 0600u, 0, kRepOpAttributes, true},
      {added->Id, 4, 0, kRepOpNewFile, true},
      {newsub->Id, 0, 0, kRepOpDirCreated, false},
      {gone->Id, 0, 0, kRepOpDelete, true},
  };
  // Entries are compared as text in multisets: the order in which the scan meets the files does
  // not matter, but a missing or doubled entry does.
  std::multiset<std::string> got, want;
  auto text = [](const SeenEntry& e) { return ::testing::PrintToString(e); };
  for (const SeenEntry& e : journal_) got.insert(text(e));
  for (const SeenEntry& e : expected) want.insert(text(e));
  EXPECT_EQ(got, want);
  // A deleted file keeps its record and is only marked. That is why the file created again below
  // comes back under the same id, as a new-file entry of 4 bytes with the mark cleared.
  EXPECT_TRUE(gone->Flags & kRepFileDeleted);
  EXPECT_EQ(grow->Info.SizeLow, 6u);

  // A second scan sees nothing new; a file created again under its old name is new again.
  journal_.clear();
  RepScanAll(false);
  EXPECT_TRUE(journal_.empty());
  WriteFile("s/gone.dat", "back");
  RepScanAll(false);
  ASSERT_EQ(journal_.size(), 1u);
  EXPECT_EQ(journal_[0], (SeenEntry{gone->Id, 4, 0, kRepOpNewFile, true}));
  EXPECT_FALSE(gone->Flags & kRepFileDeleted);
}

// Symbolic links in a replicated directory, to a directory or a file outside it, are neither followed nor
// replicated.
TEST_F(RepCatalogueTest, ScanDoesNotFollowSymbolicLinks) {
  MakeDir("s");
  MakeDir("outside");
  WriteFile("outside/secret", "not replicated");
  WriteFile("s/real.dat", "r");
  ASSERT_EQ(symlink(Path("outside").c_str(), Path("s/linkdir").c_str()), 0);
  ASSERT_EQ(symlink(Path("outside/secret").c_str(), Path("s/linkfile").c_str()), 0);
  DirConfig("UNMANAGED_RECURS_DIR01=" + Path("s") + "\n");
  ASSERT_EQ(ReadAll(), 0);
  // The full pass goes into sub-directories, so a followed link would show up under the link's own
  // path or its target's, both checked below.
  RepScanAll(true);
  RepDirRecord* s = RepFindDirByPath(Path("s"));
  ASSERT_NE(s, nullptr);
  EXPECT_NE(RepFindFileByName(s, "real.dat"), nullptr);
  EXPECT_EQ(RepFindFileByName(s, "linkfile"), nullptr);
  EXPECT_EQ(RepFindDirByPath(Path("s/linkdir")), nullptr);
  EXPECT_EQ(RepFindDirByPath(Path("outside")), nullptr);
}

TEST_F(RepCatalogueTest, PeriodicScanLeavesManagedDirectoriesAndRemovesVanishedSubDirectories) {
  MakeDir("m");
  MakeDir("m/sub");
  WriteFile("m/sub/x.dat", "x");
  DirConfig("MANAGED_RECURS_DIR01=" + Path("m") + "\n");
  ASSERT_EQ(ReadAll(), 0);
  RepScanAll(true);
  RepDirRecord* sub = RepFindDirByPath(Path("m/sub"));
  ASSERT_NE(sub, nullptr);
  // The ids are copied now because the records leave the catalogue later in the test, and the
  // pointers must not be used after that.
  uint32_t subId = sub->Id;
  RepFileRecord* x = RepFindFileByName(sub, "x.dat");
  ASSERT_NE(x, nullptr);
  uint32_t fileId = x->Id;
  journal_.clear();
  WriteFile("m/outside.dat", "not seen by a periodic pass");
  RepScanAll(false);
  EXPECT_TRUE(journal_.empty());

  ASSERT_EQ(system(("rm -rf '" + Path("m/sub") + "'").c_str()), 0);
  RepScanAll(false);
  // One entry for the directory covers what was in it: x.dat gets no delete entry of its own,
  // though its id is no longer found.
  ASSERT_EQ(journal_.size(), 1u);
  EXPECT_EQ(journal_[0], (SeenEntry{subId, 0, 0, kRepOpDirRemoved, false}));
  EXPECT_EQ(RepFindDirByPath(Path("m/sub")), nullptr);
  EXPECT_EQ(RepFindFileById(fileId), nullptr);

  // A full pass reads the managed directory too; a base directory is never removed by a scan.
  journal_.clear();
  ASSERT_EQ(system(("rm -rf '" + Path("m") + "'").c_str()), 0);
  RepScanAll(true);
  EXPECT_NE(RepFindDirByPath(Path("m")), nullptr);
  EXPECT_TRUE(journal_.empty());
}

TEST_F(RepCatalogueTest, ReloadRemovesDirectoriesNoLongerConfigured) {
  MakeDir("one");
  MakeDir("two");
  MakeDir("two/sub");
  WriteFile("two/sub/t.dat", "t");
  MakeDir("three");
  MakeDir("three/sub");
  std::string keys = "MANAGED_RECURS_DIR01=" + Path("one") + "\n";
  DirConfig(keys + "MANAGED_RECURS_DIR02=" + Path("two") + "\nMANAGED_RECURS_DIR03=" + Path("three") + "\n");
  ASSERT_EQ(ReadAll(), 0);
  // Reading the keys already catalogues the level directly below a base directory, so no full pass
  // is needed here.
  ASSERT_NE(RepFindDirByPath(Path("two/sub")), nullptr);
  uint32_t oneId = RepFindDirByPath(Path("one"))->Id;
  // DIR02 leaves the configuration; DIR03 keeps its directory but no longer replicates sub-directories.
  DirConfig(keys + "MANAGED_DIR03=" + Path("three") + "\n");
  ASSERT_EQ(RepReloadControl(), 0);
  EXPECT_EQ(RepFindDirByPath(Path("two")), nullptr);
  EXPECT_EQ(RepFindDirByPath(Path("two/sub")), nullptr);
  EXPECT_EQ(RepFindDirByPath(Path("three/sub")), nullptr);
  ASSERT_NE(RepFindDirByPath(Path("three")), nullptr);
  // A directory that stays configured must keep its id over a reload; a new record under the same
  // path would fail here.
  EXPECT_EQ(RepFindDirByPath(Path("one"))->Id, oneId);
  // An exact comparison, so the reload may leave no extra flag on a directory it kept.
  EXPECT_EQ(RepFindDirByPath(Path("one"))->Flags, kRepDirBase);
  size_t count = 0;
  for (RepDirRecord* d = Rep().Live.Dirs; d; d = d->Next) ++count;
  EXPECT_EQ(count, 2u);
}

TEST_F(RepCatalogueTest, LookupsBucketsAndRemoval) {
  RepDirRecord* dir = RepAddDir(RepDirDef{0, 1, Path("d")}, true);
  ASSERT_NE(dir, nullptr);
  // Ids 5, 46 and 87 share a bucket; names "ab" and "ba" share a bucket.
  for (uint32_t id : {87u, 5u, 46u}) {
    // There are 41 buckets, and 46 = 5 + 41 and 87 = 5 + 82 all fall into bucket 5. They are added
    // out of order to show that the chain is kept in rising order of id.
    RepFileDef def;
    def.Id = id;
    def.Name = id == 5 ? "ab" : id == 46 ? "ba" : "Ab";
    ASSERT_NE(RepAddFile(dir, def), nullptr);
  }
  // The hash adds up the letters without regard to case, so "ab", "ba" and "Ab" share bucket (97 +
  // 98) % 41 = 31. Lookups still compare the exact name, as the checks after the removal show.
  EXPECT_EQ(RepNameHash("ab", 2), RepNameHash("BA", 2));
  EXPECT_EQ(RepNameHash("ab", 2), (uint32_t('a') + 'b') % 41);
  RepFileRecord* chain = Rep().Live.Ids[5];
  ASSERT_NE(chain, nullptr);
  EXPECT_EQ(chain->Id, 5u);
  EXPECT_EQ(chain->IdNext->Id, 46u);
  EXPECT_EQ(chain->IdNext->IdNext->Id, 87u);
  RepFileRecord* ba = RepFindFileByName(dir, "ba");
  ASSERT_NE(ba, nullptr);
  // Put on the error list first, so that the removal has to take the file off that list as well as
  // out of its id and name chains.
  RepErrorListAdd(ba);
  RepRemoveFile(dir, ba, false);
  EXPECT_EQ(Rep().ErrorList, nullptr);
  EXPECT_EQ(RepFindFileById(46), nullptr);
  EXPECT_EQ(RepFindFileByName(dir, "ba"), nullptr);
  EXPECT_EQ(RepFindFileById(87)->Name, "Ab");
  EXPECT_EQ(RepFindFileByName(dir, "ab")->Id, 5u);

  // The saved catalogue is set aside and freed on its own.
  RepSaveCatalogue();
  // Saving moves the records out of the live tables, so id 5 is not found although the file was
  // never removed.
  EXPECT_EQ(RepFindFileById(5), nullptr);
  EXPECT_TRUE(Rep().HaveSaved);
  RepFreeSavedDirs();
  EXPECT_EQ(Rep().Saved.Dirs, nullptr);
}

TEST_F(RepCatalogueTest, ConvertAttributes) {
  struct Case {
    // The top byte tells the kind of value, 01 or 02. When the kinds differ, the local value is
    // the starting point and takes over whether writing is allowed: in the fourth row stored has
    // no read-only bit, so local 0x124 gains the owner's write bit 0x80 and becomes 0x1A4, in
    // octal 0444 to 0644.
    uint32_t stored, local, expected;
  } cases[] = {
      {0x02000180u, 0x01020000u, 0x01000000u},  // owner may write: read-only bit cleared
      {0x02000100u, 0x01000000u, 0x01020000u},  // owner may not write: read-only bit set
      {0x01020000u, 0x020001B6u, 0x02000100u | (0xB6u & ~0x6Du)},
      {0x01000000u, 0x02000124u, 0x020001A4u},
      {0x02000180u, 0x02000100u, 0x02000180u},  // same kind: stored unchanged
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RepConvertAttr(c.stored, c.local), c.expected) << std::hex << c.stored << " " << c.local;
  }
}

}  // namespace
}  // namespace talfm
