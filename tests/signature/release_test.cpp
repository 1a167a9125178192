// The release format: the instants, the signed fields of list lines, and the
// bytes a release's signature covers, which README publishes.
#include "signature/release.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace signature {

namespace {

// Each pair of hex digits becomes one byte, so "00000009" gives the four bytes 0, 0, 0, 9; a last
// odd digit is dropped, since the loop needs two digits left.
std::string FromHex(const std::string& hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return bytes;
}

// The 64 hex digits give 32 bytes, the digest length that a file field spells in lowercase hex.
const std::string kAbcDigest =
    FromHex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

TEST(InstantText, GivesUtcCalendarTimeAcrossTheRange) {
  // Each instant counts seconds from 1970 UTC, and its text is the calendar time with a final Z;
  // -1 is the last second of 1969.
  const std::vector<std::pair<int64_t, std::string>> cases = {
      {0, "19700101000000Z"},
      {-1, "19691231235959Z"},
      {951782400, "20000229000000Z"},  // a leap day of a year divisible by 400
      {1709251199, "20240229235959Z"},
      {1784111696, "20260715103456Z"},
      {4107542400, "21000301000000Z"},  // 2100 has no 29 February
      {kEarliestInstant, "16010101000000Z"},
      {kLatestInstant, "99991231235959Z"},
  };
  // Each case is checked both ways, so text and parse stay exact inverses over the whole range.
  for (const auto& [instant, text] : cases) {
    EXPECT_EQ(InstantText(instant), text) << instant;
    int64_t parsed = 0;
    EXPECT_TRUE(ParseInstantText(text, parsed)) << text;
    EXPECT_EQ(parsed, instant) << text;
  }
  // One second outside either end of the range has no text at all, and the result is empty.
  EXPECT_EQ(InstantText(kEarliestInstant - 1), "");
  EXPECT_EQ(InstantText(kLatestInstant + 1), "");
}

TEST(InstantText, RefusesEveryOtherSpelling) {
  // Each spelling breaks one rule: no Z or a small z, blanks, one digit too few or too many, a day
  // the calendar lacks, hour 24, minute or second 60, a year before 1601, or a sign.
  for (const char* text :
       {"", "20260715103456", "20260715103456z", "20260715103456Z ", " 20260715103456Z",
        "2026071510345Z", "202607151034560Z", "20230229000000Z", "21000229000000Z",
        "20260431000000Z", "20261301000000Z", "20260001000000Z", "20260700000000Z",
        "20260715240000Z", "20260715106000Z", "20260715103460Z", "16001231235959Z",
        "2026-715103456Z", "+0260715103456Z"}) {
    int64_t instant = 0;
    EXPECT_FALSE(ParseInstantText(text, instant)) << text;
  }
}

TEST(FileField, TakesOnlyItsOneSpelling) {
  // The instant is the one the range table spells 20260715103456Z, with a length of 3.
  SignedFileFacts facts{1784111696, 3, kAbcDigest};
  const std::string field =
      "20260715103456Z 3 ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  EXPECT_EQ(FileField(facts), field);
  SignedFileFacts parsed;
  ASSERT_TRUE(ParseFileField(field, parsed));
  EXPECT_EQ(parsed.instant, facts.instant);
  EXPECT_EQ(parsed.length, facts.length);
  EXPECT_EQ(parsed.digest, facts.digest);

  // The digest starts at 18: the 15 characters of the instant, a blank, "3" and a blank.
  const std::string hex = field.substr(18);
  std::string upper = hex;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Each text differs from the valid field in one way only, and each must be refused.
  for (const std::string& text : std::vector<std::string>{
           "",
           "20260715103456Z 03 " + hex,                    // a leading zero
           "20260715103456Z +3 " + hex,                    // a sign
           "20260715103456Z  3 " + hex,                    // two blanks
           "20260715103456Z\t3 " + hex,                    // another separator
           field + " ",                                    // a trailing blank
           "20260715103456Z 3 " + upper,                   // capital hex
           "20260715103456Z 3 " + hex.substr(2),           // a digest too short
           field + "00",                                   // too long
           "20260715103456 3 " + hex,                      // a local stamp
           "20260715103456Z 9223372036854775808 " + hex,   // a length past the largest file
           "20260715103456Z 18446744073709551616 " + hex,  // past 64 bits
       }) {
    EXPECT_FALSE(ParseFileField(text, parsed)) << text;
  }
  // A length of zero is still one valid spelling.
  EXPECT_TRUE(ParseFileField("20260715103456Z 0 " + hex, parsed)) << "an empty file";
}

TEST(ReleaseField, TakesOnlyItsOneSpelling) {
  // The signature is kSignatureSize bytes, each 0x5a, and the expiry is the instant spelled
  // 20270111103456Z.
  ReleaseFacts facts{7, 1799663696, std::string(kSignatureSize, '\x5a')};
  const std::string field = ReleaseField(facts);
  EXPECT_EQ(field, "7 20270111103456Z " + Ed25519Text(facts.signature));
  ReleaseFacts parsed;
  ASSERT_TRUE(ParseReleaseField(field, parsed));
  EXPECT_EQ(parsed.version, 7u);
  EXPECT_EQ(parsed.expiry, facts.expiry);
  EXPECT_EQ(parsed.signature, facts.signature);
  const std::string signature = Ed25519Text(facts.signature);
  // These are a leading zero, a local stamp, a trailing blank, a signature cut short, no
  // signature, and no version.
  for (const std::string& text : std::vector<std::string>{
           "07 20270111103456Z " + signature,
           "7 20270111103456 " + signature,
           "7 20270111103456Z " + signature + " ",
           "7 20270111103456Z " + signature.substr(0, signature.size() - 4),
           "7 20270111103456Z",
           "20270111103456Z " + signature,
       }) {
    EXPECT_FALSE(ParseReleaseField(text, parsed)) << text;
  }
}

// The bytes that a release's signature covers, as README gives them: a change
// in any part, or in the order of the files, is another message.
TEST(ReleaseMessage, IsTheLayoutReadmeGives) {
  ReleaseContents contents;
  contents.Add("sub\\a.dat", {1784111696, 3, kAbcDigest});
  // One record is a 4-byte big-endian name length (9, since the backslash is one byte), the name,
  // then the instant, the length and the digest.
  const std::string record = FromHex("00000009") + "sub\\a.dat" + FromHex("000000006a576250") +
                             FromHex("0000000000000003") + kAbcDigest;
  // Finish must equal SHA-256 over the records in the order they were added.
  Sha256 expected;
  expected.Add(record.data(), record.size());
  std::string expectedDigest = expected.Finish();
  EXPECT_EQ(contents.Count(), 1u);
  std::string digest = contents.Finish();
  EXPECT_EQ(digest, expectedDigest);
  // The signed message is the tag, a zero byte, then version 7, expiry, file count 1, each as 8
  // big-endian bytes, then the contents digest.
  EXPECT_EQ(ReleaseMessage(7, 1799663696, 1, digest),
            std::string("farnolix-release-v1") + std::string(1, '\0') +
                FromHex("0000000000000007") + FromHex("000000006b44b050") +
                FromHex("0000000000000001") + expectedDigest);

  // Instants before 1970 are negative, in two's complement.
  ReleaseContents early;
  // Instant -1 becomes eight 0xff bytes; length 0 becomes eight zero bytes.
  early.Add("a", {-1, 0, kAbcDigest});
  std::string earlyRecord = FromHex("00000001") + "a" +
                            FromHex(
                                "ffffffffffffffff"
                                "0000000000000000") +
                            kAbcDigest;
  Sha256 earlyExpected;
  earlyExpected.Add(earlyRecord.data(), earlyRecord.size());
  EXPECT_EQ(early.Finish(), earlyExpected.Finish());

  auto digestOf = [](const std::vector<std::pair<std::string, SignedFileFacts>>& files) {
    ReleaseContents c;
    for (const auto& [name, facts] : files) c.Add(name, facts);
    return c.Finish();
  };
  SignedFileFacts a{100, 1, kAbcDigest}, b{200, 2, kAbcDigest};
  // Swapping the two files changes the digest, so order is part of what is signed.
  EXPECT_NE(digestOf({{"a", a}, {"b", b}}), digestOf({{"b", b}, {"a", a}}));
  // A longer name changes both the length prefix and the name bytes.
  EXPECT_NE(digestOf({{"ab", a}}), digestOf({{"a", a}}));
}

}  // namespace

}  // namespace signature
