// Signed publications: the publisher's key pair, and the signature manifest
// that --sign writes into the published folder and that the list lines take
// their signatures from. Serving never needs the private key.
#pragma once

#include <cstdint>
#include <map>
#include <string>

// The manifest, a file at the top of the published folder, never listed or
// served as a file of the publication. It holds a list line per signed file as
// the file was when it was signed: name, TAB, stamp, TAB, signature, CR LF.
constexpr char kManifestName[] = ".farnolix-signatures";

// Whether a top-level name of the folder belongs to the manifest (the manifest
// itself and the file it is written into before it takes its place).
bool IsManifestName(const std::string& topLevelName);

// Writes a new private key into keyFile, which must not exist yet; it is
// readable and writable by its owner only. On success the result is empty and
// publicKeyText holds the public key as the program's build takes it;
// otherwise the result says what went wrong.
std::string WriteNewKey(const std::string& keyFile, std::string& publicKeyText);

// Signs every file that the folder publishes now, as it is now, and replaces
// the folder's manifest. On success the result is empty and signedCount holds
// the number of files signed.
std::string SignFolder(const std::string& keyFile, const std::string& folder, size_t& signedCount);

// The largest manifest taken, 320 MiB: a line is at most 314 bytes (a name of
// 200 bytes, the stamp, the signature field of 96 bytes, the separators), so
// a folder of a million files with names of the longest kind fits, while a
// file that is no manifest (a mistake, or a sparse file of many gigabytes)
// never makes the server take memory it may not have.
constexpr int64_t kLargestManifest = int64_t{320} << 20;

// Fills signatures with the signature field of each name in the folder's
// manifest; empty when there is no manifest. Lines that do not hold a name and
// a well-formed signature are passed over. The result says why a manifest
// that is there was not taken (too large, unreadable, no memory for it), and
// then signatures is empty; the empty text otherwise.
std::string ReadManifest(const std::string& folder, std::map<std::string, std::string>& signatures);
