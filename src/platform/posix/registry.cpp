#include "platform/registry.h"

namespace platform {

bool RegistryOpenKey(uint32_t, const std::string&, RegistryKey&) {
  return false;
}
bool RegistryQueryValue(RegistryKey, const std::string&, char*, uint32_t) {
  return false;
}
void RegistryCloseKey(RegistryKey) {}

}  // namespace platform
