/*
 * Test helpers for files. TempFolder makes a randomly named folder under the system's temporary
 * folder and deletes it, with everything inside, when it is destroyed. The free functions write,
 * read and check whole files in binary mode, so the bytes pass through unchanged.
 */
#include "support/test_files.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <random>

TempFolder::TempFolder() {
  std::random_device random;
  // Two random numbers side by side make a clash between test programs running at once unlikely.
  std::string name = "farnolix-test-" + std::to_string(random()) + std::to_string(random());
  path_ = std::filesystem::temp_directory_path() / name;
  std::filesystem::create_directories(path_);
}

TempFolder::~TempFolder() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void WriteWholeFile(const std::string& path, const std::string& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!file.good()) ADD_FAILURE() << "could not write " << path;
}

std::string ReadWholeFile(const std::string& path) {
  return FileContents(path).value_or("");
}

std::optional<std::string> FileContents(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

bool FileExists(const std::string& path) {
  std::error_code ignored;
  return std::filesystem::exists(path, ignored);
}
