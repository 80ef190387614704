#pragma once
// KivoUtils::ValidatorFactory: the validator for a validation document or an algorithm name.
#include <string>

#include "KivoUtils/ValidatorBase.h"

namespace KivoUtils {

class ValidatorFactory {
 public:
  ValidatorFactory() = default;
  // A new validator initialised from the document, or null. The caller owns it.
  virtual ValidatorBase* createFromPath(const std::string& validationPath);
  // A new, uninitialised validator for "TYPE1" (MD5) or "TYPE2" (SHA-256), else null.
  virtual ValidatorBase* createFromType(const std::string& algorithm);
  virtual ~ValidatorFactory() = default;

 private:
  void* logger_ = nullptr;
};

}  // namespace KivoUtils
