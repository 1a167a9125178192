#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "proxy/proxy_settings.h"
#include "support/registry_fixture.h"

namespace proxy {

namespace {

// The URL as the main routine has split it.
struct Target {
  std::string hostPart;
  std::string host;
  uint16_t port;
  std::string pagePath;
};

bool operator==(const Target& a, const Target& b) {
  return a.host == b.host && a.port == b.port && a.pagePath == b.pagePath;
}

void PrintTo(const Target& target, std::ostream* out) {
  *out << target.host << " port " << target.port << " page " << target.pagePath;
}

std::vector<StoredValue> ProxyValues(const std::optional<RegistryValue>& enable,
                                     const std::optional<RegistryValue>& server) {
  std::vector<StoredValue> values;
  if (enable) values.push_back({kInternetSettingsKey, "ProxyEnable", *enable});
  if (server) values.push_back({kInternetSettingsKey, "ProxyServer", *server});
  return values;
}

// Names each case of a table after its name field.
struct CaseName {
  template <class Case>
  std::string operator()(const ::testing::TestParamInfo<Case>& tested) const {
    return tested.param.name;
  }
};

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(registry_.Ready()); }
  RegistryFixture registry_;
};

// http://server:888/upd, http://server/upd and http://Server:81
const Target kPort888{"server:888", "server", 888, "/upd"};
const Target kNoPort{"server", "server", 80, "/upd"};
const Target kNoPath{"Server:81", "Server", 81, ""};

struct ApplyCase {
  const char* name;
  Target url;
  std::optional<RegistryValue> enable;
  std::optional<RegistryValue> server;
  Target expected;
};

class ApplyProxySettingsTest : public RegistryTest,
                               public ::testing::WithParamInterface<ApplyCase> {};

TEST_P(ApplyProxySettingsTest, RedirectsToTheEnabledProxy) {
  const ApplyCase& c = GetParam();
  std::string whyNot;
  if (!registry_.Store(ProxyValues(c.enable, c.server), whyNot)) GTEST_SKIP() << whyNot;
  Target target = c.url;
  ApplyProxySettings(target.host, target.port, target.pagePath, target.hostPart);
  EXPECT_EQ(target, c.expected);
}

const RegistryValue kOn = NumberValue(1);
const RegistryValue kPrx800 = TextValue("prx:800");
const Target kPrx800Target{"", "prx", 800, "http://server:888/upd"};

INSTANTIATE_TEST_SUITE_P(
    Table, ApplyProxySettingsTest,
    ::testing::Values(
        // The URL http://server:888/upd with a proxy enabled.
        ApplyCase{"ServerNotSet", kPort888, kOn, std::nullopt, kPort888},
        ApplyCase{"ServerWithPort", kPort888, kOn, kPrx800, kPrx800Target},
        ApplyCase{"ServerWithoutPortKeepsUrlPort",
                  kPort888,
                  kOn,
                  TextValue("prx"),
                  {"", "prx", 888, "http://server:888/upd"}},
        ApplyCase{"ServerWithoutPortKeepsDefaultPort",
                  kNoPort,
                  kOn,
                  TextValue("prx"),
                  {"", "prx", 80, "http://server/upd"}},
        ApplyCase{"UrlWithoutPathGetsHostPartAlone",
                  kNoPath,
                  kOn,
                  kPrx800,
                  {"", "prx", 800, "http://Server:81"}},
        ApplyCase{"ServerEmpty", kPort888, kOn, TextValue(""), kPort888},
        ApplyCase{"ColonWithoutNumberGivesPortZero",
                  kPort888,
                  kOn,
                  TextValue("prx:"),
                  {"", "prx", 0, "http://server:888/upd"}},
        ApplyCase{"PortAboveSigned16BitsKept",
                  kPort888,
                  kOn,
                  TextValue("prx:40000"),
                  {"", "prx", 40000, "http://server:888/upd"}},
        // Per protocol: the host is everything before the first colon.
        ApplyCase{"PerProtocolFormNotTakenApart",
                  kPort888,
                  kOn,
                  TextValue("http=prx:800;https=prx:801"),
                  {"", "http=prx", 800, "http://server:888/upd"}},
        // The enable test looks at the first stored byte only.
        ApplyCase{"EnableZero", kPort888, NumberValue(0), kPrx800, kPort888},
        ApplyCase{"EnableZeroNoServer", kPort888, NumberValue(0), std::nullopt, kPort888},
        ApplyCase{"EnableMissing", kPort888, std::nullopt, kPrx800, kPort888},
        ApplyCase{"Enable256LowByteZero", kPort888, NumberValue(256), kPrx800, kPort888},
        ApplyCase{"Enable257LowByteSet", kPort888, NumberValue(257), kPrx800, kPrx800Target},
        ApplyCase{"EnableTextZeroIsSet", kPort888, TextValue("0"), kPrx800, kPrx800Target},
        ApplyCase{"EnableEmptyBinary", kPort888, BinaryValue(""), kPrx800, kPort888}),
    CaseName());

