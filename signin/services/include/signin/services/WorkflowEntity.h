/*
 * Moves a workflow between its JSON text and typed objects, and turns the outcome of a shown
 * workflow into JSON. A WorkflowEntity owns its initial credentials and its dimension records, and
 * shares ownership of the workflow that follows it. Parsing goes through the static FromJson
 * functions, which return a new object that the caller owns. The outcome is a separate
 * WorkflowResult, which has a conversion to JSON but none back.
 */
#pragma once
// A sign-in workflow (web pages the application is asked to show) and its outcome, with their JSON
// form.
#include <json/value.h>

#include <memory>
#include <string>

namespace zubro::vek {

class WorkflowDimensions {
 public:
  // Takes the numbers as they are, without a range check; zero and negative sizes are stored too.
  WorkflowDimensions(int width, int height) : width_(width), height_(height) {}
  int GetWidth() const { return width_; }
  int GetHeight() const { return height_; }
  Json::Value ToJson() const;
  // Null when a member cannot be read as an integer.
  static std::unique_ptr<WorkflowDimensions> FromJson(const Json::Value& value);

 private:
  int width_;
  int height_;
};

class InitialAuth {
 public:
  InitialAuth(std::string clientId, std::string scope, std::string responseType)
      : clientId_(std::move(clientId)), scope_(std::move(scope)), responseType_(std::move(responseType)) {}
  const std::string& GetClientId() const { return clientId_; }
  const std::string& GetScope() const { return scope_; }
  const std::string& GetResponseType() const { return responseType_; }
  Json::Value ToJson() const;
  static std::unique_ptr<InitialAuth> FromJson(const Json::Value& value);

 private:
  std::string clientId_, scope_, responseType_;
};

// An unscoped enum, so its values convert to the plain int that WorkflowEntity stores. That int
// can therefore also hold a number outside these three.
enum OnAbortAction { ABORT = 0, CONTINUE = 1, RETRY = 2 };

class WorkflowEntity {
 public:
  // Takes over the four unique_ptr arguments, which are empty for the caller afterwards. The first
  // four strings are type, version, instance id and id, an order that differs from
  // WorkflowResult's, and the compiler cannot notice a mix-up.
  WorkflowEntity(const std::string& type, const std::string& version, const std::string& instanceId,
                 const std::string& id, const std::string& entryUrl, const std::string& unauthenticatedEntryUrl,
                 const std::string& interceptUrl, bool chainedWorkflow, int onAbort,
                 std::unique_ptr<InitialAuth> initialAuth, const std::string& initialContent,
                 std::unique_ptr<WorkflowDimensions> minDimensions, std::unique_ptr<WorkflowDimensions> maxDimensions,
                 std::unique_ptr<WorkflowDimensions> initialDimensions, std::shared_ptr<WorkflowEntity> postAuthWorkflow);
  // Always has an initialAuth and three dimension records (800 x 600 where the source has none); the
  // postAuthWorkflow is shared.
  WorkflowEntity(const WorkflowEntity& other);
  // Copying goes through the constructor above. Because that one is declared, the class has no
  // implicit move either: constructing from std::move(entity) makes a copy.
  WorkflowEntity& operator=(const WorkflowEntity&) = delete;

  const std::string& GetType() const { return type_; }
  const std::string& GetVersion() const { return version_; }
  const std::string& GetInstanceId() const { return instanceId_; }
  const std::string& GetId() const { return id_; }
  const std::string& GetEntryUrl() const { return entryUrl_; }
  const std::string& GetUnauthenticatedEntryUrl() const { return unauthenticatedEntryUrl_; }
  const std::string& GetInterceptUrl() const { return interceptUrl_; }
  bool GetChainedWorkflow() const { return chainedWorkflow_; }
  int GetOnAbort() const { return onAbort_; }
  // Returns a copy, unlike the other string getters, so the text stays valid after
  // SetInitialContent or the end of the entity.
  std::string GetInitialContent() const { return initialContent_; }
  // Borrowed, like the dimension pointers below. It dangles once SetInitialAuth replaces the
  // object or the entity is destroyed.
  const InitialAuth* GetInitialAuth() const { return initialAuth_.get(); }
  const WorkflowDimensions* GetMinDimensions() const { return minDimensions_.get(); }
  const WorkflowDimensions* GetMaxDimensions() const { return maxDimensions_.get(); }
  const WorkflowDimensions* GetInitialDimensions() const { return initialDimensions_.get(); }
  std::shared_ptr<WorkflowEntity> GetPostAuthWorkflow() const { return postAuthWorkflow_; }

