#include "server/replies.h"

#include <utility>
#include <vector>

#include "server/request.h"

namespace server {

namespace {

// Last-Modified for clients that keep their copies by time (the program
// itself goes by the list's stamps). Every answer ends its connection, and
// says so: a client that would keep it for another request (as HTTP/1.1
// clients do) learns at once that it cannot.
std::string Head(const std::string& status, uint64_t length, const char* type,
                 uint64_t lastWriteTime = 0) {
  std::string head = "HTTP/1.0 " + status + "\r\nContent-Length: " + std::to_string(length) +
                     "\r\nContent-Type: " + type + "\r\n";
  std::string date = lastWriteTime != 0 ? HttpDate(lastWriteTime) : "";
  if (!date.empty()) head += "Last-Modified: " + date + "\r\n";
  return head + "Connection: close\r\n\r\n";
}

Reply NotFound() {
  return ShortReply(404, "404 Not Found");
}

}  // namespace

Reply ShortReply(int status, const std::string& statusLine) {
  Reply reply;
  reply.status = status;
  reply.front = "HTTP/1.0 " + statusLine + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  reply.headLength = reply.front.size();
  return reply;
}

Reply ListReply(std::shared_ptr<const KeptList> list, bool withBody) {
  if (!list->readable) return NotFound();
  Reply reply;
  reply.status = 200;
  reply.front = Head("200 OK", list->text.size(), "text/plain");
  reply.headLength = reply.front.size();
  reply.announcedLength = list->text.size();
  if (withBody) {
    reply.bodyLength = list->text.size();
    reply.list = std::move(list);
  }
  return reply;
}

bool Unchanged(int fd, const FileState& opened) {
  FileState now;
  return StateOfOpenFile(fd, now) && now == opened;
}

Reply FileReply(const KeptList& list, const std::string& folder, const std::string& name,
                bool withBody, const std::string& ifModifiedSince, int64_t now) {
  // Only what the list holds, in the version it lists; the file is opened (by
  // the folder's own name of the listed one) without following a link. A file
  // changed since the list was read waits for the next reading, which lists
  // it once it has settled.
  std::vector<std::string> components;
  FileState listed;
  if (!list.Find(name, components, listed)) return NotFound();
  FileState state;
  platform::Descriptor file = OpenFileInFolder(folder, components, state);
  if (!file || !(state == listed)) return NotFound();
  uint64_t lastWriteTime = LastWriteFileTime(state);
  Reply reply;
  if (UnchangedSince(ifModifiedSince, lastWriteTime, now)) {
    reply.status = 304;
    reply.front = NotModifiedHead(lastWriteTime);
    reply.headLength = reply.front.size();
    return reply;
  }
  reply.status = 200;
  reply.front = Head("200 OK", static_cast<uint64_t>(state.length), "application/octet-stream",
                     lastWriteTime);
  reply.headLength = reply.front.size();
  reply.announcedLength = static_cast<uint64_t>(state.length);
  if (!withBody) return reply;
  reply.bodyLength = reply.announcedLength;
  if (reply.bodyLength <= kFileTail) {
    // Read whole, then checked: the bytes are all of the version listed.
    size_t length = static_cast<size_t>(reply.bodyLength);
    reply.front.resize(reply.headLength + length);
    size_t got = length == 0 ? 0
                             : ReadFromOpenFileAt(file.Get(), reply.front.data() + reply.headLength,
                                                  length, 0);
    if (got != length || !Unchanged(file.Get(), state)) return NotFound();
    return reply;
  }
  reply.file = std::move(file);
  reply.fileState = state;
  return reply;
}

const std::string& BusyAnswer() {
  static const std::string kBusy =
      "HTTP/1.0 503 Service Unavailable\r\nContent-Length: 0\r\nRetry-After: 1\r\n"
      "Connection: close\r\n\r\n";
  return kBusy;
}

}  // namespace server
