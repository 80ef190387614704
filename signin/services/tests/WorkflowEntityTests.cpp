// Workflow JSON: reading rules, what nested workflows take over, writing, copying and results.
#include <gtest/gtest.h>
#include <json/reader.h>

#include "signin/services/WorkflowEntity.h"

using namespace zubro::vek;

namespace {

// A null pointer and a false ok go together when reading fails, so tests that expect success may
// use the result at once.
std::unique_ptr<WorkflowEntity> Read(const std::string& text, bool& ok) { return WorkflowEntity::FromJsonString(text, ok); }

Json::Value Parse(const std::string& text) {
  Json::Value v;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
  // EXPECT is used because ASSERT needs a function without a return value. After bad text the test
  // goes on with whatever was read.
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &v, &errors));
  return v;
}

TEST(WorkflowEntityTest, WholeTextsThatReadOrFail) {
  struct Case {
    const char* text;
    bool ok;
  };
  // The text null counts as an empty workflow, but an array or a number does not. At the top level
  // a member of the wrong kind fails the whole read: an object cannot become the type, nor "yes" a
  // flag. Comments are allowed, and text after the closing brace is ignored.
  const Case cases[] = {{"{}", true},  {"null", true}, {"[]", false}, {"5", false}, {"{", false},
                        {R"({"type": {}})", false},     {R"({"chainedWorkflow": "yes"})", false},
                        {"// comment\n{\"id\": 7} trailing", true}};
  for (const Case& c : cases) {
    // Preset to the opposite of what is expected, so a read that forgets to set the flag fails the
    // test.
    bool ok = !c.ok;
    auto w = Read(c.text, ok);
    EXPECT_EQ(c.ok, ok) << c.text;
    EXPECT_EQ(c.ok, w != nullptr) << c.text;
  }
  bool ok = false;
  auto empty = Read("{}", ok);
  EXPECT_EQ("", empty->GetType());
  EXPECT_FALSE(empty->GetChainedWorkflow());
  EXPECT_EQ(ABORT, empty->GetOnAbort());
  EXPECT_EQ(nullptr, empty->GetInitialAuth());
  EXPECT_EQ(nullptr, empty->GetInitialDimensions());
  EXPECT_EQ(nullptr, empty->GetPostAuthWorkflow());
  EXPECT_FALSE(empty->GetDeviceTokenInvalidationCheckRequired());
  // A number is taken where text is expected and turned into its decimal form.
  EXPECT_EQ("7", Read("{\"id\": 7}", ok)->GetId());
}

