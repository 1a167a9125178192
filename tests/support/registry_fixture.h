// The current user's settings for one test: the test stores the values it
// needs, and whatever was there before comes back when the fixture ends.
// Windows: the current user's hive is a fresh scratch key for the process, so
// no real setting is read or changed. POSIX: the settings are the proxy
// variables of the environment, and only what they can show can be stored.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

enum class RegistryType { Text, Binary, Number };

// The bytes as the registry stores them.
struct RegistryValue {
  RegistryType type;
  std::string data;
};

// A text with its zero byte.
inline RegistryValue TextValue(const std::string& text) {
  return {RegistryType::Text, text + std::string(1, '\0')};
}
inline RegistryValue BinaryValue(const std::string& bytes) {
  return {RegistryType::Binary, bytes};
}
// A 32-bit number, least significant byte first.
inline RegistryValue NumberValue(uint32_t number) {
  std::string bytes;
  for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<char>(number >> shift));
  return {RegistryType::Number, bytes};
}

struct StoredValue {
  std::string keyPath;  // under the current user's hive
  std::string name;     // empty: the key's default value
  RegistryValue value;
};

inline const std::string kInternetSettingsKey =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

class RegistryFixture {
 public:
  RegistryFixture();
  ~RegistryFixture();
  RegistryFixture(const RegistryFixture&) = delete;
  RegistryFixture& operator=(const RegistryFixture&) = delete;

  // False when the scratch settings could not be set up.
  bool Ready() const;
  // Stores the values in the fixture's fresh settings (once per fixture). False, with
  // the reason, when this platform's settings cannot show them.
  bool Store(const std::vector<StoredValue>& values, std::string& whyNot);
  // Sets http_proxy and HTTP_PROXY (nullopt: not set). False, with the
  // reason, where the settings do not come from the environment.
  bool SetProxyEnvironment(const std::optional<std::string>& lower,
                           const std::optional<std::string>& upper, std::string& whyNot);

 private:
  struct State;
  std::unique_ptr<State> state_;
};
