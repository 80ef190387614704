/*
 * Builds identifiers in layers: a base implementation supplies a text, and decorators, each owning
 * the identifier it wraps, derive theirs from it through one shared helper. A singleton cache sits
 * beside them and pairs a map from type number to text with a mutex. Results come back through
 * out-parameters, while the int returned is a status.
 */
#pragma once
// Device identifiers: the hashed serial number, optionally followed by the OS user identifier,
// computed once per type and process and kept in a process-wide cache.
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace zubro::vek::internal {

enum DeviceIdentifierType { kDeviceIdentifierDevice = 0, kDeviceIdentifierUser = 1, kDeviceIdentifierVDI = 2 };

class DeviceIdentifier {
 public:
  virtual int GetIdentifier(std::string& out) = 0;
  virtual int CompareIdentifier(const std::string& candidate, bool& match) = 0;
  // Virtual because decorators destroy the wrapped object through a unique_ptr to this base;
  // deleting a derived object without it would be undefined behaviour.
  virtual ~DeviceIdentifier() = default;
};

class DeviceIdentifierImpl : public DeviceIdentifier {
 public:
  int GetIdentifier(std::string& out) override;
  int CompareIdentifier(const std::string& candidate, bool& match) override;

 private:
  std::string text_;
};

class BaseDeviceIdentifierDecorator : public DeviceIdentifier {
 public:
  // Takes over the wrapped identifier: the move leaves the caller's pointer null, so one inner
  // object serves one decorator and is destroyed with it.
  explicit BaseDeviceIdentifierDecorator(std::unique_ptr<DeviceIdentifier> inner) : inner_(std::move(inner)) {}
  int CompareIdentifier(const std::string& candidate, bool& match) override;

 protected:
  // Suffix source, separator and the status returned when the inner identifier fails.
  int Decorate(int (*suffix)(std::string&), const char* separator, int innerFailure, std::string& out);
  std::string cached_;
  std::unique_ptr<DeviceIdentifier> inner_;
};

class DeviceIdentifierForDevice : public BaseDeviceIdentifierDecorator {
 public:
  using BaseDeviceIdentifierDecorator::BaseDeviceIdentifierDecorator;
  int GetIdentifier(std::string& out) override;
};

class DeviceIdentifierForUser : public BaseDeviceIdentifierDecorator {
 public:
  using BaseDeviceIdentifierDecorator::BaseDeviceIdentifierDecorator;
  int GetIdentifier(std::string& out) override;
};

class DeviceIdentifierForVDI : public BaseDeviceIdentifierDecorator {
 public:
  using BaseDeviceIdentifierDecorator::BaseDeviceIdentifierDecorator;
  int GetIdentifier(std::string& out) override;
};

std::unique_ptr<DeviceIdentifier> CreateDeviceIdentifierImpl();
std::unique_ptr<DeviceIdentifier> CreateDeviceIdentifierForDevice(std::unique_ptr<DeviceIdentifier> inner);
std::unique_ptr<DeviceIdentifier> CreateDeviceIdentifierForUser(std::unique_ptr<DeviceIdentifier> inner);
std::unique_ptr<DeviceIdentifier> CreateDeviceIdentifierForVDI(std::unique_ptr<DeviceIdentifier> inner);

class DeviceIdentifierCache {
 public:
  static DeviceIdentifierCache* GetInstance();
  int GetDeviceIdentifier(int type, std::string& out);
  int Lookup(int type, std::string& out);
  int ComputeIdentifier(int type, std::string& out);
  int Clear();

 private:
  std::mutex mutex_;
  // Keyed by plain int, as the methods take the type, so the compiler does not confine keys to
  // DeviceIdentifierType.
  std::map<int, std::string> identifiers_;
};

}  // namespace zubro::vek::internal
