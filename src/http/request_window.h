// The requests of one run in flight together: each is one plain GET on a
// connection of its own, opened as soon as the request is started, and the
// answers are read in the order the caller asks for them. Every connection of
// the run is waited on in one wait, in the caller's thread: while one answer
// is read, the connections opened ahead connect, send their requests and take
// the first bytes of their answers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "http/http_download.h"
#include "platform/net.h"
#include "platform/poll_set.h"

namespace http {

// The most connections a run holds to the server at once. Each file costs
// two round trips on a connection of its own (the connect, then the request),
// so the width is how many files two round trips bring: 8 bring about 80
// small files a second over a link of 50 ms, where one at a time brings 10;
// a server meets no more connections from a run than from a browser that
// loads a page.
constexpr size_t kWindowWidth = 8;
// The time limit of a connect of its own, from its start: long enough for
// the system to send its first connect packet three times over a slow link
// (Windows' own attempt ends after 21 seconds).
constexpr int kConnectLimitMs = 20000;
// What a connection takes of its answer before the answer's turn comes: the
// rest waits at the server. With the window's width this bounds the memory of
// a run, whatever the list holds.
constexpr size_t kAnswerAheadLimit = size_t(1) << 20;

class RequestWindow {
 public:
  using RequestId = uint32_t;

  // Requests go to host and port; the host is looked up at the first
  // request, and again only after a connect to it failed. Each connect is
  // given up connectLimitMs after its start.
  RequestWindow(const std::string& host, uint16_t port, int connectLimitMs = kConnectLimitMs);
  ~RequestWindow();  // closes whatever is still open
  RequestWindow(const RequestWindow&) = delete;
  RequestWindow& operator=(const RequestWindow&) = delete;

  // Opens a connection for a GET of path and sends the request once it
  // stands, without waiting for either. A last try is never reported as
  // turned away, and goes alone: the answers of the connections still open
  // are taken first (each wait within its limit).
  RequestId Start(const std::string& path, bool lastTry = false);
  // Connections of started requests that are open (or being opened) now.
  size_t Open() const;
  // Reads the answer to a started request as HttpDownload does, into
  // localFile; answerEnded runs once the whole body has arrived and the
  // connection is closed, before the file is put in place. turnedAway tells
  // whether the server turned the request away (connect refused or reset,
  // the connection reset or closed before any byte of the answer, or status
  // 503) while other requests of the run were in flight, so that it is worth
  // asking once more.
  DownloadResult Receive(RequestId id, const std::string& localFile, BodyReceiver* receiver,
                         const uint64_t* fileTime, const std::function<void()>& answerEnded,
                         bool* turnedAway = nullptr);

 private:
  struct Request;
  class FrontSource;

  Request* Find(RequestId id);
  void Connect(Request& request);
  void SendAhead(Request& request);
  void Serve(Request& request, bool readable, bool writable);
  void TakeAhead(Request& request);
  void Drop(Request& request);
  bool Pump(Request* front, int64_t deadline);
  void AwaitQuiet();
  platform::IoStatus ReceiveFront(Request& request, char* bytes, size_t capacity, size_t& received);

  std::string host_;
  uint16_t port_;
  int connectLimitMs_;
  bool started_ = false;
  bool haveAddress_ = false;
  uint32_t address_ = 0;
  RequestId nextId_ = 1;
  platform::PollSet poll_;
  std::vector<platform::ReadySocket> ready_;
  std::vector<std::unique_ptr<Request>> requests_;
};

}  // namespace http
