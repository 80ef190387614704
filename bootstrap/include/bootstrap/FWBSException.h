#pragma once
// FWBSException: a failure that ends the run, carrying the exit code it stands for and a text for
// the user. what() is the standard exception's own text, not the message.
#include <cstdint>
#include <exception>
#include <string>

class FWBSException : public std::exception {
 public:
  FWBSException(const std::string& message, int32_t code) : code(code), message(message) {}
  ~FWBSException() override = default;

  int32_t code;         // 162 damaged installer files, 1 malformed message, 0 caught again at once
  std::string message;  // may be empty
};
