// The process error mode: a drive that is not ready gives a failed operation,
// never a system dialog.
#pragma once

namespace platform {

// Sets the quiet error mode (fail critical errors, no open-file error box) for
// the lifetime of the guard and restores the previous mode after it.
class QuietErrorMode {
 public:
  QuietErrorMode();
  ~QuietErrorMode();
  QuietErrorMode(const QuietErrorMode&) = delete;
  QuietErrorMode& operator=(const QuietErrorMode&) = delete;

 private:
  [[maybe_unused]] unsigned previous_;  // Linux has no error mode to restore
};

}  // namespace platform
