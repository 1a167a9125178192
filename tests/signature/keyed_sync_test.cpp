// List processing in a program built with the publisher's key, against a
// scripted update server: which lists are taken at all, which lines are
// fetched, and which fetched bodies may replace the local file.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "list/listed_name.h"
#include "platform/system_calls.h"
#include "signature/signature.h"
#include "signature/signed_file.h"
#include "support/injected_calls.h"
#include "support/scripted_server.h"
#include "support/test_files.h"
#include "support/test_keys.h"
#include "support/test_release.h"
#include "sync/file_stamp.h"
#include "sync/signed_release.h"
#include "sync/sync_from_list.h"

namespace signature {

namespace {

constexpr const char* kPage = "/llista";
const std::string kOldStamp = "20200101000000";
const std::string kOldContents = "old contents";

struct KeyPair {
  std::string secret, publicKey;
  explicit KeyPair(int which) { TestKeyPair(which, secret, publicKey); }
};

// A destination folder where every file the tests name exists with old
// contents and an old time, and a server that answers "?FITX=name" with the
// body set for that name.
class KeyedSync : public ::testing::Test {
 protected:
  KeyPair publisher{0};
  TempFolder folder;
  std::string destination = folder.Path("dest");
  ScriptedServer server{[this](const std::string& request) { return Answer(request); }};

  void SetUp() override { std::filesystem::create_directory(destination); }

  // The body the server sends for the name, and the file's old local copy.
  void Serve(const std::string& name, const std::string& body, bool announceLength = true) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      answers_[name] = announceLength ? PageWithLength(body) : PageUntilClose(body);
    }
    WriteWholeFile(folder.Path("dest/" + name), kOldContents);
    syncing::SetFileStamp(Local(name), kOldStamp);
  }

  // A release of the publisher over these files, each served with its body.
  ReleaseSpec Release(const std::vector<ReleasedFile>& files, uint64_t version = 1) {
    for (const ReleasedFile& file : files) Serve(file.name, file.body);
    return {publisher.secret, version, kFarExpiry, files};
  }

  std::string Local(const std::string& name) const { return destination + "\\" + name; }

  bool Run(const std::string& list, const std::string& key,
           syncing::ListRefusal* refusal = nullptr) {
    std::string listFile = folder.Path("farnolix.tmp");
    WriteWholeFile(listFile, list);
    bool replaced = syncing::SyncFromListFile(listFile, "127.0.0.1", server.Port(), kPage,
                                              destination, key, refusal);
    EXPECT_FALSE(FileExists(listFile)) << "the list file is removed";
    return replaced;
  }
  bool RunKeyed(const std::string& list, syncing::ListRefusal* refusal = nullptr) {
    return Run(list, Ed25519Text(publisher.publicKey), refusal);
  }

  size_t RequestCount() const { return server.Requests().size(); }

  // The local file as it is after a run, and nothing beside the served files
  // and the release state left in the folder (no side file).
  void ExpectOld(const std::string& name, const std::string& what) {
    EXPECT_EQ(ReadWholeFile(folder.Path("dest/" + name)), kOldContents) << what;
    EXPECT_EQ(syncing::GetFileStamp(Local(name)), kOldStamp) << what;
    ExpectNoStrayFile(what);
  }
  void ExpectNew(const ReleasedFile& file, const std::string& what) {
    EXPECT_EQ(ReadWholeFile(folder.Path("dest/" + file.name)), file.body) << what;
    int64_t instant = 0;
    EXPECT_TRUE(syncing::GetFileInstant(Local(file.name), instant)) << what;
    EXPECT_EQ(instant, file.instant) << what << ": stamped with the signed instant";
    ExpectNoStrayFile(what);
  }
  void ExpectNoStrayFile(const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& entry : std::filesystem::directory_iterator(destination)) {
      std::string name = entry.path().filename().string();
      EXPECT_TRUE(answers_.count(name) == 1 || name == listing::kReleaseStateName ||
                  name == listing::kCommandMarkName)
          << what << ": " << name;
    }
  }

 private:
  ServerScript Answer(const std::string& request) {
    std::string line = request.substr(0, request.find("\r\n"));
    size_t start = line.find("?FITX=") + 6;
    std::string name = line.substr(start, line.rfind(' ') - start);
    std::lock_guard<std::mutex> lock(mutex_);
    auto answer = answers_.find(name);
    return answer != answers_.end() ? answer->second : StatusPage(404);
  }

  std::mutex mutex_;
  std::map<std::string, ServerScript> answers_;
};

