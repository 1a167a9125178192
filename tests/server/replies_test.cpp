// What a request gets, made without a socket: the status, the head's fields,
// the bytes that go with the head, and where the rest of the body comes from.
#include "server/replies.h"

#include <gtest/gtest.h>
#include <utime.h>

#include <filesystem>
#include <string>

#include "server/kept_folder.h"
#include "server/request.h"
#include "support/test_files.h"

namespace server {
namespace {

// Builds a folder holding a short file, a long one in a subfolder and an empty one, all stamped
// with the same time. List() turns the folder's current state into the kept list that the replies
// are answered from.
class RepliesTest : public testing::Test {
 protected:
  TempFolder work;
  std::string folder = work.Path("pub");
  // Being kFileTail plus 1000 bytes puts this file past the tail size. The cases below expect a
  // GET for it to leave the body in front empty and hand over the open file, while the short
  // file's whole body rides in front.
  std::string big = std::string(kFileTail + 1000, 'b');
  static constexpr int64_t kWritten = 1704450600;  // 2024-01-05 10:30:00 UTC

  // Both the access and the modification time are set to kWritten, so every Last-Modified field
  // and every If-Modified-Since comparison below meets the same fixed second.
  void SetUp() override {
    std::filesystem::create_directories(folder + "/sub");
    WriteWholeFile(folder + "/small.dat", "small body");
    WriteWholeFile(folder + "/sub/big.dat", big);
    WriteWholeFile(folder + "/empty.dat", "");
    for (const char* name : {"/small.dat", "/sub/big.dat", "/empty.dat"}) {
      struct utimbuf times {
        kWritten, kWritten
      };
      utime((folder + name).c_str(), &times);
    }
  }

