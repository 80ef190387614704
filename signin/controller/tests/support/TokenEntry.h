/*
 * Layers a second script over ScriptedEntry: token and authorisation calls are answered from a
 * TokenScript, while configuration, profile and principal calls still run on the base class's
 * Script. Each script has its own mutex, and no method here takes both. The overrides answer at
 * once, without a hold, and note their arguments first, so a test can check afterwards with Read
 * what the controller asked for.
 */
#pragma once
// The scripted library entry with the identity operations the access-token, authorisation and jump-URL
// paths use: scripted answers, every call recorded.
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "support/ScriptedEntry.h"

namespace zubro::vekcontroller::test {

using TyxAnswer = zubro::vek::APIStatusResult<zubro::vek::GetTyxAccessTokenApiResult>;
using ContinueAnswer = zubro::vek::APIStatusResult<zubro::vek::GetTyxContinueTokenApiResult>;
using AuthAnswer = zubro::vek::APIStatusResult<zubro::vek::ProcessAuthResultApiResult>;

// A failing status also comes with a result object here, whereas the base class answers its 102
// with a null one.
inline TyxAnswer Tyx(int status, const std::string& text = "") {
  return {Code(status), std::make_shared<zubro::vek::GetTyxAccessTokenApiResult>(text, "")};
}

struct TokenScript {
  std::mutex mutex;
  // TyxAccessToken: the answer, and the (forceFetch, throttling) of every call.
  TyxAnswer accessToken = Tyx(0, R"({"access_token":"at-1"})");
  std::vector<std::pair<bool, bool>> accessTokenCalls;
  // TyxCachedAccessToken.
  std::pair<std::error_code, std::string> cached{Code(218), ""};
  // TyxContinueToken: the answer; calls as (token, clientId, target, scope, responseType, throttling).
  ContinueAnswer continueToken{Code(0), std::make_shared<zubro::vek::GetTyxContinueTokenApiResult>(
                                            R"({"jump":"https://id.example.test/jump/j-1"})", "")};
  std::vector<std::tuple<std::string, std::string, std::string, std::string, std::string, bool>> continueCalls;
  // ProcessAuthorizationResult: the status answered, and the response of every result handed in.
  int authStatus = 0;
  std::vector<std::string> authResponses;

  // Returns a copy made while the lock is held, so the caller can inspect it as controller threads
  // go on appending. Pass a field of this same object, as in tokens->Read(tokens->continueCalls);
  // the mutex guards no other data. The caller must not already hold the mutex.
  template <typename T>
  T Read(const T& field) {
    std::lock_guard<std::mutex> guard(mutex);
    return field;
  }
};

class TokenEntry : public ScriptedEntry {
 public:
  TokenEntry(std::shared_ptr<Script> script, std::shared_ptr<TokenScript> tokens)
      : ScriptedEntry(std::move(script)), tokens_(std::move(tokens)) {}

  TyxAnswer TyxAccessToken(bool forceFetch, bool throttling) override {
    std::lock_guard<std::mutex> guard(tokens_->mutex);
    tokens_->accessTokenCalls.emplace_back(forceFetch, throttling);
    return tokens_->accessToken;
  }
  std::pair<std::error_code, std::string> TyxCachedAccessToken() override {
    std::lock_guard<std::mutex> guard(tokens_->mutex);
    return tokens_->cached;
  }
  // Replaces the base version entirely, so Script::jumpUrl has no effect with this entry; set
  // continueToken instead.
  ContinueAnswer TyxContinueToken(const std::string& accessToken, const std::string& clientId,
                                  const std::string& target, const std::string& scope,
                                  const std::string& responseType, bool throttling) override {
    std::lock_guard<std::mutex> guard(tokens_->mutex);
    tokens_->continueCalls.emplace_back(accessToken, clientId, target, scope, responseType, throttling);
    return tokens_->continueToken;
  }
  AuthAnswer ProcessAuthorizationResult(const zubro::vek::WorkflowResult& result) override {
    std::lock_guard<std::mutex> guard(tokens_->mutex);
    // Noted whatever authStatus is, so a refused result shows up in authResponses too.
    tokens_->authResponses.push_back(result.GetResponse());
    return {Code(tokens_->authStatus), std::make_shared<zubro::vek::ProcessAuthResultApiResult>("")};
  }

 private:
  std::shared_ptr<TokenScript> tokens_;
};

}  // namespace zubro::vekcontroller::test