const ReleasedFile kA{"a.dat", "the new a", kReleasedAt};
const ReleasedFile kB{"b.dat", std::string(10000, 'b'), kReleasedAt - 3600};
const ReleasedFile kC{"c.dat", "", kReleasedAt - 7200};

TEST_F(KeyedSync, ReleaseArrivesStampedWithItsInstantsAndIsKept) {
  ReleaseSpec spec = Release({kA, kB, kC}, 5);
  syncing::ListRefusal refusal = syncing::ListRefusal::BadKey;
  EXPECT_TRUE(RunKeyed(ListOf(ReleaseLines(spec)), &refusal));
  EXPECT_EQ(refusal, syncing::ListRefusal::None);
  EXPECT_EQ(RequestCount(), 3u);
  for (const ReleasedFile& file : spec.files) ExpectNew(file, file.name);
  EXPECT_EQ(syncing::TakenReleaseVersion(destination), 5u);

  // Current files cost no request; a file one second older than its instant
  // is fetched again.
  EXPECT_FALSE(RunKeyed(ListOf(ReleaseLines(spec))));
  EXPECT_EQ(RequestCount(), 3u);
  syncing::SetFileInstant(Local("b.dat"), kB.instant - 1);
  EXPECT_TRUE(RunKeyed(ListOf(ReleaseLines(spec))));
  EXPECT_EQ(RequestCount(), 4u);
}

// Lists that are not the publisher's release as signed: nothing is fetched,
// the old files stay, and the program says why.
struct ListCase {
  const char* name;
  syncing::ListRefusal refusal;
  // Alters the signed release's lines (release line first, then a, b, c).
  void (*alter)(std::vector<std::string>& lines, const ReleaseSpec& spec);
  int64_t expiry = kFarExpiry;
};

void PrintTo(const ListCase& c, std::ostream* out) {
  *out << c.name;
}

std::string Field(const std::string& line, int which) {
  size_t start = 0;
  for (int i = 1; i < which; ++i) start = line.find('\t', start) + 1;
  return line.substr(start, line.find('\t', start) - start);
}

void ReplaceField3(std::string& line, const std::string& field) {
  line = line.substr(0, line.rfind('\t') + 1) + field;
}

const std::vector<ListCase> kListCases = {
    {"LineRemoved", syncing::ListRefusal::NotSigned,
     [](std::vector<std::string>& l, const ReleaseSpec&) { l.erase(l.begin() + 2); }},
    {"InstantChanged", syncing::ListRefusal::NotSigned,
     [](std::vector<std::string>& l, const ReleaseSpec&) {
       ReplaceField3(l[1], "20260715103457Z" + Field(l[1], 3).substr(15));
     }},
    {"LengthChanged", syncing::ListRefusal::NotSigned,
     [](std::vector<std::string>& l, const ReleaseSpec&) {
       std::string f = Field(l[1], 3);
       ReplaceField3(l[1], f.substr(0, 16) + "10" + f.substr(f.rfind(' ')));
     }},
    {"HashChanged", syncing::ListRefusal::NotSigned,
     [](std::vector<std::string>& l, const ReleaseSpec&) {
       std::string f = Field(l[1], 3);
       f.back() = f.back() == '0' ? '1' : '0';
       ReplaceField3(l[1], f);
     }},
    {"NameChanged", syncing::ListRefusal::NotSigned,
     [](std::vector<std::string>& l, const ReleaseSpec&) { l[1] = "A.DAT" + l[1].substr(5); }},
    {"LinesOfTwoReleasesMixed", syncing::ListRefusal::NotSigned,
     [](std::vector<std::string>& l, const ReleaseSpec& spec) {
       ReleaseSpec other = spec;
       other.version = 2;
       other.files[0].body = "another a";
       l[1] = ReleaseLines(other)[1];
     }},
    {"ReleaseLineOfAnotherRelease", syncing::ListRefusal::NotSigned,
     [](std::vector<std::string>& l, const ReleaseSpec& spec) {
       ReleaseSpec other = spec;
       other.version = 2;
       other.files[2].body = "another c";
       l[0] = ReleaseLines(other)[0];
     }},
    {"ReleaseLineRemoved", syncing::ListRefusal::NotSigned,
     [](std::vector<std::string>& l, const ReleaseSpec&) { l.erase(l.begin()); }},
    {"ReleaseLineTwice", syncing::ListRefusal::NotSigned,
     [](std::vector<std::string>& l, const ReleaseSpec&) { l.push_back(l[0]); }},
    {"SignedFieldStripped", syncing::ListRefusal::NotSigned,
     [](std::vector<std::string>& l, const ReleaseSpec&) {
       l[2] = l[2].substr(0, l[2].rfind('\t'));
     }},
    {"SignedLineAdded", syncing::ListRefusal::NotSigned,
     [](std::vector<std::string>& l, const ReleaseSpec&) {
       l.push_back("d.dat\t20260715103456\t" + Field(l[1], 3));
     }},
    {"MalformedSignedField", syncing::ListRefusal::NotSigned,
     [](std::vector<std::string>& l, const ReleaseSpec&) { l[1] += " "; }},
    {"SignedWithAnotherKey", syncing::ListRefusal::NotSigned,
     [](std::vector<std::string>& l, const ReleaseSpec& spec) {
       ReleaseSpec other = spec;
       std::string otherPublic;
       TestKeyPair(1, other.secret, otherPublic);
       l = ReleaseLines(other);
     }},
    {"Expired", syncing::ListRefusal::Expired, [](std::vector<std::string>&, const ReleaseSpec&) {},
     kReleasedAt},
};

