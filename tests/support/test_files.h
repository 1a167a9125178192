// Files and folders of the tests: a fresh folder of the test's own, and whole
// files written and read back.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

// A fresh empty folder under the system's temporary folder, removed with its
// contents at the end of the test.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  // The folder as the program's routines take it, and a name inside it.
  std::string Path() const { return path_.string(); }
  std::string Path(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Writing reports a failure to the running test.
void WriteWholeFile(const std::string& path, const std::string& bytes);
// The empty text when the file is missing.
std::string ReadWholeFile(const std::string& path);
// Nothing when the file is missing.
std::optional<std::string> FileContents(const std::string& path);
bool FileExists(const std::string& path);
