#include "http/http_download.h"

int32_t HttpDownload(const std::string&, uint16_t, const std::string&, const std::string&) {
  return kNoConnection;
}
