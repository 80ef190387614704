#pragma once
// The page's locale dictionaries (Contents/Resources/Dictionary/<locale>.json) as text. They ship in
// UTF-8 or in UTF-16 (the French one is UTF-16 with a byte-order mark); every reader of them, the
// page's mediator and the line of a failed run alike, decodes them here, so that all read the same
// words.
#include <string>

namespace kivo {

// The dictionary's bytes as UTF-8: UTF-16 text (told by its byte-order mark, else little-endian when
// the bytes hold NULs) decoded; other text (UTF-8, with or without its mark) as it is, without the mark.
std::string DictionaryText(const std::string& bytes);

}  // namespace kivo
