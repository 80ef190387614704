/*
 * Converts workflow descriptions between JSON and objects, and writes workflow results as JSON.
 * Reading goes from text through the parser to FromJson, which calls itself for a nested
 * postAuthWorkflow and then fills gaps in the nested one from the one around it; writing follows
 * the same nesting through ToJson. Exceptions from the JSON library are caught in the readers and
 * writers and become a null pointer or false. Optional parts such as sizes and initial
 * authentication are held by pointers, where null means absent.
 */
#include "signin/services/WorkflowEntity.h"

#include <json/reader.h>
#include <json/writer.h>

#include <stdexcept>

#include "signin/foundation/platform/TextUtils.h"

namespace zubro::vek {

namespace {

// Members are converted by the JSON library itself (asString, asBool, asInt): a string as is, null
// empty or false or 0, a number its decimal text or true when not zero, a boolean "true"/"false" or
// 0/1; a value it cannot convert raises Json::LogicError, which the readers below turn into a failure.
std::string AsText(const Json::Value& v) { return v.asString(); }
bool AsBool(const Json::Value& v) { return v.asBool(); }
int AsInt(const Json::Value& v) { return v.asInt(); }

// A missing member and a JSON null both give an empty string, so callers cannot tell them apart;
// an object or array raises and is caught by the reader that called.
std::string TextMember(const Json::Value& object, const char* key) {
  return object.isMember(key) ? AsText(object[key]) : std::string();
}

// Gives null when the member is missing, is not an object or holds values that cannot be
// converted, so a bad size is dropped without failing the whole workflow.
std::unique_ptr<WorkflowDimensions> DimensionsMember(const Json::Value& object, const char* key) {
  if (!object.isMember(key) || !object[key].isObject()) return nullptr;
  return WorkflowDimensions::FromJson(object[key]);
}

// Makes a separate object, so the copy can be changed or freed independently. The fallback decides
// what a missing size becomes: 800 by 600 when true, null when false.
std::unique_ptr<WorkflowDimensions> CopyOf(const WorkflowDimensions* d, bool fallback) {
  if (d) return std::make_unique<WorkflowDimensions>(d->GetWidth(), d->GetHeight());
  return fallback ? std::make_unique<WorkflowDimensions>(800, 600) : nullptr;
}

// May raise, so callers keep it inside their try blocks.
std::string Render(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  return Json::writeString(builder, value);
}

}  // namespace

Json::Value WorkflowDimensions::ToJson() const {
  Json::Value v(Json::objectValue);
  v["width"] = width_;
  v["height"] = height_;
  return v;
}

// A missing side counts as 0: an object with only a width of 640 gives 640 by 0. Null is returned
// if a side cannot be converted to an int, for example because it is the text "wide".
std::unique_ptr<WorkflowDimensions> WorkflowDimensions::FromJson(const Json::Value& value) {
  try {
    const int width = value.isMember("width") ? AsInt(value["width"]) : 0;
    const int height = value.isMember("height") ? AsInt(value["height"]) : 0;
    return std::make_unique<WorkflowDimensions>(width, height);
  } catch (const std::exception&) {
    return nullptr;
  }
}

Json::Value InitialAuth::ToJson() const {
  Json::Value v(Json::objectValue);
  v["clientId"] = clientId_;
  v["scope"] = scope_;
  // An empty response type is written as "token", so the output always names one.
  v["responseType"] = responseType_.empty() ? std::string("token") : responseType_;
  return v;
}

std::unique_ptr<InitialAuth> InitialAuth::FromJson(const Json::Value& value) {
  try {
    std::string clientId = TextMember(value, "clientId");
    std::string scope = TextMember(value, "scope");
    // Only a missing member gets the default here. A JSON null becomes an empty string, which
    // ToJson later writes as "token".
    std::string responseType = value.isMember("responseType") ? AsText(value["responseType"]) : "token";
    return std::make_unique<InitialAuth>(std::move(clientId), std::move(scope), std::move(responseType));
  } catch (const std::exception&) {
    return nullptr;
  }
}

// Takes ownership of the authentication and size objects, while the follow-up workflow is shared.
// Null is allowed for each of these pointers.
WorkflowEntity::WorkflowEntity(const std::string& type, const std::string& version, const std::string& instanceId,
                               const std::string& id, const std::string& entryUrl,
                               const std::string& unauthenticatedEntryUrl, const std::string& interceptUrl,
                               bool chainedWorkflow, int onAbort, std::unique_ptr<InitialAuth> initialAuth,
                               const std::string& initialContent, std::unique_ptr<WorkflowDimensions> minDimensions,
                               std::unique_ptr<WorkflowDimensions> maxDimensions,
                               std::unique_ptr<WorkflowDimensions> initialDimensions,
                               std::shared_ptr<WorkflowEntity> postAuthWorkflow)
    : type_(type),
      version_(version),
      instanceId_(instanceId),
      id_(id),
      entryUrl_(entryUrl),
      unauthenticatedEntryUrl_(unauthenticatedEntryUrl),
      interceptUrl_(interceptUrl),
      chainedWorkflow_(chainedWorkflow),
      onAbort_(onAbort),
      initialAuth_(std::move(initialAuth)),
      initialContent_(initialContent),
      minDimensions_(std::move(minDimensions)),
      maxDimensions_(std::move(maxDimensions)),
      initialDimensions_(std::move(initialDimensions)),
      postAuthWorkflow_(std::move(postAuthWorkflow)) {}

// Not an exact copy: missing authentication becomes an object with empty fields and each missing
// size becomes 800 by 600. An entity without initial dimensions writes null for them, but its copy
// writes 800 by 600. The follow-up workflow is shared with the source, so a change made to it
// through one is seen through the other.
WorkflowEntity::WorkflowEntity(const WorkflowEntity& other)
    : type_(other.type_),
      version_(other.version_),
      instanceId_(other.instanceId_),
      id_(other.id_),
      entryUrl_(other.entryUrl_),
      unauthenticatedEntryUrl_(other.unauthenticatedEntryUrl_),
      interceptUrl_(other.interceptUrl_),
      chainedWorkflow_(other.chainedWorkflow_),
      onAbort_(other.onAbort_),
      initialAuth_(other.initialAuth_ ? std::make_unique<InitialAuth>(*other.initialAuth_)
                                      : std::make_unique<InitialAuth>("", "", "")),
      initialContent_(other.initialContent_),
      minDimensions_(CopyOf(other.minDimensions_.get(), true)),
      maxDimensions_(CopyOf(other.maxDimensions_.get(), true)),
      initialDimensions_(CopyOf(other.initialDimensions_.get(), true)),
      postAuthWorkflow_(other.postAuthWorkflow_),
      deviceTokenInvalidationCheckRequired_(other.deviceTokenInvalidationCheckRequired_) {}

// Tests the contents and not just the pointer, since a copied entity has an authentication object
// even when its source had none; that one has an empty client id and gives false.
bool WorkflowEntity::HasInitialAuth() const {
  return !entryUrl_.empty() && initialAuth_ && !initialAuth_->GetClientId().empty() &&
         !initialAuth_->GetScope().empty();
}

// A value other than CONTINUE or RETRY is written as "ABORT", matching the default used when
// reading.
std::string WorkflowEntity::OnAbortToString(int action) {
  switch (action) {
    case CONTINUE: return "CONTINUE";
    case RETRY: return "RETRY";
    default: return "ABORT";
  }
}

// Ignores case, so "retry" gives RETRY; empty or unknown text gives ABORT and not an error.
int WorkflowEntity::OnAbortFromString(const std::string& text) {
  if (internal::TextUtils::EqualsIgnoreCase(text, "CONTINUE")) return CONTINUE;
  if (internal::TextUtils::EqualsIgnoreCase(text, "RETRY")) return RETRY;
  return ABORT;
}

// Builds the value locally and assigns it to out at the end, so a failure leaves the caller's
// value unchanged.
bool WorkflowEntity::ToJson(Json::Value& out) const {
  try {
    Json::Value v(Json::objectValue);
    v["type"] = type_;
    v["id"] = id_;
    v["instanceId"] = instanceId_;
    v["version"] = version_;
    v["entryUrl"] = entryUrl_;
    v["interceptUrl"] = interceptUrl_;
    v["chainedWorkflow"] = chainedWorkflow_;
    v["onAbort"] = OnAbortToString(onAbort_);
    if (initialAuth_) v["initialAuth"] = initialAuth_->ToJson();
    if (minDimensions_) v["minDimensions"] = minDimensions_->ToJson();
    if (maxDimensions_) v["maxDimensions"] = maxDimensions_->ToJson();
    // Initial dimensions and initial content are always present and null when absent, whereas the
    // optional members above are left out altogether. The readers treat both forms as absent.
    v["initialDimensions"] = initialDimensions_ ? initialDimensions_->ToJson() : Json::Value(Json::nullValue);
    v["initialContent"] = initialContent_.empty() ? Json::Value(Json::nullValue) : Json::Value(initialContent_);
    if (postAuthWorkflow_) {
      Json::Value nested;
      // Moved, not copied: a chain of nested workflows is written in linear time.
      if (postAuthWorkflow_->ToJson(nested)) v["postAuthWorkflow"] = std::move(nested);
    }
    out = std::move(v);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool WorkflowEntity::ToJsonString(std::string& out) const {
  Json::Value value;
  if (!ToJson(value)) return false;
  try {
    out = Render(value);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// ok tells failure from success: it is false for text that does not parse and for JSON that
// FromJson refuses. The parser's message is not passed on.
std::unique_ptr<WorkflowEntity> WorkflowEntity::FromJsonString(const std::string& text, bool& ok) {
  ok = true;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string errors;
  try {
    // The reader raises on a document nested deeper than its stack limit.
    if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors)) {
      ok = false;
      return nullptr;
    }
  } catch (const std::exception&) {
    ok = false;
    return nullptr;
  }
  return FromJson(root, ok);
}

// JSON null is accepted and gives an entity with empty texts and ABORT, because isMember finds
// nothing in it. Another value that is not an object fails with ok false, as does a text, boolean
// or onAbort member that cannot be converted.
std::unique_ptr<WorkflowEntity> WorkflowEntity::FromJson(const Json::Value& value, bool& ok) {
  ok = true;
  if (!value.isNull() && !value.isObject()) {
    ok = false;
    return nullptr;
  }
  try {
    std::string type = TextMember(value, "type");
    std::string id = TextMember(value, "id");
    std::string instanceId = TextMember(value, "instanceId");
    std::string version = TextMember(value, "version");
    std::string entryUrl = TextMember(value, "entryUrl");
    std::string unauthenticated = TextMember(value, "unauthenticatedEntryUrl");
    std::string interceptUrl = TextMember(value, "interceptUrl");
    std::string initialContent = TextMember(value, "initialContent");
    const bool chained = value.isMember("chainedWorkflow") ? AsBool(value["chainedWorkflow"]) : false;
    const int onAbort = value.isMember("onAbort") ? OnAbortFromString(AsText(value["onAbort"])) : ABORT;
    std::unique_ptr<InitialAuth> auth;
    // Authentication that is not an object or cannot be read becomes null without failing the
    // workflow.
    if (value.isMember("initialAuth") && value["initialAuth"].isObject()) auth = InitialAuth::FromJson(value["initialAuth"]);
    auto initialDims = DimensionsMember(value, "initialDimensions");
    auto minDims = DimensionsMember(value, "minDimensions");
    auto maxDims = DimensionsMember(value, "maxDimensions");

    std::shared_ptr<WorkflowEntity> nested;
    if (value.isMember("postAuthWorkflow") && value["postAuthWorkflow"].isObject()) {
      const Json::Value& child = value["postAuthWorkflow"];
      bool childOk = false;
      // The nested workflow reports through its own flag, so one that cannot be read is dropped
      // while this one stays valid.
      std::unique_ptr<WorkflowEntity> read = FromJson(child, childOk);
      if (childOk && read) {
        // The nested workflow takes over what it leaves empty from this one (one level only).
        if (read->interceptUrl_.empty()) read->interceptUrl_ = interceptUrl;
        if (read->type_.empty()) read->type_ = type;
        if (read->id_.empty()) read->id_ = id;
        if (read->instanceId_.empty()) read->instanceId_ = instanceId;
        if (read->version_.empty()) read->version_ = version;
        // Sizes work differently from the texts: a size given here replaces the nested one even if
        // that has its own. They are copied because the originals are still needed for this entity
        // below.
        if (initialDims) read->initialDimensions_ = CopyOf(initialDims.get(), false);
        if (minDims) read->minDimensions_ = CopyOf(minDims.get(), false);
        if (maxDims) read->maxDimensions_ = CopyOf(maxDims.get(), false);
        // The JSON is asked for the member because the parsed value cannot show it: a missing
        // onAbort and an explicit "ABORT" both read as ABORT.
        if (!child.isMember("onAbort")) read->onAbort_ = onAbort;
        nested = std::move(read);
      }
    }
    return std::make_unique<WorkflowEntity>(type, version, instanceId, id, entryUrl, unauthenticated, interceptUrl,
                                            chained, onAbort, std::move(auth), initialContent, std::move(minDims),
                                            std::move(maxDims), std::move(initialDims), std::move(nested));
  } catch (const std::exception&) {
    ok = false;
    return nullptr;
  }
}

// As in ToJson above, out is assigned only once the text is complete.
bool WorkflowResult::ToJsonString(std::string& out) const {
  try {
    Json::Value v(Json::objectValue);
    v["id"] = id_;
    v["version"] = version_;
    v["type"] = type_;
    v["response"] = response_;
    v["instanceId"] = instanceId_;
    v["authTerminationUrl"] = authTerminationUrl_;
    // Written as the text "true" or "false" and not as a JSON boolean, so a reader has to compare
    // strings.
    v["deviceTokenInvalidationCheckRequired"] = deviceTokenInvalidationCheckRequired_ ? "true" : "false";
    out = Render(v);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace zubro::vek
