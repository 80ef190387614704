#pragma once
// The level scale shared by every log line of the installer.
#include <cstdint>

namespace kivo {

// The value is also the level's rank: a target keeps a line whose level is >= the target's level.
enum Log_Level : int32_t {
  LOG_TRACE = 10,
  LOG_DEBUG = 20,
  LOG_INFO = 30,
  LOG_WARN = 40,
  LOG_ERROR = 50,
  LOG_FATAL = 60,
  LOG_NONE = 70,
};

constexpr Log_Level kDefaultLogLevel = LOG_INFO;

// "TRACE", "DEBUG", "INFO", "WARN", "ERROR", "FATAL", "NONE"; "ALL" for any other value.
const char* LogLevelName(int32_t level);

}  // namespace kivo
