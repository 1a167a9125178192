// The bytes of an answer that have gone out, and what goes next: the connection
// loop asks for the next send, makes it, and counts what the system took. The
// head goes with what follows it in one send (a small file's body, or the
// start of the list); a long file goes from the file to the connection up to
// its last bytes, which are read, checked, and go in one send.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "server/replies.h"

namespace server {

class AnswerSending {
 public:
  AnswerSending() = default;
  explicit AnswerSending(Reply reply);

  const Reply& GetReply() const { return reply_; }
  // Bytes of the whole answer, head included, not yet taken by the system.
  uint64_t Left() const { return reply_.headLength + reply_.bodyLength - sent_; }
  uint64_t BytesSent() const { return sent_; }
  uint64_t BodySent() const { return sent_ > reply_.headLength ? sent_ - reply_.headLength : 0; }

  enum class Kind {
    Finished,  // nothing left
    Memory,    // send pieces[0] and pieces[1] (possibly empty) together
    File,      // send fileCount bytes of the reply's file from fileOffset
    Changed    // the file is no longer the version listed: the answer ends short
  };
  struct Next {
    Kind kind = Kind::Finished;
    std::string_view pieces[2];
    uint64_t fileOffset = 0;
    size_t fileCount = 0;
    // The send is the answer's last: it holds every byte that is left.
    bool last = false;
  };
  // The next send, of at most `most` bytes.
  Next Plan(size_t most);
  // The system took `sent` bytes of the send planned last.
  void Count(size_t sent) { sent_ += sent; }
  // Lets go of the list, the file and the bytes held: the answer is over.
  void LetGo();

 private:
  Next PlanPieces(size_t most);
  // Reads the file's last bytes, then checks the file: when it is still the
  // version opened, every byte sent belongs to that version.
  bool ReadCheckedTail(uint64_t from);

  Reply reply_;
  uint64_t sent_ = 0;
  bool tailRead_ = false;
  std::string tail_;  // the file's bytes from tailFrom_ to its end
  uint64_t tailFrom_ = 0;
};

}  // namespace server
