// The head of a response as any server may send it: status line, length
// header and the empty line, followed by the body.
#include <cctype>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "http/response_head.h"

namespace {

constexpr std::string_view kLengthMark = "Content-Length: ";

struct Outcome {
  http::ResponseHead head;
  std::string rest;  // every byte that the reader hands on after the head
};

Outcome ReadAll(std::string_view response, size_t blockSize) {
  http::ResponseReader reader(response, blockSize);
  bool failed = false;
  Outcome outcome;
  outcome.head = http::ReadHead(reader, failed);
  // Bytes at hand never time out and never fail.
  FUZZ_REQUIRE(!failed);
  const char* bytes = nullptr;
  size_t count = 0;
  while (reader.NextChunk(bytes, count) == platform::IoStatus::Done) {
    FUZZ_REQUIRE(count > 0 && count <= http::kChunkSize);
    outcome.rest.append(bytes, count);
  }
  FUZZ_REQUIRE(count == 0 && reader.AtEnd());
  return outcome;
}

// A header line whose name, in any case, is Transfer-Encoding.
bool AnnouncesTransferCoding(std::string_view line) {
  constexpr std::string_view kName = "transfer-encoding:";
  if (line.size() < kName.size()) return false;
  for (size_t i = 0; i < kName.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(line[i])) != kName[i]) return false;
  return true;
}

// The lines of a head, each without its line feed and carriage returns.
std::vector<std::string> HeadLines(std::string_view head) {
  std::vector<std::string> lines(1);
  for (char c : head) {
    if (c == '\n')
      lines.emplace_back();
    else if (c != '\r')
      lines.back() += c;
  }
  if (lines.back().empty()) lines.pop_back();
  return lines;
}

// The head of a refused page ends with its status line, the first one whose
// code is not "200": nothing after it is read. A plain number as code is the
// status, kept in 16 bits.
void CheckRefused(std::string_view response, std::string_view consumed, int16_t status) {
  if (response.size() >= http::kLongestLine) return;  // lines past the limit are cut in two
  std::vector<std::string> lines = HeadLines(consumed);
  FUZZ_REQUIRE(!lines.empty());
  const std::string& statusLine = lines.back();
  FUZZ_REQUIRE(statusLine.starts_with("HTTP") && http::CodeText(statusLine) != "200");
  for (size_t i = 0; i + 1 < lines.size(); ++i)
    if (lines[i].starts_with("HTTP")) FUZZ_REQUIRE(http::CodeText(lines[i]) == "200");
  long long plain = 0;
  if (PlainDigits(http::CodeText(statusLine), plain))
    FUZZ_REQUIRE(status == static_cast<int16_t>(static_cast<uint16_t>(plain % 65536)));
}

void CheckHead(std::string_view response, const Outcome& outcome) {
  const http::ResponseHead& head = outcome.head;
  // Nothing is lost or read twice: the body is the response after the head.
  FUZZ_REQUIRE(response.ends_with(outcome.rest));
  std::string_view consumed = response.substr(0, response.size() - outcome.rest.size());

  // A refused page is never accepted as well.
  if (head.status != 0) {
    FUZZ_REQUIRE(!head.accepted);
    CheckRefused(response, consumed, head.status);
  }
  if (!head.accepted) return;

  // An accepted head ends with an empty line that the peer sent, and before it
  // stands a status line with the code 200.
  FUZZ_REQUIRE(consumed.ends_with('\n'));
  std::string_view withoutEnd = consumed.substr(0, consumed.size() - 1);
  size_t lastLine = withoutEnd.find_last_of('\n');
  std::string_view emptyLine =
      lastLine == std::string_view::npos ? withoutEnd : withoutEnd.substr(lastLine + 1);
  FUZZ_REQUIRE(emptyLine.find_first_not_of('\r') == std::string_view::npos);
  if (response.size() >= http::kLongestLine) return;  // lines past the limit are cut in two

  std::vector<std::string> lines = HeadLines(consumed);
  bool sawAccepted = false;
  const std::string* lengthLine = nullptr;
  for (const std::string& line : lines) {
    if (line.starts_with("HTTP")) {
      FUZZ_REQUIRE(http::CodeText(line) == "200");
      sawAccepted = true;
    }
    if (line.starts_with(kLengthMark)) lengthLine = &line;
    // A body framed by a transfer coding is never taken as the page.
    FUZZ_REQUIRE(!AnnouncesTransferCoding(line));
  }
  FUZZ_REQUIRE(sawAccepted);

  // The last length header counts; a length that does not fit in 32 bits
  // counts as not announced, never as a wrapped small length.
  if (lengthLine == nullptr) {
    FUZZ_REQUIRE(head.announced == 0);
    return;
  }
  std::string_view value = std::string_view(*lengthLine).substr(kLengthMark.size());
  long long plain = 0;
  if (PlainDigits(value, plain)) FUZZ_REQUIRE(head.announced == (plain <= 2147483647 ? plain : 0));
  if (value.size() >= 10 && value.find_first_not_of("0123456789") == std::string_view::npos &&
      value.find_first_not_of('0') < value.size() - 10)
    FUZZ_REQUIRE(head.announced == 0);  // eleven significant digits or more
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view response = InputText(data, size);
  Outcome whole = ReadAll(response, http::kChunkSize);
  CheckHead(response, whole);

  // However the bytes fall into receives, the head and the body come out the same.
  // (Byte by byte only for short responses, to keep the runs quick.)
  size_t blockSizes[] = {size <= 4096 ? size_t{1} : size_t{1021}, 3,
                         size > 0 ? 1 + size_t{data[0]} % 61 : 1};
  for (size_t blockSize : blockSizes) {
    Outcome split = ReadAll(response, blockSize);
    FUZZ_REQUIRE(split.head.status == whole.head.status);
    FUZZ_REQUIRE(split.head.announced == whole.head.announced);
    FUZZ_REQUIRE(split.head.accepted == whole.head.accepted);
    FUZZ_REQUIRE(split.rest == whole.rest);
  }
  return 0;
}
