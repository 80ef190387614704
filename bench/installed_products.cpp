// Installed-products queries against the standard tools, on filled databases in a scratch sandbox.
//
// 1. NBAppsLib::CanUninstallVorn (in process, a new record per call as the uninstall check makes it)
//    on a 3 MB catalogue of 1,500 products with 50 uninstall exclusions, pdb.db and fwpim.db filled,
//    against `xmllint --xpath` running the catalogue query (exclusions written into the XPath) on the
//    same file. Goal: within 3x.
// 2. `kivo_products toplevel` on a fwpim.db of 10,000 products and 3,000 references, against one
//    `sqlite3` query with NOT EXISTS. Goal: within 20x. Also the memory growth per
//    pimDbGetProductMetaInfo call in one session (the session's pool keeps every text until close).
//
// Runs are interleaved (ours, theirs, ours, ...); medians and spreads (min..max) are printed.
// Usage: bench_installed_products [--runs=N]   (default 9)
#include <fcntl.h>
#include <malloc.h>
#include <ftw.h>
#include <spawn.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bootstrap/PIMDbInterface.h"
#include "platform/Settings.h"
#include "workflow/NBAppsLib.h"
#include "workflow/PDBInterface.h"
#include "workflow/PIMSqliteWrapper.h"
#include "support/BenchProgram.h"

// Builds two scratch installations filled with generated data and times the project's code against
// command-line tools answering comparable questions on the same files. The fill functions write
// the catalogue, databases and application bundles, then main alternates the two sides and reduces
// each list of timings to a median and range. Settings must point at a scenario's root before its
// in-process calls, because those calls take no path. Failures in filling or running surface as
// exceptions that main turns into exit status 1, and the scratch folder is removed on that way out
// too.
extern char** environ;

namespace {

// Creates each prefix that ends at a slash, then the whole path: "/a/b" gives mkdir of "/a" and
// then "/a/b". Starting at 1 skips the empty prefix before a leading slash. Results are ignored,
// so folders that already exist do no harm, and a real failure only shows when a later step uses
// the path.
void MakeFolders(const std::string& path) {
  for (size_t at = 1; at <= path.size(); ++at) {
    if (at == path.size() || path[at] == '/') ::mkdir(path.substr(0, at).c_str(), 0755);
  }
}

void Exec(sqlite3* db, const std::string& sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    // The message belongs to SQLite, so it is copied before being freed and the exception carries
    // the copy.
    std::string text = error ? error : "?";
    sqlite3_free(error);
    throw std::runtime_error(text);
  }
}

