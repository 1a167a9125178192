// The side file that takes a body until it has arrived whole, beside the
// local file it then replaces, so that a failed transfer never destroys what
// the local file held.
#pragma once

#include <string>

#include "platform/file_system.h"

namespace http {

// Creates a new side file in folder (which ends in its separator) under a
// name that no file there has yet, and tells its path in side. A clash with
// an existing file tries another name; any other failure ends the tries and
// leaves side empty.
platform::FileHandle CreateSideFile(const std::string& folder, std::string& side);

// Removes the side files that downloads into the folder of besideFile left
// there when their run was broken off. No other file is touched; a side file
// that a running download still holds open stays where the system keeps it.
void RemoveLeftoverSideFiles(const std::string& besideFile);

}  // namespace http