struct ReadCase {
  const char* name;
  std::vector<StoredValue> stored;
  uint32_t hive;
  std::string keyPath;
  std::string valueName;
  std::string expected;
};

class ReadRegistryTextTest : public RegistryTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(ReadRegistryTextTest, ReadsTheValueAsText) {
  const ReadCase& c = GetParam();
  std::string whyNot;
  if (!registry_.Store(c.stored, whyNot)) GTEST_SKIP() << whyNot;
  EXPECT_EQ(ReadRegistryText(c.hive, c.keyPath, c.valueName), c.expected);
}

const std::string kTestKey = "Software\\Farnolix Test";
const std::vector<StoredValue> kProxyOn = ProxyValues(kOn, kPrx800);

std::vector<StoredValue> OneValue(const RegistryValue& value) {
  return {{kTestKey, "Value", value}};
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReadRegistryTextTest,
    ::testing::Values(
        ReadCase{"PlainKeyPath", kProxyOn, 0, kInternetSettingsKey, "ProxyServer", "prx:800"},
        ReadCase{"BackslashesAtBothEnds", kProxyOn, 0, "\\\\" + kInternetSettingsKey + "\\\\",
                 "ProxyServer", "prx:800"},
        ReadCase{"BackslashAtStart", kProxyOn, 0, "\\" + kInternetSettingsKey, "ProxyServer",
                 "prx:800"},
        ReadCase{"BackslashAtEnd", kProxyOn, 0, kInternetSettingsKey + "\\", "ProxyServer",
                 "prx:800"},
        ReadCase{"CurrentUserHiveByValue", kProxyOn, platform::kHiveCurrentUser,
                 kInternetSettingsKey, "ProxyServer", "prx:800"},
        ReadCase{"NumberUpToItsFirstZeroByte", kProxyOn, 0, kInternetSettingsKey, "ProxyEnable",
                 "\x01"},
        ReadCase{"MissingValue", kProxyOn, 0, kInternetSettingsKey, "ProxyOverride", ""},
        ReadCase{"MissingKey", kProxyOn, 0, kTestKey, "Value", ""},
        ReadCase{"OnlyBackslashes", kProxyOn, 0, "\\\\", "ProxyServer", ""},
        // Raw values that only a real registry holds.
        ReadCase{"NumberAllBytesSet", OneValue(NumberValue(0x44434241)), 0, kTestKey, "Value",
                 "ABCD"},
        ReadCase{"BinaryUpToFirstZeroByte", OneValue(BinaryValue(std::string("ab\0cd", 5))), 0,
                 kTestKey, "Value", "ab"},
        ReadCase{"BinaryFillingTheBuffer", OneValue(BinaryValue(std::string(1024, 'b'))), 0,
                 kTestKey, "Value", std::string(1024, 'b')},
        ReadCase{"BinaryOverTheBuffer", OneValue(BinaryValue(std::string(1025, 'b'))), 0, kTestKey,
                 "Value", ""},
        ReadCase{"TextFillingTheBuffer", OneValue(TextValue(std::string(1023, 't'))), 0, kTestKey,
                 "Value", std::string(1023, 't')},
        ReadCase{"TextOverTheBuffer", OneValue(TextValue(std::string(1024, 't'))), 0, kTestKey,
                 "Value", ""},
        ReadCase{"DefaultValueByEmptyName",
                 {{kTestKey, "", TextValue("standard")}},
                 0,
                 kTestKey,
                 "",
                 "standard"},
        ReadCase{"BytesAboveAsciiKept", OneValue(BinaryValue("p\x85gina")), 0, kTestKey, "Value",
                 "p\x85gina"}),
    CaseName());

