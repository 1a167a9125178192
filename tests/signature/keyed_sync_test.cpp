// List processing in a program built with the publisher's key, against a
// scripted update server: which lines are fetched at all, and which fetched
// bodies may replace the local file.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "signature/signature.h"
#include "support/scripted_server.h"
#include "support/test_files.h"
#include "support/test_keys.h"
#include "sync/file_stamp.h"
#include "sync/sync_from_list.h"

namespace {

constexpr const char* kPage = "/llista";
const std::string kStamp = "20260715123456";
const std::string kOldStamp = "20200101000000";
const std::string kOldContents = "old contents";

struct KeyPair {
  std::string secret, publicKey;
  explicit KeyPair(int which) { TestKeyPair(which, secret, publicKey); }
};

std::string FieldFor(const KeyPair& key, const std::string& name, const std::string& stamp,
                     const std::string& body) {
  Sha256 digest;
  digest.Add(body.data(), body.size());
  std::string signature;
  EXPECT_TRUE(
      SignMessage(key.secret, SignedMessage(name, stamp, body.size(), digest.Finish()), signature));
  return Ed25519Text(signature);
}

// A destination folder where every file the tests name exists with old
// contents and an old stamp, and a server that answers "?FITX=name" with the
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
    SetFileStamp(Local(name), kOldStamp);
  }

  std::string Local(const std::string& name) const { return destination + "\\" + name; }

  bool Run(const std::string& list, const std::string& key) {
    std::string listFile = folder.Path("farnolix.tmp");
    WriteWholeFile(listFile, list);
    return SyncFromListFile(listFile, "127.0.0.1", server.Port(), kPage, destination, key);
  }
  bool RunKeyed(const std::string& list) { return Run(list, Ed25519Text(publisher.publicKey)); }

  size_t RequestCount() const { return server.Requests().size(); }

  // The local file as it is after a run: its contents and stamp, and nothing
  // beside the served files left in the folder (no side file).
  void ExpectLocal(const std::string& name, const std::string& contents, const std::string& stamp,
                   const std::string& what) {
    EXPECT_EQ(ReadWholeFile(folder.Path("dest/" + name)), contents) << what;
    EXPECT_EQ(GetFileStamp(Local(name)), stamp) << what;
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& entry : std::filesystem::directory_iterator(destination))
      EXPECT_EQ(answers_.count(entry.path().filename().string()), 1u)
          << what << ": " << entry.path();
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

TEST_F(KeyedSync, SignedFilesArriveAndAreStamped) {
  const std::string bodyA = "the new a", bodyB(10000, 'b');
  Serve("a.dat", bodyA);
  Serve("b.dat", bodyB, /*announceLength=*/false);
  EXPECT_TRUE(RunKeyed("a.dat\t" + kStamp + "\t" + FieldFor(publisher, "a.dat", kStamp, bodyA) +
                       "\r\nb.dat\t" + kStamp + "\t" + FieldFor(publisher, "b.dat", kStamp, bodyB) +
                       "\tfurther fields ignored\r\n"));
  EXPECT_EQ(RequestCount(), 2u);
  ExpectLocal("a.dat", bodyA, kStamp, "with a length");
  ExpectLocal("b.dat", bodyB, kStamp, "until the close");
}

// A line whose signature does not cover what arrives: the file is fetched,
// refused, and neither replaced, stamped nor counted.
struct RefusedCase {
  const char* name;
  std::string served;                                                   // the body the server sends
  std::string (*line)(const KeyPair& publisher, const KeyPair& other);  // the list line for a.dat
};

void PrintTo(const RefusedCase& c, std::ostream* out) {
  *out << c.name;
}

const std::string kBody = "the body as signed";

