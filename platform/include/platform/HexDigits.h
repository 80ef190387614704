#pragma once
// Hexadecimal digits, as percent-encoded addresses and similar texts carry them.

namespace kivo::platform {

// The value of the hexadecimal digit `c` ("0"-"9", "a"-"f", "A"-"F"), or -1 for any other character.
constexpr int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace kivo::platform
