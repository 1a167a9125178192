/*
 * Checks IsSafeListedName against a table of names that must pass or be refused, and checks that
 * JoinedName and NameBelow build the same path from components. Refused names include ones that
 * leave the destination, name a drive or stream, hold control bytes or line ends, are device
 * names, or are the program's own state and command-mark files in any letter case.
 */
#include "list/listed_name.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace listing {

namespace {

// The expected verdict for one name, with a reason printed when it fails.
struct NameCase {
  std::string name;
  bool safe;
  const char* why;
};

TEST(ListedName, RefusesNamesOutsideTheDestinationAndItsOwnFiles) {
  const NameCase cases[] = {
      {"data.dat", true, "a plain name"},
      {"sub\\x.dat", true, "a file in a subfolder"},
      {"sub/x.dat", true, "a slash separates too"},
      {" lead.dat", true, "a leading blank"},
      {".\\a.dat", true, "a . component"},
      {"sub\\~farnolix.release", true, "the state's name below the top"},
      {"~farnolix.releases\\a", true, "a folder whose name begins like the state's"},
      {"", false, "empty"},
      {"\\a.dat", false, "absolute"},
      {"/a.dat", false, "absolute, with a slash"},
      {"d:x.dat", false, "a drive"},
      {"a.dat:stream", false, "a stream"},
      {"..\\setup.ini", false, "the parent folder"},
      {"sub\\..\\..\\a", false, "the parent folder, deeper"},
      {"sub\\...\\a", false, "dots that Windows takes as the parent"},
      {"sub\\.. \\a", false, "dots and a blank that Windows takes as the parent"},
      {"a\x01.dat", false, "a control byte"},
      {"a\r\nHost: x", false, "a line end that would break the request"},
      {"~farnolix.release", false, "the release state"},
      {"~FARNOLIX.Release", false, "the release state in other letter case"},
      {"~farnolix.release.new", false, "the release state's draft"},
      {".\\~farnolix.release", false, "the release state behind a . component"},
      {"~farnolix.command", false, "the mark of the post-update command"},
      {"CON", false, "a device name"},
      {"sub\\com1.txt", false, "a device name in a subfolder"},
  };
  for (const NameCase& c : cases)
    EXPECT_EQ(IsSafeListedName(c.name), c.safe) << c.why << ": " << c.name;
  // Pins the state name plus the draft suffix to the literal that the table refuses, so the draft
  // case tests the real draft name.
  EXPECT_EQ(std::string(kReleaseStateName) + kDraftSuffix, "~farnolix.release.new");
}

TEST(ListedName, JoinsComponentsWithTheSeparator) {
  struct Case {
    std::vector<std::string> components;
    char separator;
    std::string joined;
  };
  const Case cases[] = {
      {{}, '\\', ""},
      {{"a.dat"}, '\\', "a.dat"},
      {{"sub", "deeper", "a.dat"}, kNameSeparator, "sub\\deeper\\a.dat"},
      {{"sub", "a.dat"}, '/', "sub/a.dat"},
      {{"", "a.dat"}, '/', "a.dat"},  // below the top folder, whose name is empty
  };
  for (const Case& c : cases) {
    EXPECT_EQ(JoinedName(c.components, c.separator), c.joined);
    // Starting from an empty string and adding one component at a time with NameBelow must reach
    // the same string as JoinedName; with no components it stays empty.
    std::string below;
    for (const std::string& component : c.components)
      below = NameBelow(below, component, c.separator);
    EXPECT_EQ(below, c.joined) << "one component after another";
  }
}

}  // namespace

}  // namespace listing
