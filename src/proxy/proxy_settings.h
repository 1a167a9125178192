// The current user's proxy settings: when they enable a proxy, every request
// of the run goes to it with the page's absolute address.
#pragma once

#include <cstdint>
#include <string>

// One registry value as a text: its bytes up to the first zero byte, at most
// 1024; the empty text when the key or the value cannot be read. Hive 0 is the
// current user's.
std::string ReadRegistryText(uint32_t hive, std::string keyPath, const std::string& valueName);

void ApplyProxySettings(std::string& host, uint16_t& port, std::string& pagePath,
                        const std::string& hostPart);
