#pragma once
// FW::CException: the exception of the installed-products query helper. It keeps its message and code
// in fields; `what` is the standard exception's own text.
#include <exception>
#include <string>

namespace FW {

class CException : public std::exception {
 public:
  CException(const std::string& message, int code) : code(code), message(message) {}

  int code;
  std::string message;
};

}  // namespace FW