TEST(WorkflowEntityTest, MembersAndNestedRecords) {
  struct Case {
    const char* text;
    int onAbort;
  };
  // Upper and lower case make no difference, and an unknown word such as "STOP" falls back to
  // ABORT without failing the read.
  const Case aborts[] = {{R"({"onAbort":"retry"})", RETRY}, {R"({"onAbort":"Continue"})", CONTINUE},
                         {R"({"onAbort":"STOP"})", ABORT}};
  bool ok = false;
  for (const Case& c : aborts) EXPECT_EQ(c.onAbort, Read(c.text, ok)->GetOnAbort()) << c.text;

  // JSON packed into a string is not unpacked. The record has to be a real object.
  auto asString = Read(R"({"initialAuth": "{\"clientId\":\"x\"}"})", ok);
  EXPECT_EQ(nullptr, asString->GetInitialAuth());
  auto noType = Read(R"({"initialAuth": {"clientId": "c", "scope": "s"}})", ok);
  ASSERT_NE(nullptr, noType->GetInitialAuth());
  EXPECT_EQ("token", noType->GetInitialAuth()->GetResponseType());
  // A nested record that cannot be read is dropped by itself, and the workflow around it survives
  // with its other members. This is milder than the rule for the workflow's own members.
  auto badScope = Read(R"({"id": "kept", "initialAuth": {"clientId": "c", "scope": []}})", ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(nullptr, badScope->GetInitialAuth());
  EXPECT_EQ("kept", badScope->GetId());

  auto textWidth = Read(R"({"initialDimensions": {"width": "800"}})", ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(nullptr, textWidth->GetInitialDimensions());
  // Fractions are cut off, not rounded, so 800.9 becomes 800, and a missing height is 0. A width
  // given as text, as above, loses the whole record instead.
  auto realWidth = Read(R"({"initialDimensions": {"width": 800.9}})", ok);
  ASSERT_NE(nullptr, realWidth->GetInitialDimensions());
  EXPECT_EQ(800, realWidth->GetInitialDimensions()->GetWidth());
  EXPECT_EQ(0, realWidth->GetInitialDimensions()->GetHeight());
  // 3000000000 is above 2147483647, the largest 32-bit int. The record is dropped instead of
  // keeping a wrapped width.
  auto tooWide = Read(R"({"minDimensions": {"width": 3000000000}})", ok);
  EXPECT_EQ(nullptr, tooWide->GetMinDimensions());
}

TEST(WorkflowEntityTest, NestedWorkflowTakesOverFromItsParent) {
  bool ok = false;
  // The middle workflow has an empty id, which counts as not set and is filled with "p", and an
  // entryUrl of its own, which stays.
  auto w = Read(R"({"type": "EMBEDDED_BROWSER_WORKFLOW", "id": "p", "instanceId": "i", "version": "1",
                    "interceptUrl": "https://x/done", "onAbort": "RETRY",
                    "initialDimensions": {"width": 640, "height": 480},
                    "postAuthWorkflow": {"id": "", "entryUrl": "https://x/next",
                                         "initialDimensions": {"width": 1, "height": 1},
                                         "postAuthWorkflow": {"version": "3"}}})",
                ok);
  ASSERT_TRUE(ok);
  auto nested = w->GetPostAuthWorkflow();
  ASSERT_NE(nullptr, nested);
  EXPECT_EQ("EMBEDDED_BROWSER_WORKFLOW", nested->GetType());
  EXPECT_EQ("p", nested->GetId());
  EXPECT_EQ("https://x/done", nested->GetInterceptUrl());
  EXPECT_EQ("https://x/next", nested->GetEntryUrl());
  EXPECT_EQ(RETRY, nested->GetOnAbort());
  ASSERT_NE(nullptr, nested->GetInitialDimensions());
  // The parent's size wins although the nested workflow names its own 1 by 1. Dimensions are
  // replaced, not just filled in when missing.
  EXPECT_EQ(640, nested->GetInitialDimensions()->GetWidth());
  // Two deep: takes over from its direct parent's own values (whose id was empty when read).
  auto deeper = nested->GetPostAuthWorkflow();
  ASSERT_NE(nullptr, deeper);
  EXPECT_EQ("3", deeper->GetVersion());
  EXPECT_EQ("", deeper->GetId());
  EXPECT_EQ("", deeper->GetType());  // not the grandparent's
  // The innermost workflow was filled while its parent still had the values it was read with, so
  // it got width 1. The 640 reached the parent later and was not passed on. Changing that order
  // would change the id and type here as well.
  EXPECT_EQ(1, deeper->GetInitialDimensions()->GetWidth());
}