class KeyedListRefusal : public KeyedSync, public ::testing::WithParamInterface<ListCase> {};

TEST_P(KeyedListRefusal, NothingIsFetchedAndTheOldFilesStay) {
  ReleaseSpec spec = Release({kA, kB, {"c.dat", "the new c", kReleasedAt}});
  spec.expiry = GetParam().expiry;
  std::vector<std::string> lines = ReleaseLines(spec);
  GetParam().alter(lines, spec);
  syncing::ListRefusal refusal = syncing::ListRefusal::None;
  EXPECT_FALSE(RunKeyed(ListOf(lines), &refusal));
  EXPECT_EQ(refusal, GetParam().refusal);
  EXPECT_EQ(RequestCount(), 0u);
  for (const char* name : {"a.dat", "b.dat", "c.dat"}) ExpectOld(name, name);
  EXPECT_FALSE(FileExists(folder.Path(std::string("dest/") + listing::kReleaseStateName)))
      << "a refused release is not kept";
}

INSTANTIATE_TEST_SUITE_P(Cases, KeyedListRefusal, ::testing::ValuesIn(kListCases),
                         [](const auto& param) { return std::string(param.param.name); });

// A release is taken until its expiry, not through it: by a clock that reads
// the expiry second itself it has expired, one second earlier it is taken.
// A refused check keeps no release version.
TEST_F(KeyedSync, ReleaseIsTakenUntilItsExpirySecond) {
  ReleaseSpec spec = Release({kA});
  spec.expiry = kReleasedAt + 30 * 86400;
  std::string listFile = folder.Path("list.tmp");
  WriteWholeFile(listFile, ListOf(ReleaseLines(spec)));
  std::string state = folder.Path(std::string("dest/") + listing::kReleaseStateName);
  struct Case {
    const char* name;
    int64_t now;
    syncing::ListRefusal refusal;
  } cases[] = {
      {"a day before", spec.expiry - 86400, syncing::ListRefusal::None},
      {"the second before", spec.expiry - 1, syncing::ListRefusal::None},
      {"the expiry second", spec.expiry, syncing::ListRefusal::Expired},
      {"the second after", spec.expiry + 1, syncing::ListRefusal::Expired},
      {"a year after", spec.expiry + 365 * 86400, syncing::ListRefusal::Expired},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    std::filesystem::remove(state);
    platform::FileHandle list = platform::OpenFileRead(listFile);
    ASSERT_NE(list, platform::kNoFile);
    EXPECT_EQ(syncing::TakeListRelease(list, publisher.publicKey, destination, test.now),
              test.refusal);
    platform::CloseFile(list);
    EXPECT_EQ(syncing::TakenReleaseVersion(destination),
              test.refusal == syncing::ListRefusal::None ? 1u : 0u);
  }
}

