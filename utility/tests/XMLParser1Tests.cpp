/*
 * Exercises XMLParser1 from loading through queries, node edits and building to writing a file.
 * Nodes and lists travel as void* handles that one call returns and a later call takes, so the
 * tests typically load a document, fetch a handle by query, change something and serialize the
 * result to see the effect. A failure shows in the return value and often in log lines, which
 * CapturedLog collects while it is in scope. An instance accepts one document, so a test that
 * needs another uses another instance. Tests that touch the disk work inside a Sandbox folder.
 */
#include "KivoUtils/XMLParser1.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include "support/CapturedLog.h"
#include "support/FifoWatchdog.h"
#include "support/Sandbox.h"

using KivoUtils::XMLParser1;
using kivo::test::CapturedLog;

namespace {

// Binary mode keeps the bytes as they are on disk, so results can be compared exactly. A file that
// cannot be opened reads as an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
}

// Returns the names in sorted order, since readdir promises no order. A folder that cannot be
// opened gives an empty set, the same as an empty folder.
std::set<std::string> ListFolder(const std::string& dir) {
  std::set<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") names.insert(name);
    }
    ::closedir(d);
  }
  return names;
}

// The success flag is dropped: when the call fails and leaves the string alone, the caller sees an
// empty tag.
std::string Tag(XMLParser1& p, void* node) {
  std::string name;
  p.getNodeTag(node, name);
  return name;
}

std::string Xml(XMLParser1& p, void* node) {
  std::string xml;
  p.getXMLStringOfNode(node, xml);
  return xml;
}

std::string Value(XMLParser1& p, const std::string& query) {
  std::string value = "<none>";
  p.stringValueForXQuery(query, value);
  return value;
}

// Three dependencies with distinct codes, of which only BBB is optional, so the value a predicate
// returns shows which element it picked. The comment and the indentation are there to be ignored
// by the queries.
const char* kDriver = R"(<?xml version="1.0" encoding="UTF-8"?>
<DriverInfo>
  <!-- product description -->
  <ProductInfo>
    <Name>Sketch</Name>
    <Platform>osx10-64</Platform>
    <MinimumSupportedRuntimeVersion>10.12</MinimumSupportedRuntimeVersion>
  </ProductInfo>
  <Dependencies>
    <Dependency type="core"><SAPCode>AAA</SAPCode><BaseVersion>1.0</BaseVersion></Dependency>
    <Dependency type="optional"><SAPCode>BBB</SAPCode><BaseVersion>2.0</BaseVersion></Dependency>
    <Dependency type="core"><SAPCode>CCC</SAPCode><BaseVersion>3.0</BaseVersion></Dependency>
  </Dependencies>
</DriverInfo>
)";

}  // namespace

// ---------------------------------------------------------------------------------------------
// Loading

TEST(XMLParser1Load, SecondLoadIsRefusedAndKeepsTheFirstDocument) {
  kivo::test::Sandbox sandbox;
  const std::string file = sandbox.base() + "/other.xml";
  WriteFile(file, "<other/>");
  CapturedLog log;
  XMLParser1 p;
  ASSERT_TRUE(p.initWithXMLString("<first>1</first>"));
  EXPECT_FALSE(p.initWithXMLString("<second/>"));
  EXPECT_FALSE(p.initWithXMLPath(file));
  EXPECT_EQ(Value(p, "/first"), "1");
  // The successful load logs nothing, and each refused one adds a single line. The two loaders
  // word that line differently, so the messages are compared one by one.
  ASSERT_EQ(log.all().size(), 2u);
  EXPECT_EQ(log.all()[0].message,
            "Error Description : XML is already initialized, tring to initilize again.");
  EXPECT_EQ(log.all()[0].level, kivo::LOG_WARN);
  EXPECT_EQ(log.all()[0].component, "XMLParser");
  EXPECT_EQ(log.all()[1].message,
            "Error Description : XML is already initialized, trying to initilize again.");
}

TEST(XMLParser1Load, TextThatDoesNotParseLeavesTheInstanceEmpty) {
  // The cases fail in different ways: no markup at all, an unclosed or mismatched tag, two root
  // elements, and a prolog or comment without any root element.
  const char* cases[] = {"", "   ", "plain text", "<a>", "<a></b>", "<a/><b/>", "<?xml version=\"1.0\"?>",
                         "<!-- only a comment -->"};
  for (const char* text : cases) {
    CapturedLog log;
    XMLParser1 p;
    EXPECT_FALSE(p.initWithXMLString(text)) << text;
    ASSERT_EQ(log.all().size(), 1u) << text;
    EXPECT_EQ(log.all()[0].level, kivo::LOG_DEBUG);
    // Only the start of the message is fixed; the description after it comes from the XML parser
    // and may differ between its releases.
    EXPECT_EQ(log.all()[0].message.rfind("Error in initWithXMLString, error description - ", 0), 0u)
        << log.all()[0].message;
    void* root = nullptr;
    // Asked only after the log has been counted, because getRootNode without a document adds a
    // line of its own.
    EXPECT_FALSE(p.getRootNode(root)) << text;
    // Still empty: a later load works.
    EXPECT_TRUE(p.initWithXMLString("<ok/>")) << text;
  }
}

TEST(XMLParser1Load, FromFileFailuresLogPathAndDescription) {
  kivo::test::Sandbox sandbox;
  const std::string missing = sandbox.base() + "/missing.xml";
  const std::string broken = sandbox.base() + "/broken.xml";
  WriteFile(broken, "<a><b></a>");
  {
    CapturedLog log;
    XMLParser1 p;
    EXPECT_FALSE(p.initWithXMLPath(missing));
    // A failed file load logs two lines, first the path and then the reason. This holds for a file
    // that cannot be read as well as for one that does not parse.
    ASSERT_EQ(log.all().size(), 2u);
    EXPECT_EQ(log.all()[0].message, "ERROR invalid xml file path. Could not read data from path " + missing);
    EXPECT_EQ(log.all()[1].message.rfind("Error Description ", 0), 0u);
    EXPECT_NE(log.all()[1].message.find("No such file"), std::string::npos) << log.all()[1].message;
    EXPECT_TRUE(p.initWithXMLString("<ok/>"));
  }
  {
    CapturedLog log;
    XMLParser1 p;
    EXPECT_FALSE(p.initWithXMLPath(broken));
    ASSERT_EQ(log.all().size(), 2u);
    EXPECT_EQ(log.all()[0].message, "Error in initWithXMLPath " + broken);
    EXPECT_EQ(log.all()[0].level, kivo::LOG_WARN);
    EXPECT_EQ(log.all()[1].message.rfind("Error Description line 1: ", 0), 0u) << log.all()[1].message;
  }
  {
    XMLParser1 p;
    EXPECT_FALSE(p.initWithXMLPath(sandbox.base()));  // a folder
  }
}

