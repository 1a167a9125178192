#include "sync/sync_from_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "http/http_download.h"
#include "http/request_window.h"
#include "list/list_file.h"
#include "list/listed_name.h"
#include "platform/system_calls.h"
#include "support/environment_variable.h"
#include "support/injected_calls.h"
#include "support/scripted_server.h"
#include "support/test_files.h"
#include "sync/file_stamp.h"

namespace syncing {

namespace {

using Names = std::vector<std::string>;

constexpr const char* kPage = "/upd/llista";
constexpr const char* kStamp = "20260715123456";

std::string ContentsOf(const std::string& name) {
  return "contents of " + name;
}

// The request target of one recorded request: what stands between "GET " and
// " HTTP/1.0" on its first line.
std::string RequestTarget(const std::string& request) {
  std::string line = request.substr(0, request.find("\r\n"));
  const std::string head = "GET ", tail = " HTTP/1.0";
  if (line.size() < head.size() + tail.size() || line.compare(0, head.size(), head) != 0 ||
      line.compare(line.size() - tail.size(), tail.size(), tail) != 0)
    return "(not a GET: " + line + ")";
  return line.substr(head.size(), line.size() - head.size() - tail.size());
}

// A destination folder and an update server that answers "?FITX=name" with the
// file's contents, or with the answer a test sets for that name.
class ListSync : public ::testing::Test {
 protected:
  TempFolder folder;
  std::string destination = folder.Path("dest");
  std::string listFile = folder.Path("farnolix.tmp");
  ScriptedServer server{[this](const std::string& request) { return Answer(request); }};

  void SetUp() override { std::filesystem::create_directory(destination); }

  void AnswerFor(const std::string& name, ServerScript script) {
    std::lock_guard<std::mutex> lock(mutex_);
    answers_[name] = std::move(script);
  }

  // Writes the list file, processes it and checks that it is gone.
  bool Run(const std::string& list) {
    WriteWholeFile(listFile, list);
    bool replaced = SyncFromListFile(listFile, "127.0.0.1", server.Port(), kPage, destination);
    EXPECT_FALSE(FileExists(listFile)) << "the list file is deleted at the end";
    return replaced;
  }

  // The names that the requests asked for, in order.
  std::vector<std::string> RequestedNames() const {
    std::vector<std::string> names;
    const std::string prefix = std::string(kPage) + "?FITX=";
    for (const std::string& request : server.Requests()) {
      std::string target = RequestTarget(request);
      names.push_back(target.compare(0, prefix.size(), prefix) == 0
                          ? target.substr(prefix.size())
                          : "(other target: " + target + ")");
    }
    return names;
  }

  // RequestedNames once every connection made so far has been served: the
  // server takes connections in the order they came, so when one more
  // download has been answered, so has every connection before it.
  Names EveryConnection() {
    EXPECT_EQ(http::HttpDownload("127.0.0.1", server.Port(), "/settled", folder.Path("settled.TMP"))
                  .outcome,
              http::DownloadOutcome::Accepted);
    Names names = RequestedNames();
    EXPECT_FALSE(names.empty());
    if (!names.empty()) names.pop_back();
    return names;
  }

  // A listed name as the program's routines take it (backslashes inside), and as
  // the test's own file operations take it.
  std::string Local(const std::string& name) const { return destination + "\\" + name; }
  std::string ForTest(const std::string& name) const {
    std::string path = destination + "/" + name;
    for (char& c : path)
      if (c == '\\') c = '/';
    return path;
  }

  void GivenLocal(const std::string& name, const std::string& stamp) {
    WriteWholeFile(ForTest(name), "old");
    SetFileStamp(Local(name), stamp);
  }

 private:
  ServerScript Answer(const std::string& request) {
    std::string target = RequestTarget(request);
    std::string name = target.substr(target.find("?FITX=") + 6);
    std::lock_guard<std::mutex> lock(mutex_);
    auto answer = answers_.find(name);
    return answer != answers_.end() ? answer->second : PageWithLength(ContentsOf(name));
  }

  std::mutex mutex_;
  std::map<std::string, ServerScript> answers_;
};

TEST_F(ListSync, FetchesEachMissingFileFromThePageAndStampsIt) {
  EXPECT_TRUE(Run("a.dat\t20260115083000\r\nb.dat\t20260715123456\r\n"));

  std::vector<std::string> requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].substr(0, requests[0].find("\r\n")), "GET /upd/llista?FITX=a.dat HTTP/1.0");
  EXPECT_NE(requests[0].find("\r\nHost: 127.0.0.1\r\n"), std::string::npos) << requests[0];
  EXPECT_EQ(RequestTarget(requests[1]), "/upd/llista?FITX=b.dat");
  EXPECT_EQ(ReadWholeFile(ForTest("a.dat")), ContentsOf("a.dat"));
  EXPECT_EQ(ReadWholeFile(ForTest("b.dat")), ContentsOf("b.dat"));
  EXPECT_EQ(GetFileStamp(Local("a.dat")), "20260115083000");
  EXPECT_EQ(GetFileStamp(Local("b.dat")), "20260715123456");
}

TEST_F(ListSync, SecondRunFindsEverythingCurrent) {
  std::string list = "a.dat\t20260115083000\r\nsub.dat\t20260715123456\r\n";
  EXPECT_TRUE(Run(list));
  EXPECT_FALSE(Run(list));
  EXPECT_EQ(RequestedNames(), (Names{"a.dat", "sub.dat"}));
}

// How the bytes of the list become lines and fields. Every listed file is
// missing locally, so every entry with a name and a stamp is fetched.
struct LineCase {
  const char* name;
  std::string list;
  Names fetched;
};

class ListLines : public ListSync, public ::testing::WithParamInterface<LineCase> {};