// Once a release was taken, an older one is refused: the newer files stay.
// The same release again, and a newer one, are taken.
TEST_F(KeyedSync, OlderReleaseAfterANewerOneIsRefused) {
  ReleasedFile newA{"a.dat", "a of release 3", kReleasedAt};
  ReleaseSpec newer = Release({newA}, 3);
  EXPECT_TRUE(RunKeyed(ListOf(ReleaseLines(newer))));

  ReleasedFile oldA{"a.dat", "a of release 2", kReleasedAt + 60};
  ReleaseSpec older{publisher.secret, 2, kFarExpiry, {oldA}};
  syncing::ListRefusal refusal = syncing::ListRefusal::None;
  EXPECT_FALSE(RunKeyed(ListOf(ReleaseLines(older)), &refusal));
  EXPECT_EQ(refusal, syncing::ListRefusal::RolledBack);
  EXPECT_EQ(RequestCount(), 1u);
  EXPECT_EQ(ReadWholeFile(folder.Path("dest/a.dat")), "a of release 3");

  EXPECT_FALSE(RunKeyed(ListOf(ReleaseLines(newer)), &refusal));
  EXPECT_EQ(refusal, syncing::ListRefusal::None);
  EXPECT_EQ(syncing::TakenReleaseVersion(destination), 3u);
}

// What the destination's release state holds before a run of release 5 decides
// whether the release is taken; a state that is there but cannot be read, or
// holds anything but a version, refuses the list as one that cannot be
// trusted. The stored version never goes down.
struct StateCase {
  const char* name;
  std::optional<std::string> before;  // nullopt: no state file; "/": a folder in its place
  syncing::ListRefusal refusal;
  std::optional<std::string> after;  // the state's contents after the run
};

void PrintTo(const StateCase& c, std::ostream* out) {
  *out << c.name;
}

const StateCase kStateCases[] = {
    {"Missing", std::nullopt, syncing::ListRefusal::None, "5\r\n"},
    {"Lower", "3\r\n", syncing::ListRefusal::None, "5\r\n"},
    {"LowerWrittenByHand", "4", syncing::ListRefusal::None, "5\r\n"},
    {"Equal", "5\r\n", syncing::ListRefusal::None, "5\r\n"},
    {"Zero", "0\r\n", syncing::ListRefusal::None, "5\r\n"},
    {"Higher", "7\r\n", syncing::ListRefusal::RolledBack, "7\r\n"},
    {"Empty", "", syncing::ListRefusal::NotSigned, ""},
    {"Garbage", "\x01\xfe garbage", syncing::ListRefusal::NotSigned, "\x01\xfe garbage"},
    {"LeadingBlank", " 3\r\n", syncing::ListRefusal::NotSigned, " 3\r\n"},
    {"LeadingZero", "03\r\n", syncing::ListRefusal::NotSigned, "03\r\n"},
    {"Negative", "-1\r\n", syncing::ListRefusal::NotSigned, "-1\r\n"},
    {"TextAfterTheVersion", "3\r\n9\r\n", syncing::ListRefusal::NotSigned, "3\r\n9\r\n"},
    {"BeyondAnyVersion", "18446744073709551616\r\n", syncing::ListRefusal::NotSigned,
     "18446744073709551616\r\n"},
    {"LongerThanAnyState", std::string(40, '1'), syncing::ListRefusal::NotSigned,
     std::string(40, '1')},
    {"CannotBeOpened", "/", syncing::ListRefusal::NotSigned, std::nullopt},
};

class ReleaseState : public KeyedSync, public ::testing::WithParamInterface<StateCase> {};

