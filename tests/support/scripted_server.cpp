/*
 * Runs an HTTP server on a loopback listener in a thread of its own. Serve accepts connections,
 * ReadRequest collects each request head, and the request is recorded before a script from the
 * responder is played onto the connection. With an ordinary responder, connections are handled one
 * at a time on the serving thread. With AllAtOnce, each accepted connection gets its own thread,
 * and a shared count tracks how many still wait for their answer. Every wait is cut into 50 ms
 * slices or a condition wait, so the destructor's stop request ends all threads promptly.
 */
#include "support/scripted_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "support/test_sockets.h"

namespace {

// How long the server waits in one go, so that a stop request is seen soon.
constexpr int kSliceMs = 50;
// A client that has sent nothing for this long has stopped sending its request.
constexpr int kRequestIdleMs = 2000;
// The longest wait for a client to take response bytes.
constexpr int kSendWaitMs = 5000;

// A head ended with CR LF CR LF contains LF CR LF, and a head using bare line feeds ends with two
// LFs.
bool HeadComplete(const std::string& request) {
  return request.find("\n\r\n") != std::string::npos || request.find("\n\n") != std::string::npos;
}

std::string StatusLine(int code) {
  // Only 200 gets a real reason phrase: StatusLine(404) gives "HTTP/1.0 404 Status" followed by CR
  // LF.
  return "HTTP/1.0 " + std::to_string(code) + (code == 200 ? " OK" : " Status") + "\r\n";
}

}  // namespace

ServerStep Send(std::string bytes) {
  return {ServerStep::Kind::Send, std::move(bytes), 0};
}
ServerStep SendEvery(std::string bytes, int milliseconds, std::function<bool()> until) {
  return {ServerStep::Kind::SendEvery, std::move(bytes), milliseconds, std::move(until)};
}
ServerStep Pause(int milliseconds) {
  return {ServerStep::Kind::Pause, "", milliseconds};
}
ServerStep Close() {
  return {ServerStep::Kind::Close, "", 0};
}
ServerStep Reset() {
  return {ServerStep::Kind::Reset, "", 0};
}

ServerScript PageWithLength(const std::string& body) {
  // The length is the body's byte count: a body of "hello" sends Content-Length: 5.
  return {Send(StatusLine(200) + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n"),
          Send(body), Close()};
}

ServerScript PageUntilClose(const std::string& body) {
  return {Send(StatusLine(200) + "\r\n"), Send(body), Close()};
}

ServerScript StatusPage(int code) {
  return {Send(StatusLine(code) + "\r\n"), Close()};
}

ScriptedServer::ScriptedServer(std::function<ServerScript(const std::string&)> responder)
    : responder_(std::move(responder)) {
  started_ = platform::NetStartup();
  uint16_t port = 0;
  platform::SocketHandle listener = platform::kNoSocket;
  // On failure the test is marked failed and no thread starts, so Port stays 0 and Requests stays
  // empty.
  if (!started_ || !ListenLoopback(port, listener)) {
    ADD_FAILURE() << "the scripted server cannot listen on the loopback interface";
    return;
  }
  Start(listener, port);
}

ScriptedServer::ScriptedServer(ServerScript script)
    : ScriptedServer([script](const std::string&) { return script; }) {}

ScriptedServer::ScriptedServer(platform::SocketHandle listener, uint16_t port, ServerScript script)
    : responder_([script](const std::string&) { return script; }) {
  // started_ is recorded even when no listener was given, so the destructor's NetCleanup still
  // pairs with this NetStartup.
  started_ = platform::NetStartup();
  if (listener == platform::kNoSocket) {
    ADD_FAILURE() << "the scripted server was given no listener";
    return;
  }
  Start(listener, port);
}

ScriptedServer::ScriptedServer(AllAtOnce, LoadResponder responder)
    : loadResponder_(std::move(responder)) {
  started_ = platform::NetStartup();
  uint16_t port = 0;
  platform::SocketHandle listener = platform::kNoSocket;
  if (!started_ || !ListenLoopback(port, listener)) {
    ADD_FAILURE() << "the scripted server cannot listen on the loopback interface";
    return;
  }
  Start(listener, port);
}

size_t ScriptedServer::MostWaiting() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return mostWaiting_;
}

void ScriptedServer::ServeAtOnce(platform::SocketHandle connection, size_t waiting) {
  std::string request = ReadRequest(connection);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(request);
  }
  bool stillWaiting = true;
  // stillWaiting lets AnswerBegins lower the count exactly once. That happens at the first step
  // that is not a pause, or after Play for a script of only pauses or of no steps.
  Play(connection, loadResponder_(request, waiting), &stillWaiting);
  AnswerBegins(&stillWaiting);
}

// The connection's wait for its answer is over.
void ScriptedServer::AnswerBegins(bool* waiting) {
  // A null flag comes from the sequential path, which keeps no count.
  if (waiting == nullptr || !*waiting) return;
  *waiting = false;
  std::lock_guard<std::mutex> lock(mutex_);
  --waiting_;
}