TEST_P(ListLines, FetchesTheEntriesTheLinesHold) {
  const LineCase& c = GetParam();
  EXPECT_EQ(Run(c.list), !c.fetched.empty());
  EXPECT_EQ(RequestedNames(), c.fetched);
  for (const std::string& name : c.fetched) {
    EXPECT_EQ(ReadWholeFile(ForTest(name)), ContentsOf(name)) << name;
    EXPECT_EQ(GetFileStamp(Local(name)), kStamp) << name;
  }
}

const std::string S = kStamp;

INSTANTIATE_TEST_SUITE_P(
    Cases, ListLines,
    ::testing::Values(
        LineCase{"CrLf", "a\t" + S + "\r\nb\t" + S + "\r\n", {"a", "b"}},
        LineCase{"CrAlone", "a\t" + S + "\rb\t" + S + "\r", {"a", "b"}},
        LineCase{"LastLineWithoutEnd", "a\t" + S + "\r\nb\t" + S, {"a", "b"}},
        LineCase{"CrCrLf", "a\t" + S + "\r\r\nb\t" + S + "\r\n", {"a", "b"}},
        LineCase{"EmptyList", "", {}},
        LineCase{"EndMarkFirst",
                 "\x1a"
                 "a\t" +
                     S + "\r\n",
                 {}},
        LineCase{"EndMarkInALine",
                 "a\t" + S + "\r\nb\t" + S + "\x1a\tx\r\nc\t" + S + "\r\n",
                 {"a", "b"}},
        LineCase{"EndMarkAfterALineEnd",
                 "a\t" + S +
                     "\r\n\x1a"
                     "b\t" +
                     S + "\r\n",
                 {"a"}},
        LineCase{"EmptyLinesAndNoTab", "\r\n\r\nnotab.dat\r\na\t" + S + "\r\n\r\n", {"a"}},
        LineCase{"EmptyListedStamp", "a\t\r\nb\t\tmore\r\nc\t" + S + "\r\n", {"c"}},
        LineCase{
            "FurtherFieldsIgnored", "a\t" + S + "\tsize\t" + std::string(3, '\0') + "\r\n", {"a"}},
        LineCase{"TrailingBlanksRemoved", "data.tab   \t" + S + "\r\n", {"data.tab"}},
        LineCase{"LeadingBlankKept", " lead.dat\t" + S + "\r\n", {" lead.dat"}},
        LineCase{"OtherBytesUnchanged", "Caf\xe9 Nou.DAT\t" + S + "\r\n", {"Caf\xe9 Nou.DAT"}},
        LineCase{
            "LongStampTailIgnoredWhenSet", "a\t" + S + std::string(100000, '9') + "\r\n", {"a"}},
        LineCase{"LongFieldBeforeTheNextLine",
                 "a\t" + S + "\t" + std::string(200000, 'x') + "\r\nb\t" + S + "\r\n",
                 {"a", "b"}}),
    [](const ::testing::TestParamInfo<LineCase>& param) { return param.param.name; });

// Lines ended by LF alone are one line: its listed stamp runs from the first
// TAB up to the second TAB of the whole list.
TEST_F(ListSync, LinesEndedByLineFeedAloneAreOneLine) {
  EXPECT_TRUE(Run("a.dat\t20260101000000\nb.dat\t20260202000000\nc.dat\t20260303000000\n"));
  EXPECT_EQ(RequestedNames(), (Names{"a.dat"}));
  EXPECT_EQ(GetFileStamp(Local("a.dat")), "20260101000000");
  EXPECT_FALSE(FileExists(ForTest("b.dat")));
}

// Every line end may fall anywhere in the blocks the list is read in, the CR
// at the end of one block and its LF at the start of the next included: a
// first line that is never fetched (it has no TAB) moves lines of five bytes
// so that each of their bytes meets a block's end in one of five lists. The
// listed stamp "9" is above any real stamp, so every line fetches again. A
// last list ends in the end mark as the first byte of a block.
TEST_F(ListSync, LineEndsAcrossReadBlocks) {
  constexpr int kLines = 12;
  for (size_t shift = 0; shift < 5; ++shift) {
    SCOPED_TRACE("shift " + std::to_string(shift));
    std::string list(listing::kListBlockSize - 30 - shift, 'x');
    list += "\r\n";
    for (int line = 0; line < kLines; ++line) list += "a\t9\r\n";
    size_t before = RequestedNames().size();
    EXPECT_TRUE(Run(list));
    std::vector<std::string> requested = RequestedNames();
    EXPECT_EQ(std::vector<std::string>(requested.begin() + before, requested.end()),
              Names(kLines, "a"));
  }
  std::string ended(listing::kListBlockSize - 10, 'x');
  ended += "\r\na\t9\r\n";
  ended.resize(listing::kListBlockSize - 1, 'x');
  ended +=
      "\r\x1a"
      "a\t9\r\n";
  size_t before = RequestedNames().size();
  EXPECT_TRUE(Run(ended));
  EXPECT_EQ(RequestedNames().size(), before + 1);
}

// The listed stamp against the local file's, byte by byte.
struct CompareCase {
  const char* name;
  const char* local;  // nullptr: no local file
  std::string listed;
  bool fetched;
};

class StampComparison : public ListSync, public ::testing::WithParamInterface<CompareCase> {};

