/*
 * Keeps, in a state folder, the time each name has been listed under, so that a new version of a
 * name never gets a stamp earlier than one listed before. Open makes the folder, creates its lock
 * file and, with the lock held, reads the recorded zone and the stamps file, an append-only file
 * of lines that Take folds into listed_ one by one. ListedTime answers from listed_ and queues new
 * lines in pending_. Flush, again under the lock, first reads what other runs appended, then
 * appends pending_, syncs it, and compacts once lines far outnumber names. ChooseZone settles the
 * zone from --zone, TZ and the recorded zone; Open must come before the other calls.
 */
#include "server/publication_state.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "platform/file_time.h"
#include "server/file_writing.h"

namespace server {

namespace {

// The first line of every stamps file; ReadStamps refuses a file that begins otherwise. Its length
// is taken as sizeof minus the closing NUL.
constexpr char kStampsHeader[] = "farnolix-server stamps 1\n";
constexpr uint64_t kTicksPerSecond = static_cast<uint64_t>(platform::kFileTimeTicksPerSecond);
// The stamps file is written anew, one line a name, once it holds this many
// lines more than twice its names.
constexpr size_t kCompactionSlack = 4096;
// The most that one reading takes in at once, 1 GiB; a larger unread part is refused as no stamps
// file.
constexpr size_t kLongestStamps = size_t{1} << 30;

// Drops the part of a second: with T ticks a second, 3T+5 becomes 3T.
uint64_t WholeSeconds(uint64_t fileTime) {
  return fileTime / kTicksPerSecond * kTicksPerSecond;
}

// A name as a line holds it: a line end, a backslash and every control byte
// as \xNN.
std::string EscapedName(const std::string& name) {
  // Only upper-case digits are written, and HexDigit reads only those back; a line feed becomes
  // \x0A and a backslash \x5C. Blanks stay, since the name is the line's last field.
  static const char kHex[] = "0123456789ABCDEF";
  std::string text;
  for (char c : name) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F || c == '\\') {
      text += "\\x";
      text += kHex[byte >> 4];
      text += kHex[byte & 15];
    } else {
      text += c;
    }
  }
  return text;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool UnescapedName(std::string_view text, std::string& name) {
  name.clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      name += text[i];
      continue;
    }
    // The backslash needs "x" and two digits after it, so a trailing "\x0" fails the line.
    if (i + 3 >= text.size() || text[i + 1] != 'x') return false;
    int high = HexDigit(text[i + 2]), low = HexDigit(text[i + 3]);
    if (high < 0 || low < 0) return false;
    name += static_cast<char>(high * 16 + low);
    i += 3;
  }
  // An empty name makes the line damaged.
  return !name.empty();
}

// The listed time (instant), the length, the last-write and change times
// (nanoseconds), device and inode, then the name.
std::string StampLine(const std::string& name, const FileState& version, uint64_t time) {
  // The time goes out as whole seconds since 1970; ParseStampLine turns it back into a file time
  // on the whole second.
  return std::to_string(platform::InstantOfFileTime(time)) + " " + std::to_string(version.length) +
         " " + std::to_string(version.modifiedNs) + " " + std::to_string(version.changedNs) + " " +
         std::to_string(version.device) + " " + std::to_string(version.inode) + " " +
         EscapedName(name) + "\n";
}

// Takes one number that ends in a blank, of 1 to 20 characters; text after the digits or a value
// out of range (strtoll sets errno) fails it, and the line is then left as it was.
bool TakeNumber(std::string_view& line, int64_t& value) {
  size_t blank = line.find(' ');
  if (blank == std::string_view::npos || blank == 0 || blank > 20) return false;
  std::string digits(line.substr(0, blank));
  char* end = nullptr;
  errno = 0;
  long long parsed = std::strtoll(digits.c_str(), &end, 10);
  if (errno != 0 || end != digits.c_str() + digits.size()) return false;
  value = parsed;
  line.remove_prefix(blank + 1);
  return true;
}

