#pragma once
// What kivo_download says: why it refuses the name of the file, and why a download failed. Every
// text is one line; the program escapes it as the log escapes its lines (platform LogRedaction.h)
// before it prints it.
#include <string>

#include "download_engine/RIRTypes.h"

namespace kivo_download {

// Where the name of the file comes from.
enum class NameSource {
  kOption,  // --name=NAME
  kUrl,     // the last segment of the URL's path
};

// What makes `name` no name for the file in FOLDER, or an empty text. Refused: bytes that are not
// UTF-8 (an overlong form, a surrogate, a code point past U+10FFFF, a sequence cut short), a control
// character (C0, DEL or C1: U+0080 .. U+009F), a Unicode bidirectional control (U+061C, U+200E, U+200F, U+202A .. U+202E, U+2066 ..
// U+2069; "invoice<U+202E>txt.exe" is shown as "invoiceexe.txt"), "." and "..", a "/", and a "-"
// first, which other programs take for an option. The text names the option or the URL's segment
// and, for a name from the URL, says to name the file with --name=NAME; it shows the name only
// when it is UTF-8 and holds no control character of either kind.
std::string NameProblem(const std::string& name, NameSource source);

// FOLDER/NAME, the path the file gets.
std::string TargetPath(const std::string& folder, const std::string& name);

// The error of a download whose file name is already taken in FOLDER (by a file, a folder or a
// link): error -100 with the code 0, the error the engine reports when such a file appears before
// the download gets its final name. A later run meets it again.
ErrorStruct NameTakenError();

// The line that says why the download of `input` failed with `error`, after "kivo_download: ":
// "download failed: error <type>, <type in words> (code <code>): <detail>", and, where a later run
// with the same folder resumes the download, that it does. Two errors say more than their code:
// a name taken in FOLDER says that the file is already in that folder (and is kept), and error -45
// with the code 200 says that the server did not honour the byte range (it answered a request for
// a part of the file with the whole file), not that the connection failed.
std::string FailureText(const ErrorStruct& error, const RIRInputStruct& input);

}  // namespace kivo_download
