/*
 * Keeps the entries of one followed folder between readings and turns them into the list that is
 * served. Each file becomes an Entry in a reusable slot, and its name, listing text and, when it
 * differs, path bytes live as offsets into one arena string. byPath_ orders every slot by path,
 * and byName_ orders the listed slots by name. ReadWhole fills all of this from a walk, while
 * Forget followed by ReadPath replaces the entries at and below one path and merges the new slots
 * into both orders. MakeList then applies case clashes, reasons, unsettled files and the release
 * to produce a KeptList.
 */
#include "server/kept_folder.h"

#include <algorithm>

#include "list/list_line.h"
#include "list/listed_name.h"
#include "platform/file_time.h"
#include "stamp/stamp_text.h"

namespace server {

namespace {

// The arena is made anew once this share of it is no entry's any more.
constexpr size_t kSmallestCompaction = size_t{1} << 20;

// Every separator splits, so empty parts stay: "a/b" gives {"a","b"}, "a/" gives {"a",""} and an
// empty text gives {""}.
std::vector<std::string> SplitAt(std::string_view text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t end = text.find(separator, start);
    parts.emplace_back(text.substr(start, end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

std::string WithSeparator(std::string_view path, char from, char to) {
  std::string changed(path);
  std::replace(changed.begin(), changed.end(), from, to);
  return changed;
}

// Strictly below only: with folder "a", "a/b" is below, while "a", "ab" and "a-c" are not.
bool IsBelow(std::string_view path, std::string_view folder) {
  return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

// The file stamp of the instant the release signed a file with.
std::string SignedStamp(const SignedEntry& entry) {
  // The release's instant goes through a file time, so a signed line uses the same stamp text as a
  // listed file's.
  uint64_t signedTime = 0;
  stamp::InstantToFileTime(entry.facts.instant, signedTime);
  return stamp::FileTimeToStamp(signedTime);
}

}  // namespace

// The binary search relies on served being ordered by name bytes, which MakeList keeps by filling
// it in byName_ order.
bool KeptList::Find(std::string_view name, std::vector<std::string>& components,
                    FileState& state) const {
  auto found = std::lower_bound(
      served.begin(), served.end(), name, [&](const Served& file, std::string_view wanted) {
        return std::string_view(text).substr(file.name, file.nameLength) < wanted;
      });
  if (found == served.end() ||
      std::string_view(text).substr(found->name, found->nameLength) != name)
    return false;
  // A zero path length means the file's path is its listed name with backslashes; otherwise the
  // path was stored apart in paths.
  std::string_view path = found->pathLength == 0
                              ? std::string_view(text).substr(found->name, found->nameLength)
                              : std::string_view(paths).substr(found->path, found->pathLength);
  // The components come back split at backslashes, the separator PathOf gives paths kept for the
  // list.
  components = SplitAt(path, '\\');
  state = found->state;
  return true;
}

bool KeptList::Lists(std::string_view name) const {
  std::vector<std::string> components;
  FileState state;
  return Find(name, components, state);
}

// folder_ is the opened folder's path, or empty when no folder is held.
KeptFolder::KeptFolder(std::shared_ptr<const OpenFolder> folder, const CodePage* names,
                       FileIdentity ownLog, PublicationState* stamps)
    : held_(std::move(folder)),
      folder_(held_ != nullptr ? held_->Path() : ""),
      names_(names),
      ownLog_(ownLog),
      stamps_(stamps) {}

// For a listed entry the text is the listed name, a tab and the stamp, so the name is a prefix of
// the text; for the others name and text are both the path.
std::string_view KeptFolder::NameOf(const Entry& entry) const {
  return std::string_view(arena_).substr(entry.text, entry.nameLength);
}

std::string_view KeptFolder::TextOf(const Entry& entry) const {
  return std::string_view(arena_).substr(entry.text, entry.textLength);
}

// When no separate path is kept, a listed entry's name stands for its path with backslashes, and
// mapped asks the comparison to read them as slashes.
KeptFolder::PathBytes KeptFolder::PathBytesOf(const Entry& entry) const {
  if (entry.path != kSame) return {std::string_view(arena_).substr(entry.path, entry.pathLength)};
  return {NameOf(entry), entry.fate == Fate::Listed};
}

namespace {

// Bytes compare unsigned, after mapping backslashes to slashes on a mapped side: listed "a\\b"
// equals path "a/b", and "a-c" sorts before "a/b" because '-' is below '/'.
int ComparePaths(std::string_view a, bool aMapped, std::string_view b, bool bMapped) {
  size_t common = std::min(a.size(), b.size());
  for (size_t i = 0; i < common; ++i) {
    auto x = static_cast<unsigned char>(aMapped && a[i] == '\\' ? '/' : a[i]);
    auto y = static_cast<unsigned char>(bMapped && b[i] == '\\' ? '/' : b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

}  // namespace

int KeptFolder::ComparePath(const Entry& entry, std::string_view path) const {
  PathBytes kept = PathBytesOf(entry);
  return ComparePaths(kept.bytes, kept.mapped, path, false);
}

// The stored path uses slashes, a listed name backslashes and other names slashes, so each is
// converted from its own separator.
std::string KeptFolder::PathOf(const Entry& entry, char separator) const {
  if (entry.path != kSame)
    return WithSeparator(std::string_view(arena_).substr(entry.path, entry.pathLength), '/',
                         separator);
  if (entry.fate == Fate::Listed) return WithSeparator(NameOf(entry), '\\', separator);
  return WithSeparator(NameOf(entry), '/', separator);
}

// byPath_ must be sorted by ComparePath's order, which ReadWhole and ReadPath restore after adding
// slots.
size_t KeptFolder::LowerBoundByPath(std::string_view path) const {
  auto found = std::lower_bound(byPath_.begin(), byPath_.end(), path,
                                [&](uint32_t slot, std::string_view wanted) {
                                  return ComparePath(entries_[slot], wanted) < 0;
                                });
  return static_cast<size_t>(found - byPath_.begin());
}

// Store returns the offset where the bytes start; the arena only grows here, and nothing is shared
// between entries.
uint32_t KeptFolder::Store(std::string_view bytes) {
  uint32_t at = static_cast<uint32_t>(arena_.size());
  arena_.append(bytes);
  return at;
}

void KeptFolder::Add(FolderFile& file, int64_t now) {
  // The server's own log is matched by device and inode, so it is left out whatever name or path
  // it has.
  bool ownLog = ownLog_ && FileIdentity{file.state.device, file.state.inode} == ownLog_;
  FileLook look;
  if (ownLog) {
    look.fate = FileLook::Fate::LeftOut;
    look.reason = "the server's own log";
  } else {
    look = LookAtFile(folder_, file, names_, now, quietNs_, stamps_);
  }
  // A manifest gets no entry, which keeps it out of the list and out of every reason reported.
  if (look.fate == FileLook::Fate::Manifest) return;
  Entry entry;
  entry.state = file.state;
  std::string path = listing::JoinedName(file.components, '/');
  if (look.fate == FileLook::Fate::Listed) {
    entry.fate = Fate::Listed;
    entry.nameLength = static_cast<uint16_t>(look.listed.size());
    // nameLength covers only the listed name; textLength also covers the tab and the stamp.
    entry.text = Store(look.listed + "\t" + look.stamp);
    entry.textLength = static_cast<uint16_t>(arena_.size() - entry.text);
    // A path is stored apart only when the listed name is not the path with backslashes, such as
    // after a change of code page; otherwise entry.path stays kSame.
    if (look.listed != WithSeparator(path, '/', '\\')) {
      entry.path = Store(path);
      entry.pathLength = static_cast<uint16_t>(path.size());
    }
  } else {
    // Entries not listed keep their slash path as their text, and it is also their name.
    entry.fate = look.fate == FileLook::Fate::Unsettled ? Fate::Unsettled : Fate::LeftOut;
    entry.text = Store(path);
    entry.nameLength = entry.textLength = static_cast<uint16_t>(path.size());
  }
  // Slots freed by Drop are reused before entries_ grows, so a slot number stays valid only until
  // it is dropped.
  uint32_t slot = 0;
  if (free_.empty()) {
    slot = static_cast<uint32_t>(entries_.size());
    entries_.push_back(entry);
  } else {
    slot = free_.back();
    free_.pop_back();
    entries_[slot] = entry;
  }
  if (entry.fate == Fate::LeftOut) reasons_[slot] = std::move(look.reason);
  if (ownLog) ownLogSlot_ = slot;
  if (entry.fate == Fate::Unsettled) unsettled_.insert(slot);
  // Both orders get the slot at their end, unsorted; ReadWhole and ReadPath sort them afterwards.
  byPath_.push_back(slot);
  if (entry.fate == Fate::Listed) byName_.push_back(slot);
}

void KeptFolder::AddOthers(const FolderContents& contents) {
  // Things the walk passed over get no entry: they are kept by path, with a reason, only to be
  // reported as left out.
  for (const std::string& path : contents.passedOver) others_[path] = "a link or a special file";
  for (const std::string& path : contents.unreadable)
    others_[path] = "a folder that may not be read";
  for (const std::string& path : contents.unreadableFiles)
    others_[path] = "a file that may not be read";
  for (const std::string& path : contents.tooDeep)
    others_[path] = "a folder too deep: every name in it is too long";
}

FolderRead KeptFolder::ReadWhole(int64_t quietNs, const FolderVisitor& visit) {
  quietNs_ = quietNs;
  int64_t now = RealTimeNs();
  FolderContents contents;
  // Add runs for each file the walk meets, all with the same time, so the settling check for every
  // file in one reading uses one instant.
  FolderRead read = ReadFolder(
      folder_, kLongestPublishedName, contents, visit, [&](FolderFile& file) { Add(file, now); },
      '/');
  AddOthers(contents);
  // Paths are compared after mapping listed names' backslashes, so both kinds of entry share one
  // order with Forget and LowerBoundByPath.
  std::sort(byPath_.begin(), byPath_.end(), [&](uint32_t a, uint32_t b) {
    PathBytes x = PathBytesOf(entries_[a]);
    PathBytes y = PathBytesOf(entries_[b]);
    return ComparePaths(x.bytes, x.mapped, y.bytes, y.mapped) < 0;
  });
  std::sort(byName_.begin(), byName_.end(),
            [&](uint32_t a, uint32_t b) { return NameOf(entries_[a]) < NameOf(entries_[b]); });
  return read;
}

// Drop only frees the slot and its side records; the caller removes it from byPath_.
void KeptFolder::Drop(uint32_t slot) {
  Entry& entry = entries_[slot];
  if (entry.fate == Fate::Listed) {
    auto found = std::lower_bound(
        byName_.begin(), byName_.end(), NameOf(entry),
        [&](uint32_t other, std::string_view name) { return NameOf(entries_[other]) < name; });
    // Only the first slot with an equal name is found, so it is erased only when it is this slot.
    if (found != byName_.end() && *found == slot) byName_.erase(found);
  }
  reasons_.erase(slot);
  unsettled_.erase(slot);
  if (slot == ownLogSlot_) ownLogSlot_ = kNoSlot;
  // The dropped bytes stay in the arena; the count decides when CompactIfWasteful rebuilds it.
  waste_ += entry.textLength + (entry.path != kSame ? entry.pathLength : 0);
  free_.push_back(slot);
}

void KeptFolder::Forget(const std::string& path) {
  // The exact entry goes first, then every entry under "path/"; both byPath_ ranges are found by
  // binary search.
  size_t at = LowerBoundByPath(path);
  if (at < byPath_.size() && ComparePath(entries_[byPath_[at]], path) == 0) {
    Drop(byPath_[at]);
    byPath_.erase(byPath_.begin() + static_cast<std::ptrdiff_t>(at));
  }
  // The slash keeps sibling names out: forgetting "a" drops "a/x" but not "ab".
  std::string below = path + "/";
  size_t first = LowerBoundByPath(below);
  size_t end = first;
  // Entries below a folder share the prefix "path/", so in byte order they form one run that
  // starts at its lower bound.
  while (end < byPath_.size() && ComparePath(entries_[byPath_[end]], below) >= 0 &&
         PathOf(entries_[byPath_[end]], '/').starts_with(below))
    Drop(byPath_[end++]);
  byPath_.erase(byPath_.begin() + static_cast<std::ptrdiff_t>(first),
                byPath_.begin() + static_cast<std::ptrdiff_t>(end));
  // In the map, names that start with path but are not below it, such as "a-c", sit among the
  // matches, so they are skipped; the first name without the prefix ends the run.
  for (auto it = others_.lower_bound(path); it != others_.end();) {
    if (it->first != path && !IsBelow(it->first, path)) {
      if (!it->first.starts_with(path)) break;
      ++it;
      continue;
    }
    it = others_.erase(it);
  }
  CompactIfWasteful();
}

FolderRead KeptFolder::ReadPath(const std::string& path, int64_t quietNs,
                                const FolderVisitor& visit) {
  quietNs_ = quietNs;
  int64_t now = RealTimeNs();
  FolderContents contents;
  // The sizes before the reading mark where the new slots begin in each order.
  size_t listed = byName_.size();
  size_t all = byPath_.size();
  FolderRead read = ReadFolderEntry(
      folder_, SplitAt(path, '/'), kLongestPublishedName, contents, visit,
      [&](FolderFile& file) { Add(file, now); }, '/');
  AddOthers(contents);
  // The new entries into their places.
  auto byPath = [&](uint32_t a, uint32_t b) {
    PathBytes x = PathBytesOf(entries_[a]);
    PathBytes y = PathBytesOf(entries_[b]);
    return ComparePaths(x.bytes, x.mapped, y.bytes, y.mapped) < 0;
  };
  auto byName = [&](uint32_t a, uint32_t b) { return NameOf(entries_[a]) < NameOf(entries_[b]); };
  auto pathMiddle = byPath_.begin() + static_cast<std::ptrdiff_t>(all);
  // The old part is still sorted after Forget, so only the new slots are sorted and merged in.
  std::sort(pathMiddle, byPath_.end(), byPath);
  std::inplace_merge(byPath_.begin(), pathMiddle, byPath_.end(), byPath);
  auto nameMiddle = byName_.begin() + static_cast<std::ptrdiff_t>(listed);
  std::sort(nameMiddle, byName_.end(), byName);
  std::inplace_merge(byName_.begin(), nameMiddle, byName_.end(), byName);
  return read;
}

void KeptFolder::CompactIfWasteful() {
  // Both limits must hold: with a 3 MiB arena, 1.5 MiB of waste compacts it, while 1 MiB of waste
  // does not, being under half.
  if (waste_ < kSmallestCompaction || waste_ < arena_.size() / 2) return;
  std::string arena;
  arena.reserve(arena_.size() - waste_);
  // Freed slots are marked so that their text is not copied; entries keep their slots, and only
  // their offsets change.
  std::vector<bool> free(entries_.size());
  for (uint32_t slot : free_) free[slot] = true;
  for (size_t slot = 0; slot < entries_.size(); ++slot) {
    if (free[slot]) continue;
    Entry& entry = entries_[slot];
    uint32_t text = static_cast<uint32_t>(arena.size());
    arena.append(TextOf(entry));
    if (entry.path != kSame) {
      uint32_t path = static_cast<uint32_t>(arena.size());
      arena.append(std::string_view(arena_).substr(entry.path, entry.pathLength));
      entry.path = path;
    }
    entry.text = text;
  }
  arena_ = std::move(arena);
  waste_ = 0;
}

std::vector<std::string> KeptFolder::UnsettledPaths() const {
  std::vector<std::string> paths;
  for (uint32_t slot : unsettled_) paths.push_back(PathOf(entries_[slot], '/'));
  return paths;
}

std::string KeptFolder::OwnLogPath() const {
  return ownLogSlot_ == kNoSlot ? "" : PathOf(entries_[ownLogSlot_], '/');
}

std::shared_ptr<const KeptList> KeptFolder::MakeList(Publication& report) {
  // The report starts empty so that nothing from an earlier list is carried over.
  report = {};
  // The versions about to be listed are kept before the list goes out.
  if (stamps_ != nullptr) report.stateProblem = stamps_->Flush().Problem();
  ReadManifestIfChanged(folder_, release_, names_);
  report.manifestProblem = release_.outcome.Problem();
  const Release& release = release_.release;

  // Names that clash in letter case: the first in the list's order stays.
  std::vector<uint32_t> kept;
  kept.reserve(byName_.size());
  {
    // byName_ is in name order, so of two names that clash in letter case the one earlier in that
    // order is kept.
    CaseClashes clashes(names_ != nullptr ? *names_ : DefaultCodePage());
    for (uint32_t slot : byName_) {
      if (clashes.Clashes(NameOf(entries_[slot])))
        report.leftOut.push_back({PathOf(entries_[slot], '\\'), kCaseClashReason});
      else
        kept.push_back(slot);
    }
  }
  for (const auto& [slot, reason] : reasons_)
    report.leftOut.push_back({PathOf(entries_[slot], '\\'), reason});
  for (const auto& [path, reason] : others_)
    report.leftOut.push_back({WithSeparator(path, '/', '\\'), reason});
  // Left-out names come from three sources and are sorted together by name.
  std::sort(report.leftOut.begin(), report.leftOut.end(),
            [](const LeftOutFile& a, const LeftOutFile& b) { return a.name < b.name; });
  std::set<std::string> unsettledNames;
  std::set<std::string> unsettledListed;  // under the names the list would give them
  for (uint32_t slot : unsettled_) {
    const Entry& entry = entries_[slot];
    int64_t settlesAt = entry.state.changedNs + quietNs_;
    // The first unsettled entry sets settlesAtNs; later ones replace it only when they settle
    // sooner, so it holds the earliest.
    if (report.unsettled++ == 0 || settlesAt < report.settlesAtNs) report.settlesAtNs = settlesAt;
    std::string name = PathOf(entry, '\\');
    std::string listed;
    // The name is converted to the list's code page when the conversion returns an empty result,
    // and otherwise kept as read, so it can match a signed name.
    if (names_ != nullptr && FromUtf8(*names_, name, listed).empty())
      unsettledListed.insert(std::move(listed));
    else
      unsettledListed.insert(name);
    unsettledNames.insert(std::move(name));
  }
  report.unsettledNames.assign(unsettledNames.begin(), unsettledNames.end());

  // The release's lines: every signed file is listed as signed, whatever
  // became of it; one that changed or is gone is never served, and its line
  // shows the signed time.
  std::vector<const SignedEntry*> fields(kept.size(), nullptr);
  std::vector<bool> changed(kept.size(), false);
  std::vector<const SignedEntry*> gone;
  if (!release.line.empty()) {
    ReleaseState& state = report.release;
    state.present = true;
    state.version = release.facts.version;
    state.expiry = release.facts.expiry;
    report.releaseLine = release.line;
    for (const SignedEntry& signedFile : release.files) {
      // kept is still in byName_ order, so a binary search finds a signed name among the files
      // listed.
      auto found = std::lower_bound(
          kept.begin(), kept.end(), signedFile.name,
          [&](uint32_t slot, const std::string& name) { return NameOf(entries_[slot]) < name; });
      if (found == kept.end() || NameOf(entries_[*found]) != signedFile.name) {
        gone.push_back(&signedFile);
        // A file still settling (a release being copied in) is told of once
        // it has settled, as what it then is.
        if (unsettledListed.count(signedFile.name) == 0)
          state.missingFiles.push_back(signedFile.name);
        continue;
      }
      size_t at = static_cast<size_t>(found - kept.begin());
      const Entry& entry = entries_[*found];
      fields[at] = &signedFile;
      // A signed file that changed gets its signed line below and no served entry, so it is listed
      // but never served.
      if (ChangedSinceSigning(release, signedFile, entry.state)) {
        changed[at] = true;
        state.changedFiles.push_back(signedFile.name);
      }
    }
    for (size_t i = 0; i < kept.size(); ++i)
      if (fields[i] == nullptr) state.unsignedFiles.emplace_back(NameOf(entries_[kept[i]]));
    std::stable_sort(gone.begin(), gone.end(),
                     [](const SignedEntry* a, const SignedEntry* b) { return a->name < b->name; });
  }

  auto list = std::make_shared<KeptList>();
  list->readable = true;
  list->held = held_;
  list->folder = folder_;
  size_t size = release.line.size();
  // The reserve is an estimate from each entry's text, the field and its separator, and the bytes
  // added around each line.
  for (size_t i = 0; i < kept.size(); ++i)
    size +=
        entries_[kept[i]].textLength + 2 + (fields[i] != nullptr ? fields[i]->field.size() + 1 : 0);
  for (const SignedEntry* entry : gone) size += entry->name.size() + entry->field.size() + 24;
  list->text.reserve(size);
  list->text = release.line;
  list->served.reserve(kept.size());
  size_t nextGone = 0;
  auto addGone = [&](const SignedEntry& entry) {
    list->text += listing::ListLine(entry.name, SignedStamp(entry), entry.field);
  };
  for (size_t i = 0; i < kept.size(); ++i) {
    const Entry& entry = entries_[kept[i]];
    std::string_view name = NameOf(entry);
    while (nextGone < gone.size() && gone[nextGone]->name < name) addGone(*gone[nextGone++]);
    uint32_t at = static_cast<uint32_t>(list->text.size());
    if (changed[i]) {
      list->text += listing::ListLine(name, SignedStamp(*fields[i]), fields[i]->field);
      continue;
    }
    list->text.append(TextOf(entry));
    if (fields[i] != nullptr)
      list->text.append(1, listing::kFieldSeparator).append(fields[i]->field);
    list->text += listing::kLineEnd;
    KeptList::Served served;
    served.state = entry.state;
    // The served name is the offset of the line's start, since every line written from TextOf
    // begins with the listed name.
    served.name = at;
    served.nameLength = entry.nameLength;
    // Only paths kept apart are copied, with backslashes; otherwise the path length stays zero and
    // Find uses the name.
    if (entry.path != kSame) {
      std::string path = PathOf(entry, '\\');
      served.path = static_cast<uint32_t>(list->paths.size());
      served.pathLength = static_cast<uint16_t>(path.size());
      list->paths += path;
    }
    list->served.push_back(served);
  }
  while (nextGone < gone.size()) addGone(*gone[nextGone++]);
  return list;
}

}  // namespace server