// Six numbers, then the rest of the line is the escaped name, blanks included.
bool ParseStampLine(std::string_view line, std::string& name, FileState& version, uint64_t& time) {
  int64_t fields[6] = {};
  for (int64_t& field : fields)
    if (!TakeNumber(line, field)) return false;
  uint64_t fileTime = 0;
  // An instant before 1601 has no file time.
  if (fields[0] < -platform::kSecondsFrom1601To1970) return false;
  fileTime = static_cast<uint64_t>(fields[0] + platform::kSecondsFrom1601To1970) * kTicksPerSecond;
  time = fileTime;
  version = {};
  version.length = fields[1];
  version.modifiedNs = fields[2];
  version.changedNs = fields[3];
  version.device = static_cast<uint64_t>(fields[4]);
  version.inode = static_cast<uint64_t>(fields[5]);
  return UnescapedName(line, name);
}

// The inode of the file at the path; 0 when there is none.
uint64_t InodeAt(const std::string& path) {
  struct stat info {};
  // Flush compares this with the inode it opened, to see that another run's Compact replaced the
  // file.
  return stat(path.c_str(), &info) == 0 ? static_cast<uint64_t>(info.st_ino) : 0;
}

// Holds the state folder's lock while it lives.
class HeldLock {
 public:
  // Blocks until the lock is exclusive, trying again when a signal interrupts the wait.
  explicit HeldLock(int fd) : fd_(fd) {
    while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~HeldLock() { flock(fd_, LOCK_UN); }
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;

 private:
  int fd_;
};

// The zone's name without the leading colon that TZ may give it.
std::string ZoneName(const std::string& zone) {
  // So ":Europe/Madrid" and "Europe/Madrid" compare equal.
  return zone.starts_with(':') ? zone.substr(1) : zone;
}

}  // namespace

// The same version needs the same length and last-write time. The change time is compared only
// when device and inode match too, because a copy of the same bytes elsewhere has a change time of
// its own.
bool IsSameVersion(const FileState& listed, const FileState& now) {
  if (listed.length != now.length || listed.modifiedNs != now.modifiedNs) return false;
  bool sameFile = listed.device == now.device && listed.inode == now.inode;
  return !sameFile || listed.changedNs == now.changedNs;
}

// With file times in seconds: own 5.7 becomes 5; not listed before, 5 is taken; listed before with
// latest 5, 6 is taken; with latest 3, 5 is taken.
uint64_t LaterListedTime(uint64_t ownTime, bool listedBefore, uint64_t latestListed) {
  uint64_t own = WholeSeconds(ownTime);
  if (!listedBefore || own > latestListed) return own;
  return latestListed + kTicksPerSecond;
}