TEST_P(StampComparison, FetchesWhatIsOlderOrMissing) {
  const CompareCase& c = GetParam();
  if (c.local != nullptr) GivenLocal("x.dat", c.local);

  EXPECT_EQ(Run("x.dat\t" + c.listed + "\r\n"), c.fetched);
  EXPECT_EQ(RequestedNames(), c.fetched ? Names{"x.dat"} : Names{});
  if (c.fetched) {
    EXPECT_EQ(ReadWholeFile(ForTest("x.dat")), ContentsOf("x.dat"));
  } else if (c.local != nullptr) {
    EXPECT_EQ(ReadWholeFile(ForTest("x.dat")), "old");
    EXPECT_EQ(GetFileStamp(Local("x.dat")), c.local);
  } else {
    EXPECT_FALSE(FileExists(ForTest("x.dat")));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StampComparison,
    ::testing::Values(
        CompareCase{"Equal", "20260715123456", "20260715123456", false},
        CompareCase{"LocalOneSecondNewer", "20260715123457", "20260715123456", false},
        CompareCase{"LocalOneSecondOlder", "20260715123455", "20260715123456", true},
        CompareCase{"LocalMissing", nullptr, "20260715123456", true},
        CompareCase{"MissingWithEmptyListedStamp", nullptr, "", false},
        CompareCase{"PresentWithEmptyListedStamp", "20260715123456", "", false},
        CompareCase{"ListedStampFollowedByABlank", "20260715123456", "20260715123456 ", true},
        CompareCase{"ListedStampShorter", "20260715000000", "20260715", false},
        CompareCase{"BytesNotNumbers", "20260715123456", "3", true},
        CompareCase{"LongerButSmallerBytes", "20260715123456", "100000000000000000", false},
        // Bytes compare unsigned: 0xE9 comes after every digit.
        CompareCase{"ByteAbove127", "20260715123456", "2026071512345\xe9", true},
        CompareCase{"ByteAbove127EarlyOn", "20260715123456", "2\x80", true}),
    [](const ::testing::TestParamInfo<CompareCase>& param) { return param.param.name; });

// A later line with the same name compares against the stamp that the earlier
// line has just set.
TEST_F(ListSync, SameNameTwiceWithRisingStamps) {
  EXPECT_TRUE(Run("a.dat\t20260101000000\r\na.dat\t20260202000000\r\n"));
  EXPECT_EQ(RequestedNames(), (Names{"a.dat", "a.dat"}));
  EXPECT_EQ(GetFileStamp(Local("a.dat")), "20260202000000");
}

TEST_F(ListSync, SameNameTwiceWithFallingStamps) {
  EXPECT_TRUE(Run("a.dat\t20260202000000\r\na.dat\t20260101000000\r\n"));
  EXPECT_EQ(RequestedNames(), (Names{"a.dat"}));
  EXPECT_EQ(GetFileStamp(Local("a.dat")), "20260202000000");
}

// The server sees one request per fetched file, in list order, each on its
// own connection after the previous answer: none for a line that is current,
// unsafe, or the same name again, and a refused page does not stop the list.
TEST_F(ListSync, OneRequestPerFetchedFileInListOrder) {
  GivenLocal("c.dat", kStamp);
  AnswerFor("g.dat", StatusPage(404));
  const std::string s = std::string("\t") + kStamp + "\r\n";
  EXPECT_TRUE(Run("a.dat" + s + "b.dat" + s + "c.dat" + s + "d.dat" + s + "..\\x.dat" + s +
                  "e.dat" + s + "e.dat" + s + "f.dat" + s + "g.dat" + s + "h.dat" + s));
  EXPECT_EQ(EveryConnection(),
            (Names{"a.dat", "b.dat", "d.dat", "e.dat", "f.dat", "g.dat", "h.dat"}));
  for (const char* name : {"a.dat", "b.dat", "d.dat", "e.dat", "f.dat", "h.dat"}) {
    EXPECT_EQ(ReadWholeFile(ForTest(name)), ContentsOf(name)) << name;
    EXPECT_EQ(GetFileStamp(Local(name)), kStamp) << name;
  }
  EXPECT_FALSE(FileExists(ForTest("g.dat")));
}

// Another name of the file "a.dat", where the file system gives it one.
struct OtherNameCase {
  const char* name;
  const char* other;
  bool link;          // a symbolic link named other leads to a.dat
  bool oldFileThere;  // an older a.dat is there before the run
};

const OtherNameCase kOtherNames[] = {
    {"LetterCase", "A.DAT", false, false},         {"TrailingDot", "a.dat.", false, false},
    {"TrailingBlank", "a.dat ", false, false},     {"LinkToNothingYet", "other.dat", true, false},
    {"LinkToTheOldFile", "other.dat", true, true},
};

class OtherName : public ListSync, public ::testing::WithParamInterface<OtherNameCase> {};

// A line that names, another way, the file that the fetch before it has just
// put in place is decided after that fetch, never ahead of it: it is current
// then and is not fetched, whatever stamp it lists.
TEST_P(OtherName, LineMadeCurrentByTheFetchBeforeItIsNotFetched) {
  const OtherNameCase& c = GetParam();
  if (c.link) {
    std::error_code error;
    std::filesystem::create_symlink("a.dat", ForTest(c.other), error);
    if (error) GTEST_SKIP() << "no symbolic links here";
    if (c.oldFileThere) GivenLocal("a.dat", "20200101000000");
  } else {
    WriteWholeFile(ForTest("a.dat"), "");
    bool aliased = FileExists(ForTest(c.other));
    std::filesystem::remove(ForTest("a.dat"));
    if (!aliased) GTEST_SKIP() << "this file system keeps the two names apart";
  }
  EXPECT_TRUE(Run("a.dat\t20260202000000\r\n" + std::string(c.other) + "\t20260101000000\r\n"));
  EXPECT_EQ(EveryConnection(), (Names{"a.dat"}));
  EXPECT_EQ(GetFileStamp(Local("a.dat")), "20260202000000");
}

INSTANTIATE_TEST_SUITE_P(Names, OtherName, ::testing::ValuesIn(kOtherNames),
                         [](const ::testing::TestParamInfo<OtherNameCase>& param) {
                           return std::string(param.param.name);
                         });

// A fetch that does not succeed leaves the local file with its old contents and
// stamp, so the next run tries again; alone, it replaces nothing.
struct FailedFetchCase {
  const char* name;
  ServerScript answer;
};

class FailedFetch : public ListSync, public ::testing::WithParamInterface<FailedFetchCase> {};

TEST_P(FailedFetch, IsNotStampedNorCounted) {
  GivenLocal("x.dat", "20200101000000");
  AnswerFor("x.dat", GetParam().answer);

  EXPECT_FALSE(Run("x.dat\t20260715123456\r\n"));
  EXPECT_EQ(RequestedNames(), (Names{"x.dat"}));
  EXPECT_EQ(ReadWholeFile(ForTest("x.dat")), "old");
  EXPECT_EQ(GetFileStamp(Local("x.dat")), "20200101000000");
}

INSTANTIATE_TEST_SUITE_P(
    Answers, FailedFetch,
    ::testing::Values(FailedFetchCase{"NotFound", StatusPage(404)},
                      FailedFetchCase{"ServerError", StatusPage(500)},
                      FailedFetchCase{
                          "ClosedShortOfTheLength",
                          {Send("HTTP/1.0 200 OK\r\nContent-Length: 100\r\n\r\nnew"), Close()}}),
    [](const ::testing::TestParamInfo<FailedFetchCase>& param) { return param.param.name; });

TEST_F(ListSync, FailedFetchDoesNotStopTheList) {
  AnswerFor("bad.dat", StatusPage(404));
  EXPECT_TRUE(Run("bad.dat\t" + S + "\r\ngood.dat\t" + S + "\r\n"));
  EXPECT_EQ(RequestedNames(), (Names{"bad.dat", "good.dat"}));
  EXPECT_FALSE(FileExists(ForTest("bad.dat")));
  EXPECT_EQ(GetFileStamp(Local("good.dat")), kStamp);
}

// Names that do not name a file inside the destination folder, or that Windows
// would take as something else than a plain file, are passed over: nothing is
// looked up, requested or written for them.
class UnsafeName : public ListSync, public ::testing::WithParamInterface<std::string> {};

TEST_P(UnsafeName, IsSkippedWithoutAnyRequest) {
  WriteWholeFile(folder.Path("setup.ini"), "outside");
  EXPECT_FALSE(Run(GetParam() + "\t" + S + "\r\n"));
  EXPECT_EQ(RequestedNames(), Names{});
  EXPECT_TRUE(std::filesystem::is_empty(destination));
  EXPECT_EQ(ReadWholeFile(folder.Path("setup.ini")), "outside");
}

INSTANTIATE_TEST_SUITE_P(OutsideTheFolder, UnsafeName,
                         ::testing::Values("..\\setup.ini", "../setup.ini",
                                           "sub\\..\\..\\setup.ini", "..", "sub\\..",
                                           "d:\\setup.ini", "c:setup.ini", "\\setup.ini",
                                           "/setup.ini", "\\\\server\\share\\setup.ini", "   ",
                                           std::string(40000, 'n')));  // longer than any path

// Windows drops the dots and blanks that end a component: these lead to the
// parent folder there as ".." does.
INSTANTIATE_TEST_SUITE_P(ParentBySpellingsWindowsTrims, UnsafeName,
                         ::testing::Values(".. \\setup.ini", "...\\setup.ini", ". .\\setup.ini",
                                           "sub\\.. \\.. .\\setup.ini", ".. /setup.ini"));

INSTANTIATE_TEST_SUITE_P(BytesNoFileNameHolds, UnsafeName,
                         ::testing::Values(std::string("a\0b.dat", 7), "a\x01.dat", "a\x1f.dat",
                                           "a.dat HTTP/1.0\nHost: elsewhere", "x?.dat", "x*.dat",
                                           "a<b.dat", "a>b.dat", "a|b.dat", "a\"b.dat"));

INSTANTIATE_TEST_SUITE_P(DeviceNames, UnsafeName,
                         ::testing::Values("CON", "con", "Prn.txt", "aux.dat", "NUL",
                                           "sub\\nul.dat", "nul\\x.dat", "COM1", "com9.log", "LPT1",
                                           "lpt9.x", "AUX .dat", "COM\xb9", "lpt\xb2.dat"));

// The file where a keyed program keeps the release it took, and its draft,
// in every spelling that reaches them.
INSTANTIATE_TEST_SUITE_P(ReleaseState, UnsafeName,
                         ::testing::Values("~farnolix.release", "~FARNOLIX.Release",
                                           "~farnolix.release.new", ".\\~farnolix.release",
                                           "./.\\~farnolix.release", "~farnolix.release.",
                                           "~farnolix.release "));

// The mark of an owed post-update command, which a list could otherwise make
// or replace.
INSTANTIATE_TEST_SUITE_P(CommandMark, UnsafeName,
                         ::testing::Values("~farnolix.command", "~FARNOLIX.Command",
                                           ".\\~farnolix.command", "~farnolix.command."));

// Names close to the skipped ones that are plain files inside the folder.
class SafeName : public ListSync, public ::testing::WithParamInterface<std::string> {};

TEST_P(SafeName, IsFetched) {
  EXPECT_TRUE(Run(GetParam() + "\t" + S + "\r\n"));
  EXPECT_EQ(RequestedNames(), Names{GetParam()});
  EXPECT_EQ(ReadWholeFile(ForTest(GetParam())), ContentsOf(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(Lookalikes, SafeName,
                         ::testing::Values("CONSOLE.DAT", "COM10.DAT", "LPT0.DAT", "ACON.DAT",
                                           "nul_x.dat", "..x.dat", "x...dat", ".\\dot.dat",
                                           "data\x7f.dat", "farnolix.release", "~farnolix.releas",
                                           "~farnolix.comman"));

// A name may lead into a folder of the destination; no folder is created for
// it. A file whose folder the destination lacks could not be stored, so it is
// not even asked for, and the lines after it go on as usual.
struct FolderCase {
  const char* name;
  std::vector<std::string> folders;  // made in the destination before the run, in order
  bool stored;
};

void PrintTo(const FolderCase& c, std::ostream* out) {
  *out << c.name << (c.stored ? " stored" : " not stored");
}

class NameInAFolder : public ListSync, public ::testing::WithParamInterface<FolderCase> {};

TEST_P(NameInAFolder, IsAskedForOnlyWhereItsFolderExists) {
  const FolderCase& c = GetParam();
  for (const std::string& made : c.folders) std::filesystem::create_directory(ForTest(made));

  EXPECT_TRUE(Run(std::string(c.name) + "\t" + S + "\r\na.dat\t" + S + "\r\n"));
  EXPECT_EQ(RequestedNames(), c.stored ? (Names{c.name, "a.dat"}) : Names{"a.dat"});
  EXPECT_EQ(ReadWholeFile(ForTest("a.dat")), ContentsOf("a.dat"));
  if (c.stored) {
    EXPECT_EQ(ReadWholeFile(ForTest(c.name)), ContentsOf(c.name));
    EXPECT_EQ(GetFileStamp(Local(c.name)), kStamp);
  }
  size_t entries = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(destination))
    entries += entry.path().filename() != listing::kCommandMarkName ? 1 : 0;
  EXPECT_EQ(entries, c.folders.size() + (c.stored ? 2 : 1))
      << "no folder is made and nothing is left beside the files";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NameInAFolder,
    ::testing::Values(FolderCase{"sub\\x.dat", {"sub"}, true},
                      FolderCase{"sub/x.dat", {"sub"}, true}, FolderCase{"sub\\x.dat", {}, false},
                      FolderCase{"sub\\deeper\\x.dat", {"sub"}, false},
                      FolderCase{"sub\\deeper\\x.dat", {"sub", "sub/deeper"}, true}));

TEST_F(ListSync, ListFileThatCannotBeOpenedFetchesNothing) {
  EXPECT_FALSE(SyncFromListFile(listFile, "127.0.0.1", server.Port(), kPage, destination));
  std::filesystem::create_directory(listFile);
  EXPECT_FALSE(SyncFromListFile(listFile, "127.0.0.1", server.Port(), kPage, destination));
  EXPECT_EQ(RequestedNames(), Names{});
}

// The list file is the one in the folder that TEMP names.
TEST_F(ListSync, ListFileIsFoundThroughTemp) {
  ScopedVariable temp("TEMP", folder.Path());
  ASSERT_EQ(ListFileName(), folder.Path() + "\\farnolix.tmp");
  WriteWholeFile(listFile, "a.dat\t" + S + "\r\n");

  EXPECT_TRUE(SyncFromList("127.0.0.1", server.Port(), kPage, destination));
  EXPECT_EQ(RequestedNames(), (Names{"a.dat"}));
  EXPECT_FALSE(FileExists(listFile));
}

// ---------------------------------------------------------------------------
// Files that the list does not name are never deleted or overwritten, and
// every name that the folder can hold can be updated.

TEST_F(ListSync, NamesLikeSideFilesAreOrdinaryFiles) {
  WriteWholeFile(ForTest("x.dat.farnolix-part"), "mine");
  EXPECT_TRUE(Run("a.farnolix-part\t" + S + "\r\na\t" + S + "\r\nx.dat\t" + S + "\r\n"));
  EXPECT_EQ(RequestedNames(), (Names{"a.farnolix-part", "a", "x.dat"}));
  EXPECT_EQ(ReadWholeFile(ForTest("a.farnolix-part")), ContentsOf("a.farnolix-part"));
  EXPECT_EQ(ReadWholeFile(ForTest("a")), ContentsOf("a"));
  EXPECT_EQ(ReadWholeFile(ForTest("x.dat.farnolix-part")), "mine");
}

// The longest name, up to 255 bytes, that the file system takes in the folder:
// Windows programs of the narrow interface cannot look up paths longer than
// 259 bytes.
std::string LongestName(const std::string& folderWithSeparator) {
  std::string name = std::string(251, 'n') + ".dat";
  platform::CloseFile(platform::CreateNewFile(folderWithSeparator + name));
  platform::DirectoryEntry entry;
  bool found =
      platform::FindFirstEntry(folderWithSeparator + name, platform::EntryKinds::Any, entry);
  platform::RemoveFile(folderWithSeparator + name);
  if (!found) name = std::string(259 - folderWithSeparator.size() - 4, 'n') + ".dat";
  return name;
}

TEST_F(ListSync, LongestNameIsUpdatedOnce) {
  std::string name = LongestName(Local(""));
  GivenLocal(name, "20200101000000");
  std::string list = name + "\t" + S + "\r\n";
  EXPECT_TRUE(Run(list));
  EXPECT_EQ(ReadWholeFile(ForTest(name)), ContentsOf(name));
  EXPECT_EQ(GetFileStamp(Local(name)), kStamp);
  EXPECT_FALSE(Run(list));
  EXPECT_EQ(RequestedNames(), (Names{name}));
}

// What the system refuses in the middle of a fetch decides whether the file
// counts as replaced and carries its listed stamp.
struct RefusalCase {
  const char* name;
  void (*given)(const std::string& localFile);
  bool replaced;  // new contents, counted as replaced
};

void MakeReadOnly(const std::string& path) {
  std::filesystem::permissions(path,
                               std::filesystem::perms::owner_write |
                                   std::filesystem::perms::group_write |
                                   std::filesystem::perms::others_write,
                               std::filesystem::perm_options::remove);
}

class SystemRefusal : public ListSync, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(SystemRefusal, DecidesReplacedAndStamped) {
  GivenLocal("x.dat", "20200101000000");
  InjectedCalls calls;
  GetParam().given(ForTest("x.dat"));

  EXPECT_EQ(Run("x.dat\t" + S + "\r\n"), GetParam().replaced);
  EXPECT_EQ(RequestedNames(), (Names{"x.dat"}));
  EXPECT_EQ(ReadWholeFile(ForTest("x.dat")), GetParam().replaced ? ContentsOf("x.dat") : "old");
  // A file whose times could not be set keeps the time it was written at.
  EXPECT_NE(GetFileStamp(Local("x.dat")), kStamp);
  if (!GetParam().replaced) {
    EXPECT_EQ(GetFileStamp(Local("x.dat")), "20200101000000");
  }
  std::filesystem::permissions(ForTest("x.dat"), std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::add);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(destination),
                          std::filesystem::directory_iterator()),
            GetParam().replaced ? 2 : 1)
      << "no side file stays; a replacement leaves the mark of the command it owes";
  EXPECT_EQ(FileExists(ForTest(listing::kCommandMarkName)), GetParam().replaced);
}

INSTANTIATE_TEST_SUITE_P(Cases, SystemRefusal,
                         ::testing::Values(RefusalCase{"ReadOnlyLocalFile", MakeReadOnly, false},
                                           RefusalCase{"ReplaceFails",
                                                       [](const std::string&) {
                                                         platform::systemCalls.moveOver =
                                                             injected::MoveOverFails;
                                                       },
                                                       false},
                                           RefusalCase{"WriteFailsHalfWay",
                                                       [](const std::string&) {
                                                         platform::systemCalls.writeToFile =
                                                             injected::WriteHalfThenFail;
                                                       },
                                                       false},
                                           RefusalCase{"TimesCannotBeSet",
                                                       [](const std::string&) {
                                                         platform::systemCalls.setFileTimes =
                                                             injected::SetFileTimesFails;
                                                       },
                                                       true}),
                         [](const ::testing::TestParamInfo<RefusalCase>& param) {
                           return param.param.name;
                         });

// The mark of an owed post-update command is made before the first file is
// put in place and left for the caller; one that an earlier run left stays as
// it is, whatever this run replaces, and the clean-up of side files leaves it.
TEST_F(ListSync, MarkOfAnOwedCommand) {
  std::string mark = ForTest(listing::kCommandMarkName);
  GivenLocal("x.dat", kStamp);
  EXPECT_FALSE(Run("x.dat\t" + S + "\r\n"));
  EXPECT_FALSE(FileExists(mark)) << "nothing replaced, nothing owed";

  std::filesystem::remove(ForTest("x.dat"));
  EXPECT_TRUE(Run("x.dat\t" + S + "\r\n"));
  EXPECT_EQ(FileContents(mark), "");
  EXPECT_FALSE(Run("x.dat\t" + S + "\r\n"));
  EXPECT_TRUE(FileExists(mark)) << "left for the run that owes the command";

  AnswerFor("y.dat", StatusPage(404));
  EXPECT_TRUE(Run("y.dat\t" + S + "\r\nz.dat\t" + S + "\r\n"));
  EXPECT_TRUE(FileExists(mark));
  EXPECT_EQ(RequestedNames(), (Names{"x.dat", "y.dat", "z.dat"}));
}

// The names of the entries of a folder that look like side files.
Names SideFilesIn(const std::string& folder) {
  Names names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    std::string name = entry.path().filename().string();
    if (name.rfind("~farnolix-", 0) == 0) names.push_back(name);
  }
  return names;
}