  // Changes the string in place, so a reference obtained earlier from GetEntryUrl sees the new
  // address.
  void SetEntryUrl(const std::string& url) { entryUrl_ = url; }
  void SetInitialContent(const std::string& content) { initialContent_ = content; }
  // Destroys the credentials held so far. A null argument leaves the entity without any, and
  // GetInitialAuth then returns null.
  void SetInitialAuth(std::unique_ptr<InitialAuth> auth) { initialAuth_ = std::move(auth); }
  // Not a constructor argument: the flag starts false and has to be set after construction.
  void SetDeviceTokenInvalidationCheckRequired(bool value) { deviceTokenInvalidationCheckRequired_ = value; }
  bool GetDeviceTokenInvalidationCheckRequired() const { return deviceTokenInvalidationCheckRequired_; }
  // An entry URL and initial credentials with a client id and a scope.
  bool HasInitialAuth() const;

  bool ToJsonString(std::string& out) const;
  bool ToJson(Json::Value& out) const;
  // Reports through two channels, the returned pointer and `ok`, so a caller has both to look at.
  static std::unique_ptr<WorkflowEntity> FromJsonString(const std::string& text, bool& ok);
  static std::unique_ptr<WorkflowEntity> FromJson(const Json::Value& value, bool& ok);
  static std::string OnAbortToString(int action);
  static int OnAbortFromString(const std::string& text);

 private:
  std::string type_, version_, instanceId_, id_, entryUrl_, unauthenticatedEntryUrl_, interceptUrl_;
  bool chainedWorkflow_ = false;
  int onAbort_ = ABORT;
  std::unique_ptr<InitialAuth> initialAuth_;
  std::string initialContent_;
  std::unique_ptr<WorkflowDimensions> minDimensions_, maxDimensions_, initialDimensions_;
  // Shared between an entity and its copies: a change made through one is seen through the other.
  // A chain that led back to its own start would keep itself alive and never be freed.
  std::shared_ptr<WorkflowEntity> postAuthWorkflow_;
  bool deviceTokenInvalidationCheckRequired_ = false;
};

class WorkflowResult {
 public:
  // The order is id, instance id, version, type, response, whereas WorkflowEntity starts with
  // type, version, instance id, id. The parameters are all strings, so copying an argument list
  // from one to the other compiles and mislabels the fields.
  WorkflowResult(std::string id, std::string instanceId, std::string version, std::string type, std::string response)
      : id_(std::move(id)), instanceId_(std::move(instanceId)), version_(std::move(version)), type_(std::move(type)),
        response_(std::move(response)) {}
  const std::string& GetId() const { return id_; }
  const std::string& GetInstanceId() const { return instanceId_; }
  const std::string& GetVersion() const { return version_; }
  const std::string& GetType() const { return type_; }
  const std::string& GetResponse() const { return response_; }
  const std::string& GetAuthTerminationUrl() const { return authTerminationUrl_; }
  bool GetDeviceTokenInvalidationCheckRequired() const { return deviceTokenInvalidationCheckRequired_; }
  // The response, the termination URL and the flag can be changed later; id, instance id, version
  // and type have no setter.
  void SetResponse(const std::string& value) { response_ = value; }
  void SetAuthTerminationUrl(const std::string& value) { authTerminationUrl_ = value; }
  void SetDeviceTokenInvalidationCheckRequired(bool value) { deviceTokenInvalidationCheckRequired_ = value; }
  bool ToJsonString(std::string& out) const;

 private:
  std::string id_, instanceId_, version_, type_, response_, authTerminationUrl_;
  bool deviceTokenInvalidationCheckRequired_ = false;
};

}  // namespace zubro::vek
