// What a request gets: the bytes of its answer, made without any socket. An
// answer is its head, with a small file's whole body after it, then the rest
// of the body straight from the kept list (shared by every answer of that
// list) or from the file, opened in the version that the list holds.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/posix/descriptors.h"
#include "server/file_reading.h"
#include "server/kept_folder.h"

namespace server {

// A file up to this length is read whole with its request and goes out with
// its head; of a longer one, these last bytes are read and checked before
// they go (see ReadCheckedTail).
constexpr size_t kFileTail = 65536;

struct Reply {
  int status = 0;  // for the log: 200, 304, 400, 404
  // The bytes that go first: the head, and after it a small file's whole body.
  std::string front;
  size_t headLength = 0;         // of the head alone
  uint64_t announcedLength = 0;  // the body length that the head announces
  uint64_t bodyLength = 0;       // the body bytes to send: 0 for HEAD, 304 and short answers
  std::shared_ptr<const KeptList> list;  // the body after front is list->text, when set
  platform::Descriptor file;             // the body after front is in it, when open
  FileState fileState;                   // the file's version being sent
};

// An answer without a body, such as "404 Not Found" or "400 Bad Request".
Reply ShortReply(int status, const std::string& statusLine);

// The update list; a list that could not be read gives 404.
Reply ListReply(std::shared_ptr<const KeptList> list, bool withBody);

// The listed file `name` of the folder, in the version the list holds: 404
// when the list does not hold it, or the folder's file is no longer that
// version; 304 when the file is no newer than ifModifiedSince (at `now`,
// seconds since 1970).
Reply FileReply(const KeptList& list, const std::string& folder, const std::string& name,
                bool withBody, const std::string& ifModifiedSince, int64_t now);

// The answer of a connection past the limits, sent as it is taken.
const std::string& BusyAnswer();

// Whether the open file is still the version it was when it was opened.
bool Unchanged(int fd, const FileState& opened);

}  // namespace server
