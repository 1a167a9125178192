#include "sync/sync_from_list.h"

#include "platform/environment.h"

std::string ListFileName() {
  return platform::EnvironmentValue("TEMP") + "\\farnolix.tmp";
}

bool SyncFromList(const std::string&, uint16_t, const std::string&, const std::string&) {
  return false;
}
