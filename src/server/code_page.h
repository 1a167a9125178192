// The single-byte code pages that Windows programs name files in, for a folder
// whose names are stored in UTF-8: a name converted into the code page that the
// clients' file calls take, and the letter case that Windows does not tell
// apart in such a name.
#pragma once

#include <cstdint>
#include <string>

namespace server {

struct CodePage {
  const char* name = "";  // as the command line names it: windows-1252, 850
  // The character of each byte from 0x80 up; 0 where the code page has none.
  const char32_t* upperHalf = nullptr;
};

// The code page that a name such as "windows-1252", "cp1252", "1252", "850" or
// "cp850" names (letter case aside); nullptr for none that is known.
const CodePage* FindCodePage(const std::string& name);

// The code pages known, for a message that lists them.
std::string KnownCodePages();

// The code page that names are taken in when none is given: the Windows code
// page of Western European systems.
const CodePage& DefaultCodePage();

// Converts a UTF-8 name into the code page. The result is empty when the
// name is converted; otherwise it says why not (the name is no UTF-8, or
// holds a character that the code page cannot hold).
std::string FromUtf8(const CodePage& page, const std::string& utf8, std::string& converted);

// The name back in UTF-8; bytes that the code page leaves undefined come out
// as U+FFFD.
std::string ToUtf8(const CodePage& page, const std::string& bytes);

// The name with every letter in the case that Windows compares file names in,
// as UTF-8: two names that Windows takes for the same file fold alike.
std::string FoldedForWindows(const CodePage& page, const std::string& bytes);

// The character that each byte folds to, as FoldedForWindows folds it: two
// names fold alike exactly when they are of one length and their bytes fold
// to the same characters one by one.
struct CaseFold {
  char32_t of[256] = {};
};
CaseFold CaseFoldOf(const CodePage& page);

// Whether any byte of the text lies above 127.
bool HasNonAscii(const std::string& text);

}  // namespace server
