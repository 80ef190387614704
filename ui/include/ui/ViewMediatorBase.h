#pragma once
// ViewMediatorBase: base of the two view mediators between the workflow and the user (the page in
// a web view, or the silent one). It holds the run's objects (not owned), the mode, the exit code
// the application context reads when the run ends, and the map of the page's resources; it is the
// one road from a mediator to the workflow or the peer (sendMessageToGateway), and it prepares the
// images, product configuration and carousel the page shows:
//   - the run's temporary resources folder "/tmp/<GUID>" (created exclusively, 0700, one per process,
//     marked as the run's own while the run lives; the folders of runs that were killed are
//     removed when a run makes its own: ui/src/PageFolders.h);
//   - the product's icons folder "<shared>/Installer/Icons/<SAP>_<version>[_<platform>]", which
//     outlives the run (uninstall and update read it back).
// Everything written below the shared folder is left as folders 0755 and files 0644, owned by the
// process that made them (setSharedFolderPermissions); no copy or deletion there follows a link or
// goes through a folder that another user owns or that group or others may write.
//
// A product or suite installation (modes 0 and 4) takes the product's icons, its config.xml and its
// carousel from the bundle only when the maker signed them: each file is first copied into the run's
// temporary folder, that copy is checked against the content signature of its entry in the bundle's
// signature list (setSignedFiles: its path, size and every byte) with the key of the installer's
// signed member files, and only the checked copy
// is used, for this run's page and for the icons folder. A file without an entry or whose copy does
// not verify is left out (log level 30), as if the bundle had none; one such file in the carousel
// leaves out the whole carousel. The other modes read what an installation put in the icons folder.
//
// Resource preparation never stops the installer: failures are logged (component
// "ViewMediatorBase") and the next step runs. Only getTempResourcesPath throws, when the temporary
// folder cannot be created.
#include <json/value.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <string>

#include "KivoUtils/MemberContent.h"
#include <utility>

class MessageGateway;
class ConfigXml;
class AnalyticsManager;
class ESDMetaData;

class ViewMediatorBase {
 public:
  ViewMediatorBase(MessageGateway* gateway, ConfigXml* config, int32_t mode, AnalyticsManager* analytics,
                   ESDMetaData* metaData);
  virtual ~ViewMediatorBase() = default;
  ViewMediatorBase(const ViewMediatorBase&) = delete;
  ViewMediatorBase& operator=(const ViewMediatorBase&) = delete;

  // Shows or simulates the user interface; returns when it has ended.
  virtual void run() = 0;
  // A message for the user interface (gateway target 0) with its <messageData> text, on the poster's
  // thread.
  virtual void handleGatewayMessage(const std::string& name, const std::string& data) = 0;

  int32_t getExitCode() const { return exitCode.load(); }
  // The run ended with an exception: the exit code becomes `code` unless it holds a failure already.
  void failRun(int32_t code) {
    int32_t none = 0;
    exitCode.compare_exchange_strong(none, code);
  }
  const Json::Value& getResourcePathMap() const { return resourcePathMap; }
  // The bundle's signature list as the application context read it at start-up: the absolute path
  // of each signed member file (the bundle's folder joined with its member path) -> its entry's
  // member path and content signature. Empty until set: modes 0 and 4 then take none of the
  // product's files from the bundle.
  void setSignedFiles(std::map<std::string, KivoUtils::SignedMember> signatures) {
    signedFiles = std::move(signatures);
  }

  // Logs the message (level 20) and posts it through the gateway; it has been delivered, on this
  // thread, when the call returns. Target 1 the workflow, 2 the peer.
  void sendMessageToGateway(int32_t target, const std::string& name, const std::string& data);
  // A <messageData> document with the one child `key` holding `value`, sent as above.
  void sendKeyValue(int32_t target, const std::string& name, const std::string& key, const std::string& value);

  // The text with secrets replaced by "****", for log lines: the values of the elements and JSON
  // members "password", "proxyPassword", "deviceToken" and "code", and of the address parameters device_token, code,
  // access_token and state.
  static std::string MaskSecrets(const std::string& text);

