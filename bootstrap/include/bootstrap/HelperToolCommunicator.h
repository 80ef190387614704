#pragma once
// HelperToolCommunicator: the installer's client of the privileged helper tool, which starts the
// elevated helper copy of the installer.
//
// The tool is a program of the suite (kivo_helper_tool). One connection is one run of the tool: it
// announces itself with a ready line on its standard output, reads one createProcess action document
// on its standard input (up to end of file) and answers with one reply document on its standard
// output:
//   <action><actionType>createProcess</actionType><actionArgs>
//     <cmdArgs><cmdArg>...</cmdArg>...</cmdArgs><processPath>...</processPath>
//     <waitForFinish>true|false</waitForFinish>
//     [<dependencies><file><source/><destination/></file>...<folder>...</folder>...</dependencies>]
//   </actionArgs></action>
//   <output><result>Success|Fail</result>[<retCode>...</retCode>][<errCode>...</errCode>]
//     [<reason>...</reason>]</output>
// A reply other than "Success" is logged at error level with its errCode and reason, so that the log
// says why the tool did not start the installer.
//
// Authorisation: a process running as root has it already. Otherwise getAuthorizationRef starts the
// tool through the elevation command (platform/Elevation.h), which shows the administrator dialog;
// that run of the tool becomes the first connection. Later connections start the tool the same way.
//
// Requests are serialised by one lock. A request waits for its reply up to the reply time-out (or
// without limit when the action waits for its process); a reply that comes later is still read and
// stored, but no longer reaches anybody.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "KivoUtils/NativeCriticalSection.h"

class HelperToolCommunicator {
 public:
  // Request statuses.
  enum : int32_t {
    kStatusNoConnection = 0,  // no connection to the tool could be made
    kStatusLinkError = 1,     // the tool was not reachable or ended without a reply
    kStatusFailed = 2,        // a reply came whose result is not exactly "Success", or not XML
    kStatusTimedOut = 3,      // no reply within the reply time-out
    kStatusSuccess = 4,       // the reply's result is exactly "Success"
  };

  // The tool's label (its service name).
  static constexpr const char* kToolLabel = "com.zubro.NBHelperTool";
  // The reply the client reports when none arrived.
  static constexpr const char* kDefaultReply = "<output><result>Fail</result></output>";
  // The tool's first line on its standard output.
  static constexpr const char* kReadyLine = "KIVO-HELPER-TOOL-READY";
  // Bless attempts.
  static constexpr int kBlessAttempts = 6;

  struct Settings {
    std::string toolPath;  // the helper tool program; empty: the one installed with the installer
    std::chrono::milliseconds replyTimeout{60000};
    std::chrono::milliseconds blessRetryDelay{100};
  };
  static Settings getSettings();
  // For start-up and tests; not while a request runs.
  static void setSettings(const Settings& settings);

  // An authorisation: administrator rights already held, or a run of the tool started through the
  // elevation command. Owned by the communicator; valid until the process ends.
  struct Authorization;
  using AuthorizationRef = Authorization*;

  using Dependency = std::pair<std::string, std::string>;  // source, destination

  static HelperToolCommunicator* getInstance();

  // 0 granted; -60006 the user dismissed the dialog; other values failures.
  int32_t getAuthorizationRef(AuthorizationRef& authorization);
  bool isXPCSupported();
  // True when the tool is installed and its elevated run (if any) is alive.
  bool blessHelper(AuthorizationRef authorization);
  int32_t launchProcessViaHelperTool(const std::string& path, const std::vector<std::string>& args,
                                     bool waitForFinish, std::string& reply,
                                     const std::vector<Dependency>& files,
                                     const std::vector<Dependency>& folders);
  int32_t sendMessageToHelperTool(const std::string& actionXML, std::string& reply,
                                  const std::string& serviceName);
  void connectToHelperTool(const std::string& serviceName);
  static bool createGUIDString(std::string& out);

  // The createProcess action document (pretty-printed UTF-8).
  static std::string buildCreateProcessAction(const std::string& path,
                                              const std::vector<std::string>& args,
                                              bool waitForFinish,
                                              const std::vector<Dependency>& files,
                                              const std::vector<Dependency>& folders);

  ~HelperToolCommunicator();
  HelperToolCommunicator(const HelperToolCommunicator&) = delete;
  HelperToolCommunicator& operator=(const HelperToolCommunicator&) = delete;

  struct ToolRun;       // one run of the tool: its process and the two pipe ends
  struct RequestState;  // status, reply and event of one request, shared with its reader

 private:
  HelperToolCommunicator();
  void reapFinishedReaders();

  std::shared_ptr<ToolRun> connection;  // guarded by stateMutex
  KivoUtils::NativeCriticalSection lock{"ZNBC.EM.HELPERTOOLINTF.LOCK.ID"};

  std::mutex stateMutex;
  std::shared_ptr<ToolRun> pending;  // the run started by getAuthorizationRef, not yet used
  std::vector<std::unique_ptr<Authorization>> authorizations;
  std::vector<std::shared_ptr<ToolRun>> readers;  // runs whose reply reader has been started
};
