// The masking of credentials in log text: what is masked in each form, and what stays.
#include <gtest/gtest.h>

#include "platform/LogRedaction.h"

namespace {

using kivo::platform::RedactSecrets;

TEST(LogRedaction, CredentialsAreMaskedInEveryFormTheyAreLoggedIn) {
  struct Case {
    const char* text;
    const char* redacted;
  };
  const Case cases[] = {
      // Query and form values, to "&", "#", a blank, a quote or an angle bracket.
      {"POST https://h/ingest/?api_key=K%261&x=1", "POST https://h/ingest/?api_key=***&x=1"},
      {"https://h/cb?token=t1#token=t2", "https://h/cb?token=***#token=***"},
      {"<a href='https://h/?code=c1'>", "<a href='https://h/?code=***'>"},
      {"URL = https://h/x?access_token=a b", "URL = https://h/x?access_token=*** b"},
      // Signed addresses: signatures and the credentials they are made with, names in any case.
      {"GET https://b.kivo.test/f.bin?X-Amz-Credential=AK%2F2024&X-Amz-Date=1&X-Amz-Signature=5ig",
       "GET https://b.kivo.test/f.bin?X-Amz-Credential=***&X-Amz-Date=1&X-Amz-Signature=***"},
      {"https://h/f?x-amz-security-token=st&SIG=s1&Signature=s2&sv=2", "https://h/f?x-amz-security-token=***&SIG=***&Signature=***&sv=2"},
      {"https://h/f?signed=1&sigma=2", "https://h/f?signed=1&sigma=2"},
      // JSON members under the names the services use.
      {R"({"accessToken":"a1","refreshToken":"r1","clientSecret":"c1","deviceToken":"d1","proxyPassword":"p1"})",
       R"({"accessToken":"***","refreshToken":"***","clientSecret":"***","deviceToken":"***","proxyPassword":"***"})"},
      // Whole names only: longer names and names in prose stay.
      {"GET /tyx/jumptoken/v1?token_type=bearer&jump_id=1&x_api_key=k", "GET /tyx/jumptoken/v1?token_type=bearer&jump_id=1&x_api_key=k"},
      {"the token and the cookie jar", "the token and the cookie jar"},
      // One-time jump addresses: the rest of the path, plain or percent-encoded in another value.
      {"started loading https://id.kivo.test/tyx/jump/J4MP ", "started loading https://id.kivo.test/tyx/jump/*** "},
      {R"({"entryUrl":"https://id.kivo.test/tyx/jump/v1/J4MP?x=1"})", R"({"entryUrl":"https://id.kivo.test/tyx/jump/***?x=1"})"},
      {"next=https%3A%2F%2Fid%2Ftyx%2Fjump%2FJ4MP&y=1", "next=https%3A%2F%2Fid%2Ftyx%2Fjump%2F***&y=1"},
      {"/tyx/jump/", "/tyx/jump/"},
      // Headers, also as "Name : value"; the scheme word of an authorisation stays.
      {"Cookie: kivo_page_token=abc; other=1\nnext", "Cookie: ***\nnext"},
      {"Response headers:\nSet-Cookie : s=1; HttpOnly\nContent-Length : 15", "Response headers:\nSet-Cookie : ***\nContent-Length : 15"},
      {"x-api-key: tpw-key", "x-api-key: ***"},
      {"x-user-token: u1\nX-Session-Id : s1\nX-Amz-Security-Token: st", "x-user-token: ***\nX-Session-Id : ***\nX-Amz-Security-Token: ***"},
      {"Proxy-Authorization: Basic dTpw", "Proxy-Authorization: Basic ***"},
      {"Authorization: Bearer abc.def", "Authorization: Bearer ***"},
      {R"({"Cookie": "a=b", "Accept": "*/*"})", R"({"Cookie": "***", "Accept": "*/*"})"},
      {"URL: /x || Request headers: Cookie : a=b", "URL: /x || Request headers: Cookie : ***"},
      // A header name inside a sentence is no header.
      {"Failed Process Authorization: 254", "Failed Process Authorization: 254"},
      {"no cookie: none sent", "no cookie: none sent"},
      // An address's password; a user name alone stays.
      {"proxy http://alice:s3cret@proxy.kivo.test:3128/ up", "proxy http://alice:***@proxy.kivo.test:3128/ up"},
      {"https://alice@h.kivo.test/x and https://h.kivo.test:443/y", "https://alice@h.kivo.test/x and https://h.kivo.test:443/y"},
      {"socks5://u:p:q@h", "socks5://u:***@h"},
      // The other names of tokens, codes and passwords, and an option's name after its dashes.
      {R"(answer {"idToken":"i1","expires_in":3600})", R"(answer {"idToken":"***","expires_in":3600})"},
      {"cb auth_code=c1&authCode=c2&state=s", "cb auth_code=***&authCode=***&state=s"},
      {"login passwd=p1 user=u", "login passwd=*** user=u"},
      {"run --proxyPassword=p1 -proxyPassword=p2 --verbose", "run --proxyPassword=*** -proxyPassword=*** --verbose"},
      // Blanks around "=" and ":", single-quoted members, quoted values and a percent-encoded "=".
      {"got refresh_token: r1 ok", "got refresh_token: *** ok"},
      {"got access_token = a1 ok", "got access_token = *** ok"},
      {"Password : p1\nnext", "Password : ***\nnext"},
      {"{'access_token':'a1', 'refresh_token': 'r1', 'expires_in': 3600}",
       "{'access_token':'***', 'refresh_token': '***', 'expires_in': 3600}"},
      {R"(set client_secret = "c 1" done)", R"(set client_secret = "***" done)"},
      {"access_token%3Da1", "access_token%3D***"},
      {"next=https%3A%2F%2Fh%2Fcb%3Faccess_token%3Da1%26id_token%3Di1%26x%3D1",
       "next=https%3A%2F%2Fh%2Fcb%3Faccess_token%3D***%26id_token%3D***%26x%3D1"},
      // Everyday words, JSON members' names in prose and longer names stay.
      {"exit code = 1, Error code: 404, Invalid token: expired", "exit code = 1, Error code: 404, Invalid token: expired"},
      {R"(error code="500", token='t')", R"(error code="500", token='t')"},
      {"Error occured in storing deviceToken: 401", "Error occured in storing deviceToken: 401"},
      {"auth_codes: 2, passwords: none", "auth_codes: 2, passwords: none"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(c.redacted, RedactSecrets(c.text)) << c.text;
}

// Secret elements and attributes of XML text, by name in any letter case, with or without a
// namespace prefix, plain or escaped inside another document: their content or value is masked, the
// markup around it stays.
TEST(LogRedaction, SecretElementsAndAttributesAreMaskedByName) {
  struct Case {
    const char* text;
    const char* redacted;
  };
  const Case cases[] = {
      // Elements, any letter case, several in one text, nested in others.
      {"<messageData><proxyUserName>u</proxyUserName><proxyPassword>s3cr&amp;t</proxyPassword></messageData>",
       "<messageData><proxyUserName>u</proxyUserName><proxyPassword>***</proxyPassword></messageData>"},
      {"<RequestInfo><PROXYPASSWORD>p1</PROXYPASSWORD><Password>p2</Password><password>p3</password></RequestInfo>",
       "<RequestInfo><PROXYPASSWORD>***</PROXYPASSWORD><Password>***</Password><password>***</password></RequestInfo>"},
      {"<messageData><deviceToken>dt-1</deviceToken></messageData> then <messageData><code>ac-1</code></messageData>",
       "<messageData><deviceToken>***</deviceToken></messageData> then <messageData><code>***</code></messageData>"},
      {"<a><accessToken>A</accessToken><refresh_token>R</refresh_token><clientSecret>C</clientSecret><token>T</token></a>",
       "<a><accessToken>***</accessToken><refresh_token>***</refresh_token><clientSecret>***</clientSecret><token>***</token></a>"},
      {"<x><proxy-password>p</proxy-password><ProxyPass>q</ProxyPass><userAuthenticationToken>u</userAuthenticationToken></x>",
       "<x><proxy-password>***</proxy-password><ProxyPass>***</ProxyPass><userAuthenticationToken>***</userAuthenticationToken></x>"},
      // Namespaces, blanks and attributes in the tags, children and CDATA inside a secret element.
      {R"(<k:Password xmlns:k="urn:kivo">p1</k:Password >)", R"(<k:Password xmlns:k="urn:kivo">***</k:Password >)"},
      {"<deviceToken kind=\"device\" >\n  <value>dt</value>\n</deviceToken>", "<deviceToken kind=\"device\" >***</deviceToken>"},
      {"<password><![CDATA[a</password>b]]></password><next/>", "<password>***</password><next/>"},
      // Attributes, quoted either way, escaped as JSON text writes them, unquoted, with a prefix.
      {R"(<proxy user="u" proxyPassword="p1" Password='p2' k:token="t"/>)",
       R"(<proxy user="u" proxyPassword="***" Password='***' k:token="***"/>)"},
      {R"(<error code="500" token='t'/>)", R"(<error code="***" token='***'/>)"},
      {R"({"xml":"<login password=\"p1\" id=\"7\"><password>p2<\/password><\/login>"})",
       R"({"xml":"<login password=\"***\" id=\"7\"><password>***<\/password><\/login>"})"},
      {"<login deviceToken=dt1 id=7>", "<login deviceToken=*** id=7>"},
      // Escaped inside another document's value.
      {"<MsgData>&lt;messageData&gt;&lt;password&gt;p1&lt;/password&gt;&lt;/messageData&gt;</MsgData>",
       "<MsgData>&lt;messageData&gt;&lt;password&gt;***&lt;/password&gt;&lt;/messageData&gt;</MsgData>"},
      {"&lt;login proxyPassword=&quot;p1&quot; id=&quot;7&quot;/&gt;", "&lt;login proxyPassword=&quot;***&quot; id=&quot;7&quot;/&gt;"},
      // Cut off: masked to the end of the text, in the content or in a value.
      {"<messageData><proxyPassword>cut-off", "<messageData><proxyPassword>***"},
      {"<login password=\"cut-off", "<login password=\"***"},
      // Empty, self-closing or masked already: as they are.
      {"<password></password><password/><deviceToken>****</deviceToken><token />",
       "<password></password><password/><deviceToken>****</deviceToken><token />"},
      // Longer names, other elements and text that only looks like markup stay.
      {"<passwordHint>h</passwordHint><tokens>2</tokens><ErrorCode>500</ErrorCode><user>u</user>",
       "<passwordHint>h</passwordHint><tokens>2</tokens><ErrorCode>500</ErrorCode><user>u</user>"},
      {"<a passwords=\"2\" tokenType=\"x\">", "<a passwords=\"2\" tokenType=\"x\">"},
      {"1 < 2 and 3 > 2, a <- b, </password>", "1 < 2 and 3 > 2, a <- b, </password>"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.redacted, RedactSecrets(c.text)) << c.text;
}

// An address written to a log keeps where it leads (scheme, host, port, path) and nothing that may
// sign or authorise it: every parameter value and the fragment are masked whatever their names.
TEST(LogRedaction, AddressesKeepOnlyWhereTheyLead) {
  struct Case {
    const char* url;
    const char* logged;
  };
  const Case cases[] = {
      // Signed query values under names no list holds.
      {"https://127.0.0.1:8443/pkg/KX1.zip?Expires=1999999999&X-Goog-Signature=SIG1&X-Goog-Credential=CRED",
       "https://127.0.0.1:8443/pkg/KX1.zip?Expires=***&X-Goog-Signature=***&X-Goog-Credential=***"},
      {"https://h/KX1.zip?Expires=1&Signature=SIG2&Key-Pair-Id=KPID", "https://h/KX1.zip?Expires=***&Signature=***&Key-Pair-Id=***"},
      {"https://h/KX1.zip?hdnts=exp=1999~acl=/*~hmac=HMAC", "https://h/KX1.zip?hdnts=***"},
      {"https://h/KX1.zip?auth_key=AUTHKEY&token=TOK", "https://h/KX1.zip?auth_key=***&token=***"},
      {"https://h/f?a=1;b=2", "https://h/f?a=***;b=***"},
      // Parameters without a value, empty values and an empty query.
      {"https://h/f?SECRET&flag=&x=1", "https://h/f?***&flag=&x=***"},
      {"https://h/f?", "https://h/f?"},
      // Path parameters of any segment.
      {"https://h/pkg/KX1.zip;jsessionid=SESSION", "https://h/pkg/KX1.zip;jsessionid=***"},
      {"https://h/a;v=1;SECRET/b;x=2?q=3", "https://h/a;v=***;***/b;x=***?q=***"},
      // Fragments, also one without a query and a "?" inside one.
      {"https://h/cb#access=FRAG", "https://h/cb#***"},
      {"https://h/cb?x=1#y?z=2", "https://h/cb?x=***#***"},
      {"https://h/cb#", "https://h/cb#"},
      // User information, also with an "@" in the path or query and without a scheme (a proxy).
      {"https://u:PW@127.0.0.1:8443/p@q", "https://***@127.0.0.1:8443/p@q"},
      {"http://user:PW@proxy:3128", "http://***@proxy:3128"},
      {"user:PW@proxy:3128", "***@proxy:3128"},
      {"http://h/path?mail=a@b", "http://h/path?mail=***"},
      {"http://h/path?next=http://u:PW@other/", "http://h/path?next=***"},
      // Nothing to mask.
      {"https://127.0.0.1:8443/pkg/KX1.zip", "https://127.0.0.1:8443/pkg/KX1.zip"},
      {"http://[::1]:8080/", "http://[::1]:8080/"},
      {"h/f.bin", "h/f.bin"},
      {"", ""},
      // A jump path's token.
      {"https://id.kivo.test/tyx/jump/J4MP", "https://id.kivo.test/tyx/jump/***"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.logged, kivo::platform::UrlForLog(c.url)) << c.url;
}

// Addresses inside other text (a JSON document, a message) are written as UrlForLog writes them;
// the rest of the text stays, masked as any log text.
TEST(LogRedaction, AddressesInsideTextKeepOnlyWhereTheyLead) {
  struct Case {
    const char* text;
    const char* logged;
  };
  const Case cases[] = {
      {R"({"downloadUrl":"https://cdn.kivo.test/p/KX1.zip?hdnts=exp~hmac=H1","headUrl":"HTTP://h/x?a=1#f","n":"x?y=1"})",
       R"({"downloadUrl":"https://cdn.kivo.test/p/KX1.zip?hdnts=***","headUrl":"HTTP://h/x?a=***#***","n":"x?y=1"})"},
      {R"({"u":"https:\/\/cdn.kivo.test\/KX1.zip?sig2=S1&e=2"})", R"({"u":"https:\/\/cdn.kivo.test\/KX1.zip?sig2=***&e=***"})"},
      {"fetch failed at http://127.0.0.1:9/f?token_hash=T1 and <u>https://h/?x=1</u>, password=p1",
       "fetch failed at http://127.0.0.1:9/f?token_hash=*** and <u>https://h/?x=***</u>, password=***"},
      {"<messageData><loginURL>https://id.kivo.test/tyx/authorize/v1/?client_id=C1&amp;device_id=D1&amp;"
       "redirect_uri=https%3A%2F%2Fh%2Fcb</loginURL></messageData>",
       "<messageData><loginURL>https://id.kivo.test/tyx/authorize/v1/?client_id=***&amp;device_id=***&amp;"
       "redirect_uri=***</loginURL></messageData>"},
      {"no address: shttp://h/?x=1 http:/h?x=1 http", "no address: shttp://h/?x=1 http:/h?x=1 http"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(c.logged, kivo::platform::AddressesForLog(c.text)) << c.text;
}

}  // namespace

namespace {

// Text from outside stays on its line and shows its characters in the order they stand: controls of
// every kind and bytes that are not UTF-8 are written as escapes, every other character as it is.
// Each bidirectional control has a row of its own: the list is the rule.
TEST(LogEscaping, ControlsOfEveryKindAndBytesThatAreNotUtf8AreWrittenAsEscapes) {
  using kivo::platform::EscapeControlCharacters;
  struct Case {
    std::string text;
    std::string escaped;
  } cases[] = {
      // C0 controls and DEL; a tab only when asked.
      {"a\nb\rc\x1b[2Jd\x7f", "a\\nb\\rc\\x1b[2Jd\\x7f"},
      {"a\tb", "a\\tb"},
      // C1 controls (U+0080 .. U+009F) as code points; U+00A0 is the first character after them.
      {"a\xc2\x80", "a\\u0080"},
      {"a\xc2\x85z", "a\\u0085z"},
      {"\xc2\x9b" "2J", "\\u009b2J"},
      {"a\xc2\x9f", "a\\u009f"},
      {"a\xc2\xa0" "b\xc2\xbf", "a\xc2\xa0" "b\xc2\xbf"},
      // Bidirectional controls.
      {"a\xd8\x9c" "b", "a\\u061cb"},
      {"a\xe2\x80\x8e" "b", "a\\u200eb"},
      {"a\xe2\x80\x8f" "b", "a\\u200fb"},
      {"a\xe2\x80\xaa" "b", "a\\u202ab"},
      {"a\xe2\x80\xab" "b", "a\\u202bb"},
      {"a\xe2\x80\xac" "b", "a\\u202cb"},
      {"a\xe2\x80\xad" "b", "a\\u202db"},
      {"invoice\xe2\x80\xaetxt.exe", "invoice\\u202etxt.exe"},
      {"a\xe2\x81\xa6" "b", "a\\u2066b"},
      {"a\xe2\x81\xa7" "b", "a\\u2067b"},
      {"a\xe2\x81\xa8" "b", "a\\u2068b"},
      {"a\xe2\x81\xa9" "b", "a\\u2069b"},
      // Their neighbours are characters like any other: U+200D, U+2029 (not a control of either
      // kind), U+202F, U+2065, U+206A.
      {"a\xe2\x80\x8d\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa" "b",
       "a\xe2\x80\x8d\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa" "b"},
      // Well-formed UTF-8 of every length stays.
      {"caf\xc3\xa9 \xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d \xe2\x82\xac \xf0\x9f\x93\xa6", "caf\xc3\xa9 \xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d \xe2\x82\xac \xf0\x9f\x93\xa6"},
      {"\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},  // U+10FFFF
      // Bytes that are not UTF-8, one escape each: a lone byte that a terminal could take for a C1
      // control, a continuation byte without its lead, a byte that leads nothing, an overlong form,
      // a surrogate, a code point past U+10FFFF, a sequence cut short (at the end and before an
      // ASCII character).
      {"a\x85z", "a\\x85z"},
      {"a\x9b" "2J", "a\\x9b2J"},
      {"a\xff\xfe", "a\\xff\\xfe"},
      {"a\xc0\xaf", "a\\xc0\\xaf"},
      {"a\xed\xa0\x80", "a\\xed\\xa0\\x80"},
      {"a\xf4\x90\x80\x80", "a\\xf4\\x90\\x80\\x80"},
      {"a\xe2\x80", "a\\xe2\\x80"},
      {"a\xe2\x80z", "a\\xe2\\x80z"},
      {"a\xc2", "a\\xc2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.escaped);
    EXPECT_EQ(EscapeControlCharacters(c.text, true), c.escaped);
  }
  EXPECT_EQ(EscapeControlCharacters("a\tb", false), "a\tb");
}

}  // namespace
