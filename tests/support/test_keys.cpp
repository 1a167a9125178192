/*
 * Gives one of two fixed key pairs, held as hex text and turned into raw bytes on each call.
 */
#include "support/test_keys.h"

#include <string_view>

namespace {

struct HexPair {
  std::string_view privateKey, publicKey;
};

constexpr HexPair kPairs[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c"},
};

std::string FromHex(std::string_view hex) {
  std::string bytes;
  // Reads two hex digits at a time; a lone last digit is dropped.
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return bytes;
}

}  // namespace

void TestKeyPair(int which, std::string& privateKey, std::string& publicKey) {
  // Any value other than 0 picks the second pair, so no index reads past the table.
  const HexPair& pair = kPairs[which == 0 ? 0 : 1];
  privateKey = FromHex(pair.privateKey);
  publicKey = FromHex(pair.publicKey);
}