  // The run's temporary resources folder: made on the first call ("/tmp/<GUID>", created
  // exclusively with mode 0700 and marked as this run's), the same path on every later call; the
  // first call first removes the page folders whose runs have ended. Throws std::runtime_error when
  // it cannot be made (the next call tries again).
  static std::string getTempResourcesPath();
  // The current product's icons folder for `version`, with or without the platform suffix. Empty when
  // the shared folder is unknown or when SAP code, version and platform do not form one plain
  // folder name.
  std::string getIconsFolderPath(const std::string& version, bool withPlatform);

  // The bundle's resources into the temporary folder, the resource path map, then prepareResources.
  void loadResources();
  // Copies everything in the bundle's Contents/Resources into the temporary folder (mode 5 also
  // keeps the bundle's two application icons in "preserve"). Throws when the temporary folder
  // cannot be made.
  void copyBundleResources();
  // The sixteen page resources, double-resolution images when isHighDpi.
  void buildResourcePathMap();
  // temp[/subfolder]/fileName under `key`, whether the file exists or not.
  void addResourcePath(const std::string& fileName, const std::string& subfolder, const std::string& key);
  // Fills the temporary folder and the product's icons folder for the mode.
  void prepareResources();
  // Uninstall mode only: removes the product's icons folder.
  void deleteSharedResources();
  // The shared folder 0755, and everything below its "Installer" folder folders 0755 and files 0644,
  // links left alone. False when the shared folder is unknown or any change failed.
  bool setSharedFolderPermissions();

 protected:
  // Copies sourceFolder/sourceName over destinationFolder/destinationName (parents created).
  bool copyResourceFile(const std::string& sourceFolder, const std::string& destinationFolder,
                        const std::string& sourceName, const std::string& destinationName);
  // The carousel folder into temp/carousel; "carouselHtml" names the copy's index.html. In modes 0
  // and 4 every file of the copy must verify against the signature of its file in `sourceFolder`;
  // otherwise the copy is emptied and no entry is made. True when the carousel is in place.
  bool copyCarousel(const std::string& sourceFolder);
  void prepareSuiteResources();
  // Removes the temporary resources folder of this process, when one was made.
  static void deleteTempResources();

  MessageGateway* gateway;
  ConfigXml* config;
  ESDMetaData* metaData;
  int32_t mode;
  AnalyticsManager* analytics;
  std::atomic<int32_t> exitCode{0};
  Json::Value resourcePathMap;  // null until the first entry
  bool isHighDpi = false;       // screen scale factor above 1
  std::map<std::string, KivoUtils::SignedMember> signedFiles;  // the bundle's signature list (setSignedFiles)

 private:
  void prepareProductResources(const std::string& iconsFolder, const std::string& temp);
  void prepareUninstallOrUpdateResources(const std::string& iconsFolder, const std::string& temp);
  void prepareDesktopManagerResources(const std::string& iconsFolder, const std::string& temp);
  void migrateOldIconsFolder(const std::string& iconsFolder);
  // Modes 0 and 4: the bundle's file at `source` (below `appFolder`) copied into the run's staging
  // folder "temp/staged" and checked there against its entry in signedFiles. The checked copy's path,
  // or empty when the file is missing, cannot be copied, has no entry or does not verify (the last
  // two logged, the copy removed). prepareResources removes the staging folder when it is done.
  std::string takeSignedFile(const std::string& appFolder, const std::string& source);
  // Whether every item below `copy` (the carousel's copy in the temporary folder) is a folder or a
  // regular file whose content verifies against the entry of the same file below `sourceFolder`.
  bool carouselCopySigned(const std::string& sourceFolder, const std::string& copy);
  // The entry of the bundle's file at the absolute `path`; false when the list has none.
  bool signatureOf(const std::string& path, KivoUtils::SignedMember& signature) const;
  // The icons root "<shared>/Installer/Icons"; empty (after the log line) when the shared folder is
  // unknown.
  static std::string iconsRoot();
};
