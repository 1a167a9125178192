// The loopback servers of the benchmarks: reading a request's head.
#pragma once

#include <string>

// Receives from the connection until the empty line that ends the request head
// (or until the peer closes or fails); returns all bytes received.
std::string ReadRequestHead(int connection);
