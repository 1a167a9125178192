#include "platform/net.h"

namespace platform {

bool NetStartup() {
  return false;
}
void NetCleanup() {}
bool LookupHostIPv4(const std::string&, uint32_t&) {
  return false;
}
bool ConnectTcp(uint32_t, uint16_t, SocketHandle&) {
  return false;
}
IoStatus SendSome(SocketHandle, const char*, size_t, size_t&, int) {
  return IoStatus::Failed;
}
IoStatus ReceiveSome(SocketHandle, char*, size_t, size_t&, int) {
  return IoStatus::Failed;
}
void CloseSocket(SocketHandle) {}
bool ListenLoopback(uint16_t&, SocketHandle&) {
  return false;
}
IoStatus AcceptConnection(SocketHandle, SocketHandle&, int) {
  return IoStatus::Failed;
}
void ResetSocket(SocketHandle) {}

}  // namespace platform