void ScriptedServer::Start(platform::SocketHandle listener, uint16_t port) {
  listener_ = listener;
  port_ = port;
  // The thread starts only after listener_ and port_ are set, since Serve reads listener_ at once.
  thread_ = std::thread([this] { Serve(); });
}

ScriptedServer::~ScriptedServer() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the mutex so that a Wait which has just checked Stopping cannot miss the notify
    // that follows.
    stopping_ = true;
  }
  wake_.notify_all();
  // The serving thread is joined first because it is the only thread that adds to connections_.
  // Then each connection thread is joined.
  if (thread_.joinable()) thread_.join();
  for (std::thread& connection : connections_) connection.join();
  platform::CloseSocket(listener_);
  if (started_) platform::NetCleanup();
}

uint16_t ScriptedServer::Port() const {
  return port_;
}

std::vector<std::string> ScriptedServer::Requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

void ScriptedServer::Serve() {
  while (!Stopping()) {
    platform::SocketHandle connection = platform::kNoSocket;
    platform::IoStatus accepted = platform::AcceptConnection(listener_, connection, kSliceMs);
    // A failed accept waits a slice so that a broken listener does not spin the loop.
    if (accepted == platform::IoStatus::Failed) Wait(kSliceMs);
    if (accepted != platform::IoStatus::Done) continue;
    if (loadResponder_) {
      size_t waiting = 0;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // Counted on the serving thread before the connection's thread starts, so the count
        // includes this connection. If one earlier connection is still waiting for its answer,
        // this one is told 2 and MostWaiting becomes at least 2.
        waiting = ++waiting_;
        mostWaiting_ = std::max(mostWaiting_, waiting_);
      }
      connections_.emplace_back([this, connection, waiting] { ServeAtOnce(connection, waiting); });
      continue;
    }
    // Sequential mode reads and plays on the serving thread, so the next connection is not
    // accepted until this script ends.
    std::string request = ReadRequest(connection);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(request);
    }
    Play(connection, responder_(request));
  }
}

std::string ScriptedServer::ReadRequest(platform::SocketHandle connection) {
  std::string request;
  char block[2048];
  int idleMs = 0;
  // Stops at the end of the head, after 40 quiet slices of 50 ms, on stop, or when the peer
  // closes. Whatever arrived so far is returned, even when the head is incomplete.
  while (!HeadComplete(request) && idleMs < kRequestIdleMs && !Stopping()) {
    size_t received = 0;
    platform::IoStatus status =
        platform::ReceiveSome(connection, block, sizeof block, received, kSliceMs);
    if (status == platform::IoStatus::Done) {
      request.append(block, received);
      // Any data restarts the idle count, so only 2000 ms of silence in a row ends the read.
      idleMs = 0;
    } else if (status == platform::IoStatus::TimedOut) {
      idleMs += kSliceMs;
    } else {
      break;  // the client closed its side or the connection failed
    }
  }
  return request;
}

bool ScriptedServer::SendAll(platform::SocketHandle connection, const std::string& bytes) {
  size_t done = 0;
  int waitedMs = 0;
  while (done < bytes.size() && !Stopping()) {
    size_t sent = 0;
    platform::IoStatus status =
        platform::SendSome(connection, bytes.data() + done, bytes.size() - done, sent, kSliceMs);
    if (status == platform::IoStatus::Done) {
      done += sent;
      waitedMs = 0;
    } else if (status != platform::IoStatus::TimedOut || (waitedMs += kSliceMs) >= kSendWaitMs) {
      return false;
    }
  }
  // Also false when the server stopped before every byte went out.
  return done == bytes.size();
}

void ScriptedServer::Play(platform::SocketHandle connection, const ServerScript& script,
                          bool* waiting) {
  for (const ServerStep& step : script) {
    // Any step but a pause marks the answer as begun, before its bytes go out.
    if (step.kind != ServerStep::Kind::Pause) AnswerBegins(waiting);
    switch (step.kind) {
      case ServerStep::Kind::Send:
        // A failed send closes the connection and skips the rest of the script.
        if (!SendAll(connection, step.bytes)) {
          platform::CloseSocket(connection);
          return;
        }
        break;
      case ServerStep::Kind::SendEvery:
        // until is checked before each send. With no condition, the bytes repeat until the server
        // stops or a send fails.
        while (!(step.until && step.until()) && !Stopping()) {
          if (!SendAll(connection, step.bytes)) {
            platform::CloseSocket(connection);
            return;
          }
          Wait(step.milliseconds);
        }
        break;
      case ServerStep::Kind::Pause:
        Wait(step.milliseconds);
        break;
      case ServerStep::Kind::Close:
        platform::CloseSocket(connection);
        return;
      case ServerStep::Kind::Reset:
        ResetSocket(connection);
        return;
    }
  }
  // A script that runs out without Close or Reset ends with an orderly close.
  platform::CloseSocket(connection);
}

// Waits so long, or less when the server is stopping.
void ScriptedServer::Wait(int milliseconds) {
  std::unique_lock<std::mutex> lock(mutex_);
  // wait_for releases mutex_ while it waits and returns early once Stopping holds, which the
  // destructor's notify brings about.
  wake_.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return Stopping(); });
}
