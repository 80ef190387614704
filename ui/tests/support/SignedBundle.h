#pragma once
// A bundle folder of a user-interface test signed as the assembly script signs it, and its signature
// list as the application context reads it at start-up, for a mediator's setSignedFiles. The key
// pair is the build's test pair (support/SignedPayload.h); while the object lives, the deployment
// settings name its public half as the key of the signed member files.
#include <map>
#include <string>

#include "bootstrap/ApplicationContext.h"
#include "bootstrap/DeploymentConfig.h"
#include "support/SignedPayload.h"

namespace uitest {

class SignedBundle {
 public:
  SignedBundle() {
    DeploymentConfig::Set(DeploymentConfig::kMetadataPublicKey, kivo::test::MetadataTestPublicKeyText());
  }
  ~SignedBundle() { DeploymentConfig::Reset(); }
  SignedBundle(const SignedBundle&) = delete;
  SignedBundle& operator=(const SignedBundle&) = delete;

  // Signs every regular file below the products, resources and common folders of `dist` (the
  // folder of the running bundle: the executable path points into it) and returns the list as the
  // context holds it. Sign again after a change the maker makes; a change made after signing is one
  // the maker did not sign.
  std::map<std::string, KivoUtils::SignedMember> sign(const std::string& dist) {
    kivo::test::SignBundleFolders(dist, {"products", "resources", "common"});
    return read();
  }
  // The list of the running bundle as it stands, signing nothing (after a change to the list itself).
  std::map<std::string, KivoUtils::SignedMember> read() {
    ApplicationContext context;
    context.mode = ApplicationContext::kModeProduct;
    // The list is read in full before the start-up's checks of its own files, which are not the
    // point here (a test bundle need not have them).
    (void)context.verifyAppInfoJson();
    return context.memberContents;
  }
};

}  // namespace uitest