// A run broken off in the middle of a fetch (here: the write fails and the side
// file cannot be removed) leaves its side file behind; the next run removes
// it, in the destination and in a folder inside it, and only it.
TEST_F(ListSync, LaterRunRemovesWhatABrokenOffRunLeft) {
  std::filesystem::create_directory(ForTest("sub"));
  std::string list = "x.dat\t" + S + "\r\nsub\\y.dat\t" + S + "\r\n";
  {
    InjectedCalls calls;
    platform::systemCalls.writeToFile = injected::WriteHalfThenFail;
    platform::systemCalls.removeFile = injected::RemoveFileFails;
    WriteWholeFile(listFile, list);
    EXPECT_FALSE(SyncFromListFile(listFile, "127.0.0.1", server.Port(), kPage, destination));
  }
  Names left = SideFilesIn(destination);
  ASSERT_EQ(left.size(), 1u);
  ASSERT_EQ(SideFilesIn(ForTest("sub")).size(), 1u);
  // The same name with other check digits is no side file of the program's.
  std::string lookalike = left[0];
  char& check = lookalike[lookalike.size() - 6];
  check = check == '0' ? '1' : '0';
  WriteWholeFile(ForTest(lookalike), "mine");

  EXPECT_TRUE(Run(list));
  EXPECT_EQ(SideFilesIn(destination), Names{lookalike});
  EXPECT_EQ(ReadWholeFile(ForTest(lookalike)), "mine");
  EXPECT_EQ(SideFilesIn(ForTest("sub")), Names{});
  EXPECT_EQ(ReadWholeFile(ForTest("x.dat")), ContentsOf("x.dat"));
  EXPECT_EQ(ReadWholeFile(ForTest("sub/y.dat")), ContentsOf("sub\\y.dat"));
}

