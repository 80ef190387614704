// The installer's page: one screen per native message, texts from the dictionary only, and the
// buttons' messages to the native side through JSObject.messageFromHtml.
(function () {
  "use strict";
  var dictionary = {};
  var initData = null;

  function text(key) {
    var entry = dictionary[key];
    return entry && typeof entry.message === "string" ? entry.message : "";
  }

  function localize(root) {
    var items = (root || document).querySelectorAll("[data-text]");
    for (var i = 0; i < items.length; i++) items[i].textContent = text(items[i].getAttribute("data-text"));
  }

  function send(name, data) {
    JSObject.messageFromHtml(name, data === undefined ? "" : data);
  }

  function fieldValue(id) {
    var el = document.getElementById(id);
    if (!el) return "";
    if (el.type === "checkbox") return el.checked ? "true" : "false";
    return el.value || "";
  }

  function escapeXml(s) {
    return String(s).replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;");
  }

  // The data of a button: a JSON object of its fields ("name" or "name=elementId"), a
  // <messageData> document for the two option screens, or empty.
  function buttonData(button) {
    var xml = button.getAttribute("data-xml");
    if (xml === "suite") {
      return "<messageData><installLocation>" + escapeXml(fieldValue("suiteInstallLocation")) +
             "</installLocation><installLanguage>" + escapeXml(currentLanguage()) +
             "</installLanguage><productDetails></productDetails></messageData>";
    }
    if (xml === "download") {
      return "<messageData><downloadLocation>" + escapeXml(fieldValue("downloadLocation")) +
             "</downloadLocation></messageData>";
    }
    var label = button.getAttribute("data-label-field");
    if (label) {
      var o = {};
      o[label] = button.textContent;
      return JSON.stringify(o);
    }
    var fields = button.getAttribute("data-fields");
    if (!fields) return "";
    var out = {};
    fields.split(",").forEach(function (f) {
      var parts = f.split("=");
      out[parts[0]] = fieldValue(parts.length > 1 ? parts[1] : parts[0]);
    });
    return JSON.stringify(out);
  }

  function currentLanguage() {
    var el = document.getElementById("installLanguage");
    return el && el.value ? el.value : "en_US";
  }

  function showScreen(name) {
    var screens = document.querySelectorAll("[data-screen]");
    var found = null;
    for (var i = 0; i < screens.length; i++) {
      var on = screens[i].getAttribute("data-screen") === name;
      screens[i].classList.toggle("visible", on);
      if (on) found = screens[i];
    }
    document.body.setAttribute("data-visible-screen", found ? name : "");
    return found;
  }

  function parse(data) {
    if (!data) return {};
    try {
      var v = JSON.parse(data);
      return v && typeof v === "object" ? v : {};
    } catch (e) {
      return {};
    }
  }

  function setText(id, value) {
    var el = document.getElementById(id);
    if (el) el.textContent = value === undefined ? "" : String(value);
  }

  function setValue(id, value) {
    var el = document.getElementById(id);
    if (el && value !== undefined) el.value = String(value);
  }

  // Values of <messageData> children arrive as their inner XML text: decode the entities.
  function plain(value) {
    if (value === undefined || value === null) return "";
    var t = document.createElement("textarea");
    t.innerHTML = String(value).replace(/</g, "&lt;");
    return t.value;
  }

  window.messageFromNative = function (name, data) {
    if (name === "initialize") {
      initData = parse(data);
      dictionary = initData.localizationStringMap || {};
      localize(document);
      setText("entityName", initData.entityName || "");
      document.title = initData.entityName || "";
      if (window.KivoPageResources) {
        window.KivoPageResources.apply(initData.resourcePathMap, function () { send("carouselLoadComplete", ""); });
      }
      return;
    }
    var d = parse(data);
    if (name === "updateProgress") {
      var p = parseFloat(plain(d.progressPercentage)) || 0;
      document.getElementById("progressBar").value = p;
      setText("progressText", Math.floor(p) + "%");
      return;
    }
    if (name === "showErrorAlert") {
      setText("errorText", plain(d.errorMessage || d.errorCode));
      setValue("learnMoreUrl", plain(d.moreInfoLink));
    } else if (name === "showErrorAlertForPath") {
      setText("pathErrorText", plain(d.errorMessage || d.errorCode));
      setValue("pathErrorLocation", plain(d.installLocation));
    } else if (name === "showInstallOptionScreen") {
      setValue("installLocation", plain(d.installLocation));
      setValue("installLanguage", plain(d.installLanguage));
    } else if (name === "showDownloadOptionScreen") {
      setValue("downloadLocation", plain(d.downloadLocation));
    } else if (name === "showUpdateAvailableScreen") {
      // The update's description is foreign HTML: shown in a frame without scripts or our origin.
      document.getElementById("updateDescription").srcdoc = plain(d.updateDescriptionHTML);
    }
    showScreen(name);
  };

  document.addEventListener("click", function (event) {
    var button = event.target.closest ? event.target.closest("[data-send]") : null;
    if (!button) return;
    send(button.getAttribute("data-send"), buttonData(button));
  });

  showScreen("showSpinnerScreen");
  send("documentReady", "");
})();