TEST_P(ReleaseState, DecidesWhetherTheReleaseIsTakenAndIsNeverLowered) {
  const StateCase& c = GetParam();
  std::string state = folder.Path(std::string("dest/") + listing::kReleaseStateName);
  if (c.before == "/")
    std::filesystem::create_directory(state);
  else if (c.before)
    WriteWholeFile(state, *c.before);
  ReleaseSpec spec = Release({kA}, 5);

  syncing::ListRefusal refusal = syncing::ListRefusal::BadKey;
  bool taken = c.refusal == syncing::ListRefusal::None;
  EXPECT_EQ(RunKeyed(ListOf(ReleaseLines(spec)), &refusal), taken);
  EXPECT_EQ(refusal, c.refusal);
  EXPECT_EQ(RequestCount(), taken ? 1u : 0u);
  if (taken)
    ExpectNew(kA, "a.dat");
  else
    ExpectOld("a.dat", "a.dat");
  if (c.after)
    EXPECT_EQ(FileContents(state), c.after);
  else
    EXPECT_TRUE(std::filesystem::is_directory(state)) << "what stood there is left alone";
}

INSTANTIATE_TEST_SUITE_P(Cases, ReleaseState, ::testing::ValuesIn(kStateCases),
                         [](const auto& param) { return std::string(param.param.name); });

// The list that passed the check is the list that is used: another list put
// in the list file's place by name once the check is over (here as the state
// of the checked release is kept) is never read. Where the system refuses to
// replace a file that is open, the other list does not even get there.
std::string otherListFrom, otherListTo;

bool PutOtherListInPlaceThenMove(const std::string& source, const std::string& target) {
  if (InjectedCalls::OnTestThread() && !otherListFrom.empty() &&
      target.ends_with(listing::kReleaseStateName)) {
    std::error_code ignored;
    std::filesystem::rename(otherListFrom, otherListTo, ignored);
    otherListFrom.clear();
  }
  return platform::native::MoveOver(source, target);
}

TEST_F(KeyedSync, ListReplacedAfterItsCheckIsNotUsed) {
  ReleaseSpec checked = Release({kA}, 5);
  // Lines whose third fields look signed, as no release of the key holds them.
  ReleasedFile other{"other.dat", "not the publisher's", kReleasedAt};
  ReleaseSpec unsigned_ = Release({other}, 6);
  unsigned_.secret = KeyPair(1).secret;
  otherListFrom = folder.Path("other.tmp");
  otherListTo = folder.Path("farnolix.tmp");
  WriteWholeFile(otherListFrom, ListOf(ReleaseLines(unsigned_)));

  InjectedCalls injected;
  platform::systemCalls.moveOver = PutOtherListInPlaceThenMove;
  syncing::ListRefusal refusal = syncing::ListRefusal::BadKey;
  EXPECT_TRUE(RunKeyed(ListOf(ReleaseLines(checked)), &refusal));
  EXPECT_EQ(refusal, syncing::ListRefusal::None);
  EXPECT_TRUE(otherListFrom.empty()) << "the state of the checked release was kept";
  EXPECT_EQ(RequestCount(), 1u);
  ExpectNew(kA, "a.dat");
  ExpectOld("other.dat", "other.dat");
  EXPECT_EQ(syncing::TakenReleaseVersion(destination), 5u);
}

// A taken list whose bodies are not the signed ones: each such body is
// fetched, refused and neither replaced, stamped nor counted, while the
// rightly served file of the same release arrives.
TEST_F(KeyedSync, BodiesThatAreNotAsSignedAreRefused) {
  ReleaseSpec spec = Release({kA,
                              {"changed.dat", "the body as signed", kReleasedAt},
                              {"grown.dat", "the body as signed", kReleasedAt},
                              {"short.dat", "the body as signed", kReleasedAt}});
  Serve("changed.dat", "the body as signeD");
  Serve("grown.dat", "the body as signed!", /*announceLength=*/false);
  Serve("short.dat", "the body as signe");
  EXPECT_TRUE(RunKeyed(ListOf(ReleaseLines(spec))));
  EXPECT_EQ(RequestCount(), 4u);
  ExpectNew(kA, "a.dat");
  for (const char* name : {"changed.dat", "grown.dat", "short.dat"}) ExpectOld(name, name);

  // Refused alone, nothing counts: the post-update command would not run.
  Serve("a.dat", kA.body);
  syncing::SetFileInstant(Local("a.dat"), kA.instant);
  EXPECT_FALSE(RunKeyed(ListOf(ReleaseLines(spec))));
}