const std::vector<RefusedCase> kRefused = {
    {"BodyChangedAfterSigning", "the body as signeD",
     [](const KeyPair& p, const KeyPair&) {
       return "a.dat\t" + kStamp + "\t" + FieldFor(p, "a.dat", kStamp, kBody);
     }},
    {"BodyGrownAfterSigning", kBody + "!",
     [](const KeyPair& p, const KeyPair&) {
       return "a.dat\t" + kStamp + "\t" + FieldFor(p, "a.dat", kStamp, kBody);
     }},
    {"SignedWithAnotherKey", kBody,
     [](const KeyPair&, const KeyPair& other) {
       return "a.dat\t" + kStamp + "\t" + FieldFor(other, "a.dat", kStamp, kBody);
     }},
    {"SignatureOfAnotherName", kBody,
     [](const KeyPair& p, const KeyPair&) {
       return "a.dat\t" + kStamp + "\t" + FieldFor(p, "b.dat", kStamp, kBody);
     }},
    {"StampChangedInTheList", kBody,
     [](const KeyPair& p, const KeyPair&) {
       return "a.dat\t20260715123457\t" + FieldFor(p, "a.dat", kStamp, kBody);
     }},
};

class KeyedRefusal : public KeyedSync, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(KeyedRefusal, OldFileStaysAndNothingCounts) {
  KeyPair other{1};
  Serve("a.dat", GetParam().served);
  EXPECT_FALSE(RunKeyed(GetParam().line(publisher, other) + "\r\n"));
  EXPECT_EQ(RequestCount(), 1u);
  ExpectLocal("a.dat", kOldContents, kOldStamp, GetParam().name);
}

INSTANTIATE_TEST_SUITE_P(Cases, KeyedRefusal, ::testing::ValuesIn(kRefused),
                         [](const auto& param) { return std::string(param.param.name); });

// Two signed lines whose signatures changed places: both refused, and a third,
// rightly signed line still arrives.
TEST_F(KeyedSync, SignaturesSwappedBetweenLinesAreRefused) {
  Serve("a.dat", "body of a");
  Serve("b.dat", "body of b");
  Serve("c.dat", "body of c");
  std::string signedA = FieldFor(publisher, "a.dat", kStamp, "body of a");
  std::string signedB = FieldFor(publisher, "b.dat", kStamp, "body of b");
  std::string signedC = FieldFor(publisher, "c.dat", kStamp, "body of c");
  EXPECT_TRUE(RunKeyed("a.dat\t" + kStamp + "\t" + signedB + "\r\nb.dat\t" + kStamp + "\t" +
                       signedA + "\r\nc.dat\t" + kStamp + "\t" + signedC + "\r\n"));
  ExpectLocal("a.dat", kOldContents, kOldStamp, "a");
  ExpectLocal("b.dat", kOldContents, kOldStamp, "b");
  ExpectLocal("c.dat", "body of c", kStamp, "c");
}

// Lines without a well-formed signature are skipped like unsafe names: no
// request at all.
TEST_F(KeyedSync, LinesWithoutAWellFormedSignatureCostNoRequest) {
  Serve("a.dat", kBody);
  const std::string good = FieldFor(publisher, "a.dat", kStamp, kBody), tab = "\t";
  const std::vector<std::pair<const char*, std::string>> fields = {
      {"no third field", ""},
      {"empty third field", "\t"},
      {"prefix alone", "\ted25519:"},
      {"trailing blank", tab + good + " "},
      {"prefix in capitals", tab + "ED25519:" + good.substr(8)},
      {"one character short", tab + good.substr(0, good.size() - 1)},
      {"one character more", tab + good + "A"},
      {"not base64", tab + "ed25519:" + std::string(88, '*')},
      {"a public key", tab + Ed25519Text(publisher.publicKey)},
  };
  for (const auto& [what, field] : fields) {
    EXPECT_FALSE(RunKeyed("a.dat\t" + kStamp + field + "\r\n")) << what;
    EXPECT_EQ(RequestCount(), 0u) << what;
    ExpectLocal("a.dat", kOldContents, kOldStamp, what);
  }
}

// A build without a key reads the same signed list as any list: the third
// field is ignored, so even a body that no longer matches its signature, and a
// line without one, are fetched as before.
TEST_F(KeyedSync, WithoutAKeyTheSignaturesAreIgnored) {
  Serve("a.dat", "changed after signing");
  Serve("b.dat", "unsigned");
  EXPECT_TRUE(Run("a.dat\t" + kStamp + "\t" + FieldFor(publisher, "a.dat", kStamp, kBody) +
                      "\r\nb.dat\t" + kStamp + "\r\n",
                  ""));
  ExpectLocal("a.dat", "changed after signing", kStamp, "a");
  ExpectLocal("b.dat", "unsigned", kStamp, "b");
}

}  // namespace
