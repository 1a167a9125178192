// Which files of a folder the update list names, and in which order.
#include "server/publication.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/test_files.h"

namespace server {
namespace {

TEST(UnpublishableReasonTest, PublishesWhatAWindowsClientFetchesAndStores) {
  const std::string published[] = {
      "a.dat",
      "sub\\x.dat",
      "b c.dat",
      " lead.dat",
      "x+y%20&=#.dat",
      ".hidden",
      "a.b.c",
      "CONSOLE.txt",
      "sub\\deeper\\y.dat",
      std::string(200, 'n'),
      std::string("caf\xE9.txt"),
  };
  for (const std::string& name : published) EXPECT_EQ(UnpublishableReason(name), "") << name;
}

TEST(UnpublishableReasonTest, LeavesOutWhatTheProgramSkipsOrWindowsCannotStore) {
  const std::string leftOut[] = {
      "",  // nothing
      "..\\up.dat",
      "sub\\..\\..\\up.dat",  // a way out
      "\\abs.dat",
      "/abs.dat",
      "c:\\x.dat",  // absolute
      "a:stream",
      "a*.dat",
      "a?.dat",
      "a<b",
      "a>b",
      "a|b",
      "a\"b",
      std::string("tab\tname"),
      std::string("new\nline"),
      "CON",
      "nul.txt",
      "sub\\COM1.dat",
      "LPT9",  // devices
      "trail ",
      "trail.",
      "sub.\\x.dat",
      "sub \\x.dat",
      ".",
      "sub\\.\\x.dat",
      "a/b.dat",              // never a name from the folder
      "sub\\\\x.dat",         // an empty part
      std::string(201, 'n'),  // the client's path would be too long
  };
  for (const std::string& name : leftOut) EXPECT_NE(UnpublishableReason(name), "") << name;
}

class FolderTest : public testing::Test {
 protected:
  TempFolder outside;
  std::string folder = outside.Path("pub");

  void SetUp() override { std::filesystem::create_directory(folder); }

  void File(const std::string& relative) {
    std::filesystem::create_directories(
        std::filesystem::path(folder + "/" + relative).parent_path());
    WriteWholeFile(folder + "/" + relative, "x");
  }

  std::vector<std::string> Names(const std::vector<PublishedFile>& files) {
    std::vector<std::string> names;
    for (const PublishedFile& file : files) names.push_back(file.name);
    return names;
  }

