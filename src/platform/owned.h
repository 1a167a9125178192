// Handles of the system owned by one object, which closes its handle when it
// ends: every way out of a routine closes what the routine opened, and a
// handle handed on is handed on by a move.
#pragma once

#include <utility>

#include "platform/file_system.h"
#include "platform/net.h"

namespace platform {

// Traits name the handle's type, the value that is no handle, and how one is
// closed.
template <typename Traits>
class Owned {
 public:
  using Handle = typename Traits::Handle;

  Owned() = default;
  explicit Owned(Handle handle) : handle_(handle) {}
  ~Owned() { Reset(); }
  Owned(Owned&& other) noexcept : handle_(other.Release()) {}
  Owned& operator=(Owned&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;

  Handle Get() const { return handle_; }
  explicit operator bool() const { return handle_ != Traits::kNone; }
  // Gives the handle up without closing it: the caller closes it now.
  Handle Release() { return std::exchange(handle_, Traits::kNone); }
  // Closes the handle held, if any, and holds the one given.
  void Reset(Handle handle = Traits::kNone) {
    Handle old = std::exchange(handle_, handle);
    if (old != Traits::kNone) Traits::Close(old);
  }

 private:
  Handle handle_ = Traits::kNone;
};

struct FileTraits {
  using Handle = FileHandle;
  static constexpr Handle kNone = kNoFile;
  static void Close(Handle file) { CloseFile(file); }
};
using OwnedFile = Owned<FileTraits>;

struct SocketTraits {
  using Handle = SocketHandle;
  static constexpr Handle kNone = kNoSocket;
  static void Close(Handle socket) { CloseSocket(socket); }
};
using OwnedSocket = Owned<SocketTraits>;

}  // namespace platform