Outcome PublicationState::Open(const std::string& folder) {
  folder_ = folder;
  // An empty folder keeps no state: nothing is read or written.
  if (folder.empty()) return Outcome::Done();
  if (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST)
    return SystemProblem("cannot make the state folder", folder);
  lock_.Reset(open((folder + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (!lock_) return SystemProblem("cannot write in the state folder", folder);
  HeldLock held(lock_.Get());
  platform::Descriptor zoneFile(open((folder + "/zone").c_str(), O_RDONLY | O_CLOEXEC));
  if (zoneFile) {
    std::string text;
    if (!ReadRestOfOpenFile(zoneFile.Get(), 4096, text))
      return SystemProblem("cannot read", folder + "/zone");
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    zone_ = text;
  } else if (errno != ENOENT) {
    return SystemProblem("cannot read", folder + "/zone");
  }
  return ReadStamps(true);
}

// From the start it reopens the file and reads it whole; otherwise only what was appended past
// readUpTo_. O_APPEND makes every write go to the file's end, after other runs' lines.
Outcome PublicationState::ReadStamps(bool fromStart) {
  std::string path = folder_ + "/stamps";
  if (fromStart || !stamps_) {
    stamps_.Reset(open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (!stamps_) return SystemProblem("cannot open", path);
    struct stat info {};
    if (fstat(stamps_.Get(), &info) != 0) return SystemProblem("cannot read", path);
    stampsInode_ = static_cast<uint64_t>(info.st_ino);
    readUpTo_ = 0;
    lines_ = 0;
  }
  struct stat info {};
  if (fstat(stamps_.Get(), &info) != 0) return SystemProblem("cannot read", path);
  // A new, empty file gets the header before anything else.
  if (info.st_size == 0 && readUpTo_ == 0) {
    // A new state: the header says what the file is.
    if (write(stamps_.Get(), kStampsHeader, sizeof kStampsHeader - 1) !=
        static_cast<ssize_t>(sizeof kStampsHeader - 1))
      return SystemProblem("cannot write", path);
    readUpTo_ = sizeof kStampsHeader - 1;
    return Outcome::Done();
  }
  // Nothing was appended since the last reading.
  if (info.st_size <= readUpTo_) return Outcome::Done();
  if (static_cast<uint64_t>(info.st_size - readUpTo_) > kLongestStamps)
    return Outcome::Failed(path + " is too large to be a file of stamps");
  std::string text(static_cast<size_t>(info.st_size - readUpTo_), '\0');
  size_t got = 0;
  // Reads until the bytes that fstat promised are in, or the file ends sooner.
  while (got < text.size()) {
    size_t read = ReadFromOpenFileAt(stamps_.Get(), text.data() + got, text.size() - got,
                                     static_cast<uint64_t>(readUpTo_) + got);
    if (read == 0) break;
    got += read;
  }
  text.resize(got);
  size_t at = 0;
  if (readUpTo_ == 0) {
    if (!text.starts_with(kStampsHeader))
      return Outcome::Failed(path +
                             " is no file of stamps that farnolix-server wrote; move it "
                             "away (stamps of changed files may then go back once)");
    at = sizeof kStampsHeader - 1;
  }
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) {
      // A line cut short by a run that ended while it wrote (every run
      // writes with the lock held, as this one reads): dropped, so that the
      // next line begins a line of its own.
      if (ftruncate(stamps_.Get(), readUpTo_ + static_cast<int64_t>(at)) != 0)
        return SystemProblem("cannot write", path);
      break;
    }
    std::string name;
    FileState version;
    uint64_t time = 0;
    if (!ParseStampLine(std::string_view(text).substr(at, end - at), name, version, time))
      return Outcome::Failed(path + " holds a damaged line at byte " +
                             std::to_string(readUpTo_ + static_cast<int64_t>(at)) +
                             "; move it away (stamps of changed files may then go back once)");
    // Lines are taken in file order, so a later line for a name overrides an earlier one as Take
    // decides.
    Take(name, version, time);
    ++lines_;
    at = end + 1;
  }
  // Only whole lines count as read; a cut tail was truncated above and is not counted.
  readUpTo_ += static_cast<int64_t>(at);
  return Outcome::Done();
}

// For a known name the same version keeps the later of its two times and another version takes the
// new time. latest keeps the greatest time the name was ever listed under, whatever the version.
void PublicationState::Take(const std::string& name, const FileState& version, uint64_t time) {
  auto [it, added] = listed_.try_emplace(name);
  Listed& listed = it->second;
  if (!added && IsSameVersion(listed.version, version)) {
    listed.time = std::max(listed.time, time);
  } else {
    listed.time = time;
  }
  listed.version = version;
  listed.latest = std::max(listed.latest, time);
}

// A known version keeps the time it was listed under; anything else gets a time past the name's
// latest, taken and queued as a line.
uint64_t PublicationState::ListedTime(const std::string& name, const FileState& version) {
  auto found = listed_.find(name);
  if (found != listed_.end() && IsSameVersion(found->second.version, version)) {
    Listed& listed = found->second;
    // The same version found elsewhere (another inode): kept as that file,
    // so that a later rewrite of it in place is told apart.
    if (!(listed.version == version)) {
      listed.version = version;
      // Kept() decides whether the changed device and inode are queued for the stamps file.
      if (Kept()) pending_ += StampLine(name, version, listed.time);
    }
    return listed.time;
  }
  bool before = found != listed_.end();
  uint64_t time =
      LaterListedTime(LastWriteFileTime(version), before, before ? found->second.latest : 0);
  Take(name, version, time);
  if (Kept()) pending_ += StampLine(name, version, time);
  return time;
}

// Nothing queued, or no state kept: done without taking the lock.
Outcome PublicationState::Flush() {
  if (!Kept() || pending_.empty()) return Outcome::Done();
  std::string path = folder_ + "/stamps";
  HeldLock held(lock_.Get());
  // What other runs wrote meanwhile comes first, this run's lines after it:
  // they were listed later.
  std::string mine = std::move(pending_);
  pending_.clear();
  // A replaced file is read anew from its start, and what is known is forgotten first.
  bool replaced = InodeAt(path) != stampsInode_;
  if (replaced) listed_.clear();
  Outcome read = ReadStamps(replaced);
  // Own lines stay queued for the next Flush when the reading fails.
  if (!read.Succeeded()) {
    pending_ = std::move(mine);
    return read;
  }
  size_t at = 0;
  // Own lines are taken again after the other runs' lines, so that they prevail, and are counted
  // as lines of the file.
  while (at < mine.size()) {
    size_t end = mine.find('\n', at);
    std::string name;
    FileState version;
    uint64_t time = 0;
    if (ParseStampLine(std::string_view(mine).substr(at, end - at), name, version, time))
      Take(name, version, time);
    ++lines_;
    at = end + 1;
  }
  size_t written = 0;
  while (written < mine.size()) {
    ssize_t wrote = write(stamps_.Get(), mine.data() + written, mine.size() - written);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) {
      // Kept whole for the next Flush, which first drops a line cut short.
      Outcome problem = SystemProblem("cannot write", path);
      pending_ = std::move(mine);
      return problem;
    }
    written += static_cast<size_t>(wrote);
  }
  if (fdatasync(stamps_.Get()) != 0) {
    Outcome problem = SystemProblem("cannot write", path);
    pending_ = std::move(mine);
    return problem;
  }
  // The appended lines are read already and are not read back at the next Flush.
  readUpTo_ += static_cast<int64_t>(mine.size());
  // With 1000 names compaction starts above 6096 lines, at 6097.
  if (lines_ > 2 * listed_.size() + kCompactionSlack) return Compact();
  return Outcome::Done();
}

// Writes one line a name into a draft and moves it over the stamps file
// (with the lock held).
Outcome PublicationState::Compact() {
  // Built from listed_ alone. A name's line with an empty state and its latest time comes before
  // its real line, so that a reading takes the latest from the first and the version and time from
  // the second.
  std::string text = kStampsHeader;
  for (const auto& [name, listed] : listed_) {
    // A later time listed for an earlier version stays known.
    if (listed.latest > listed.time) text += StampLine(name, FileState{}, listed.latest);
    text += StampLine(name, listed.version, listed.time);
  }
  std::string path = folder_ + "/stamps";
  Outcome replaced = ReplaceFile(path, path + ".new", text);
  if (!replaced.Succeeded()) return replaced;
  // Read back from the start, so that listed_, the line count and the file's inode match the new
  // file.
  listed_.clear();
  return ReadStamps(true);
}

Outcome PublicationState::RecordZone(const std::string& zone) {
  zone_ = zone;
  if (!Kept()) return Outcome::Done();
  // The file is replaced under the lock, so no other run reads it half written.
  HeldLock held(lock_.Get());
  std::string path = folder_ + "/zone";
  return ReplaceFile(path, path + ".new", zone + "\n");
}

bool IsKnownZone(const std::string& zone) {
  std::string name = ZoneName(zone);
  // An empty name or one over 200 characters is refused.
  if (name.empty() || name.size() > 200) return false;
  // A POSIX rule: a name of three letters or more (or one in angle
  // brackets), then the offset.
  size_t letters = 0;
  // In "<+03>-3" letters becomes 5, the place after '>', where the '-' of the offset stands.
  if (name[0] == '<') {
    letters = name.find('>');
    if (letters != std::string::npos) ++letters;
  } else {
    // "CET-1" stops at 3 with '-' there and is a rule; "UTC" stops at its end, is no rule, and
    // goes on to the database checks.
    while (letters < name.size() && ((name[letters] >= 'A' && name[letters] <= 'Z') ||
                                     (name[letters] >= 'a' && name[letters] <= 'z')))
      ++letters;
  }
  if (letters != std::string::npos && letters >= 3 && letters < name.size() &&
      (name[letters] == '+' || name[letters] == '-' ||
       (name[letters] >= '0' && name[letters] <= '9')))
    return true;
  struct stat info {};
  // A zone file named by its path, as TZ may name one.
  if (name[0] == '/') return stat(name.c_str(), &info) == 0 && S_ISREG(info.st_mode);
  // A name of the zone database: a file below its folder, reached without "..".
  if (name.find("..") != std::string::npos) return false;
  // TZDIR, when set and not empty, names the database folder instead of /usr/share/zoneinfo.
  const char* database = std::getenv("TZDIR");
  std::string path =
      std::string(database != nullptr && *database != '\0' ? database : "/usr/share/zoneinfo") +
      "/" + name;
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

Outcome ChooseZone(const std::string& given, const char* environmentTz, PublicationState& state,
                   ZoneChoice& choice) {
  choice = {};
  std::string fromEnvironment = environmentTz != nullptr ? environmentTz : "";
  // --zone wins over TZ, and source names whichever was used for the messages.
  std::string zone = !given.empty() ? given : fromEnvironment;
  const char* source = !given.empty() ? "--zone" : "TZ";
  const std::string& recorded = state.Zone();
  std::string where = state.Kept() ? state.Folder() + "/zone" : "";
  if (!recorded.empty()) {
    // A recorded zone binds the publication: a different given or environment zone fails, and no
    // zone takes the recorded one.
    if (!zone.empty() && ZoneName(zone) != ZoneName(recorded))
      return Outcome::Failed("the publication's stamps are in the zone " + recorded +
                             " (recorded in " + where + "), not in " + zone + " (" + source +
                             "): give --zone " + recorded + " or no zone, or move " +
                             state.Folder() + " away to begin anew");
    choice.zone = recorded;
    choice.note = "stamps in the zone " + recorded + " (recorded in " + where + ")";
    return Outcome::Done();
  }
  // Without any zone the choice is left empty, with a warning, and stamps fall to the system's
  // local time.
  if (zone.empty()) {
    choice.warning = true;
    choice.note =
        "no zone: neither --zone nor TZ gives one" +
        std::string(state.Kept() ? " and " + where + " records none" : "") +
        "; stamps are in the system's local time, which another run or machine may not share: "
        "give --zone (the customers' zone, such as Europe/Madrid)";
    return Outcome::Done();
  }
  // The system would list in UTC for a zone it does not know, without a word.
  if (!given.empty() && !IsKnownZone(given))
    return Outcome::Failed(
        "--zone takes a zone of the system's zone database (such as "
        "Europe/Madrid) or a POSIX rule, not " +
        given);
  if (!IsKnownZone(zone))
    return Outcome::Failed("TZ gives " + zone +
                           ", which is no zone of the system's zone database (such as "
                           "Europe/Madrid) nor a POSIX rule");
  choice.zone = zone;
  if (!state.Kept()) {
    choice.note = "stamps in the zone " + zone + " (" + source +
                  "); no state folder (--state) records it for the publication's other runs";
    return Outcome::Done();
  }
  // The first zone chosen is recorded, so that later runs must use it.
  Outcome recordedNow = state.RecordZone(zone);
  if (!recordedNow.Succeeded()) return recordedNow;
  choice.note = "stamps in the zone " + zone + " (" + source + ", recorded in " + where + ")";
  return Outcome::Done();
}

}  // namespace server