TEST(WorkflowEntityTest, WritingReadingAndCopying) {
  // The response type is passed empty and becomes "token". Of the dimensions, the minimum alone is
  // given.
  WorkflowEntity w("EMBEDDED_BROWSER_WORKFLOW", "2", "inst", "wid", "https://x/entry", "https://x/unauth",
                   "https://x/intercept", true, CONTINUE, std::make_unique<InitialAuth>("cid", "openid", ""), "",
                   std::make_unique<WorkflowDimensions>(300, 200), nullptr, nullptr, nullptr);
  std::string text;
  ASSERT_TRUE(w.ToJsonString(text));
  // Constant on purpose: reading a missing member of a changeable Json::Value adds it as null,
  // which would upset the isMember checks.
  const Json::Value json = Parse(text);
  EXPECT_TRUE(json["initialDimensions"].isNull());
  // isMember is stricter than isNull, which also holds for a missing member. Missing maximum
  // dimensions are left out of the text altogether.
  EXPECT_FALSE(json.isMember("maxDimensions"));
  EXPECT_TRUE(json["initialContent"].isNull());
  EXPECT_EQ("CONTINUE", json["onAbort"].asString());
  EXPECT_EQ("token", json["initialAuth"]["responseType"].asString());
  EXPECT_FALSE(json.isMember("unauthenticatedEntryUrl"));
  bool ok = false;
  auto back = Read(text, ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ("wid", back->GetId());
  EXPECT_EQ("inst", back->GetInstanceId());
  EXPECT_TRUE(back->GetChainedWorkflow());
  EXPECT_EQ(nullptr, back->GetInitialDimensions());
  EXPECT_EQ(300, back->GetMinDimensions()->GetWidth());
  EXPECT_EQ("", back->GetInitialContent());
  // This URL was set in the constructor but is not written, so a round trip through JSON loses it.
  EXPECT_EQ("", back->GetUnauthenticatedEntryUrl());
  EXPECT_TRUE(back->HasInitialAuth());

  // 7 is none of the known abort values and is written as ABORT.
  WorkflowEntity bare("T", "", "", "", "", "", "", false, 7, nullptr, "", nullptr, nullptr, nullptr, nullptr);
  ASSERT_TRUE(bare.ToJsonString(text));
  EXPECT_EQ("ABORT", Parse(text)["onAbort"].asString());
  // A copy is not an exact twin. Where the source has no initial authentication or dimensions, the
  // copy gets default objects, with 800 by 600 as the size. Code that tests these pointers for
  // null therefore behaves differently on a copy, and HasInitialAuth is the reliable question.
  WorkflowEntity copy(bare);
  ASSERT_NE(nullptr, copy.GetInitialAuth());
  EXPECT_FALSE(copy.HasInitialAuth());
  for (const WorkflowDimensions* d : {copy.GetMinDimensions(), copy.GetMaxDimensions(), copy.GetInitialDimensions()}) {
    ASSERT_NE(nullptr, d);
    EXPECT_EQ(800, d->GetWidth());
    EXPECT_EQ(600, d->GetHeight());
  }
  ASSERT_TRUE(copy.ToJsonString(text));
  EXPECT_EQ("token", Parse(text)["initialAuth"]["responseType"].asString());

  WorkflowEntity noEntry("T", "", "", "", "", "", "", false, 0, std::make_unique<InitialAuth>("c", "s", ""), "",
                         nullptr, nullptr, nullptr, nullptr);
  // HasInitialAuth looks at more than the record. Here the record is complete but the entry URL is
  // missing; further down the URL is there but the scope is empty. Both give false.
  EXPECT_FALSE(noEntry.HasInitialAuth());
  noEntry.SetEntryUrl("https://x");
  EXPECT_TRUE(noEntry.HasInitialAuth());
  noEntry.SetInitialAuth(std::make_unique<InitialAuth>("c", "", ""));
  EXPECT_FALSE(noEntry.HasInitialAuth());
}

TEST(WorkflowEntityTest, ResultWritesItsFlagAsText) {
  WorkflowResult result("id", "inst", "1", "MOCKED_WORKFLOW", "https://x/done");
  result.SetDeviceTokenInvalidationCheckRequired(true);
  std::string text;
  ASSERT_TRUE(result.ToJsonString(text));
  const Json::Value json = Parse(text);
  EXPECT_EQ("true", json["deviceTokenInvalidationCheckRequired"].asString());
  // asString would also turn a real true into "true", so the kind is checked separately. Readers
  // of a result have to compare text.
  EXPECT_TRUE(json["deviceTokenInvalidationCheckRequired"].isString());
  EXPECT_EQ("", json["authTerminationUrl"].asString());
}

}  // namespace

namespace {

// The reader's stack limit: a document nested deeper fails instead of overflowing the stack, both as
// plain nesting and as a long chain of workflows.
TEST(WorkflowEntityTest, TooDeepDocumentsFail) {
  std::string arrays = "{\"type\": ";
  for (int i = 0; i < 200000; ++i) arrays += "[";
  // Starts as true, so the failed read has to clear it.
  bool ok = true;
  EXPECT_EQ(nullptr, zubro::vek::WorkflowEntity::FromJsonString(arrays, ok));
  EXPECT_FALSE(ok);

  // Wraps `depth` workflows around an innermost "{}". A depth of 2 gives w0 holding w1 holding {}.
  auto chain = [](int depth) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += "{\"id\": \"w" + std::to_string(i) + "\", \"postAuthWorkflow\": ";
    text += "{}";
    for (int i = 0; i < depth; ++i) text += "}";
    return text;
  };
  auto shallow = zubro::vek::WorkflowEntity::FromJsonString(chain(200), ok);
  ASSERT_TRUE(ok);
  ASSERT_NE(nullptr, shallow);
  int depth = 0;
  // Starting at w0, the walk passes w1 to w199 and then the empty workflow, which makes 200 steps.
  // None was lost on the way, so this depth is still within the limit.
  for (auto next = shallow->GetPostAuthWorkflow(); next; next = next->GetPostAuthWorkflow()) ++depth;
  EXPECT_EQ(200, depth);
  std::string written;
  EXPECT_TRUE(shallow->ToJsonString(written));
  // Unlike the arrays above, this text is complete and valid, so its depth is the reason for the
  // failure.
  EXPECT_EQ(nullptr, zubro::vek::WorkflowEntity::FromJsonString(chain(100000), ok));
  EXPECT_FALSE(ok);
}

}  // namespace
