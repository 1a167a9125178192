#include "server/request.h"

#include <string_view>

#include "text/ascii.h"

namespace {

size_t SkipEmptyLines(const std::string& received) {
  size_t start = 0;
  for (;;) {
    if (received.compare(start, 2, "\r\n") == 0)
      start += 2;
    else if (received.compare(start, 1, "\n") == 0)
      start += 1;
    else
      return start;
  }
}

bool IsTokenByte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsToken(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (!IsTokenByte(c)) return false;
  return true;
}

// HTTP/1.0, HTTP/1.1 and any other 1.x.
bool IsHttpOneVersion(std::string_view version) {
  if (version.size() < 8 || version.substr(0, 7) != "HTTP/1.") return false;
  for (char c : version.substr(7))
    if (c < '0' || c > '9') return false;
  return true;
}

// A header line: a field name, a colon, a value; or the continuation of the
// field before (a line that begins with a blank or TAB).
bool IsHeaderLine(std::string_view line, bool afterField) {
  if (line.front() == ' ' || line.front() == '\t') return afterField;
  size_t colon = line.find(':');
  return colon != std::string_view::npos && IsToken(line.substr(0, colon));
}

}  // namespace

size_t HeadEnd(const std::string& received) {
  size_t start = SkipEmptyLines(received);
  for (size_t newline = received.find('\n', start); newline != std::string::npos;
       newline = received.find('\n', newline + 1)) {
    if (received.compare(newline + 1, 1, "\n") == 0) return newline + 2;
    if (received.compare(newline + 1, 2, "\r\n") == 0) return newline + 3;
  }
  return std::string::npos;
}

RequestLine ParseHead(const std::string& head) {
  RequestLine request;
  std::string_view rest = std::string_view(head).substr(SkipEmptyLines(head));
  bool first = true;
  bool afterField = false;
  while (!rest.empty()) {
    size_t newline = rest.find('\n');
    std::string_view line = rest.substr(0, newline);
    rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;  // the end of the head
    if (first) {
      size_t firstBlank = line.find(' ');
      size_t lastBlank = line.rfind(' ');
      if (firstBlank == std::string_view::npos || firstBlank == lastBlank) return request;
      request.method = line.substr(0, firstBlank);
      request.target = line.substr(firstBlank + 1, lastBlank - firstBlank - 1);
      request.version = line.substr(lastBlank + 1);
      if (!IsToken(request.method) || request.target.empty() || !IsHttpOneVersion(request.version))
        return request;
      first = false;
    } else {
      if (!IsHeaderLine(line, afterField)) return request;
      afterField = true;
    }
  }
  request.understood = !first;
  return request;
}

Route RouteTarget(const std::string& target, const std::string& page) {
  std::string_view path = target;
  if (AsciiUpper(std::string(path.substr(0, 7))) == "HTTP://") {
    // The host ends at the first slash; a host with a "?" or "#" is none, as
    // those would end it before (and nginx reads it so).
    size_t slash = path.find('/', 7);
    if (slash == std::string_view::npos) return {};
    if (path.substr(7, slash - 7).find_first_of("?#") != std::string_view::npos) return {};
    path = path.substr(slash);
  }
  if (path == page) return {Answer::List, ""};
  std::string fileQuery = page + "?FITX=";
  if (path.size() >= fileQuery.size() && path.substr(0, fileQuery.size()) == fileQuery)
    return {Answer::File, std::string(path.substr(fileQuery.size()))};
  return {};
}

std::string EscapeControlBytes(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string shown;
  for (char c : text) {
    unsigned char byte = static_cast<unsigned char>(c);
    if (byte < 32 || byte == 127) {
      shown += "\\x";
      shown += kHex[byte >> 4];
      shown += kHex[byte & 15];
    } else {
      shown += c;
    }
  }
  return shown;
}
