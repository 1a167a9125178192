#include "http/request_window.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "http/response_head.h"
#include "platform/system_calls.h"
#include "platform/waiting.h"

namespace http {

namespace {

constexpr size_t kLongestLookupName = 256;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

struct RequestWindow::Request {
  RequestId id = 0;
  std::string unsent;  // what is left of the request to send
  platform::SocketHandle socket = platform::kNoSocket;
  bool connecting = false;
  int64_t connectDeadline = 0;
  bool noConnection = false;
  bool refused = false;     // the connect was refused or reset
  bool sendFailed = false;  // the request could not be sent whole
  bool reading = false;     // the poll set watches it for its answer
  std::string ahead;        // answer bytes taken before the answer's turn
  size_t aheadTaken = 0;
  bool ended = false;  // the answer's end was met ahead: end tells how
  platform::IoStatus end = platform::IoStatus::Closed;
  bool answered = false;  // a byte of the answer arrived
  // The connection was reset or closed before any byte of its answer (some
  // systems report a reset as a close).
  bool endedBeforeAnswer = false;
  bool shared = false;  // another request was in flight beside it
  bool lastTry = false;
};

// The answer of the request whose turn it is, read by a ResponseReader.
class RequestWindow::FrontSource : public AnswerSource {
 public:
  FrontSource(RequestWindow& window, Request& request) : window_(window), request_(request) {}
  platform::IoStatus Receive(char* bytes, size_t capacity, size_t& received) override {
    return window_.ReceiveFront(request_, bytes, capacity, received);
  }

