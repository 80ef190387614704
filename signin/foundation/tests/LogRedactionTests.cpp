// The redaction of sign-in log text: secret values in queries, forms, JSON and authorisation headers.
#include <gtest/gtest.h>

#include "signin/foundation/logging/LogRedaction.h"
#include "signin/foundation/logging/Logger.h"

using namespace zubro::vek::internal;

namespace {

TEST(LogRedactionTest, SecretValuesAreMaskedWhereverTheyAppear) {
  struct Case {
    const char* text;
    const char* redacted;
  };
  const Case cases[] = {
      // Queries and forms.
      {"https://h/cb?code=AbC123&state=s1", "https://h/cb?code=***&state=s1"},
      {"https://h/cb?x=1&device_token=dt-9 next", "https://h/cb?x=1&device_token=*** next"},
      {"grant_type=refresh&refresh_token=r.t&client_secret=cs&client_id=kskt",
       "grant_type=refresh&refresh_token=***&client_secret=***&client_id=kskt"},
      {"bearer_token=b&target_client_id=t&jump=https%3A%2F%2Fj", "bearer_token=***&target_client_id=t&jump=***"},
      {"Access_Token=UPPER&PASSWORD=p", "Access_Token=***&PASSWORD=***"},
      {"?workflow_completed=true&username=corp%5Cjo&password=p&remember=true#id_token=i",
       "?workflow_completed=true&username=***&password=***&remember=true#id_token=***"},
      // Whole names only ("auth_code" is a name of its own, "zip_code" is not "code"), and names
      // without a value stay.
      {"auth_code=a1&zip_code=keep&codes=keep&mycode=keep", "auth_code=***&zip_code=keep&codes=keep&mycode=keep"},
      {"the code path and a password prompt", "the code path and a password prompt"},
      {"code=", "code="},
      // JSON, plain and escaped inside another JSON text, with strings, numbers and escapes.
      {R"({"access_token":"eyJa.eyJb.c","expires_in":3600,"refresh_token" : "r\"q"})",
       R"({"access_token":"***","expires_in":3600,"refresh_token" : "***"})"},
      {R"({"jump": "https://j/x?a=1", "user": "u"})", R"({"jump": "***", "user": "u"})"},
      {R"({"code": 1234, "error": "e"})", R"({"code": ***, "error": "e"})"},
      {R"(body="{\"device_token\":\"dt\",\"id\":\"i\"}")", R"(body="{\"device_token\":\"***\",\"id\":\"i\"}")"},
      {R"({"client_secret_hint": "keep"})", R"({"client_secret_hint": "keep"})"},
      // Authorisation headers.
      {"Authorization: Bearer abc.def.ghi", "Authorization: Bearer ***"},
      {"plain text", "plain text"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(c.redacted, RedactLogText(c.text)) << c.text;
}

TEST(LogRedactionTest, LoggerMasksBeforeItsOwnRules) {
  // A token under a secret name is masked and the record kept; a bare token or a password still
  // skips the record.
  EXPECT_EQ("answer access_token=*** ok", LogTargetDefault::Redact("answer access_token=eyJa.eyJb.c ok"));
  EXPECT_EQ("Found access/device token. Log skipped.", LogTargetDefault::Redact("raw eyJa.eyJb.c"));
  EXPECT_EQ("Log skipped.", LogTargetDefault::Redact("password=x"));
}

}  // namespace
