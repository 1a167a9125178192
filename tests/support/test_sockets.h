// The tests' own helpers for loopback servers, over the platform's listening
// side (platform/listen.h): a listener on the loopback address, a close with
// a reset, a listener that holds a connection attempt in progress, and an
// interrupted connect.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/listen.h"

// Listens on the loopback address; port 0 picks a free port, reported back.
// The listener does not block.
bool ListenLoopback(uint16_t& port, platform::SocketHandle& listener);
// Closes with a reset instead of an orderly close.
void ResetSocket(platform::SocketHandle socket);

// A loopback listener whose queue of connections waiting to be taken is full,
// so that a new connection attempt to it stays in progress (the system tries
// again after about a second) until Release takes the connection that fills
// the queue. Where the system refuses instead of holding, Ready is false.
class StalledListener {
 public:
  StalledListener();
  ~StalledListener();  // closes what was not released
  StalledListener(const StalledListener&) = delete;
  StalledListener& operator=(const StalledListener&) = delete;

  bool Ready() const { return ready_; }
  uint16_t Port() const { return port_; }
  // Takes and closes the connection that fills the queue and hands the
  // listener over; the caller closes it.
  platform::SocketHandle Release();

 private:
  bool ready_ = false;
  uint16_t port_ = 0;
  platform::SocketHandle listener_ = platform::kNoSocket;
  platform::SocketHandle filler_ = platform::kNoSocket;
};

// Interrupts the thread that made it with a signal whose handler does not
// restart the interrupted call, as a timer or a terminal's signal can hit a
// program. Systems without such signals leave Supported false.
class ConnectInterrupter {
 public:
  ConnectInterrupter();
  ~ConnectInterrupter();  // the signal's earlier handling comes back
  ConnectInterrupter(const ConnectInterrupter&) = delete;
  ConnectInterrupter& operator=(const ConnectInterrupter&) = delete;

  bool Supported() const;
  // Called from another thread: waits at most timeoutMs until a connection
  // attempt to the loopback port is in progress, then signals the thread and
  // waits until the handler has run. False when either did not happen.
  bool InterruptAttemptTo(uint16_t port, int timeoutMs);

 private:
  struct State;
  std::unique_ptr<State> state_;
};
