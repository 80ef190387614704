#pragma once
// A scripted user profile: answers as told and records what the workflow asked. Install one for a
// scope with ScriptedProfile::Install; the workflow's factory call then hands out a profile that
// forwards to it (the workflow owns the forwarder, the test keeps the script).
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "signin_integration/UserProfileSeam.h"

namespace wftest {

class ScriptedProfile {
 public:
  // Scripted answers.
  bool signedIn = false;
  bool signInResult = true;
  std::string signInUrl;
  std::string internalUrl, externalUrl;
  std::string userGUID, authId, email, accessToken;
  std::string storedProxyUser, storedProxyPassword;

  // What was asked, one line per call: "init <type> <environment>", "isUserSignedIn",
  // "signInWithAuthCode <code>", "initWithDeviceToken <token>", "persistDeviceToken",
  // "setProxyCredentials <user> <persist>", ...
  std::vector<std::string> calls() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return calls_;
  }
  void record(const std::string& line) {
    std::lock_guard<std::mutex> guard(mutex_);
    calls_.push_back(line);
  }

  // While the returned object lives, every new workflow gets a profile that forwards here.
  class Installation {
   public:
    explicit Installation(ScriptedProfile* script) {
      Current() = script;
      previous_ = SetUserProfileWrapperFactory(&Create);
    }
    ~Installation() {
      SetUserProfileWrapperFactory(previous_);
      Current() = nullptr;
    }
    Installation(const Installation&) = delete;
    Installation& operator=(const Installation&) = delete;

   private:
    UserProfileWrapperFactory previous_;
  };

 private:
  class Forwarder : public IUserProfileWrapper {
   public:
    explicit Forwarder(ScriptedProfile* s) : s_(s) {}
    void init(const int* type, const std::string& environment) override {
      s_->record("init " + (type != nullptr ? std::to_string(*type) : std::string("null")) + " " + environment);
    }
    bool isUserSignedIn() override {
      s_->record("isUserSignedIn");
      return s_->signedIn;
    }
    std::string getSignInUrl(const std::string& locale) override {
      s_->record("getSignInUrl " + locale);
      return s_->signInUrl;
    }
    bool getWebSSOUrls(const std::string& locale, std::string& internalUrl, std::string& externalUrl) override {
      s_->record("getWebSSOUrls " + locale);
      internalUrl = s_->internalUrl;
      externalUrl = s_->externalUrl;
      return !internalUrl.empty() || !externalUrl.empty();
    }
    bool signInWithAuthCode(const std::string& code) override {
      s_->record("signInWithAuthCode " + code);
      if (s_->signInResult) s_->signedIn = true;
      return s_->signInResult;
    }
    bool initWithDeviceTokenAndGetUserProfile(const std::string& token) override {
      s_->record("initWithDeviceToken " + token);
      if (s_->signInResult) s_->signedIn = true;
      return s_->signInResult;
    }
    void persistDeviceToken() override { s_->record("persistDeviceToken"); }
    void setProxyCredentials(const std::string& user, const std::string& password, bool persist) override {
      s_->record("setProxyCredentials " + user + " " + (persist ? "1" : "0"));
      s_->storedProxyUser = user;
      s_->storedProxyPassword = password;
    }
    void getProxyCredentials(std::string& user, std::string& password) override {
      s_->record("getProxyCredentials");
      user = s_->storedProxyUser;
      password = s_->storedProxyPassword;
    }
    std::string getUserGUID() override { return s_->userGUID; }
    std::string getAuthId() override { return s_->authId; }
    std::string getEmailAddress() override { return s_->email; }
    std::string getAccessToken() override { return s_->accessToken; }

   private:
    ScriptedProfile* s_;
  };

  static ScriptedProfile*& Current() {
    static ScriptedProfile* current = nullptr;
    return current;
  }
  static std::unique_ptr<IUserProfileWrapper> Create() {
    if (Current() == nullptr) return nullptr;
    return std::make_unique<Forwarder>(Current());
  }

  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

}  // namespace wftest