  std::vector<std::string> Names(const std::vector<LeftOutFile>& files) {
    std::vector<std::string> names;
    for (const LeftOutFile& file : files) names.push_back(file.name);
    return names;
  }
};

// Byte order, as the client compares: capitals first, bytes above 127 last;
// a folder's files come right after a name that is the folder's name's start.
TEST_F(FolderTest, ListsEveryRegularFileInByteOrder) {
  for (const char* name :
       {"b.dat", "Z.dat", "a.dat", "\xE9.dat", "sub/x.dat", "sub/deeper/y.dat", "sub-file", "su"})
    File(name);

  Publication publication;
  ASSERT_TRUE(ReadPublication(folder, publication));

  EXPECT_EQ(Names(publication.files),
            (std::vector<std::string>{"Z.dat", "a.dat", "b.dat", "su", "sub-file",
                                      "sub\\deeper\\y.dat", "sub\\x.dat", "\xE9.dat"}));
  EXPECT_TRUE(publication.leftOut.empty());
  for (const PublishedFile& file : publication.files) EXPECT_EQ(file.stamp.size(), 14u);
}

// Nothing reached through a link, and nothing that is no plain file, however
// it points: outside the folder or back into it.
TEST_F(FolderTest, LeavesOutLinksSpecialFilesAndUnstorableNames) {
  File("kept.dat");
  File("sub/kept.dat");
  WriteWholeFile(outside.Path("secret.txt"), "secret");
  std::filesystem::create_symlink("../secret.txt", folder + "/out-link");
  std::filesystem::create_symlink("kept.dat", folder + "/in-link");
  std::filesystem::create_directory_symlink("..", folder + "/up");
  std::filesystem::create_directory_symlink("sub", folder + "/sub-link");
  ASSERT_EQ(mkfifo((folder + "/pipe").c_str(), 0600), 0);
  File("back\\slash.dat");
  File("trail.");
  File("aux.txt");

  Publication publication;
  ASSERT_TRUE(ReadPublication(folder, publication));

  EXPECT_EQ(Names(publication.files), (std::vector<std::string>{"kept.dat", "sub\\kept.dat"}));
  EXPECT_EQ(Names(publication.leftOut),
            (std::vector<std::string>{"aux.txt", "back\\slash.dat", "in-link", "out-link", "pipe",
                                      "sub-link", "trail.", "up"}));
  for (const LeftOutFile& file : publication.leftOut) EXPECT_NE(file.reason, "") << file.name;
}

// A Windows client stores one file of names that differ only in letter case,
// and cannot have a file and a folder whose names do: the first name stays.
TEST_F(FolderTest, LeavesOutNamesThatDifferOnlyInLetterCase) {
  for (const char* name : {"data.dat", "Data.dat", "DATA.DAT", "Tables/x.dat", "TABLES/y.dat",
                           "tables", "other/a.dat", "OTHER/b.dat"})
    File(name);

  Publication publication;
  ASSERT_TRUE(ReadPublication(folder, publication));

  EXPECT_EQ(Names(publication.files),
            (std::vector<std::string>{"DATA.DAT", "OTHER\\b.dat", "TABLES\\y.dat", "Tables\\x.dat",
                                      "other\\a.dat"}));
  EXPECT_EQ(Names(publication.leftOut),
            (std::vector<std::string>{"Data.dat", "data.dat", "tables"}));
}

// Windows folds the letters of its code page too: é and É are one file. A
// UTF-8 name listed as stored is another name there (é arrives as "Ã©"),
// which clashes only as those characters do.
TEST_F(FolderTest, LeavesOutLatinLettersThatDifferOnlyInCase) {
  for (const char* name : {"lat1-\xE9.txt", "lat1-\xC9.txt", "\xC3\xA9.txt", "\xC3\x89.txt",
                           "\xFE\xFF", "\xDE\x9F", "\xDF.txt", "ss.txt"})
    File(name);

  Publication publication;
  ASSERT_TRUE(ReadPublication(folder, publication));

  EXPECT_EQ(Names(publication.files),
            (std::vector<std::string>{"lat1-\xC9.txt", "ss.txt", "\xC3\x89.txt", "\xC3\xA9.txt",
                                      "\xDE\x9F", "\xDF.txt"}));
  EXPECT_EQ(Names(publication.leftOut), (std::vector<std::string>{"lat1-\xE9.txt", "\xFE\xFF"}));
}

// With a code page the folder's UTF-8 names are listed in it, clash as its
// letters do, and a name it cannot hold (or no UTF-8 at all) is left out and
// said so; the files keep their names in the folder.
TEST_F(FolderTest, ListsNamesInTheClientsCodePage) {
  for (const char* name : {"Notes de versi\xC3\xB3.txt", "\xC3\xA9.txt", "\xC3\x89.txt",
                           "\xE2\x82\xAC.txt", "caf\xE9.txt", "sub/\xC3\xB1/x.dat", "plain.dat"})
    File(name);
  struct Case {
    const char* page;
    std::vector<std::string> listed;
    std::vector<std::string> leftOut;
  } cases[] = {
      {"windows-1252",
       {"Notes de versi\xF3.txt", "plain.dat", "sub\\\xF1\\x.dat", "\x80.txt", "\xC9.txt"},
       {"caf\xE9.txt", "\xC3\xA9.txt"}},
      {"850",
       {"Notes de versi\xA2.txt", "plain.dat", "sub\\\xA4\\x.dat", "\x82.txt"},
       {"caf\xE9.txt", "\xC3\x89.txt", "\xE2\x82\xAC.txt"}},
  };
  for (const Case& c : cases) {
    Publication publication;
    ASSERT_TRUE(ReadPublication(folder, publication, {}, FindCodePage(c.page)));
    EXPECT_EQ(Names(publication.files), c.listed) << c.page;
    EXPECT_EQ(Names(publication.leftOut), c.leftOut) << c.page;
    for (const LeftOutFile& file : publication.leftOut) EXPECT_NE(file.reason, "") << file.name;
    for (const PublishedFile& file : publication.files) {
      if (file.name.starts_with("Notes")) {
        EXPECT_EQ(file.components, (std::vector<std::string>{"Notes de versi\xC3\xB3.txt"}));
      }
    }
  }
}

TEST_F(FolderTest, AFolderThatCannotBeReadIsNoPublication) {
  Publication publication;
  EXPECT_FALSE(ReadPublication(outside.Path("missing"), publication));
  File("plain");
  EXPECT_FALSE(ReadPublication(folder + "/plain", publication));
}

}  // namespace
}  // namespace server
