#include "proxy/proxy_settings.h"

std::string ReadRegistryText(uint32_t, std::string, const std::string&) {
  return "";
}

void ApplyProxySettings(std::string&, uint16_t&, std::string&, const std::string&) {}