// ---------------------------------------------------------------------------
// Several requests in flight: a server that serves every connection at once.

// The local paths that files were put in place at, in order (the test's thread).
std::vector<std::string> placed;
bool RecordingMoveOver(const std::string& source, const std::string& target) {
  bool moved = platform::native::MoveOver(source, target);
  if (moved && InjectedCalls::OnTestThread()) placed.push_back(target);
  return moved;
}

// The host lookups of the test's thread.
int lookups = 0;
bool CountedLookup(const std::string& host, uint32_t& address) {
  if (InjectedCalls::OnTestThread()) ++lookups;
  return platform::native::LookupHostIPv4(host, address);
}

class WindowSync : public ::testing::Test {
 protected:
  using Responder = std::function<ServerScript(const std::string& name, size_t waiting)>;

  TempFolder folder;
  std::string destination = folder.Path("dest");
  std::string listFile = folder.Path("farnolix.tmp");
  Responder responder = [](const std::string& name, size_t) {
    return PageWithLength(ContentsOf(name));
  };
  ScriptedServer server{ScriptedServer::AllAtOnce{},
                        [this](const std::string& request, size_t waiting) {
                          std::string target = RequestTarget(request);
                          return responder(target.substr(target.find("?FITX=") + 6), waiting);
                        }};
  InjectedCalls calls;

