// The mark of an owed post-update command: a small file in the destination
// folder that stands from the moment the first file of a run is put in place
// until the product's post-update command has ended. A run broken off in
// between (the window closed, the power lost) leaves it, and the next run
// finds it and runs the command even when nothing new comes.
#pragma once

#include <string>

namespace syncing {

// Whether the destination holds the mark.
bool CommandOwed(const std::string& destination);

// Makes the mark, written through to the disk, where there is none yet. True
// when this call made it; false when it was there already or could not be
// made.
bool MarkCommandOwed(const std::string& destination);

// Removes the mark once the command has ended.
void ClearCommandOwed(const std::string& destination);

}  // namespace syncing
