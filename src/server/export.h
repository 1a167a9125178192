// The publication as static files for nginx: the list, the listed files under
// names of the export's own, and the configuration that answers the update
// page and each "?FITX=" name exactly as farnolix-server does.
#pragma once

#include <string>
#include <vector>

#include "server/outcome.h"
#include "server/publication.h"
#include "server/publication_state.h"

namespace server {

struct ExportResult {
  Outcome outcome = Outcome::Done();  // whether the export was written
  std::vector<PublishedFile> files;   // what the exported list holds
  std::vector<LeftOutFile> leftOut;   // left out of the folder's list or of the export
};

// The configuration files written into the export: for the http block (the
// hash sizes and the maps), for a server block (the page's location), and the
// maps alone (for further pages in the same http block).
extern const char kNginxHttpSnippet[];
extern const char kNginxServerSnippet[];
extern const char kNginxMapsSnippet[];

// Writes the export of the folder's publication for the page into out, which
// must be missing or empty; names are listed as ReadPublication lists them.
// Files changed less than settleSeconds ago are waited for (a copy may be
// under way); one that keeps changing is left out. Each copy is one version
// of its file, with that version's time. With the publication's state each
// file is listed under the time its version is listed under (never earlier
// than an earlier version of the name), and the versions are kept before the
// list is written.
ExportResult ExportPublication(const std::string& folder, const std::string& page,
                               const std::string& out, const CodePage* names = nullptr,
                               int settleSeconds = 2, PublicationState* stamps = nullptr);

// The file's name as the folder stores it (its components joined by
// backslashes), which the publisher renames; the listed name for a signed
// file that is gone.
std::string StoredName(const PublishedFile& file);

// Why nginx could not answer this listed name as farnolix-server does; the
// empty text when it can.
std::string NotExportableReason(const std::string& name);

}  // namespace server
