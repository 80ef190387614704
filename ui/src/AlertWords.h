#pragma once
// What the page's alert for a failed run says, as dictionary keys, for texts outside the page (the
// reason a failed silent run gives on standard error). Read from the same tables as the alerts of
// ViewMediatorUI, so that both use the same words; what the error's data tells beyond them (the
// cause) is read here for both.
#include <cstdint>
#include <string>
#include <vector>

namespace kivo::ui {

struct AlertWords {
  std::string titleKey;    // may be empty
  std::string messageKey;
  std::string param;       // placed where the message has "{0}", else after it when appendParam
  bool appendParam = false;
  // What the alert's words leave out but the error's data tells (how much space a full volume
  // lacks): a dictionary key and the values of its slots, for a sentence after the words; empty
  // for none.
  std::string causeKey;
  std::vector<std::string> causeValues;
  std::string causeFallback;  // the sentence in English, for want of a dictionary
};

// The keys of what the page shows for a workflow message that ends a run: an error message, the
// no-network, proxy and expired-package screens, the conflicting-process alert. False for a message
// that shows no error (product error 130 is a success) or that the page has no alert for.
bool AlertWordsFor(const std::string& message, const std::string& data, int32_t mode,
                   const std::string& productName, AlertWords& words);

// Records what the page shows for that message (the generic error's words for a message it has no
// alert of its own for) and what its data tells of the cause, as the words of the run's failure line
// on standard error.
void RecordFailureLine(const std::string& message, const std::string& data, int32_t mode,
                       const std::string& productName);

}  // namespace kivo::ui