TEST(XMLParser1Load, OnlyARegularFileWithinTheSizeLimitIsRead) {
  kivo::test::Sandbox sandbox;
  const std::string base = sandbox.base() + "/";
  WriteFile(base + "plain.xml", "<plain>1</plain>");
  // Opening a FIFO for reading normally blocks until some process opens it for writing, and none
  // does here. The loader must therefore find out what the path is without waiting on it.
  ASSERT_EQ(0, ::mkfifo((base + "fifo.xml").c_str(), 0600));
  // /dev/zero delivers bytes without end, so a loader that read up to the end of the file would
  // not return.
  ASSERT_EQ(0, ::symlink("/dev/zero", (base + "zero.xml").c_str()));
  ASSERT_EQ(0, ::symlink((base + "fifo.xml").c_str(), (base + "to-fifo.xml").c_str()));
  ASSERT_EQ(0, ::symlink((base + "plain.xml").c_str(), (base + "to-plain.xml").c_str()));
  {
    // One byte over the limit; sparse, so nothing is written.
    const int fd = ::open((base + "large.xml").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // Extends the empty file to kMaxDocumentFileBytes + 1, the smallest size that has to be
    // refused.
    ASSERT_EQ(0, ::ftruncate(fd, static_cast<off_t>(XMLParser1::kMaxDocumentFileBytes + 1)));
    ::close(fd);
  }
  struct Case {
    const char* name;
    const char* description;  // "" when the document loads
  } cases[] = {
      {"plain.xml", ""},
      {"to-plain.xml", ""},  // a link to a regular file is read as that file
      {"fifo.xml", "not a regular file"},
      {"to-fifo.xml", "not a regular file"},
      {"zero.xml", "not a regular file"},
      {"large.xml", "file is larger than the document size limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedLog log;
    XMLParser1 p;
    bool loaded = false;
    // The load runs under the watchdog with the path of the FIFO, so a blocking open is reported
    // as a failure here instead of hanging the whole test run.
    EXPECT_TRUE(kivo::test::EndsWithoutAWriter(base + "fifo.xml", [&] { loaded = p.initWithXMLPath(base + c.name); }))
        << "the reader waited for a writer";
    // An empty description in the table stands for a document that must load, so the two sides
    // have to agree.
    EXPECT_EQ(std::string(c.description).empty(), loaded);
    if (loaded) {
      EXPECT_EQ(Value(p, "/plain"), "1");
    } else {
      ASSERT_EQ(log.all().size(), 2u);
      EXPECT_EQ(log.all()[1].message, std::string("Error Description ") + c.description);
    }
  }
}

TEST(XMLParser1Load, FileEncodingComesFromItsDeclarationAndTextIsAlwaysUtf8) {
  kivo::test::Sandbox sandbox;
  const std::string latin1 = sandbox.base() + "/latin1.xml";
  // In ISO-8859-1 the single byte E9 is é. The loader has to honour the declaration and hand the
  // value out as the UTF-8 bytes C3 A9.
  WriteFile(latin1, "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><r>caf\xE9</r>");
  XMLParser1 fromFile;
  ASSERT_TRUE(fromFile.initWithXMLPath(latin1));
  EXPECT_EQ(Value(fromFile, "/r"), "caf\xC3\xA9");

  // A string is UTF-8 whatever its declaration says.
  XMLParser1 fromString;
  // The bytes C3 A9 are é in UTF-8. If the declaration were followed for strings too, they would
  // be read as two Latin-1 characters and come back as C3 83 C2 A9.
  ASSERT_TRUE(fromString.initWithXMLString(
      "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><r>caf\xC3\xA9</r>"));
  EXPECT_EQ(Value(fromString, "/r"), "caf\xC3\xA9");
  XMLParser1 invalidUtf8;
  // The byte FF occurs in no valid UTF-8 sequence, so the text is refused instead of being read in
  // some other encoding.
  EXPECT_FALSE(invalidUtf8.initWithXMLString("<r>\xFF</r>"));
}

// ---------------------------------------------------------------------------------------------
// Parsing is safe: no entity expansion, no DTD or network loading.

TEST(XMLParser1Safety, ExternalEntitiesAreNeverLoaded) {
  kivo::test::Sandbox sandbox;
  const std::string secret = sandbox.base() + "/secret.txt";
  WriteFile(secret, "TOPSECRET");
  const std::string dtd = sandbox.base() + "/defs.dtd";
  // The DTD declares one entity that points at the secret file and one that holds the marker
  // itself. Reading the DTD alone would therefore be enough to show up through &word;.
  WriteFile(dtd, "<!ENTITY leak SYSTEM \"file://" + secret + "\"><!ENTITY word \"TOPSECRET\">");
  const std::string documents[] = {
      // external general entity in the internal subset
      "<!DOCTYPE r [<!ENTITY xxe SYSTEM \"file://" + secret + "\">]><r>&xxe;</r>",
      // external parameter entity
      "<!DOCTYPE r [<!ENTITY % p SYSTEM \"file://" + dtd + "\"> %p;]><r>&leak;&word;</r>",
      // external DTD that declares the entities
      "<!DOCTYPE r SYSTEM \"file://" + dtd + "\"><r>&leak;&word;</r>",
      // network DTD (an address nothing listens on)
      "<!DOCTYPE r SYSTEM \"http://127.0.0.1:9/none.dtd\"><r>&word;</r>",
  };
  for (const auto& text : documents) {
    XMLParser1 p;
    // Refusing the document and loading it with the entity left unexpanded both pass. What counts
    // is that the marker does not appear in the result.
    if (!p.initWithXMLString(text)) continue;  // refusing the document is fine
    std::string all;
    ASSERT_TRUE(p.getXMLString(all));
    // The document texts name files and entities but do not contain the marker, so finding it in
    // the output would mean that content from outside had been pulled in.
    EXPECT_EQ(all.find("TOPSECRET"), std::string::npos) << text;
    EXPECT_EQ(Value(p, "/r").find("TOPSECRET"), std::string::npos) << text;
  }
  // The same through a file.
  const std::string file = sandbox.base() + "/doc.xml";
  WriteFile(file, documents[0]);
  XMLParser1 p;
  if (p.initWithXMLPath(file)) {
    EXPECT_EQ(Value(p, "/r").find("TOPSECRET"), std::string::npos);
  }
}

TEST(XMLParser1Safety, InternalEntitiesAreNotExpandedSoEntityBombsFail) {
  std::string bomb = "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lol\">";
  bomb += "<!ENTITY lol1 \"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">";
  // Each level refers ten times to the one below. lol1 stands for 10 copies of "lol", lol2 for 100
  // and lol9 for 10^9, so full expansion would produce about three billion characters from a short
  // text.
  for (int i = 2; i <= 9; ++i) {
    std::string prev = "&lol" + std::to_string(i - 1) + ";";
    bomb += "<!ENTITY lol" + std::to_string(i) + " \"";
    for (int k = 0; k < 10; ++k) bomb += prev;
    bomb += "\">";
  }
  bomb += "]><lolz>&lol9;</lolz>";
  XMLParser1 p;
  EXPECT_FALSE(p.initWithXMLString(bomb));

  XMLParser1 small;
  // One small entity is refused as well, which shows that the reference itself causes the failure
  // and not the size it would expand to.
  EXPECT_FALSE(small.initWithXMLString("<!DOCTYPE r [<!ENTITY e \"expanded\">]><r>&e;</r>"));
  // Predefined entities and character references are ordinary text.
  XMLParser1 plain;
  ASSERT_TRUE(plain.initWithXMLString("<!DOCTYPE r><r>a &amp; b &#x41;&lt;</r>"));
  EXPECT_EQ(Value(plain, "/r"), "a & b A<");
}

// ---------------------------------------------------------------------------------------------
// Whitespace

TEST(XMLParser1Whitespace, IndentationIsNotKeptButWhitespaceValuesAre) {
  XMLParser1 p;
  // The sample sets apart two kinds of whitespace: line breaks and spaces between elements, and
  // whitespace that is the entire content of an element, as in a and c.
  ASSERT_TRUE(p.initWithXMLString(
      "<r>\n  <!-- c -->\n  <a>  </a>\n  <b>x <i>y</i> z</b>\n  <c>\n  </c>\n  <d><!-- only --></d>\n</r>"));
  void* root = nullptr;
  ASSERT_TRUE(p.getRootNode(root));
  int32_t count = -1;
  void* children = p.getChildrenNodeList(root, &count);
  ASSERT_EQ(count, 4);  // the comment is left out, the indentation is gone
  const char* names[] = {"a", "b", "c", "d"};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Tag(p, p.getNodeAtIndexFromNodeList(children, i)), names[i]);
  EXPECT_EQ(Value(p, "/r/a"), "  ");      // whitespace that is the whole value stays
  // The value joins the text of all descendants in order: "x ", "y" and " z". The spaces next to
  // the i element belong to the text and must survive loading.
  EXPECT_EQ(Value(p, "/r/b"), "x y z");   // mixed content keeps its text
  EXPECT_EQ(Value(p, "/r/c"), "\n  ");
  int32_t dCount = -1;
  void* dChildren = p.getChildrenNodeList(p.getNodeForXQuery("/r/d"), &dCount);
  EXPECT_NE(dChildren, nullptr);  // an empty list, not null
  EXPECT_EQ(dCount, 0);
}

// ---------------------------------------------------------------------------------------------
// Queries

TEST(XMLParser1Query, PathsPredicatesAndStringValues) {
  XMLParser1 p;
  ASSERT_TRUE(p.initWithXMLString(kDriver));
  // A query that matches several nodes gives the value of the first in document order, so @type
  // over three dependencies gives "core". Positions in XPath count from 1, which makes
  // Dependency[2] the optional one. A path without a leading slash starts at the document, so it
  // finds the same nodes.
  struct Case {
    const char* query;
    const char* value;
  } cases[] = {
      {"/DriverInfo/ProductInfo/Platform", "osx10-64"},
      {"DriverInfo/ProductInfo/MinimumSupportedRuntimeVersion", "10.12"},  // no leading slash
      {"/DriverInfo/Dependencies/Dependency[@type='optional']/SAPCode", "BBB"},
      {"/DriverInfo/Dependencies/Dependency[@type!='core']/BaseVersion", "2.0"},
      {"/DriverInfo/Dependencies/Dependency[SAPCode='CCC' and @type='core']/BaseVersion", "3.0"},
      {"/DriverInfo/Dependencies/Dependency[SAPCode='ZZZ' or BaseVersion='2.0']/SAPCode", "BBB"},
      {"/DriverInfo/Dependencies/Dependency[not(@type='core')]/SAPCode", "BBB"},
      {"/DriverInfo/Dependencies/Dependency/@type", "core"},  // attribute results give their value
      {"/DriverInfo/Dependencies/Dependency[2]", "BBB2.0"},   // all descendant text, no separators
      {"/DriverInfo/Missing", "<none>"},                       // no match: preset value survives
      {"/DriverInfo/[", "<none>"},                             // malformed: like no match
  };
  for (const auto& c : cases) EXPECT_EQ(Value(p, c.query), c.value) << c.query;
}

TEST(XMLParser1Query, FailuresAreLoggedWithTheQuery) {
  XMLParser1 p;
  ASSERT_TRUE(p.initWithXMLString(kDriver));
  CapturedLog log;
  std::string value = "keep";
  EXPECT_FALSE(p.stringValueForXQuery("/nothing", value));
  EXPECT_EQ(value, "keep");
  EXPECT_EQ(log.messages(), std::vector<std::string>{"Node count < 0 in stringValueForXQuery for query - /nothing"});

  log.clear();
  std::vector<std::string> values{"old"};
  int32_t count = 7;
  // A malformed query returns false and leaves both outputs as they were. A valid query without a
  // match is a success instead, as ListsAppendInDocumentOrder shows: it returns true and sets the
  // count to 0.
  EXPECT_FALSE(p.stringValueListForXQuery("//[", values, &count));
  EXPECT_EQ(values, std::vector<std::string>{"old"});
  EXPECT_EQ(count, 7);
  ASSERT_EQ(log.all().size(), 1u);
  EXPECT_EQ(log.all()[0].level, kivo::LOG_WARN);
  EXPECT_EQ(log.all()[0].message.rfind("Node count < 0 in getNodeForXQuery for query - //[. or got error ", 0), 0u)
      << log.all()[0].message;

  log.clear();
  EXPECT_EQ(p.getNodeForXQuery("/nothing"), nullptr);
  EXPECT_EQ(log.messages(), std::vector<std::string>{"Node count < 0 in getNodeForXQuery for query - /nothing"});

  log.clear();
  count = 9;
  EXPECT_EQ(p.getNodeListForXQuery("/nothing", &count), nullptr);
  // Unlike stringValueListForXQuery with its malformed query above, the node list call resets the
  // count when it returns null, so a caller cannot go on with a stale number.
  EXPECT_EQ(count, 0);
  EXPECT_TRUE(log.all().empty());  // no result without error is not logged
  EXPECT_EQ(p.getNodeListForXQuery("/(", &count), nullptr);
  ASSERT_EQ(log.all().size(), 1u);
  EXPECT_EQ(log.all()[0].message.rfind("Node Not found in getNodeListForXQuery for query - /( - err( ", 0), 0u);
}

TEST(XMLParser1Query, ListsAppendInDocumentOrder) {
  XMLParser1 p;
  ASSERT_TRUE(p.initWithXMLString(kDriver));
  std::vector<std::string> values{"existing"};
  int32_t count = -1;
  // The union names the core codes first, yet the result follows the document: AAA, BBB, CCC. The
  // values go behind what the vector already holds, so "existing" stays in front.
  ASSERT_TRUE(p.stringValueListForXQuery("//Dependency[@type='core']/SAPCode | //SAPCode[.='BBB']",
                                         values, &count));
  EXPECT_EQ(values, (std::vector<std::string>{"existing", "AAA", "BBB", "CCC"}));
  // The count covers the matches of this call, 3, and not the size of the vector, which is now 4.
  EXPECT_EQ(count, 3);
  count = -1;
  EXPECT_TRUE(p.stringValueListForXQuery("//Nothing", values, &count));
  EXPECT_EQ(count, 0);
  EXPECT_EQ(values.size(), 4u);
  EXPECT_TRUE(p.stringValueListForXQuery("//SAPCode", values));  // count is optional

  void* list = p.getNodeListForXQuery("/DriverInfo/Dependencies/Dependency", &count);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(count, 3);
  std::string value;
  // List indexes count from 0, so index 2 is the third dependency and its value is CCC followed by
  // 3.0.
  ASSERT_TRUE(p.getNodeValueAtIndexFromNodeList(list, 2, value));
  EXPECT_EQ(value, "CCC3.0");
  EXPECT_EQ(p.getAttrsMapOfNode(p.getNodeAtIndexFromNodeList(list, 1)),
            (std::map<std::string, std::string>{{"type", "optional"}}));
}

TEST(XMLParser1Query, ListIndexOutOfRange) {
  XMLParser1 p;
  ASSERT_TRUE(p.initWithXMLString("<r><a>1</a><a>2</a></r>"));
  int32_t count = 0;
  void* list = p.getNodeListForXQuery("/r/a", &count);
  ASSERT_EQ(count, 2);
  // With two entries the valid indexes are 0 and 1, so the rows test one below, one past the end,
  // and a null list.
  struct Case {
    void* list;
    int32_t index;
    const char* message;
  } cases[] = {
      {list, -1, "Error in getNodeAtIndexFromNodeList, invalid index - -1 "},
      {list, 2, "Error in getNodeAtIndexFromNodeList, invalid index - 2 "},
      {nullptr, 0, "Error in getNodeAtIndexFromNodeList, ZBNodeList is NULL"},
  };
  for (const auto& c : cases) {
    CapturedLog log;
    EXPECT_EQ(p.getNodeAtIndexFromNodeList(c.list, c.index), nullptr);
    std::string value = "keep";
    EXPECT_FALSE(p.getNodeValueAtIndexFromNodeList(c.list, c.index, value));
    EXPECT_EQ(value, "keep");
    // Both calls report the bad index with the same line, so the message appears twice, and it
    // names getNodeAtIndexFromNodeList either way.
    EXPECT_EQ(log.messages(), (std::vector<std::string>{c.message, c.message}));
  }
}

// Every operation that needs a document logs "XML Not initialized" and then its own line.
TEST(XMLParser1Query, WithoutADocument) {
  XMLParser1 p;
  std::string s = "keep";
  std::vector<std::string> v;
  int32_t count = 5;
  void* node = nullptr;
  // Real handles are made first, so the rows below fail because there is no document and not
  // because a handle is null.
  ASSERT_TRUE(p.createNodeWithNameAndValue("e", "1", node));  // building works without a document
  int32_t childCount = 0;
  void* children = p.getChildrenNodeList(node, &childCount);  // so does listing children
  ASSERT_NE(children, nullptr);
  // The value "1" is stored as a text node, and that is the one child counted here.
  EXPECT_EQ(childCount, 1);

  struct Case {
    const char* name;
    // The lambdas capture by reference and share s, count and node, so the order of the rows
    // matters. stringValueListForXQuery must find count still at 5 before getNodeListForXQuery
    // sets it to 0, and s must still read "keep" when getXMLString is reached.
    std::function<bool()> call;  // true when the result is the failure result
    std::vector<std::string> lines;
  } cases[] = {
      {"stringValueForXQuery", [&] { return !p.stringValueForXQuery("/a", s) && s == "keep"; },
       {"XML Not initialized", "Error in stringValueForXQuery for query - /a"}},
      {"stringValueListForXQuery", [&] { return !p.stringValueListForXQuery("/a", v, &count) && count == 5; },
       {"XML Not initialized", "Error in stringValueListForXQuery - /a"}},
      {"getNodeForXQuery", [&] { return p.getNodeForXQuery("/a") == nullptr; },
       {"XML Not initialized", "Error in getNodeForXQuery for query - /a"}},
      {"getNodeListForXQuery", [&] { return p.getNodeListForXQuery("/a", &count) == nullptr && count == 0; },
       {"XML Not initialized", "Error in getNodeListForXQuery for query - /a"}},
      {"getNodeAtIndexFromNodeList", [&] { return p.getNodeAtIndexFromNodeList(children, 0) == nullptr; },
       {"XML Not initialized", "Error in getNodeAtIndexFromNodeList"}},
      {"getNodeTag", [&] { return !p.getNodeTag(node, s); }, {"XML Not initialized", "Error in getMapOfNode"}},
      {"getMapFromNode", [&] { return p.getMapFromNode(node).empty(); },
       {"XML Not initialized", "Error in getMapFromNode"}},
      {"getAttrsMapOfNode", [&] { return p.getAttrsMapOfNode(node).empty(); },
       {"XML Not initialized", "Error in getMapFromNode"}},
      {"getXMLStringOfNode", [&] { return !p.getXMLStringOfNode(node, s); },
       {"XML Not initialized", "Error invalid access in getNodeXMLStringOfNode"}},
      {"getNodeXMLString", [&] { return !p.getNodeXMLString(node, s); },
       {"XML Not initialized", "Error in getNodeXMLString"}},
      {"getRootNode", [&] { return !p.getRootNode(node); }, {"Error in getRootNode"}},
      {"getXMLString", [&] { return !p.getXMLString(s) && s == "keep"; }, {"Error in getXMLString"}},
      {"setValueForXQuery", [&] { return !p.setValueForXQuery("/a", "v"); },
       {"setValueForXQuery...XMLParser not initialized"}},
      {"isInvalidAccess", [&] { return p.isInvalidAccess(); }, {"XML Not initialized"}},
  };
  for (auto& c : cases) {
    CapturedLog log;
    EXPECT_TRUE(c.call()) << c.name;
    EXPECT_EQ(log.messages(), c.lines) << c.name;
    for (const auto& line : log.all()) {
      // The prefix test picks the expected level: the line from setValueForXQuery is a warning,
      // the others are debug lines.
      EXPECT_EQ(line.level, line.message.rfind("setValueForXQuery", 0) == 0 ? kivo::LOG_WARN : kivo::LOG_DEBUG)
          << c.name;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Nodes

TEST(XMLParser1Nodes, MapsTagsAndSerializations) {
  XMLParser1 p;
  ASSERT_TRUE(p.initWithXMLString(
      "<r a=\"1\" b=\"x&amp;y\"><k>1</k><!-- c --><k>2</k><j>two <i>words</i></j><e/></r>"));
  void* root = p.getNodeForXQuery("/r");
  // Child elements become tag and text pairs. Of the two k elements the first wins, so k is "1";
  // the comment is skipped, e maps to an empty string, and the text inside i counts towards j.
  EXPECT_EQ(p.getMapFromNode(root),
            (std::map<std::string, std::string>{{"e", ""}, {"j", "two words"}, {"k", "1"}}));
  EXPECT_EQ(p.getAttrsMapOfNode(root), (std::map<std::string, std::string>{{"a", "1"}, {"b", "x&y"}}));
  EXPECT_EQ(Tag(p, root), "r");
  // A single node is serialized without an XML declaration and without added indentation, so mixed
  // content keeps its exact spacing.
  EXPECT_EQ(Xml(p, p.getNodeForXQuery("/r/j")), "<j>two <i>words</i></j>");

  // A text node or a comment has no tag; the map of a leaf is empty.
  std::string name = "keep";
  EXPECT_FALSE(p.getNodeTag(p.getNodeForXQuery("/r/k/text()"), name));
  EXPECT_FALSE(p.getNodeTag(p.getNodeForXQuery("/r/comment()"), name));
  EXPECT_EQ(name, "keep");
  EXPECT_TRUE(p.getMapFromNode(p.getNodeForXQuery("/r/e")).empty());

  CapturedLog log;
  EXPECT_TRUE(p.getMapFromNode(nullptr).empty());
  EXPECT_FALSE(p.getNodeTag(nullptr, name));
  EXPECT_FALSE(p.getXMLStringOfNode(nullptr, name));
  // Three calls give three lines; the second comes from getNodeTag, which logs a null node with
  // the same text as getMapFromNode.
  EXPECT_EQ(log.messages(), (std::vector<std::string>{"getMapFromNode ... node is null",
                                                      "getMapFromNode ... node is null",
                                                      "Error in getNodeXMLString, node is null"}));
}

TEST(XMLParser1Nodes, NodeXMLStringTakesTheFirstChildThatIsNotAComment) {
  XMLParser1 p;
  ASSERT_TRUE(p.initWithXMLString(
      "<messageData><driverXMLData><!-- c --><DriverInfo><Name>A &amp; B</Name></DriverInfo><x/></driverXMLData>"
      "<text>a &amp; b &lt; c</text><comments><!-- 1 --><!-- 2 --></comments><empty/></messageData>"));
  // Only one child is returned: in driverXMLData the comment is skipped and the x behind
  // DriverInfo is ignored. A text child comes back in its escaped form, as "a &amp; b &lt; c",
  // because it is serialized and not read as a value.
  struct Case {
    const char* query;
    bool ok;
    const char* xml;
    std::vector<std::string> log;
  } cases[] = {
      {"/messageData/driverXMLData", true, "<DriverInfo><Name>A &amp; B</Name></DriverInfo>", {}},
      {"/messageData/text", true, "a &amp; b &lt; c", {}},
      {"/messageData/comments", false, "keep", {}},  // all comments: false without a log line
      {"/messageData/empty", false, "keep", {"Error in getNodeXMLString, current node is null"}},
  };
  for (const auto& c : cases) {
    CapturedLog log;
    std::string xml = "keep";
    EXPECT_EQ(p.getNodeXMLString(p.getNodeForXQuery(c.query), xml), c.ok) << c.query;
    EXPECT_EQ(xml, c.xml) << c.query;
    EXPECT_EQ(log.messages(), c.log) << c.query;
  }
  // The carried document reads back as a document of its own.
  std::string carried;
  ASSERT_TRUE(p.getNodeXMLString(p.getNodeForXQuery("/messageData/driverXMLData"), carried));
  XMLParser1 inner;
  // The extracted text has a single root element and keeps its escapes, so it parses again. The
  // value query then turns &amp; back into a plain ampersand.
  ASSERT_TRUE(inner.initWithXMLString(carried));
  EXPECT_EQ(Value(inner, "/DriverInfo/Name"), "A & B");
}

TEST(XMLParser1Nodes, SetValueReplacesTheFirstMatch) {
  XMLParser1 p;
  ASSERT_TRUE(p.initWithXMLString("<r><a x=\"1\"><b>old</b><c>older</c></a><a>second</a></r>"));
  // The handle is taken before the replacement, so that it can be checked once its element has
  // left the tree.
  void* b = p.getNodeForXQuery("/r/a/b");
  // All children of the first a give way to one text node, while the attribute x and the second a
  // stay. The value is taken as plain text, so its markup characters come out escaped.
  ASSERT_TRUE(p.setValueForXQuery("/r/a", "new <&> value"));
  EXPECT_EQ(Xml(p, p.getNodeForXQuery("/r")), "<r><a x=\"1\">new &lt;&amp;&gt; value</a><a>second</a></r>");
  EXPECT_EQ(Xml(p, b), "<b>old</b>");  // a replaced child's handle stays valid
  ASSERT_TRUE(p.setValueForXQuery("/r/a/@x", "2\"3"));
  EXPECT_EQ(Value(p, "/r/a/@x"), "2\"3");
  ASSERT_TRUE(p.setValueForXQuery("/r/a[2]", ""));
  // An empty value leaves no text node behind, so the element is written in its short form.
  EXPECT_EQ(Xml(p, p.getNodeForXQuery("/r/a[2]")), "<a/>");

  CapturedLog log;
  EXPECT_FALSE(p.setValueForXQuery("", "v"));
  EXPECT_FALSE(p.setValueForXQuery("/r/missing", "v"));
  EXPECT_EQ(log.messages(), (std::vector<std::string>{"setValueForXQuery...invalid arguments",
                                                      "setValueForXQuery...no node for XQuery"}));
  EXPECT_EQ(p.getNodeForXQuery("/r/missing"), nullptr);  // nothing was created
}

// ---------------------------------------------------------------------------------------------
// Building

TEST(XMLParser1Build, BuildsEscapesAndSerializesPrettyPrinted) {
  XMLParser1 p;
  ASSERT_TRUE(p.initWithXMLString("<action></action>"));
  void* root = nullptr;
  ASSERT_TRUE(p.getRootNode(root));
  void* item = nullptr;
  // The form with a fourth argument hands back the new element, so attributes and children can be
  // added to it. The later calls without that argument only report success.
  ASSERT_TRUE(p.addChildToNode("item", "", root, item));
  ASSERT_NE(item, nullptr);
  EXPECT_TRUE(p.addAttributeToNode(item, "name", "a\"b<c"));
  // Adding an attribute that exists replaces its value, so the output holds one name attribute,
  // "second"; two with the same name would not be well-formed XML.
  EXPECT_TRUE(p.addAttributeToNode(item, "name", "second"));  // replaces
  EXPECT_TRUE(p.addChildToNode("path", "/Applications/A & B <1>", item));
  EXPECT_TRUE(p.addChildToNode("empty", "", root));
  std::string xml;
  ASSERT_TRUE(p.getXMLString(xml));
  // Each level is indented by two spaces. An element that holds only text stays on one line,
  // because a line break inside it would become part of its value.
  EXPECT_EQ(xml,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<action>\n"
            "  <item name=\"second\">\n"
            "    <path>/Applications/A &amp; B &lt;1&gt;</path>\n"
            "  </item>\n"
            "  <empty/>\n"
            "</action>\n");
  XMLParser1 back;
  ASSERT_TRUE(back.initWithXMLString(xml));
  EXPECT_EQ(Value(back, "/action/item/path"), "/Applications/A & B <1>");
}

TEST(XMLParser1Build, NamesMustBeValidAndValuesAreMadeSafe) {
  XMLParser1 p;
  ASSERT_TRUE(p.initWithXMLString("<r/>"));
  void* root = nullptr;
  ASSERT_TRUE(p.getRootNode(root));
  // The last name is built with an explicit length of 3. Without it the string would end at the
  // zero byte and become "a", which is a valid name.
  const std::string badNames[] = {"", "1abc", "a b", "a:b", "<x>", "a>b", "-x", std::string("a\0b", 3)};
  for (const std::string& name : badNames) {
    CapturedLog log;
    // A marker address that is only compared and not followed: if it is unchanged after the call,
    // a failed creation does not touch the output argument.
    void* node = reinterpret_cast<void*>(0x1);
    EXPECT_FALSE(p.createNodeWithNameAndValue(name, "v", node)) << name;
    EXPECT_EQ(node, reinterpret_cast<void*>(0x1));
    EXPECT_FALSE(p.addChildToNode(name, "v", root)) << name;
    // The direct call logs one line. addChildToNode logs that same line for the failed creation
    // and then adds its own, which makes three.
    EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                  "Error in createNodeWithNameAndValue, XML Not initialized.",
                                  "Error in createNodeWithNameAndValue, XML Not initialized.",
                                  "createNodeWithNameAndValue fails inside addChildToNode!"}))
        << name;
    EXPECT_FALSE(p.addAttributeToNode(root, name, "v")) << name;
  }
  // The prefix xml is bound by the XML standard itself, so it needs no declaration. This is how a
  // name with a colon passes here while "a:b" is refused.
  EXPECT_TRUE(p.addAttributeToNode(root, "xml:lang", "en"));
  EXPECT_TRUE(p.addChildToNode("_ok-1.x", "v", root));
  // Control characters and malformed UTF-8 cannot be carried by XML: they become U+FFFD, so the
  // document still reads back.
  EXPECT_TRUE(p.addChildToNode("v", std::string("a\x01z\xFF\tb\xC3\xA9", 8), root));
  std::string xml;
  ASSERT_TRUE(p.getXMLString(xml));
  XMLParser1 back;
  ASSERT_TRUE(back.initWithXMLString(xml)) << xml;
  // The bytes 01 and FF each become U+FFFD, written EF BF BD, while the tab and the two bytes of é
  // pass unchanged.
  EXPECT_EQ(Value(back, "/r/v"), "a\xEF\xBF\xBDz\xEF\xBF\xBD\tb\xC3\xA9");

  CapturedLog log;
  EXPECT_FALSE(p.addChildToNode("x", "v", nullptr));
  EXPECT_FALSE(p.addAttributeToNode(nullptr, "x", "v"));
  // Deleting null counts as success although it is logged, unlike the two calls above, which
  // return false.
  EXPECT_TRUE(p.deleteNode(nullptr));
  EXPECT_EQ(log.messages(), (std::vector<std::string>{"Error in createNodeWithNameAndValue, node is null!",
                                                      "Error in addAttributeToNode, node is null!",
                                                      "Error in deleteNode, node is null!"}));
}

TEST(XMLParser1Build, DeleteDetachesAndTheHandleStaysUsable) {
  XMLParser1 p;
  ASSERT_TRUE(p.initWithXMLString("<r><a>1</a><b>2</b></r>"));
  void* a = p.getNodeForXQuery("/r/a");
  ASSERT_TRUE(p.deleteNode(a));
  EXPECT_EQ(Xml(p, p.getNodeForXQuery("/r")), "<r><b>2</b></r>");
  EXPECT_EQ(Xml(p, a), "<a>1</a>");
  // Passing a node handle inserts that very node instead of creating a new one. It goes in behind
  // the existing children, so it follows the text "2".
  ASSERT_TRUE(p.addChildToNode(a, p.getNodeForXQuery("/r/b")));  // and can be put back elsewhere
  EXPECT_EQ(Xml(p, p.getNodeForXQuery("/r")), "<r><b>2<a>1</a></b></r>");
  // An attribute leaves its element; the document node itself cannot be deleted.
  void* attr = p.getNodeForXQuery("/r/@id");
  EXPECT_EQ(attr, nullptr);
  ASSERT_TRUE(p.addAttributeToNode(p.getNodeForXQuery("/r"), "id", "7"));
  attr = p.getNodeForXQuery("/r/@id");
  ASSERT_NE(attr, nullptr);
  EXPECT_TRUE(p.deleteNode(attr));
  EXPECT_TRUE(p.getAttrsMapOfNode(p.getNodeForXQuery("/r")).empty());
  // The call returns true even for the document node, and the query after it shows that the tree
  // is still whole.
  EXPECT_TRUE(p.deleteNode(p.getNodeForXQuery("/")));
  EXPECT_EQ(Value(p, "/r/b/a"), "1");

  void* root = nullptr;
  ASSERT_TRUE(p.getRootNode(root));
  EXPECT_TRUE(p.deleteNode(root));
  EXPECT_FALSE(p.getRootNode(root));
  // The failed getRootNode left the variable alone, so it still holds the detached root, which can
  // be serialized with everything below it.
  EXPECT_EQ(Xml(p, root), "<r><b>2<a>1</a></b></r>");
}

TEST(XMLParser1Build, MovesNodesWithinAndBetweenDocuments) {
  XMLParser1 p;
  ASSERT_TRUE(p.initWithXMLString("<r><from><x>1</x></from><to/></r>"));
  void* x = p.getNodeForXQuery("/r/from/x");
  void* to = p.getNodeForXQuery("/r/to");
  // Adding a node that already has a parent moves it: x leaves from and appears under to, and the
  // handle stays the same.
  ASSERT_TRUE(p.addChildToNode(x, to));
  EXPECT_EQ(Xml(p, p.getNodeForXQuery("/r")), "<r><from/><to><x>1</x></to></r>");

  // A node never goes below itself; text and comment parents take no children.
  CapturedLog log;
  // x now sits below to, so putting to under x would close a loop. The parser has to look at the
  // ancestors of the target before it links anything.
  EXPECT_FALSE(p.addChildToNode(to, x));
  EXPECT_FALSE(p.addChildToNode(to, to));
  EXPECT_FALSE(p.addChildToNode(p.getNodeForXQuery("/r/from"), p.getNodeForXQuery("/r/to/x/text()")));
  EXPECT_FALSE(p.addChildToNode(nullptr, to));
  EXPECT_EQ(log.all().back().message, "Error in addChildToNode, newNode or node is null!");
  EXPECT_EQ(Xml(p, p.getNodeForXQuery("/r")), "<r><from/><to><x>1</x></to></r>");

  // The source instance dies first: the moved subtree belongs to the target now.
  {
    XMLParser1 source;
    // The prefix q is declared on the moved element. That declaration has to travel with the
    // subtree, or the prefix would be unbound when the result is parsed again.
    ASSERT_TRUE(source.initWithXMLString("<extra xmlns:q=\"urn:q\"><q:n a=\"1\">v</q:n><!-- c --></extra>"));
    void* extra = nullptr;
    ASSERT_TRUE(source.getRootNode(extra));
    ASSERT_TRUE(p.addChildToNode(extra, p.getNodeForXQuery("/r/from")));
    void* sourceRoot = nullptr;
    EXPECT_FALSE(source.getRootNode(sourceRoot));  // it left the source document
  }
  std::string xml;
  ASSERT_TRUE(p.getXMLString(xml));
  XMLParser1 back;
  ASSERT_TRUE(back.initWithXMLString(xml)) << xml;
  // local-name() matches the element without its prefix, so the query works although no namespace
  // has been registered for q.
  EXPECT_EQ(Value(back, "/r/from/extra/*[local-name()='n']/@a"), "1");

  // The target instance dies first; the source may still be used and destroyed.
  XMLParser1 source;
  ASSERT_TRUE(source.initWithXMLString("<s><keep/><move>m</move></s>"));
  void* created = nullptr;
  {
    XMLParser1 target;
    ASSERT_TRUE(target.initWithXMLString("<t/>"));
    void* t = nullptr;
    ASSERT_TRUE(target.getRootNode(t));
    // The element is created by source but has not been attached to any tree. Once it is added to
    // target it must be released there and not a second time by source, which outlives target
    // here.
    ASSERT_TRUE(source.createNodeWithNameAndValue("made", "here", created));
    ASSERT_TRUE(target.addChildToNode(source.getNodeForXQuery("/s/move"), t));
    ASSERT_TRUE(target.addChildToNode(created, t));
    ASSERT_TRUE(target.getXMLString(xml));
    EXPECT_NE(xml.find("<move>m</move>"), std::string::npos);
    EXPECT_NE(xml.find("<made>here</made>"), std::string::npos);
  }
  // The move took the element out of its old document, so source keeps only the other child and
  // remains usable after target is gone.
  EXPECT_EQ(Xml(source, source.getNodeForXQuery("/s")), "<s><keep/></s>");
}

TEST(XMLParser1Build, CreatedElementsFreeOrBuiltIntoTrees) {
  // Parentless elements, nested elements and deleted nodes are all released by their instance.
  for (int i = 0; i < 3; ++i) {
    XMLParser1 p;
    void* outer = nullptr;
    void* inner = nullptr;
    ASSERT_TRUE(p.createNodeWithNameAndValue("outer", "", outer));
    ASSERT_TRUE(p.createNodeWithNameAndValue("inner", "v", inner));
    ASSERT_TRUE(p.addChildToNode(inner, outer));
    ASSERT_TRUE(p.addChildToNode("leaf", "w", inner));
    // The rounds cover different owners: in round 0 the tree stays parentless without a document,
    // in round 1 it becomes part of one, and in round 2 a piece of it is detached again. The
    // release happens when p goes out of scope, so wrong ownership would show as a crash or in a
    // memory checker.
    if (i >= 1) {
      ASSERT_TRUE(p.initWithXMLString("<doc/>"));
      ASSERT_TRUE(p.addChildToNode(outer, p.getNodeForXQuery("/doc")));
      std::string xml;
      ASSERT_TRUE(p.getXMLString(xml));
      EXPECT_NE(xml.find("<outer>"), std::string::npos);
    }
    if (i == 2) {
      ASSERT_TRUE(p.deleteNode(inner));
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Writing

TEST(XMLParser1Write, WritesUtf8AndNeverThroughALink) {
  kivo::test::Sandbox sandbox;
  const std::string dir = sandbox.base() + "/out";
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  const std::string latin1 = dir + "/in.xml";
  WriteFile(latin1, "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<r><v>caf\xE9</v></r>\n");
  XMLParser1 p;
  ASSERT_TRUE(p.initWithXMLPath(latin1));

  EXPECT_FALSE(p.writeXMLToFilePathInUTF8("", false));

  // Written as UTF-8 with a UTF-8 declaration, over and over.
  const std::string target = dir + "/out.xml";
  // The second pass writes over the file from the first and must give the same bytes, so saving
  // neither appends nor changes the document in memory.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(p.writeXMLToFilePathInUTF8(target, false));
    // The input had r and v on one line; the output is indented, declares UTF-8, and carries é as
    // C3 A9 instead of E9.
    EXPECT_EQ(ReadFile(target),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<r>\n  <v>caf\xC3\xA9</v>\n</r>\n");
  }

  // A link at the path is replaced by a regular file; what it pointed at is untouched.
  const std::string victim = sandbox.base() + "/victim.txt";
  WriteFile(victim, "original");
  const std::string link = dir + "/link.xml";
  ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
  ASSERT_TRUE(p.writeXMLToFilePathInUTF8(link, false));
  struct stat st {};
  // lstat examines the path itself. stat would follow a link and report a regular file even if the
  // link were still in place.
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(ReadFile(victim), "original");

  // Below a linked folder nothing is written.
  const std::string linkedDir = sandbox.base() + "/linked";
  ASSERT_EQ(::symlink(dir.c_str(), linkedDir.c_str()), 0);
  // With false as the last argument, a link among the parent folders makes the write fail, and the
  // access check confirms that nothing reached the real folder. With true the same path is
  // accepted.
  EXPECT_FALSE(p.writeXMLToFilePathInUTF8(linkedDir + "/through.xml", false));
  EXPECT_NE(::access((dir + "/through.xml").c_str(), F_OK), 0);
  EXPECT_TRUE(p.writeXMLToFilePathInUTF8(linkedDir + "/through.xml", true));  // unless told to skip

  // No temporary files are left behind.
  EXPECT_EQ(ListFolder(dir), (std::set<std::string>{"in.xml", "link.xml", "out.xml", "through.xml"}));

  XMLParser1 empty;
  EXPECT_FALSE(empty.writeXMLToFilePathInUTF8(dir + "/none.xml", false));
  EXPECT_NE(::access((dir + "/none.xml").c_str(), F_OK), 0);
  // Missing folders are not created along the way; the write fails instead.
  EXPECT_FALSE(p.writeXMLToFilePathInUTF8(sandbox.base() + "/no/such/folder/x.xml", false));
}