  void SetUp() override {
    std::filesystem::create_directory(destination);
    placed.clear();
    lookups = 0;
    platform::systemCalls.moveOver = RecordingMoveOver;
    platform::systemCalls.lookupHostIPv4 = CountedLookup;
  }

  bool Run(const Names& names, const std::string& stamp = kStamp) {
    std::string list;
    for (const std::string& name : names) list += name + "\t" + stamp + "\r\n";
    WriteWholeFile(listFile, list);
    return SyncFromListFile(listFile, "127.0.0.1", server.Port(), kPage, destination);
  }

  // How often each name was asked for; an empty name for a connection that
  // carried no request.
  std::map<std::string, int> Asked() const {
    std::map<std::string, int> asked;
    for (const std::string& request : server.Requests()) {
      std::string target = RequestTarget(request);
      size_t query = target.find("?FITX=");
      ++asked[query == std::string::npos ? "" : target.substr(query + 6)];
    }
    return asked;
  }

  std::string Local(const std::string& name) const { return destination + "\\" + name; }
  std::string ForTest(const std::string& name) const { return destination + "/" + name; }
  Names PlacedNames() const {
    Names names;
    for (const std::string& path : placed) names.push_back(path.substr(destination.size() + 1));
    return names;
  }
};

Names Numbered(const std::string& stem, int count) {
  Names names;
  for (int i = 0; i < count; ++i) names.push_back(stem + std::to_string(100 + i) + ".dat");
  return names;
}

