#pragma once
// The name of a file that is named after a web address. Only the last segment of the address's path
// gives it: the query, the fragment and the segment's parameters (";name=value") never take part, as
// a signed address carries its secret there, and neither do the user information and the host.
#include <string>
#include <string_view>

namespace kivo::platform {

// The file name `url` gives, in `name`: the last segment of its path (the text after the path's
// last "/", or the whole path when it has none), percent-decoded. `url` is an absolute address
// ("scheme://authority/path?query#fragment") or a reference without a scheme: one that starts with
// "//" has an authority too ("//host/path"); any other has none, and its path starts at its first
// character ("dir/file.bin?x=1", "file.bin", "/dir/file.bin"). An authority never counts as path.
//
// A segment that gives no usable name is refused rather than replaced by a made-up one: an empty
// one ("https://host/dir/", "https://host"), "." or "..", or one that holds "/" or a control
// character (NUL included) once decoded. Then the result is false, `name` is empty and `problem`
// says why; otherwise `problem` is empty.
bool FileNameFromUrl(std::string_view url, std::string& name, std::string& problem);

}  // namespace kivo::platform
