/*
 * Plans an answer's sends in order: first the front text held in memory, then either the list's
 * text or the file's body. A long file goes straight from the file until only its last kFileTail
 * bytes remain; those are read into memory and checked before they go. The caller alternates Plan
 * and Count. sent_ is the only progress counter; Plan's only other state is the tail once it has
 * been read.
 */
#include "server/answer_sending.h"

#include <algorithm>
#include <utility>

namespace server {

AnswerSending::AnswerSending(Reply reply) : reply_(std::move(reply)) {}

// The tail runs from `from` to the body's end. A short read, or a file no longer matching
// reply_.fileState, gives false, and PlanPieces turns that into Kind::Changed.
bool AnswerSending::ReadCheckedTail(uint64_t from) {
  tailRead_ = true;
  tailFrom_ = from;
  tail_.resize(static_cast<size_t>(reply_.bodyLength - from));
  size_t got = ReadFromOpenFileAt(reply_.file.Get(), tail_.data(), tail_.size(), from);
  return got == tail_.size() && Unchanged(reply_.file.Get(), reply_.fileState);
}

AnswerSending::Next AnswerSending::Plan(size_t most) {
  Next next = PlanPieces(most);
  uint64_t planned = next.kind == Kind::File     ? next.fileCount
                     : next.kind == Kind::Memory ? next.pieces[0].size() + next.pieces[1].size()
                                                 : 0;
  // Only a memory send can be marked last, and only when it carries every byte left.
  next.last = next.kind == Kind::Memory && planned == Left();
  return next;
}

AnswerSending::Next AnswerSending::PlanPieces(size_t most) {
  Next next;
  uint64_t left = Left();
  if (left == 0) return next;
  // The cap is whichever is smaller, `most` or what is left; for example, `most` 65536 with 300
  // left gives room 300.
  size_t room = static_cast<size_t>(std::min<uint64_t>(most, left));
  if (sent_ < reply_.front.size()) {
    // The head (with a small file's body), and the list's start with it.
    std::string_view front = std::string_view(reply_.front).substr(static_cast<size_t>(sent_));
    next.kind = Kind::Memory;
    next.pieces[0] = front.substr(0, room);
    // For example, with 200 front bytes left and room 1000, pieces[1] takes up to the list's first
    // 800 bytes in the same send.
    if (reply_.list != nullptr && front.size() < room)
      next.pieces[1] = std::string_view(reply_.list->text).substr(0, room - front.size());
    return next;
  }
  uint64_t body = BodySent();
  if (reply_.list != nullptr) {
    next.kind = Kind::Memory;
    next.pieces[0] = std::string_view(reply_.list->text).substr(static_cast<size_t>(body), room);
    return next;
  }
  // Until the tail is read, file sends stop kFileTail bytes short of the body's end; after that,
  // every send comes from tail_, offset by tailFrom_.
  if (!tailRead_ && reply_.bodyLength - body > kFileTail) {
    // Straight from the file, up to its last bytes.
    next.kind = Kind::File;
    next.fileOffset = body;
    next.fileCount =
        static_cast<size_t>(std::min<uint64_t>(reply_.bodyLength - body - kFileTail, room));
    return next;
  }
  if (!tailRead_ && !ReadCheckedTail(body)) {
    next.kind = Kind::Changed;
    return next;
  }
  next.kind = Kind::Memory;
  next.pieces[0] = std::string_view(tail_).substr(static_cast<size_t>(body - tailFrom_), room);
  return next;
}

// Swapping with an empty string gives the memory back, which clear would keep.
void AnswerSending::LetGo() {
  reply_.list.reset();
  reply_.file.Reset();
  std::string().swap(reply_.front);
  std::string().swap(tail_);
}

}  // namespace server