  // Each call reads the folder anew, so a list taken after a change holds the new file. The report
  // of files left out is not checked here.
  std::shared_ptr<const KeptList> List() {
    KeptFolder kept(OpenFolder::Open(folder), nullptr);
    EXPECT_EQ(kept.ReadWhole(0, {}), FolderRead::Complete);
    Publication report;
    return kept.MakeList(report);
  }
};

TEST_F(RepliesTest, FileRepliesByNameMethodAndDate) {
  std::shared_ptr<const KeptList> list = List();
  const std::string kLastModified = "Last-Modified: Fri, 05 Jan 2024 10:30:00 GMT\r\n";
  struct Case {
    const char* what;
    std::string name;
    bool withBody;
    std::string ifModifiedSince;
    int status;
    std::string body;     // after the head, in front
    uint64_t announced;   // Content-Length
    uint64_t bodyLength;  // to send
    bool fromFile;        // the rest of the body comes from the open file
  };
  // The announced length and the length to send differ only for HEAD: the head still gives the
  // file's size, but no body bytes go out.
  const Case cases[] = {
      {"small file", "small.dat", true, "", 200, "small body", 10, 10, false},
      {"small file, HEAD", "small.dat", false, "", 200, "", 10, 0, false},
      {"empty file", "empty.dat", true, "", 200, "", 0, 0, false},
      {"long file", "sub\\big.dat", true, "", 200, "", big.size(), big.size(), true},
      {"long file, HEAD", "sub\\big.dat", false, "", 200, "", big.size(), 0, false},
      {"unchanged since", "small.dat", true, "Fri, 05 Jan 2024 10:30:00 GMT", 304, "", 0, 0, false},
      {"changed since", "small.dat", true, "Fri, 05 Jan 2024 10:29:59 GMT", 200, "small body", 10,
       10, false},
      {"a date not read", "small.dat", true, "yesterday", 200, "small body", 10, 10, false},
      {"not listed", "other.dat", true, "", 404, "", 0, 0, false},
      {"a folder", "sub", true, "", 404, "", 0, 0, false},
      {"the slash of the folder", "sub/big.dat", true, "", 404, "", 0, 0, false},
  };
  for (const Case& c : cases) {
    // The time passed as now is one minute after the write, so the If-Modified-Since dates in the
    // cases are not later than now.
    Reply reply = FileReply(*list, folder, c.name, c.withBody, c.ifModifiedSince, kWritten + 60);
    EXPECT_EQ(reply.status, c.status) << c.what;
    // front holds the head and then, for short files, the body. headLength is where the two split.
    std::string head = reply.front.substr(0, reply.headLength);
    EXPECT_EQ(reply.front.substr(reply.headLength), c.body) << c.what;
    EXPECT_EQ(reply.bodyLength, c.bodyLength) << c.what;
    EXPECT_EQ(static_cast<bool>(reply.file), c.fromFile) << c.what;
    EXPECT_TRUE(head.ends_with("Connection: close\r\n\r\n")) << c.what;
    if (c.status == 200) {
      EXPECT_TRUE(head.starts_with(
          "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(c.announced) + "\r\n"))
          << c.what << ": " << head;
      EXPECT_NE(head.find(kLastModified), std::string::npos) << c.what;
    } else if (c.status == 304) {
      // A 304 repeats the file's date and, as the check above shows, still ends the head with
      // Connection: close.
      EXPECT_TRUE(head.starts_with("HTTP/1.0 304 Not Modified\r\n" + kLastModified)) << head;
    } else {
      // Every 404 gets the same fixed head with a zero length, whether the name is unknown, a
      // folder, or uses a forward slash.
      EXPECT_EQ(head, "HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
          << c.what;
    }
  }
}

// The folder's file is no longer the version the list holds: 404 until a
// later list holds the new one.
TEST_F(RepliesTest, FileChangedSinceTheListGetsNotFound) {
  std::shared_ptr<const KeptList> list = List();
  WriteWholeFile(folder + "/small.dat", "another body");
  // The name is still listed, but the file on disk no longer matches what the list was made from,
  // so the reply is 404.
  EXPECT_EQ(FileReply(*list, folder, "small.dat", true, "", kWritten).status, 404);
  std::filesystem::remove(folder + "/sub/big.dat");
  EXPECT_EQ(FileReply(*list, folder, "sub\\big.dat", true, "", kWritten).status, 404);
  // A fresh list taken after the change serves the new content under the same name.
  Reply again = FileReply(*List(), folder, "small.dat", true, "", kWritten);
  EXPECT_EQ(again.front.substr(again.headLength), "another body");
}

// A GET for the list shares the kept list's pointer as its body instead of copying the text. A
// HEAD keeps the same head but drops the list and the body length.
TEST_F(RepliesTest, ListReplyAndShortReplies) {
  std::shared_ptr<const KeptList> list = List();
  Reply get = ListReply(list, true);
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.front, "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(list->text.size()) +
                           "\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(get.list, list) << "the body goes straight from the kept list";
  EXPECT_EQ(get.bodyLength, list->text.size());
  Reply head = ListReply(list, false);
  EXPECT_EQ(head.front, get.front);
  EXPECT_EQ(head.bodyLength, 0u);
  EXPECT_EQ(head.list, nullptr);

  // A kept list that is default-constructed, as when the folder could not be read, answers 404.
  auto unreadable = std::make_shared<KeptList>();
  EXPECT_EQ(ListReply(unreadable, true).status, 404);

  Reply bad = ShortReply(400, "400 Bad Request");
  EXPECT_EQ(bad.front,
            "HTTP/1.0 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  // A short reply has no body, so its head is the whole of front.
  EXPECT_EQ(bad.headLength, bad.front.size());
  // BusyAnswer gives back plain text, not a Reply, and asks the client to retry after one second.
  EXPECT_EQ(BusyAnswer(),
            "HTTP/1.0 503 Service Unavailable\r\nContent-Length: 0\r\nRetry-After: 1\r\n"
            "Connection: close\r\n\r\n");
}

}  // namespace
}  // namespace server
