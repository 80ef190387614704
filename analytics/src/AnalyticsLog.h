#pragma once
// Logging of the analytics senders through the kivo::Logger they were given (nothing without one).
#include "kivo/Logger.h"

#define ANALYTICS_LOG(loggerPtr, method, ...)                                        \
  do {                                                                               \
    if ((loggerPtr) != nullptr) static_cast<kivo::Logger*>(loggerPtr)->method(__VA_ARGS__); \
  } while (0)