 private:
  RequestWindow& window_;
  Request& request_;
};

RequestWindow::RequestWindow(const std::string& host, uint16_t port, int connectLimitMs)
    : host_(host), port_(port), connectLimitMs_(connectLimitMs), started_(platform::NetStartup()) {}

RequestWindow::~RequestWindow() {
  for (auto& request : requests_) Drop(*request);
  requests_.clear();
  if (started_) platform::NetCleanup();
}

RequestWindow::Request* RequestWindow::Find(RequestId id) {
  for (auto& request : requests_)
    if (request->id == id) return request.get();
  return nullptr;
}

size_t RequestWindow::Open() const {
  size_t open = 0;
  for (const auto& request : requests_)
    if (request->socket != platform::kNoSocket) ++open;
  return open;
}

RequestWindow::RequestId RequestWindow::Start(const std::string& path, bool lastTry) {
  if (lastTry) AwaitQuiet();
  auto request = std::make_unique<Request>();
  request->id = nextId_++;
  request->lastTry = lastTry;
  request->unsent = RequestText(host_, path);
  // Requests in flight together may each be turned away for the other's sake.
  if (Open() > 0) {
    request->shared = true;
    for (auto& other : requests_)
      if (other->socket != platform::kNoSocket) other->shared = true;
  }
  Connect(*request);
  requests_.push_back(std::move(request));
  return requests_.back()->id;
}

void RequestWindow::Connect(Request& request) {
  if (!started_ || !poll_.Usable()) {
    request.noConnection = true;
    return;
  }
  if (!haveAddress_)
    haveAddress_ = platform::LookupHostIPv4(host_.substr(0, kLongestLookupName), address_);
  if (!haveAddress_) {
    request.noConnection = true;
    return;
  }
  platform::ConnectStatus status = platform::StartConnect(address_, port_, request.socket);
  if (status == platform::ConnectStatus::Refused || status == platform::ConnectStatus::Failed) {
    request.socket = platform::kNoSocket;
    request.noConnection = true;
    request.refused = status == platform::ConnectStatus::Refused;
    haveAddress_ = false;
    return;
  }
  if (!poll_.Add(request.socket, false, true)) {
    Drop(request);
    request.noConnection = true;
    return;
  }
  if (status == platform::ConnectStatus::InProgress) {
    request.connecting = true;
    request.connectDeadline = NowMs() + connectLimitMs_;
    return;
  }
  SendAhead(request);
}

// Sends what the connection takes now of the request; once it is all out
// (or could not be sent), the connection is watched for its answer.
void RequestWindow::SendAhead(Request& request) {
  if (!request.unsent.empty()) {
    size_t sent = 0;
    platform::IoStatus status =
        platform::SendSome(request.socket, request.unsent.data(), request.unsent.size(), sent, 0);
    if (status == platform::IoStatus::Done) request.unsent.erase(0, sent);
    if (status == platform::IoStatus::Failed) {
      request.sendFailed = true;
      request.unsent.clear();
    }
  }
  bool sending = !request.unsent.empty();
  request.reading = !sending;
  poll_.Change(request.socket, request.reading, sending);
}

// Takes answer bytes that have arrived ahead of their turn, up to the limit.
void RequestWindow::TakeAhead(Request& request) {
  size_t held = request.ahead.size();
  size_t room = std::min(kAnswerAheadLimit - held, kReceiveSize);
  request.ahead.resize(held + room);
  size_t received = 0;
  platform::IoStatus status =
      platform::ReceiveSome(request.socket, request.ahead.data() + held, room, received, 0);
  request.ahead.resize(held + received);
  if (status == platform::IoStatus::Done) request.answered = true;
  if (status == platform::IoStatus::Closed || status == platform::IoStatus::Failed) {
    request.ended = true;
    request.end = status;
    request.endedBeforeAnswer = !request.answered;
    Drop(request);
  } else if (request.ahead.size() >= kAnswerAheadLimit) {
    request.reading = false;
    poll_.Change(request.socket, false, false);
  }
}

void RequestWindow::Serve(Request& request, bool readable, bool writable) {
  if (request.connecting) {
    platform::ConnectStatus outcome = platform::ConnectOutcome(request.socket);
    if (outcome != platform::ConnectStatus::Connected) {
      Drop(request);
      request.noConnection = true;
      request.refused = outcome == platform::ConnectStatus::Refused;
      haveAddress_ = false;
      return;
    }
    request.connecting = false;
    SendAhead(request);
    return;
  }
  if (!request.unsent.empty() && writable) {
    SendAhead(request);
    return;
  }
  if (request.reading && readable) TakeAhead(request);
}

void RequestWindow::Drop(Request& request) {
  if (request.socket == platform::kNoSocket) return;
  poll_.Remove(request.socket);
  platform::CloseSocket(request.socket);
  request.socket = platform::kNoSocket;
  request.connecting = false;
  request.reading = false;
}

// Serves the open connections until each has connected, sent its request and
// taken its answer (or as much of it as it takes ahead), within one wait's limit.
void RequestWindow::AwaitQuiet() {
  int64_t deadline = NowMs() + kWaitLimitMs;
  for (;;) {
    bool busy = false;
    for (const auto& request : requests_)
      busy = busy || (request->socket != platform::kNoSocket &&
                      (request->connecting || !request->unsent.empty() || request->reading));
    if (!busy || NowMs() >= deadline) return;
    Pump(nullptr, deadline);
  }
}

// One wait over every connection of the run, until the front request's
// connection can be read or the deadline has passed; the other connections
// are served on the way. True when the front's connection is readable.
bool RequestWindow::Pump(Request* front, int64_t deadline) {
  int64_t now = NowMs();
  int64_t until = deadline;
  for (auto& request : requests_) {
    if (!request->connecting) continue;
    if (request->connectDeadline <= now) {
      Drop(*request);
      request->noConnection = true;
      haveAddress_ = false;
    } else {
      until = std::min(until, request->connectDeadline);
    }
  }
  platform::BeforeWaiting();
  int64_t wait = std::max<int64_t>(until - now, 0);
  if (!poll_.Wait(static_cast<int>(wait), ready_)) return false;
  bool frontReady = false;
  for (const platform::ReadySocket& ready : ready_) {
    Request* request = nullptr;
    for (auto& candidate : requests_)
      if (candidate->socket == ready.socket) request = candidate.get();
    if (request == nullptr) continue;
    if (request == front && !front->connecting && front->unsent.empty()) {
      frontReady = frontReady || ready.readable;
      continue;
    }
    Serve(*request, ready.readable, ready.writable);
  }
  return frontReady;
}

platform::IoStatus RequestWindow::ReceiveFront(Request& request, char* bytes, size_t capacity,
                                               size_t& received) {
  received = 0;
  if (request.aheadTaken < request.ahead.size()) {
    received = std::min(capacity, request.ahead.size() - request.aheadTaken);
    std::memcpy(bytes, request.ahead.data() + request.aheadTaken, received);
    request.aheadTaken += received;
    if (request.aheadTaken == request.ahead.size()) {
      std::string().swap(request.ahead);
      request.aheadTaken = 0;
    }
    return platform::IoStatus::Done;
  }
  if (request.ended) return request.end;
  if (request.socket == platform::kNoSocket) return platform::IoStatus::Failed;
  if (!request.reading) {
    request.reading = true;
    poll_.Change(request.socket, true, false);
  }
  int64_t deadline = NowMs() + kWaitLimitMs;
  for (;;) {
    platform::IoStatus status = platform::ReceiveSome(request.socket, bytes, capacity, received, 0);
    if (status == platform::IoStatus::Done) request.answered = true;
    if (status == platform::IoStatus::Closed || status == platform::IoStatus::Failed)
      request.endedBeforeAnswer = !request.answered;
    if (status != platform::IoStatus::TimedOut) return status;
    if (NowMs() >= deadline) return platform::IoStatus::TimedOut;
    Pump(&request, deadline);
  }
}

DownloadResult RequestWindow::Receive(RequestId id, const std::string& localFile,
                                      BodyReceiver* receiver, const uint64_t* fileTime,
                                      const std::function<void()>& answerEnded, bool* turnedAway) {
  Request* found = Find(id);
  if (turnedAway) *turnedAway = false;
  if (found == nullptr) return {DownloadOutcome::NoConnection};
  Request& request = *found;
  // The connect, within its own time limit.
  while (request.connecting) {
    if (NowMs() >= request.connectDeadline) {
      Drop(request);
      request.noConnection = true;
      haveAddress_ = false;
      break;
    }
    Pump(&request, request.connectDeadline);
  }
  DownloadResult result{DownloadOutcome::NoConnection};
  bool turned = false;
  if (request.noConnection) {
    turned = request.refused;
  } else {
    // What the connection did not take at once goes out now, each part
    // waiting as long as a send may.
    bool failed = request.sendFailed;
    while (!failed && !request.unsent.empty()) {
      size_t sent = 0;
      if (platform::SendSome(request.socket, request.unsent.data(), request.unsent.size(), sent,
                             kWaitLimitMs) != platform::IoStatus::Done)
        failed = true;
      else
        request.unsent.erase(0, sent);
    }
    request.unsent.clear();
    FrontSource source(*this, request);
    ResponseReader reader(source);
    // Once the whole body is in, the connection is closed before the hook
    // runs, so that it never counts among the connections open beside the
    // next ones.
    auto ended = [&] {
      Drop(request);
      if (answerEnded) answerEnded();
    };
    result = ReadAnswer(reader, failed, localFile, receiver, fileTime, ended);
    turned = (result.outcome == DownloadOutcome::Refused && result.status == 503) ||
             (result.outcome == DownloadOutcome::TransferFailed && request.endedBeforeAnswer);
  }
  if (turnedAway) *turnedAway = turned && request.shared && !request.lastTry;
  Drop(request);
  requests_.erase(std::find_if(requests_.begin(), requests_.end(),
                               [&](const auto& candidate) { return candidate.get() == &request; }));
  return result;
}

}  // namespace http