// What one file's answer is, and what the file ends as.
struct FileCase {
  std::string name;
  ServerScript answer;
  bool replaced;
  int asked;  // how many requests for it
};

// Answers in any order, the later files' sooner, and each file ends as when
// it is fetched alone; files go into place in list order. A connection reset
// or closed before its answer while others are in flight is asked for once
// more, alone.
TEST_F(WindowSync, AnswersOutOfOrderEndAsEachAlone) {
  const std::string head100 = "HTTP/1.0 200 OK\r\nContent-Length: 100\r\n\r\n";
  std::vector<FileCase> cases;
  for (int i = 0; i < 12; ++i) {
    std::string name = std::string("f") + "abcdefghijkl"[i] + ".dat";
    ServerScript answer = PageWithLength(ContentsOf(name));
    answer.insert(answer.begin(), Pause(5 * (12 - i)));
    cases.push_back({name, answer, true, 1});
  }
  cases[2] = {cases[2].name, {Pause(40), Send("HTTP/1.0 404 Not Found\r\n\r\n")}, false, 1};
  cases[4] = {cases[4].name, {Pause(10), Send(head100 + "new"), Close()}, false, 1};
  cases[6] = {cases[6].name, PageUntilClose(ContentsOf(cases[6].name)), true, 1};
  cases[7] = {cases[7].name, {Reset()}, false, 2};
  cases[9] = {cases[9].name, {Pause(20), Close()}, false, 2};
  std::map<std::string, ServerScript> answers;
  Names names;
  for (const FileCase& c : cases) {
    answers[c.name] = c.answer;
    names.push_back(c.name);
    if (!c.replaced) {
      WriteWholeFile(ForTest(c.name), "old");
      SetFileStamp(Local(c.name), "20200101000000");
    }
  }
  responder = [&](const std::string& name, size_t) { return answers.at(name); };

  EXPECT_TRUE(Run(names));

  Names replaced;
  std::map<std::string, int> asked;
  for (const FileCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReadWholeFile(ForTest(c.name)), c.replaced ? ContentsOf(c.name) : "old");
    EXPECT_EQ(GetFileStamp(Local(c.name)), c.replaced ? kStamp : "20200101000000");
    if (c.replaced) replaced.push_back(c.name);
    asked[c.name] = c.asked;
  }
  EXPECT_EQ(PlacedNames(), replaced);
  EXPECT_EQ(Asked(), asked);
  EXPECT_LE(server.MostWaiting(), http::kWindowWidth);
}

// Never more connections at once than the window's width, and each of them
// carries its request.
TEST_F(WindowSync, NeverWiderThanTheWindow) {
  responder = [](const std::string& name, size_t) {
    ServerScript answer = PageWithLength(ContentsOf(name));
    answer.insert(answer.begin(), Pause(20));
    return answer;
  };
  Names names = Numbered("w", 30);
  EXPECT_TRUE(Run(names));
  EXPECT_EQ(PlacedNames(), names);
  EXPECT_LE(server.MostWaiting(), http::kWindowWidth);
  EXPECT_GT(server.MostWaiting(), 1u) << "the requests went one at a time";
  std::map<std::string, int> asked;
  for (const std::string& name : names) asked[name] = 1;
  EXPECT_EQ(Asked(), asked);
  EXPECT_EQ(lookups, 1) << "the host is looked up once per run";
}

