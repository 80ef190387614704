#pragma once
// ViewErrorState: the user interface's record of the error alert of one product, kept in the
// product's metadata so that the workflow and the user interface can both fill and read it.
#include <cstdint>
#include <string>

struct ViewErrorState {
  bool active = false;      // an alert is saved
  bool retryable = false;   // the alert's button is retry or continue
  bool skippable = false;   // the alert may offer "skip" in suite mode
  std::string errorCode;
  std::string errorTitle;   // localisation key of the title
  std::string errorType;    // localisation key of the message
  std::string errorParam;   // text inserted into the message
  std::string appendParamsAtEnd;  // "true": the page appends errorParam after the message
  std::string moreInfoLink;
  int32_t buttonType = 0;   // 0 none, 1 retry, 2 continue, 3 learn more
};
