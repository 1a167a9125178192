// A loopback HTTP server for tests: it answers each connection with a script of
// steps (send bytes, pause, close, reset) and records the requests it received.
// It runs in a thread of the test program and uses the program's own socket
// calls for its connections, so it serves the Linux and the Windows test
// programs alike.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/net.h"

struct ServerStep {
  enum class Kind { Send, SendEvery, Pause, Close, Reset } kind;
  std::string bytes;
  int milliseconds = 0;
  std::function<bool()> until = {};
};

ServerStep Send(std::string bytes);
// Sends the bytes again and again, so many milliseconds apart, until the
// condition holds (looked at before each send) or the client is gone: a slow
// server that keeps a client's every wait short, for as long as a test needs.
ServerStep SendEvery(std::string bytes, int milliseconds, std::function<bool()> until);
ServerStep Pause(int milliseconds);
ServerStep Close();  // orderly close
ServerStep Reset();  // close with a reset

// A script that ends without Close or Reset closes in order at its end.
using ServerScript = std::vector<ServerStep>;

class ScriptedServer {
 public:
  // A responder that is also told how many connections were waiting for
  // their answers when this one was taken, itself included.
  using LoadResponder = std::function<ServerScript(const std::string& request, size_t waiting)>;

  // Answers connections one after another; for each, reads the request up to the
  // empty line that ends its head (or until the client stops sending), records it,
  // and plays the script the responder picks for that request.
  explicit ScriptedServer(std::function<ServerScript(const std::string& request)> responder);
  explicit ScriptedServer(ServerScript script);  // the same script for every connection
  // Serves on a listener made elsewhere, which it closes at its end.
  ScriptedServer(platform::SocketHandle listener, uint16_t port, ServerScript script);
  // Serves every connection at once, each on a thread of its own as soon as
  // it is taken, so that answers may come in any order. A connection waits
  // from the moment it is taken until the first step of its answer that is
  // not a pause.
  struct AllAtOnce {};
  ScriptedServer(AllAtOnce, LoadResponder responder);
  ~ScriptedServer();  // stops and joins

  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  uint16_t Port() const;
  std::vector<std::string> Requests()
      const;  // the request bytes of each connection so far, in order
  // The most connections that waited for their answers at one moment.
  size_t MostWaiting() const;

 private:
  void Start(platform::SocketHandle listener, uint16_t port);
  void Serve();
  void Wait(int milliseconds);
  std::string ReadRequest(platform::SocketHandle connection);
  void Play(platform::SocketHandle connection, const ServerScript& script, bool* waiting = nullptr);
  void ServeAtOnce(platform::SocketHandle connection, size_t waiting);
  void AnswerBegins(bool* waiting);
  bool SendAll(platform::SocketHandle connection, const std::string& bytes);
  bool Stopping() const { return stopping_.load(); }

  std::function<ServerScript(const std::string&)> responder_;
  LoadResponder loadResponder_;
  size_t waiting_ = 0;
  size_t mostWaiting_ = 0;
  std::vector<std::thread> connections_;
  bool started_ = false;
  uint16_t port_ = 0;
  platform::SocketHandle listener_ = platform::kNoSocket;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// "HTTP/1.0 200 OK", "Content-Length: N", the body, then an orderly close.
ServerScript PageWithLength(const std::string& body);
// "HTTP/1.0 200 OK" without a length, the body, then an orderly close.
ServerScript PageUntilClose(const std::string& body);
// "HTTP/1.0 <code> <reason>", the empty line, then an orderly close.
ServerScript StatusPage(int code);
