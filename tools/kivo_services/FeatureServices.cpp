// The features service at "/zubro-rez-external/core/v3/features" (GET): a feature-response with the
// installer's three feature flags, each entry's platforms in its <data> text as escaped XML. For the
// product "KSKT": the download flag is on for all products, the extraction flag lists KSKT, the
// rollback flag lists other products only. Failures come from scenario rules on the path (a status;
// a "body" such as text that is not XML).
//
// The reachability page at "/" (GET or HEAD): a short HTML page.
#include "Services.h"

namespace kivo::services {

namespace {

constexpr const char* kFeaturesPath = "/zubro-rez-external/core/v3/features";

constexpr const char* kFeatures = R"(<?xml version="1.0" encoding="UTF-8"?>
<feature-response>
  <feature-entry id="com.zubro.kivo.znb.v1.useGreyspurDownload" state="ENABLED">
    <data>&lt;platforms&gt;&lt;mac&gt;ALL&lt;/mac&gt;&lt;/platforms&gt;</data>
  </feature-entry>
  <feature-entry id="com.zubro.kivo.znb.v1.useGreyspurExtractionV2" state="ENABLED">
    <data>&lt;platforms&gt;&lt;mac&gt;KPHO,KSKT&lt;/mac&gt;&lt;/platforms&gt;</data>
  </feature-entry>
  <feature-entry id="com.zubro.kivo.znb.v1.useFaywindRollbackV2" state="ENABLED">
    <data>&lt;platforms&gt;&lt;mac&gt;KPHO,KDRW&lt;/mac&gt;&lt;/platforms&gt;</data>
  </feature-entry>
</feature-response>
)";

}  // namespace

bool HandleFeatureServices(const httplib::Request& request, const std::string& path, Context&, Reply& reply) {
  if (path == kFeaturesPath) {
    if (request.method != "GET") {
      reply.text(405, "method not allowed\n");
    } else {
      reply.text(200, kFeatures, "application/xml");
    }
    return true;
  }
  if (path == "/" && (request.method == "GET" || request.method == "HEAD")) {
    reply.text(200, "<!DOCTYPE html><html><head><title>Kivo</title></head><body>online</body></html>\n",
               "text/html");
    return true;
  }
  return false;
}

}  // namespace kivo::services
