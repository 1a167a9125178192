// Downloads http://127.0.0.1:PORT/PATH into LOCALFILE with the program's own
// download, the counter on the console unless the name ends in .tmp, and
// writes the seconds the download took into TIMEFILE.
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "console/console.h"
#include "http/http_download.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s PORT PATH LOCALFILE TIMEFILE\n", argv[0]);
    return 2;
  }
  console::OpenConsole();
  auto start = std::chrono::steady_clock::now();
  http::DownloadResult result =
      http::HttpDownload("127.0.0.1", static_cast<uint16_t>(std::atoi(argv[1])), argv[2], argv[3]);
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  if (FILE* out = std::fopen(argv[4], "w")) {
    std::fprintf(out, "%.6f\n", took.count());
    std::fclose(out);
  }
  return result.outcome == http::DownloadOutcome::Accepted ? 0 : 1;
}
