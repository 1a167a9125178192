// The published folder as the watcher keeps it between readings: one compact
// entry per file found, brought up to date for the paths that changed, and
// the update list made anew from the entries. A change costs the entries it
// names; the list's bytes are made once per change and shared by every answer.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "server/code_page.h"
#include "server/folder_walk.h"
#include "server/publication.h"
#include "server/publication_state.h"
#include "server/release_manifest.h"

namespace server {

// The update list and the files it serves, immutable once made: each answer
// takes it whole.
struct KeptList {
  bool readable = false;
  // The folder the list was made from, held open: its files are opened
  // through folder (a path to that very folder), so a list goes on serving
  // its own files whatever the published path names since.
  std::shared_ptr<const OpenFolder> held;
  std::string folder;
  std::string text;
  // A file served: its listed name (in text), its path in the folder
  // (components joined by backslashes: the listed name itself, or in paths
  // when the names are listed in a code page) and the version listed, the
  // only one served.
  struct Served {
    FileState state;
    uint32_t name = 0;
    uint32_t path = 0;
    uint16_t nameLength = 0;
    uint16_t pathLength = 0;  // 0: the path is the listed name
  };
  std::vector<Served> served;  // in the list's order: by name, byte by byte
  std::string paths;

  // The file listed under the name: its path's components and its version;
  // false when the list serves no file of that name.
  bool Find(std::string_view name, std::vector<std::string>& components, FileState& state) const;
  bool Lists(std::string_view name) const;
};

class KeptFolder {
 public:
  // The folder is read through its open descriptor. A file that is ownLog
  // (the server's own log, written into the folder) is never listed. With the
  // publication's state, each listed file's stamp is the time its version is
  // listed under, and the versions listed are kept by MakeList.
  KeptFolder(std::shared_ptr<const OpenFolder> folder, const CodePage* names,
             FileIdentity ownLog = {}, PublicationState* stamps = nullptr);

  // Reads the whole folder into the entries, which were empty.
  FolderRead ReadWhole(int64_t quietNs, const FolderVisitor& visit);
  // Forgets what the entries hold at the path (components joined by slashes):
  // the file, or the folder and everything below it.
  void Forget(const std::string& path);
  // Reads what is at the path now (forgotten before): a file, a folder and
  // everything in it, or nothing.
  FolderRead ReadPath(const std::string& path, int64_t quietNs, const FolderVisitor& visit);

  // The list made from the entries, with the release of the folder's
  // manifest (read again only when it changed); report gets what a reading
  // of the folder tells besides its files: the files left out and why, the
  // unsettled ones, the release's state.
  std::shared_ptr<const KeptList> MakeList(Publication& report);

  // The paths of the files left out as unsettled.
  std::vector<std::string> UnsettledPaths() const;
  size_t FileCount() const { return byPath_.size(); }
  // The path of the server's own log in the folder (components joined by
  // slashes); empty when the folder does not hold it.
  std::string OwnLogPath() const;
  const std::shared_ptr<const OpenFolder>& Folder() const { return held_; }

 private:
  static constexpr uint32_t kSame = 0xFFFFFFFFu;
  static constexpr uint32_t kNoSlot = 0xFFFFFFFFu;
  enum class Fate : uint8_t { Listed, LeftOut, Unsettled };
  // Listed: text holds the listed name, a TAB and the stamp; path holds the
  // path joined by slashes when it differs from the listed name (other
  // separators aside). Otherwise text holds the path and path is kSame.
  struct Entry {
    FileState state;
    uint32_t text = 0;
    uint32_t path = kSame;
    uint16_t nameLength = 0;
    uint16_t textLength = 0;
    uint16_t pathLength = 0;
    Fate fate = Fate::Listed;
  };

  void Add(FolderFile& file, int64_t now);
  void AddOthers(const FolderContents& contents);
  void Drop(uint32_t slot);
  uint32_t Store(std::string_view bytes);
  void CompactIfWasteful();
  std::string_view NameOf(const Entry& entry) const;
  std::string_view TextOf(const Entry& entry) const;
  // The path joined by slashes, through the bytes it is kept in: a listed
  // name with no path of its own is the path with backslashes for slashes
  // (no part of a listed name holds a backslash).
  struct PathBytes {
    std::string_view bytes;
    bool mapped = false;
  };
  PathBytes PathBytesOf(const Entry& entry) const;
  int ComparePath(const Entry& entry, std::string_view path) const;
  std::string PathOf(const Entry& entry, char separator) const;
  size_t LowerBoundByPath(std::string_view path) const;

  std::shared_ptr<const OpenFolder> held_;
  std::string folder_;  // the path that leads to the held folder
  const CodePage* names_;
  FileIdentity ownLog_;
  uint32_t ownLogSlot_ = kNoSlot;
  PublicationState* stamps_;
  int64_t quietNs_ = 0;
  std::string arena_;
  size_t waste_ = 0;
  std::vector<Entry> entries_;
  std::vector<uint32_t> free_;
  std::vector<uint32_t> byPath_;                       // every entry, by path
  std::vector<uint32_t> byName_;                       // the listed ones, by listed name
  std::unordered_map<uint32_t, std::string> reasons_;  // of the left-out ones
  std::set<uint32_t> unsettled_;
  std::map<std::string, std::string> others_;  // links, special files, folders not read: why
  KeptRelease release_;
};

}  // namespace server