// Bodies long enough to be hashed aside while they arrive: the signed one
// arrives, with or without its length announced; one with a byte changed far
// into it, or cut short, is refused and leaves the old file.
TEST_F(KeyedSync, LargeBodiesAreCheckedWhole) {
  std::string body(static_cast<size_t>(kBodyHashedAside) + 1536 * 1024 + 77, 'L');
  for (size_t at = 0; at < body.size(); at += 1021) body[at] = static_cast<char>(at);
  ReleaseSpec spec = Release({{"large.dat", body, kReleasedAt},
                              {"until-close.dat", body, kReleasedAt},
                              {"changed.dat", body, kReleasedAt},
                              {"short.dat", body, kReleasedAt}});
  Serve("until-close.dat", body, /*announceLength=*/false);
  std::string changed = body;
  changed[body.size() - 100000] ^= 0x20;
  Serve("changed.dat", changed);
  Serve("short.dat", body.substr(0, body.size() - 1), /*announceLength=*/false);
  EXPECT_TRUE(RunKeyed(ListOf(ReleaseLines(spec))));
  EXPECT_EQ(RequestCount(), 4u);
  ExpectNew(spec.files[0], "announced");
  ExpectNew(spec.files[1], "until close");
  ExpectOld("changed.dat", "changed");
  ExpectOld("short.dat", "short");
}

// Lines that no release covers (no third field) are skipped without a
// request, as are the names a keyed program never writes.
TEST_F(KeyedSync, LinesOutsideTheReleaseCostNoRequest) {
  ReleaseSpec spec = Release({kA, {listing::kReleaseStateName, "9999", kReleasedAt}});
  // Serving it gave the state an old copy; this destination has taken no release yet.
  std::filesystem::remove(folder.Path(std::string("dest/") + listing::kReleaseStateName));
  Serve("unsigned.dat", "not signed");
  std::vector<std::string> lines = ReleaseLines(spec);
  lines.push_back("unsigned.dat\t20260715103456");
  lines.push_back("unsigned.dat\t20260715103456\t");
  EXPECT_TRUE(RunKeyed(ListOf(lines)));
  EXPECT_EQ(RequestCount(), 1u);
  ExpectNew(kA, "a.dat");
  ExpectOld("unsigned.dat", "unsigned.dat");
  EXPECT_EQ(syncing::TakenReleaseVersion(destination), 1u) << "the state was not fetched over";
}

// A key built into the program that does not parse fetches nothing, whatever
// the list holds: unsigned lines, or a release of any key.
TEST_F(KeyedSync, KeyThatDoesNotParseFetchesNothing) {
  ReleaseSpec spec = Release({kA});
  std::string list = ListOf(ReleaseLines(spec)) + "b.dat\t20260715103456\r\n";
  Serve("b.dat", "unsigned");
  for (const std::string& key : std::vector<std::string>{"ed25519:AAAA", "ed25519:", "not a key",
                                                         Ed25519Text(publisher.publicKey) + "="}) {
    syncing::ListRefusal refusal = syncing::ListRefusal::None;
    EXPECT_FALSE(Run(list, key, &refusal)) << key;
    EXPECT_EQ(refusal, syncing::ListRefusal::BadKey) << key;
    EXPECT_EQ(RequestCount(), 0u) << key;
  }
}

// A build without a key reads a release's list as any list: the third field
// and the release line are ignored, files go by field 2's local stamps.
TEST_F(KeyedSync, WithoutAKeyTheReleaseIsIgnored) {
  ReleaseSpec spec = Release({kA});
  Serve("a.dat", "changed after signing");
  Serve("b.dat", "unsigned");
  std::vector<std::string> lines = ReleaseLines(spec);
  lines.push_back("b.dat\t20260715103456");
  syncing::ListRefusal refusal = syncing::ListRefusal::BadKey;
  EXPECT_TRUE(Run(ListOf(lines), "", &refusal));
  EXPECT_EQ(refusal, syncing::ListRefusal::None);
  EXPECT_EQ(ReadWholeFile(folder.Path("dest/a.dat")), "changed after signing");
  EXPECT_EQ(syncing::GetFileStamp(Local("a.dat")), "20260715103456");
  EXPECT_EQ(ReadWholeFile(folder.Path("dest/b.dat")), "unsigned");
  EXPECT_FALSE(FileExists(folder.Path(std::string("dest/") + listing::kReleaseStateName)));
}

}  // namespace

}  // namespace signature
