// The page's files from the resource path map of "initialize": images by key, and the carousel in a
// sandboxed frame. The frame may run its own scripts but gets an origin of its own, so it cannot
// reach this page or JSObject. Paths are absolute file paths; this page's server serves them under
// the same path.
(function () {
  "use strict";

  function urlOfPath(path) {
    return String(path).split("/").map(encodeURIComponent).join("/");
  }

  function applyImages(map) {
    var items = document.querySelectorAll("img[data-image]");
    for (var i = 0; i < items.length; i++) {
      var path = map[items[i].getAttribute("data-image")];
      if (typeof path === "string" && path) items[i].src = urlOfPath(path);
    }
  }

  function showCarousel(map, onLoad) {
    var frame = document.getElementById("carousel");
    var path = map.carouselHtml;
    if (!frame || typeof path !== "string" || !path) return;
    frame.addEventListener("load", function () { onLoad(); }, { once: true });
    frame.src = urlOfPath(path);
    frame.hidden = false;
  }

  window.KivoPageResources = {
    apply: function (map, onCarouselLoad) {
      if (!map || typeof map !== "object") return;
      applyImages(map);
      showCarousel(map, onCarouselLoad);
    },
    urlOfPath: urlOfPath
  };
})();