// Where there is no registry, the environment's proxy shows as the Internet
// settings key: ProxyEnable a 32-bit number, ProxyServer a text with its zero
// byte, missing when no proxy is set.
struct EnvironmentCase {
  const char* name;
  std::optional<std::string> lower;  // http_proxy
  std::optional<std::string> upper;  // HTTP_PROXY
  std::string enable;
  std::optional<std::string> server;
};

class ProxyEnvironmentTest : public RegistryTest,
                             public ::testing::WithParamInterface<EnvironmentCase> {
 protected:
  // The bytes that the query wrote, in a buffer marked so that their number
  // shows; nullopt when the query failed.
  static std::optional<std::string> QueryData(const std::string& name, size_t length) {
    platform::RegistryKey key = 0;
    if (!platform::RegistryOpenKey(platform::kHiveCurrentUser, kInternetSettingsKey, key))
      return std::nullopt;
    std::string buffer(1024, '\x7f');
    bool found = platform::RegistryQueryValue(key, name, buffer.data(), 1024);
    platform::RegistryCloseKey(key);
    if (!found) return std::nullopt;
    EXPECT_EQ(buffer[length], '\x7f') << name << " holds more than " << length << " bytes";
    return buffer.substr(0, length);
  }
};

TEST_P(ProxyEnvironmentTest, ShowsAsInternetSettings) {
  const EnvironmentCase& c = GetParam();
  std::string whyNot;
  if (!registry_.SetProxyEnvironment(c.lower, c.upper, whyNot)) GTEST_SKIP() << whyNot;
  EXPECT_EQ(QueryData("ProxyEnable", 4), c.enable);
  std::optional<std::string> server =
      c.server ? std::optional<std::string>(*c.server + std::string(1, '\0')) : std::nullopt;
  EXPECT_EQ(QueryData("ProxyServer", server ? server->size() : 0), server);
}

const std::string kEnabled("\1\0\0\0", 4);
const std::string kDisabled("\0\0\0\0", 4);

INSTANTIATE_TEST_SUITE_P(
    Table, ProxyEnvironmentTest,
    ::testing::Values(
        EnvironmentCase{"NoVariable", std::nullopt, std::nullopt, kDisabled, std::nullopt},
        EnvironmentCase{"HostAndPort", "prx:3128", std::nullopt, kEnabled, "prx:3128"},
        EnvironmentCase{"PrefixCredentialsAndPathRemoved", "http://user:secret@prx:3128/some/path",
                        std::nullopt, kEnabled, "prx:3128"},
        EnvironmentCase{"PrefixInCapitals", "HTTP://Prx:3128/", std::nullopt, kEnabled, "Prx:3128"},
        EnvironmentCase{"CredentialsWithoutPrefix", "user@prx:3128", std::nullopt, kEnabled,
                        "prx:3128"},
        EnvironmentCase{"WithoutPort", "http://prx", std::nullopt, kEnabled, "prx"},
        EnvironmentCase{"PrefixAlone", "http://", std::nullopt, kEnabled, ""},
        EnvironmentCase{"LowerCaseNameFirst", "prx1:1", "prx2:2", kEnabled, "prx1:1"},
        EnvironmentCase{"UpperCaseNameAlone", std::nullopt, "prx2:2", kEnabled, "prx2:2"},
        EnvironmentCase{"EmptyLowerCaseNameFallsBack", "", "prx2:2", kEnabled, "prx2:2"},
        EnvironmentCase{"BothEmpty", "", "", kDisabled, std::nullopt}),
    CaseName());

// The exception list in the no_proxy form, for the URL's host and port.
struct BypassCase {
  const char* name;
  std::string exceptions;
  std::string host;
  uint16_t port;
  bool bypassed;
};

class BypassesProxyTest : public ::testing::TestWithParam<BypassCase> {};

TEST_P(BypassesProxyTest, NamesHostsAsLinuxToolsDo) {
  const BypassCase& c = GetParam();
  EXPECT_EQ(BypassesProxy(c.exceptions, c.host, c.port), c.bypassed)
      << "'" << c.exceptions << "' for " << c.host << ":" << c.port;
}