// A line that names a file in flight waits until every file before it is in
// place: a higher stamp fetches it again after the first one, a lower one is
// current by then. The lines after it are requested only then.
TEST_F(WindowSync, SameNameAgainWaitsForTheFilesBeforeIt) {
  responder = [](const std::string& name, size_t) {
    ServerScript answer = PageWithLength(ContentsOf(name));
    if (name == "a.dat") answer.insert(answer.begin(), Pause(30));
    return answer;
  };
  WriteWholeFile(listFile, "a.dat\t20260101000000\r\nb.dat\t" + S +
                               "\r\na.dat\t20260202000000\r\n" + "c.dat\t" + S +
                               "\r\na.dat\t20260102000000\r\nd.dat\t" + S + "\r\n");
  EXPECT_TRUE(SyncFromListFile(listFile, "127.0.0.1", server.Port(), kPage, destination));
  EXPECT_EQ(PlacedNames(), (Names{"a.dat", "b.dat", "a.dat", "c.dat", "d.dat"}));
  EXPECT_EQ(GetFileStamp(Local("a.dat")), "20260202000000");
  EXPECT_EQ(Asked(),
            (std::map<std::string, int>{{"a.dat", 2}, {"b.dat", 1}, {"c.dat", 1}, {"d.dat", 1}}));
}

// The second connect of the run is refused.
int connectsSoFar = 0;
platform::ConnectStatus RefuseTheSecondConnect(uint32_t address, uint16_t port,
                                               platform::SocketHandle& socket) {
  if (InjectedCalls::OnTestThread() && ++connectsSoFar == 2) {
    socket = platform::kNoSocket;
    return platform::ConnectStatus::Refused;
  }
  return platform::native::StartConnect(address, port, socket);
}

// A server that turns requests away while others are in flight, by refusing
// a connection or answering 503, gets one request at a time from then on; the
// files turned away are asked for once more and arrive as when fetched alone.
// A file that the server refuses even alone is asked for no more than twice.
TEST_F(WindowSync, ServerThatTurnsRequestsAwayGetsThemOneAtATime) {
  struct Case {
    const char* name;
    bool refuseSecondConnect;
    bool busyUnderLoad;
  };
  for (const Case& c : {Case{"RefusesTheSecondConnection", true, false},
                        Case{"Answers503UnderLoad", false, true}}) {
    SCOPED_TRACE(c.name);
    connectsSoFar = 0;
    lookups = 0;
    placed.clear();
    std::filesystem::remove_all(destination);
    std::filesystem::create_directory(destination);
    if (c.refuseSecondConnect) platform::systemCalls.startConnect = RefuseTheSecondConnect;
    size_t before = server.Requests().size();
    responder = [&](const std::string& name, size_t waiting) {
      if (name == "never.dat" || (c.busyUnderLoad && waiting > 1)) return StatusPage(503);
      ServerScript answer = PageWithLength(ContentsOf(name));
      answer.insert(answer.begin(), Pause(10));
      return answer;
    };
    Names names = Numbered(c.name, 12);
    names.insert(names.begin() + 5, "never.dat");
    EXPECT_TRUE(Run(names));
    platform::systemCalls.startConnect = platform::native::StartConnect;

    Names arrived = names;
    arrived.erase(arrived.begin() + 5);
    EXPECT_EQ(PlacedNames(), arrived);
    for (const std::string& name : arrived) EXPECT_EQ(GetFileStamp(Local(name)), kStamp) << name;
    EXPECT_FALSE(FileExists(ForTest("never.dat")));
    std::map<std::string, int> asked;
    std::vector<std::string> requests = server.Requests();
    for (size_t i = before; i < requests.size(); ++i) {
      std::string target = RequestTarget(requests[i]);
      ++asked[target.substr(target.find("?FITX=") + 6)];
    }
    for (const std::string& name : names) {
      EXPECT_GE(asked[name], 1) << name;
      EXPECT_LE(asked[name], 2) << name;
    }
    if (c.refuseSecondConnect) {
      EXPECT_EQ(asked[names[1]], 1) << "the refused connect sent nothing";
    }
    // Looked up once, and once more after the refused connect.
    EXPECT_EQ(lookups, c.refuseSecondConnect ? 2 : 1);
    EXPECT_EQ(asked.count(""), 0u) << "a connection without a request";
  }
}

// Through a proxy: every request goes to the proxy, byte for byte as a
// request alone would, with the page's whole address; the proxy's answers come
// in any order, and the files go into place in list order.
TEST_F(WindowSync, ThroughAProxyEachRequestGoesToTheProxy) {
  Names names = Numbered("p", 10);
  responder = [&](const std::string& name, size_t) {
    ServerScript answer = PageWithLength(ContentsOf(name));
    size_t position = std::find(names.begin(), names.end(), name) - names.begin();
    answer.insert(answer.begin(), Pause(static_cast<int>(4 * (names.size() - position))));
    return answer;
  };
  std::string list;
  for (const std::string& name : names) list += name + "\t" + kStamp + "\r\n";
  WriteWholeFile(listFile, list);
  const std::string page = "http://updates.example:8080/upd/llista";
  EXPECT_TRUE(SyncFromListFile(listFile, "127.0.0.1", server.Port(), page, destination));

  EXPECT_EQ(PlacedNames(), names);
  std::vector<std::string> expected;
  for (const std::string& name : names) {
    EXPECT_EQ(ReadWholeFile(ForTest(name)), ContentsOf(name)) << name;
    expected.push_back("GET http://updates.example:8080/upd/llista?FITX=" + name +
                       " HTTP/1.0\r\nUser-Agent: Farnolix/1.00 [ca] [DOS]\r\n"
                       "Host: 127.0.0.1\r\n\r\n");
  }
  std::vector<std::string> requests = server.Requests();
  std::sort(requests.begin(), requests.end());
  EXPECT_EQ(requests, expected);
  EXPECT_GT(server.MostWaiting(), 1u) << "the requests went one at a time";
  EXPECT_EQ(lookups, 1);
}

}  // namespace

}  // namespace syncing
