/*
 * Points this process's HKEY_CURRENT_USER at a fresh volatile key under the real hive for the
 * fixture's lifetime, so Store writes its values into scratch space. The constructor creates the
 * key and overrides the hive, and Ready reports whether the override took. The destructor undoes
 * the override before it deletes the scratch tree.
 */
#include <windows.h>

#include <atomic>

#include "support/registry_fixture.h"

namespace {

// Numbers the fixtures of one process so that each gets its own scratch key name.
std::atomic<int> scratchCount{0};

// Text maps to REG_SZ and Number to REG_DWORD. Binary, and any value outside the switch, falls
// through to REG_BINARY.
DWORD RegistryTypeCode(RegistryType type) {
  switch (type) {
    case RegistryType::Text:
      return REG_SZ;
    case RegistryType::Number:
      return REG_DWORD;
    case RegistryType::Binary:
      break;
  }
  return REG_BINARY;
}

// Volatile keys vanish with the registry session, so a test that dies before
// its clean-up leaves nothing behind for long.
HKEY CreateVolatileKey(HKEY root, const std::string& path) {
  HKEY key = nullptr;
  if (RegCreateKeyExA(root, path.c_str(), 0, nullptr, REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr,
                      &key, nullptr) != ERROR_SUCCESS)
    return nullptr;
  return key;
}

}  // namespace

struct RegistryFixture::State {
  std::string scratchPath;
  HKEY scratch = nullptr;
  bool overridden = false;
};

RegistryFixture::RegistryFixture() : state_(std::make_unique<State>()) {
  state_->scratchPath = "Software\\farnolix-test-" + std::to_string(GetCurrentProcessId()) + "-" +
                        std::to_string(scratchCount++);
  // Clears any key of the same name that an earlier process with this id may have left.
  RegDeleteTreeA(HKEY_CURRENT_USER, state_->scratchPath.c_str());
  state_->scratch = CreateVolatileKey(HKEY_CURRENT_USER, state_->scratchPath);
  // Without a scratch key, overridden stays false, so Ready reports false and the destructor does
  // nothing.
  if (state_->scratch == nullptr) return;
  // From here on, the current user's hive of this process is the scratch key.
  state_->overridden = RegOverridePredefKey(HKEY_CURRENT_USER, state_->scratch) == ERROR_SUCCESS;
}

RegistryFixture::~RegistryFixture() {
  // The override is undone first so that the delete below resolves the scratch path under the real
  // hive, not inside the scratch key itself.
  if (state_->overridden) RegOverridePredefKey(HKEY_CURRENT_USER, nullptr);
  if (state_->scratch != nullptr) {
    RegCloseKey(state_->scratch);
    RegDeleteTreeA(HKEY_CURRENT_USER, state_->scratchPath.c_str());
  }
}

bool RegistryFixture::Ready() const {
  return state_->overridden;
}

bool RegistryFixture::Store(const std::vector<StoredValue>& values, std::string& whyNot) {
  for (const StoredValue& stored : values) {
    // The path resolves under the overridden hive, so the key lands inside the scratch key. The
    // call also opens a key that already exists.
    HKEY key = CreateVolatileKey(HKEY_CURRENT_USER, stored.keyPath);
    if (key == nullptr) {
      whyNot = "the key " + stored.keyPath + " could not be created";
      return false;
    }
    // The size passed covers all of the data, so a TextValue's zero byte is stored with it.
    LSTATUS status =
        RegSetValueExA(key, stored.name.c_str(), 0, RegistryTypeCode(stored.value.type),
                       reinterpret_cast<const BYTE*>(stored.value.data.data()),
                       static_cast<DWORD>(stored.value.data.size()));
    RegCloseKey(key);
    if (status != ERROR_SUCCESS) {
      whyNot = "the value " + stored.name + " could not be stored";
      return false;
    }
  }
  return true;
}

bool RegistryFixture::SetProxyEnvironment(const std::optional<std::string>&,
                                          const std::optional<std::string>&, std::string& whyNot) {
  whyNot = "the Windows registry does not follow the environment";
  return false;
}