INSTANTIATE_TEST_SUITE_P(
    Table, BypassesProxyTest,
    ::testing::Values(
        BypassCase{"EmptyListNamesNothing", "", "server", 80, false},
        BypassCase{"HostItself", "server", "server", 80, true},
        BypassCase{"OtherHost", "server", "servers", 80, false},
        BypassCase{"AnyLetterCase", "SERVER.Example.COM", "server.example.com", 80, true},
        BypassCase{"HostInCapitals", "example.com", "WWW.EXAMPLE.COM", 80, true},
        BypassCase{"DomainNamesItsHosts", "example.com", "www.example.com", 80, true},
        BypassCase{"DomainNamesDeeperHosts", "example.com", "a.b.example.com", 80, true},
        BypassCase{"DomainNamesNotAnotherEndingAlike", "example.com", "badexample.com", 80, false},
        BypassCase{"LeadingDotNamesTheDomainItself", ".example.com", "example.com", 80, true},
        BypassCase{"LeadingDotNamesItsHosts", ".example.com", "www.example.com", 80, true},
        BypassCase{"HostNamesNotItsDomain", "www.example.com", "example.com", 80, false},
        BypassCase{"TrailingDotOfEntry", "example.com.", "www.example.com", 80, true},
        BypassCase{"TrailingDotOfHost", "example.com", "www.example.com.", 80, true},
        BypassCase{"StarNamesEveryHost", "*", "anything.example", 8080, true},
        BypassCase{"StarAmongOthers", "localhost, *", "server", 80, true},
        BypassCase{"StarInsideANameIsNoWildcard", "*.example.com", "www.example.com", 80, false},
        BypassCase{"LaterEntryOfList", "localhost,127.0.0.1,.example.com", "www.example.com", 80,
                   true},
        BypassCase{"BlanksAroundEntries", " localhost , server ", "server", 80, true},
        BypassCase{"BlanksSeparateToo", "localhost server", "server", 80, true},
        BypassCase{"EmptyEntriesSkipped", ",,server,", "server", 80, true},
        BypassCase{"AddressWhole", "127.0.0.1", "127.0.0.1", 8080, true},
        BypassCase{"AddressIsNoDomain", "0.0.1", "127.0.0.1", 80, false},
        BypassCase{"PortGivenMatches", "server:8080", "server", 8080, true},
        BypassCase{"PortGivenOther", "server:8080", "server", 80, false},
        BypassCase{"PortOfTheDefault", "server:80", "server", 80, true},
        BypassCase{"DomainWithPort", ".example.com:81", "www.example.com", 81, true},
        BypassCase{"PortNoNumberNamesNothing", "server:http", "server", 80, false},
        BypassCase{"PortTooLargeNamesNothing", "server:65616", "server", 80, false},
        BypassCase{"BracketedAddressWithPort", "[::1]:8080", "::1", 8080, true},
        BypassCase{"BareIPv6Address", "::1", "::1", 80, true},
        BypassCase{"DotsAloneNameNothing", "..", "server", 80, false},
        BypassCase{"EmptyHostNamedOnlyByStar", "example.com", "", 80, false}),
    CaseName());

// Only the one key is there, whatever the proxy variables say.
TEST_F(RegistryTest, EnvironmentShowsNoOtherKeyOrValue) {
  std::string whyNot;
  if (!registry_.SetProxyEnvironment("prx:3128", std::nullopt, whyNot)) GTEST_SKIP() << whyNot;
  EXPECT_EQ(ReadRegistryText(0, "Software\\Microsoft\\Windows\\CurrentVersion", ""), "");
  EXPECT_EQ(ReadRegistryText(0, kInternetSettingsKey, "ProxyOverride"), "");
  EXPECT_EQ(ReadRegistryText(0, kInternetSettingsKey, ""), "");
  EXPECT_EQ(ReadRegistryText(0x80000002u, kInternetSettingsKey, "ProxyServer"), "");
  // Key and value names, as on Windows, in any case.
  EXPECT_EQ(ReadRegistryText(0, "SOFTWARE\\microsoft\\windows\\currentversion\\internet settings",
                             "proxyserver"),
            "prx:3128");
}

}  // namespace

}  // namespace proxy
