// The send accounting of an answer: whatever the system takes at each send,
// the bytes that go out are the answer's, once each and in order; the head
// goes with what follows it; the last send holds every byte left and is the
// only one marked last; a long file that changes before its last bytes ends
// the answer short.
#include "server/answer_sending.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "server/kept_folder.h"
#include "support/test_files.h"

namespace server {
namespace {

struct Outcome {
  std::string bytes;  // what went out
  int sends = 0;
  int lastMarked = 0;
  bool lastWasFinal = true;  // the send marked last took every byte left
  bool changed = false;
  bool headWentAlone = false;  // a send held the head and nothing more, with a body to follow
};

// Sends the answer through a system that takes at most `takes[i % n]` bytes
// at the i-th send, each send at most `most` bytes.
Outcome SendAll(AnswerSending& sending, const std::vector<size_t>& takes, size_t most) {
  Outcome outcome;
  const Reply& reply = sending.GetReply();
  for (size_t i = 0;; ++i) {
    AnswerSending::Next next = sending.Plan(most);
    if (next.kind == AnswerSending::Kind::Finished) break;
    if (next.kind == AnswerSending::Kind::Changed) {
      outcome.changed = true;
      break;
    }
    ++outcome.sends;
    std::string offered;
    if (next.kind == AnswerSending::Kind::File) {
      offered.resize(next.fileCount);
      offered.resize(static_cast<size_t>(pread(reply.file.Get(), offered.data(), next.fileCount,
                                               static_cast<off_t>(next.fileOffset))));
    } else {
      offered = std::string(next.pieces[0]) + std::string(next.pieces[1]);
    }
    EXPECT_LE(offered.size(), most);
    if (sending.BytesSent() == 0 && offered.size() == reply.headLength && reply.bodyLength > 0 &&
        !reply.file)
      outcome.headWentAlone = true;
    size_t taken = std::min(offered.size(), takes[i % takes.size()]);
    if (next.last) {
      ++outcome.lastMarked;
      if (offered.size() != sending.Left()) outcome.lastWasFinal = false;
    }
    outcome.bytes += offered.substr(0, taken);
    sending.Count(taken);
  }
  return outcome;
}

class AnswerSendingTest : public testing::Test {
 protected:
  TempFolder work;
  std::string folder = work.Path("pub");
  std::string small = "a small body";
  std::string big;

  void SetUp() override {
    for (size_t i = 0; big.size() < kFileTail * 3 + 777; ++i) big += std::to_string(i) + ",";
    std::filesystem::create_directories(folder);
    WriteWholeFile(folder + "/small.dat", small);
    WriteWholeFile(folder + "/big.dat", big);
    for (int i = 0; i < 300; ++i) WriteWholeFile(folder + "/f" + std::to_string(i) + ".dat", "x");
  }

  std::shared_ptr<const KeptList> List() {
    KeptFolder kept(OpenFolder::Open(folder), nullptr);
    EXPECT_EQ(kept.ReadWhole(0, {}), FolderRead::Complete);
    Publication report;
    return kept.MakeList(report);
  }
};

TEST_F(AnswerSendingTest, EveryByteOnceInOrderWhateverTheSystemTakes) {
  std::shared_ptr<const KeptList> list = List();
  const std::vector<std::vector<size_t>> takings = {
      {SIZE_MAX}, {1, 5000}, {7, 1000, 3}, {kFileTail - 1, 5}};
  const size_t turns[] = {262144, 4096, 1000};
  for (const std::vector<size_t>& takes : takings)
    for (size_t most : turns) {
      struct Case {
        const char* what;
        Reply reply;
        std::string body;
      };
      Case cases[] = {
          {"list", ListReply(list, true), list->text},
          {"small file", FileReply(*list, folder, "small.dat", true, "", 0), small},
          {"long file", FileReply(*list, folder, "big.dat", true, "", 0), big},
          {"HEAD", ListReply(list, false), ""},
          {"404", ShortReply(404, "404 Not Found"), ""},
      };
      for (Case& c : cases) {
        std::string head = c.reply.front.substr(0, c.reply.headLength);
        uint64_t bodyLength = c.reply.bodyLength;
        AnswerSending sending(std::move(c.reply));
        Outcome outcome = SendAll(sending, takes, most);
        std::string what = std::string(c.what) + " taking " + std::to_string(takes[0]) + " turn " +
                           std::to_string(most);
        EXPECT_FALSE(outcome.changed) << what;
        EXPECT_EQ(outcome.bytes, head + c.body) << what;
        EXPECT_EQ(sending.Left(), 0u) << what;
        EXPECT_EQ(sending.BodySent(), bodyLength) << what;
        EXPECT_TRUE(outcome.lastWasFinal) << what;
        EXPECT_GE(outcome.lastMarked, 1) << what;
        EXPECT_FALSE(outcome.headWentAlone && most > head.size()) << what;
        // A system that takes everything: the answer's bytes from memory
        // go in one send with its head.
        if (takes[0] == SIZE_MAX && most == 262144 && std::string(c.what) != "long file") {
          EXPECT_EQ(outcome.sends, 1) << what;
        }
      }
    }
}

TEST_F(AnswerSendingTest, LongFileChangedBeforeItsLastBytesEndsShort) {
  std::shared_ptr<const KeptList> list = List();
  AnswerSending sending(FileReply(*list, folder, "big.dat", true, "", 0));
  ASSERT_TRUE(sending.GetReply().file);
  AnswerSending::Next head = sending.Plan(SIZE_MAX);
  ASSERT_EQ(head.kind, AnswerSending::Kind::Memory);
  sending.Count(head.pieces[0].size());
  AnswerSending::Next fromFile = sending.Plan(SIZE_MAX);
  ASSERT_EQ(fromFile.kind, AnswerSending::Kind::File);
  EXPECT_EQ(fromFile.fileCount, big.size() - kFileTail);
  sending.Count(fromFile.fileCount);
  WriteWholeFile(folder + "/big.dat", big + "more");
  EXPECT_EQ(sending.Plan(SIZE_MAX).kind, AnswerSending::Kind::Changed);
}

}  // namespace
}  // namespace server
