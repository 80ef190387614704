#pragma once
// What the page's alert for a failed run says, as dictionary keys, for texts outside the page (the
// reason a failed silent run gives on standard error). Read from the same tables as the alerts of
// ViewMediatorUI, so that both use the same words.
#include <cstdint>
#include <string>

namespace kivo::ui {

struct AlertWords {
  std::string titleKey;    // may be empty
  std::string messageKey;
  std::string param;       // placed where the message has "{0}", else after it when appendParam
  bool appendParam = false;
};

// The keys of what the page shows for a workflow message that ends a run: an error message, the
// no-network, proxy and expired-package screens, the conflicting-process alert. False for a message
// that shows no error (product error 130 is a success) or that the page has no alert for.
bool AlertWordsFor(const std::string& message, const std::string& data, int32_t mode,
                   const std::string& productName, AlertWords& words);

}  // namespace kivo::ui
