#pragma once
// Records Kivo Sketch 3.1.0 (base version 3.0) as installed in the installed-products database of
// the system root the process's folders resolve under, as an earlier install would have left it.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

#include "KivoUtils/FileUtils.h"
#include "bootstrap/FWPIMDBHelper.h"

namespace e2e {

inline void RecordInstalledSketch() {
  {
    FWPIMDBHelper create(kDBOpenModeReadWrite, false);
  }
  std::string folder;
  ASSERT_TRUE(KivoUtils::FileUtils::GetDirectoryPath(3, folder));
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((folder + "/Zubro/caps/fwpim.db").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "INSERT INTO product_installation_info VALUES ('KSKT', '3.1.0', '64Bit', 1);"
                         "INSERT INTO product_installation_meta_info VALUES "
                         "('KSKT', '3.1.0', '64Bit', 'BaseVersion', '3.0'),"
                         "('KSKT', '3.1.0', '64Bit', 'Name', 'Kivo Sketch'),"
                         "('KSKT', '3.1.0', '64Bit', 'isNonNBProduct', 'false');"
                         "INSERT INTO product_installation_meta_info VALUES "
                         "('KSKT', '3.0', '64Bit', 'LatestInstalledVersion', '3.1.0');",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
}

}  // namespace e2e
