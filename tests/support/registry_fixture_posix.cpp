/*
 * Stands in for the registry with the proxy variables of the environment. The fixture saves and
 * clears all four variables at its start and puts each back, set or unset, at its end. Store
 * accepts only ProxyEnable and ProxyServer under the Internet settings key and turns them into
 * http_proxy, the only variable it sets. Ready is always true.
 */
#include <cstdlib>

#include "support/registry_fixture.h"
#include "text/ascii.h"

namespace {

// The proxy, then the hosts reached without it: the fixture's settings start
// with none of them.
constexpr const char* kProxyVariables[] = {"http_proxy", "HTTP_PROXY", "no_proxy", "NO_PROXY"};
// Must equal the number of names in kProxyVariables, since the loops below index the array by it.
constexpr int kVariableCount = 4;

void SetVariable(const char* name, const std::optional<std::string>& value) {
  if (value)
    setenv(name, value->c_str(), 1);
  else
    unsetenv(name);
}

std::optional<std::string> Variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// The host and port that ProxyServer holds, or nullopt when the value is no
// such text.
std::optional<std::string> ServerText(const RegistryValue& value) {
  // Accepts only a text value that carries its zero byte, as TextValue makes it, and strips that
  // byte.
  if (value.type != RegistryType::Text || value.data.empty() || value.data.back() != '\0')
    return std::nullopt;
  std::string text = value.data.substr(0, value.data.size() - 1);
  // The explicit length of 5 puts the zero byte into the set. Any of these characters would give
  // the URL a path, query, fragment or user part.
  if (text.find_first_of(std::string("/?#@\0", 5)) != std::string::npos) return std::nullopt;
  return text;
}

}  // namespace

struct RegistryFixture::State {
  std::optional<std::string> saved[kVariableCount];
};

RegistryFixture::RegistryFixture() : state_(std::make_unique<State>()) {
  for (int i = 0; i < kVariableCount; ++i) {
    state_->saved[i] = Variable(kProxyVariables[i]);
    unsetenv(kProxyVariables[i]);
  }
}

// A variable that was unset before the fixture is unset again, not left empty.
RegistryFixture::~RegistryFixture() {
  for (int i = 0; i < kVariableCount; ++i) SetVariable(kProxyVariables[i], state_->saved[i]);
}

bool RegistryFixture::Ready() const {
  return true;
}

bool RegistryFixture::Store(const std::vector<StoredValue>& values, std::string& whyNot) {
  // Nothing stored: no proxy variable, so no proxy either.
  if (values.empty()) return SetProxyEnvironment(std::nullopt, std::nullopt, whyNot);
  const RegistryValue* enable = nullptr;
  const RegistryValue* server = nullptr;
  for (const StoredValue& stored : values) {
    // Key paths are compared without regard to ASCII case.
    if (text::AsciiLower(stored.keyPath) != text::AsciiLower(kInternetSettingsKey)) {
      whyNot = "no key but the Internet settings exists here";
      return false;
    }
    // Value names also ignore ASCII case, and a later duplicate name replaces an earlier one.
    std::string name = text::AsciiLower(stored.name);
    if (name == "proxyenable") {
      enable = &stored.value;
    } else if (name == "proxyserver") {
      server = &stored.value;
    } else {
      whyNot = "the Internet settings hold only ProxyEnable and ProxyServer here";
      return false;
    }
  }
  if (enable == nullptr || enable->type != RegistryType::Number) {
    whyNot = "ProxyEnable is always there, as a number";
    return false;
  }
  // ProxyEnable is compared byte for byte with the four least-significant-first bytes that
  // NumberValue writes for 0 and 1.
  if (enable->data == NumberValue(0).data) {
    if (server != nullptr) {
      whyNot = "ProxyServer is missing while ProxyEnable is 0";
      return false;
    }
    return SetProxyEnvironment(std::nullopt, std::nullopt, whyNot);
  }
  if (enable->data != NumberValue(1).data) {
    whyNot = "ProxyEnable is 0 or 1 here";
    return false;
  }
  std::optional<std::string> text = server ? ServerText(*server) : std::nullopt;
  if (!text) {
    whyNot = "ProxyServer is a host and port text while ProxyEnable is 1";
    return false;
  }
  // The prefix keeps the variable set even for an empty host and port.
  return SetProxyEnvironment("http://" + *text, std::nullopt, whyNot);
}

// Always succeeds and never writes the reason. no_proxy and NO_PROXY stay as the constructor left
// them.
bool RegistryFixture::SetProxyEnvironment(const std::optional<std::string>& lower,
                                          const std::optional<std::string>& upper, std::string&) {
  SetVariable(kProxyVariables[0], lower);
  SetVariable(kProxyVariables[1], upper);
  return true;
}