// Runs a program found on PATH with stdout to a file; its exit status.
int Run(const std::vector<std::string>& args, const std::string& out) {
  std::vector<char*> argv;
  // The spawn call wants mutable char pointers, so argv points into this copy. The copy must stay
  // unchanged and alive until the spawn has returned.
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // O_TRUNC makes every run start with an empty file, so after a loop the file holds the output of
  // the last run only.
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  // A program ended by a signal gives -1, the same as one that could not be started; callers only
  // test for non-zero.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

double Seconds(const std::function<void()>& body) {
  const auto start = std::chrono::steady_clock::now();
  body();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct Stats {
  double median, min, max;
};
// Takes the vector by value so that sorting leaves the caller's list in run order. The list must
// not be empty. With an even count the upper of the two middle values is taken: four runs use
// index 2.
Stats Summarise(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v.front(), v.back()};
}

// Bytes handed out by the allocator and not yet freed.
size_t HeapInUse() { return mallinfo2().uordblks; }

// A file that cannot be opened counts as 0 lines, and a last line without a newline still counts.
size_t CountLines(const std::string& path) {
  std::ifstream in(path);
  size_t n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

std::string FwpimPath(const std::string& root) {
  return root + "/Library/Application Support/Zubro/caps/fwpim.db";
}

// A products database with the current schema, opened by the test's own connection.
sqlite3* NewProductsDatabase(const std::string& root) {
  MakeFolders(root + "/Library/Application Support/Zubro/caps");
  PIMSqliteWrapper wrapper;
  const std::string path = FwpimPath(root);
  // The project's wrapper makes the file, so the tables filled later are the ones the measured
  // code expects. It is closed before the plain connection opens; the caller owns that connection
  // and must close it.
  if (!wrapper.initWithDBPath(path.c_str(), 1) || !wrapper.beginTransction("k") || !wrapper.endTransaction("k")) {
    throw std::runtime_error("cannot create " + path);
  }
  wrapper.closeDB();
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  return db;
}

// ---- Scenario 1 ----

std::string CatalogueQuery(const std::vector<std::string>& exclusions) {
  // Selects products that have no autoInstall entry, or one whose value differs from 'true', and
  // that carry no installCondition entry. The exclusions follow as a second predicate on the
  // product id.
  std::string query =
      "/channels/channel/products/product"
      "[(not(custom-data/custom-entry[@key='autoInstall']) or "
      "custom-data/custom-entry[@key='autoInstall'][value!='true']) and "
      "(not(custom-data/custom-entry[@key='installCondition']))]";
  query += "[";
  // The list must hold at least one id, because an empty predicate "[]" is not valid XPath. Ids
  // are pasted in unescaped, so they must not contain a double quote.
  for (size_t i = 0; i < exclusions.size(); ++i) {
    if (i) query += " and ";
    query += "(@id != \"" + exclusions[i] + "\")";
  }
  return query + "]/platforms/platform";
}

std::vector<std::string> FillScenarioOne(const std::string& root) {
  // The catalogue: 1,500 products (1,000 FW packages, 425 payloads, 75 bundles), 50 excluded,
  // each with descriptive custom data, about 3 MB in all.
  std::vector<std::string> exclusions;
  // Every thirtieth product is excluded: product-0, product-30 and so on up to product-1470.
  for (int i = 0; i < 50; ++i) exclusions.push_back("product-" + std::to_string(i * 30));
  std::string xml = "<channels><channel name=\"main\"><custom-data>";
  for (const auto& e : exclusions) xml += "<custom-entry key=\"UninstallExclusion\"><value>" + e + "</value></custom-entry>";
  xml += "</custom-data><products>";
  // 1,500 copies of this text come to about 2.3 MB; the markup around them supplies the rest of
  // the catalogue's size.
  const std::string filler(1560, 'd');
  for (int i = 0; i < 1500; ++i) {
    const std::string n = std::to_string(i);
    xml += "<product id=\"product-" + n + "\"><custom-data><custom-entry key=\"description\"><value>" + filler +
           "</value></custom-entry>";
    // Gives 150 products an autoInstall value of false, which the query still accepts. None of
    // them is excluded, since excluded numbers end in 0, so 1,450 products with two platforms each
    // match: 2,900 platform elements.
    if (i % 10 == 7) xml += "<custom-entry key=\"autoInstall\"><value>false</value></custom-entry>";
    xml += "</custom-data><platforms>";
    for (const char* platform : {"osx10-64", "macarm64"}) {
      xml += std::string("<platform id=\"") + platform + "\">";
      // The codes built here have to agree with the rows and bundles written further down. Product
      // 5, for example, has the package code "{KS5-1.5-macarm64}" and is recorded in fwpim.db as
      // KS5, version 1.5.
      if (i < 1000) {
        xml += "<package productCode=\"zubroCode_NonPelt\" packageType=\"fwPackage\" packageCode=\"{KS" + n +
               "-1." + n + "-" + platform + "}\"/>";
      } else if (i < 1425) {
        xml += "<package productCode=\"PAYLOAD-" + n + "\"/>";
      } else {
        xml += "<package productCode=\"zubroCode_NonPelt\" packageType=\"app\" bundleID=\"com.kskt.app" + n +
               "\" bundleVersion=\"9." + n + "\"/>";
      }
      xml += "<language id=\"en_US\"/><language id=\"fr_FR\"/></platform>";
    }
    xml += "</platforms></product>";
  }
  xml += "</products></channel></channels>";
  MakeFolders(root + "/Users/Shared/Zubro/Kivo");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before anything reads it.
  std::ofstream(root + "/Users/Shared/Zubro/Kivo/rez") << xml;

  // pdb.db: 2,000 payloads, none of the catalogue's installed.
  PdbSession* session = nullptr;
  // Opening and closing a session first leaves a pdb.db with its payloads table for the inserts
  // below. No path is passed, so the settings must already name this root.
  if (pdbOpenSession(&session, 6) != 0) throw std::runtime_error("pdb.db not made");
  pdbCloseSession(session);
  sqlite3* pdb = nullptr;
  sqlite3_open((root + "/Library/Application Support/Zubro/caps/pdb.db").c_str(), &pdb);
  // One transaction around all the inserts; otherwise SQLite would commit each row separately and
  // filling would be far slower.
  Exec(pdb, "BEGIN");
  for (int i = 0; i < 2000; ++i) {
    Exec(pdb, "INSERT INTO payloads (PayloadID, installState) VALUES ('PAYLOAD-" + std::to_string(i) + "', 0)");
  }
  Exec(pdb, "COMMIT");
  sqlite3_close(pdb);

  // fwpim.db: the catalogue's FW packages recorded as not installed (each referenced by another
  // product, so none is top-level), and 300 installed top-level products that may stay.
  sqlite3* db = NewProductsDatabase(root);
  Exec(db, "BEGIN");
  for (int i = 0; i < 1000; ++i) {
    const std::string n = std::to_string(i);
    Exec(db, "INSERT INTO product_installation_info VALUES ('KS" + n + "', '1." + n + "', '64Bit', 0)");
    Exec(db, "INSERT INTO product_reference_info VALUES ('KS" + n + "', '1." + n +
                 "', '64Bit', 'TOP0', '1.0', '64Bit', 'dep')");
  }
  for (int i = 0; i < 300; ++i) {
    const std::string n = std::to_string(i);
    Exec(db, "INSERT INTO product_installation_info VALUES ('TOP" + n + "', '1.0', '64Bit', 1)");
    Exec(db, "INSERT INTO product_installation_meta_info VALUES ('TOP" + n +
                 "', '1.0', '64Bit', 'isNonNBProduct', 'true')");
  }
  Exec(db, "COMMIT");
  sqlite3_close(db);

  // A few application bundles, none of the catalogue's versions.
  for (int i = 1425; i < 1445; ++i) {
    // Products 1425 to 1444 get a bundle with the catalogue's identifier but version 1.0, while
    // the catalogue asks for 9.1425 and so on, so identifiers match and versions do not.
    const std::string bundle = root + "/Applications/App" + std::to_string(i) + ".app/Contents";
    MakeFolders(bundle);
    std::ofstream(bundle + "/Info.plist")
        << "<plist><dict><key>CFBundleIdentifier</key><string>com.kskt.app" << i
        << "</string><key>CFBundleVersion</key><string>1.0</string></dict></plist>";
  }
  return exclusions;
}

// ---- Scenario 2 ----

void FillScenarioTwo(const std::string& root) {
  sqlite3* db = NewProductsDatabase(root);
  Exec(db, "BEGIN");
  for (int i = 0; i < 10000; ++i) {
    const std::string n = std::to_string(i);
    Exec(db, "INSERT INTO product_installation_info VALUES ('KS" + n + "', '1.0', '64Bit', 1)");
    Exec(db, "INSERT INTO product_installation_meta_info VALUES ('KS" + n + "', '1.0', '64Bit', 'Name', 'Product " +
                 n + "')");
  }
  for (int i = 0; i < 3000; ++i) {
    // 7 and 10,000 share no factor, so the 3,000 references name 3,000 different products: i =
    // 1429 gives 10003, which wraps to KS3. That leaves 7,000 products without a reference. For i
    // = 0, KS0 refers to itself and so counts as referenced.
    const std::string referenced = std::to_string((i * 7) % 10000);
    const std::string by = std::to_string(i);
    Exec(db, "INSERT OR IGNORE INTO product_reference_info VALUES ('KS" + referenced + "', '1.0', '64Bit', 'KS" +
                 by + "', '1.0', '64Bit', 'dep')");
  }
  Exec(db, "COMMIT");
  sqlite3_close(db);
}

}  // namespace

const char* const kUsage =
    "usage: bench_installed_products [--runs=N]   (default 9)\n"
    "  1. The uninstall check on a 3 MB catalogue against xmllint --xpath running the same query;\n"
    "  2. kivo_products toplevel on a fwpim.db of 10,000 products against one sqlite3 query, and the\n"
    "  memory growth per pimDbGetProductMetaInfo call. Interleaved runs, medians and spreads. Works in\n"
    "  a scratch folder under $TMPDIR (else /tmp), removed at the end.\n";

int main(int argc, char** argv) {
  if (kivo::bench::AnswersHelp(argc, argv, kUsage)) return 0;
  int runs = 9;
  for (int i = 1; i < argc; ++i) {
    // Text that is not a number reads as 0 and is raised to 1, so the timing lists are never
    // empty. Other arguments are ignored.
    if (std::strncmp(argv[i], "--runs=", 7) == 0) runs = std::max(1, std::atoi(argv[i] + 7));
  }
  const std::string base = kivo::bench::MakeScratchFolder("kivo-bench-products-");
  if (base.empty()) return 1;
  // Declared outside the try block, so the folder is removed after success and after a caught
  // exception alike. The walk is depth first, because a folder must be empty before it can be
  // removed, and it does not follow symbolic links.
  struct Cleanup {
    std::string folder;
    ~Cleanup() {
      nftw(folder.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }, 16,
           FTW_DEPTH | FTW_PHYS);
    }
  } cleanup{base};

  try {
    const std::string root1 = base + "/root1", root2 = base + "/root2", home = base + "/home";
    MakeFolders(root1);
    MakeFolders(root2);
    MakeFolders(home);
    ::unsetenv("KIVO_APPLICATION_ROOTS");

    // ---- 1 ----
    kivo::platform::SetSettings({root1, home});
    const std::vector<std::string> exclusions = FillScenarioOne(root1);
    const std::string rez = root1 + "/Users/Shared/Zubro/Kivo/rez";
    const std::string query = CatalogueQuery(exclusions);
    struct stat st {};
    ::stat(rez.c_str(), &st);
    std::vector<double> ours, xmllint;
    bool answer = false;
    for (int r = 0; r < runs; ++r) {
      ours.push_back(Seconds([&] { answer = NBAppsLib::CanUninstallVorn(); }));
      int status = 0;
      // The query goes over as a single argument with no shell between, so its quotes and brackets
      // need no escaping.
      xmllint.push_back(Seconds([&] { status = Run({"xmllint", "--xpath", query, rez}, base + "/xmllint.out"); }));
      if (status != 0) throw std::runtime_error("xmllint failed (is libxml2-utils installed?)");
    }
    const Stats a = Summarise(ours), b = Summarise(xmllint);
    std::printf("1. CanUninstallVorn, %.1f MB catalogue, 1500 products, 50 exclusions (%d runs, medians)\n",
                st.st_size / 1e6, runs);
    std::printf("   CanUninstallVorn   %8.1f ms  (%.1f .. %.1f)  answer %s\n", a.median * 1e3, a.min * 1e3,
                a.max * 1e3, answer ? "true" : "false");
    std::printf("   xmllint --xpath    %8.1f ms  (%.1f .. %.1f)\n", b.median * 1e3, b.min * 1e3, b.max * 1e3);
    std::printf("   ratio CanUninstallVorn/xmllint %.2f (goal <= 3)\n", a.median / b.median);

    // ---- 2 ----
    kivo::platform::SetSettings({root2, home});
    FillScenarioTwo(root2);
    ::setenv("KIVO_SYSTEM_ROOT", root2.c_str(), 1);
    ::setenv("KIVO_HOME", home.c_str(), 1);
    const std::string sql =
        "SELECT SAPCode, ProductVersion, ProcessorFamily, Status FROM product_installation_info p WHERE NOT "
        "EXISTS (SELECT 1 FROM product_reference_info r WHERE r.SAPCode = p.SAPCode AND r.ProductVersion = "
        "p.ProductVersion AND r.ProcessorFamily = p.ProcessorFamily)";
    std::vector<double> tool, cli;
    for (int r = 0; r < runs; ++r) {
      int status = 0;
      tool.push_back(Seconds([&] { status = Run({KIVO_PRODUCTS_TOOL, "toplevel"}, base + "/tool.out"); }));
      if (status != 0) throw std::runtime_error("kivo_products toplevel failed");
      cli.push_back(Seconds([&] { status = Run({"sqlite3", FwpimPath(root2), sql}, base + "/sqlite.out"); }));
      if (status != 0) throw std::runtime_error("sqlite3 failed");
    }
    // Both counts come from the last run's output. They are printed side by side for the reader
    // and are not compared here.
    const size_t toolLines = CountLines(base + "/tool.out"), cliLines = CountLines(base + "/sqlite.out");
    const Stats c = Summarise(tool), d = Summarise(cli);
    std::printf("2. top-level products, 10000 products, 3000 references (%d runs, medians)\n", runs);
    std::printf("   kivo_products      %8.1f ms  (%.1f .. %.1f)  %zu products\n", c.median * 1e3, c.min * 1e3,
                c.max * 1e3, toolLines);
    std::printf("   sqlite3 NOT EXISTS %8.1f ms  (%.1f .. %.1f)  %zu products\n", d.median * 1e3, d.min * 1e3,
                d.max * 1e3, cliLines);
    std::printf("   ratio kivo_products/sqlite3 %.2f (goal <= 20)\n", c.median / d.median);

    const char* session = nullptr;
    if (pimDbCreateSession(&session, kDBOpenModeReadOnly) != 0) throw std::runtime_error("no session");
    constexpr int kCalls = 200000;
    char* value = nullptr;
    // Warm-up calls, so that allocations made only once in a session fall before the baseline and
    // are not charged to each call.
    for (int i = 0; i < 1000; ++i) pimDbGetProductMetaInfo(session, "KS42", "1.0", 1, kProductMetaName, &value);
    const size_t before = HeapInUse();
    for (int i = 0; i < kCalls; ++i) pimDbGetProductMetaInfo(session, "KS42", "1.0", 1, kProductMetaName, &value);
    const size_t after = HeapInUse();
    pimDbCloseSession(session);
    // Taken after the close, so the difference from the previous reading shows how much the
    // session was holding.
    const size_t closed = HeapInUse();
    std::printf("   memory growth per pimDbGetProductMetaInfo call in one session: %.1f bytes of heap "
                "(%d calls, %.1f MiB; %.1f MiB of it freed at close)\n",
                (static_cast<double>(after) - before) / kCalls, kCalls, (static_cast<double>(after) - before) / 1048576.0,
                (static_cast<double>(after) - closed) / 1048576.0);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_installed_products: %s\n", e.what());
    return 1;
  }
  return 0;
}
