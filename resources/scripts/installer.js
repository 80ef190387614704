// The installer's page. The native side sends screen messages (messageFromNative); the page shows
// what their data carries and answers through JSObject.messageFromHtml. Every text comes from the
// dictionary of "initialize"; values from the native side enter the page as text, never as markup.
//
// Layers: the workflow's screens, over them an alert (error, path error, no network, proxy) and
// over that a dialog (quit confirmation, warning). Only the top one is shown; answering an alert or a
// dialog gives back the one below. A message without a screen of its own (progress, a chosen folder,
// the update's version) updates what it belongs to and hides nothing.
(function () {
  "use strict";

  var SEPARATOR = "#@##@#";  // between the parts of an update's description
  var dictionary = {};
  var init = {};
  var reported = {};  // keys and names already logged
  var layers = { screen: "showSpinnerScreen", alert: "", dialog: "" };
  var shown = "";
  var page = {
    lang: "en",
    location: "",
    locationLocked: false,
    updateVersion: "",
    packageName: "",
    progress: {},
    announcedStep: -1,
    errorLink: "",
    pathLeftKey: "",
    pathRightKey: "",
    folderChangedMidSuite: false
  };

  // Messages whose values come from a <messageData> document: each value is the element's inner
  // XML. The others are JSON built natively, whose values are the texts themselves.
  var XML_VALUES = {
    showMainScreen: true, showInstallOptionScreen: true, showInstallFinishScreen: true,
    showUpdateFinishScreen: true, updateProgress: true, showDownloadFinishScreen: true,
    updateCodexVersion: true, showUpdateAvailableScreen: true
  };

  // ---- Bridge ----

  function send(name, data) {
    if (window.JSObject && typeof window.JSObject.messageFromHtml === "function") {
      window.JSObject.messageFromHtml(name, data === undefined ? "" : data);
    }
  }

  function log(level, text) {
    var fn = window.JSObject && window.JSObject[level];
    if (typeof fn === "function") fn(text);
  }

  function logOnce(level, text) {
    if (reported[text]) return;
    reported[text] = true;
    log(level, text);
  }

  // ---- Texts ----

  function t(key) {
    if (!key) return "";
    var entry = Object.prototype.hasOwnProperty.call(dictionary, key) ? dictionary[key] : null;
    if (entry && typeof entry.message === "string" && entry.message !== "") return entry.message;
    if (init.localizationStringMap) logOnce("logWarn", "The page has no text for the key: " + key);
    return "";
  }

  // Fills "{0}", "{1}", ... A part in brackets that names a value is kept only when that value is
  // not empty ("[ of {0}]").
  function fill(text, args) {
    args = args || [];
    var value = function (n) {
      var v = args[Number(n)];
      return v === undefined || v === null ? "" : String(v);
    };
    var out = String(text).replace(/\[([^\[\]]*)\]/g, function (whole, inner) {
      var names = inner.match(/\{(\d)\}/g);
      if (!names) return whole;
      for (var i = 0; i < names.length; i++) {
        if (value(names[i].charAt(1)) === "") return "";
      }
      return inner;
    });
    return out.replace(/\{(\d)\}/g, function (whole, n) { return value(n); });
  }

  function tf(key, args) { return fill(t(key), args); }

  function number(n) {
    try { return new Intl.NumberFormat(page.lang).format(n); } catch (e) { return String(n); }
  }

  function languageName(code) {
    try {
      var name = new Intl.DisplayNames([page.lang], { type: "language", languageDisplay: "standard" }).of(String(code).replace(/_/g, "-"));
      if (name && name !== code) return name.charAt(0).toLocaleUpperCase(page.lang) + name.slice(1);
    } catch (e) {}
    return String(code);
  }

  function applyTexts(root) {
    var items = (root || document).querySelectorAll("[data-text]");
    for (var i = 0; i < items.length; i++) items[i].textContent = t(items[i].getAttribute("data-text"));
    items = (root || document).querySelectorAll("[data-alt]");
    for (i = 0; i < items.length; i++) items[i].alt = t(items[i].getAttribute("data-alt"));
    items = (root || document).querySelectorAll("[data-placeholder]");
    for (i = 0; i < items.length; i++) items[i].placeholder = t(items[i].getAttribute("data-placeholder"));
  }

  // ---- Data ----

  function el(id) { return document.getElementById(id); }

  function setText(id, text) {
    var e = el(id);
    if (e) e.textContent = text === undefined || text === null ? "" : String(text);
  }

  function show(id, on) {
    var e = typeof id === "string" ? el(id) : id;
    if (e) e.hidden = !on;
  }

  function xmlText(value) {
    var text = String(value);
    if (text.indexOf("&") < 0 && text.indexOf("<") < 0) return text;
    try {
      var doc = new DOMParser().parseFromString("<v>" + text + "</v>", "application/xml");
      if (!doc.getElementsByTagName("parsererror").length) return doc.documentElement.textContent;
    } catch (e) {}
    return text;
  }

  // The message's data as an object of texts (nested objects kept).
  function parse(name, data) {
    if (!data) return {};
    var v;
    try { v = JSON.parse(data); } catch (e) { return {}; }
    if (!v || typeof v !== "object" || Array.isArray(v)) return {};
    if (!XML_VALUES[name]) return v;
    var out = {};
    Object.keys(v).forEach(function (k) { out[k] = typeof v[k] === "string" ? xmlText(v[k]) : v[k]; });
    return out;
  }

  function str(v) { return typeof v === "string" ? v : ""; }
  function isTrue(v) { return v === "true"; }
  function int(v) {
    var n = parseInt(str(v), 10);
    return isNaN(n) ? 0 : n;
  }

  function escapeXml(s) {
    return String(s).replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;");
  }

  // The product worked on, and what the whole run installs (the suite's name in a suite run).
  function appName() { return str(init.applicationName) || str(init.entityName); }
  function entityName() { return str(init.entityName) || str(init.applicationName); }

  // The title of an alert that names none: a failed run of this mode.
  function modeTitle() {
    if (isTrue(init.isUpdate)) return t("UpdateFailedTitle");
    if (isTrue(init.isUninstall)) return t("UninstallationFailedTitle");
    return t("InstallationFailedTitle");
  }

  function resourceUrl(key) {
    var map = init.resourcePathMap || {};
    var path = map[key];
    return typeof path === "string" && path && window.KivoPageResources ? window.KivoPageResources.urlOfPath(path) : "";
  }

  // A product's icon from its path, the installer's own icon when it has none or it does not load.
  function productImage(path) {
    var img = document.createElement("img");
    img.className = "product-icon";
    img.alt = "";
    var fallback = resourceUrl("appIcon");
    img.addEventListener("error", function () {
      if (fallback && img.src !== fallback) img.src = fallback;
    });
    var url = typeof path === "string" && path.charAt(0) === "/" && window.KivoPageResources
        ? window.KivoPageResources.urlOfPath(path) : "";
    img.src = url || fallback;
    return img;
  }

  // ---- Layers ----

  function sections() { return document.querySelectorAll("[data-screen]"); }

  function sectionOf(screenName) {
    var all = sections();
    for (var i = 0; i < all.length; i++) {
      if (all[i].getAttribute("data-screen") === screenName) return all[i];
    }
    return null;
  }

  function top() { return layers.dialog || layers.alert || layers.screen; }

  function render() {
    var name = top();
    var all = sections();
    for (var i = 0; i < all.length; i++) all[i].hidden = all[i].getAttribute("data-screen") !== name;
    document.body.setAttribute("data-visible-screen", name);
    if (name === shown) return;
    shown = name;
    var section = sectionOf(name);
    var target = section && (primaryOf(section) || buttonsOf(section, "")[0]);
    if (target) target.focus();
    var title = section && section.querySelector(".screen-title");
    if (section && section.getAttribute("data-layer") !== "screen") {
      // The parts that describe the alert, in their order, those on show only.
      var words = (section.getAttribute("aria-describedby") || "").split(/\s+/).map(function (id) {
        var e = id ? el(id) : null;
        return e && !e.hidden ? e.textContent : "";
      }).filter(function (w) { return w; });
      announce("liveAlert", (title ? title.textContent : "") + ". " + words.join(" "));
    } else if (title && title.textContent) {
      announce("liveStatus", title.textContent);
    }
  }

  function setLayer(layer, screenName) {
    if (layer === "screen") {
      layers.screen = screenName;
      layers.alert = "";
      layers.dialog = "";
    } else {
      layers[layer] = screenName;
    }
    render();
  }

  function closeLayer(layer) {
    layers[layer] = "";
    if (layer === "alert") layers.dialog = "";
    render();
  }

  function announce(id, text) {
    var e = el(id);
    if (!e) return;
    e.textContent = "";
    e.textContent = text;
  }

  // Buttons a person can use now: shown, enabled, on the top layer; "role" narrows them.
  function usable(button) {
    if (!button || button.disabled) return false;
    for (var e = button; e; e = e.parentElement) {
      if (e.hidden) return false;
    }
    var section = button.closest("[data-screen]");
    return !!section && section.getAttribute("data-screen") === top();
  }

  function buttonsOf(section, role) {
    var all = section.querySelectorAll(".button-row button, .screen-body button");
    var out = [];
    for (var i = 0; i < all.length; i++) {
      var roles = " " + (all[i].getAttribute("data-role") || "") + " ";
      if (usable(all[i]) && (!role || roles.indexOf(" " + role + " ") >= 0)) out.push(all[i]);
    }
    return out;
  }

  function primaryOf(section) { return buttonsOf(section, "primary")[0] || null; }

  // Exactly one button of a row is the primary action.
  function setPrimary(section, button) {
    var all = section.querySelectorAll(".button-row button");
    for (var i = 0; i < all.length; i++) {
      var on = all[i] === button;
      all[i].classList.toggle("primary", on);
      var roles = (all[i].getAttribute("data-role") || "").split(" ").filter(function (r) { return r && r !== "primary"; });
      if (on) roles.push("primary");
      if (roles.length) all[i].setAttribute("data-role", roles.join(" ")); else all[i].removeAttribute("data-role");
    }
  }

  // ---- Fields ----

  function setLanguages(selectId, fieldId, list, preferred) {
    var select = el(selectId);
    var codes = str(list).split(",").map(function (c) { return c.trim(); }).filter(function (c) { return c; });
    var chosen = str(preferred);
    if (chosen && codes.indexOf(chosen) < 0) codes.unshift(chosen);
    var keep = select.value;
    select.textContent = "";
    codes.forEach(function (code) {
      var option = document.createElement("option");
      option.value = code;
      option.textContent = languageName(code);
      select.appendChild(option);
    });
    if (keep && codes.indexOf(keep) >= 0) chosen = keep;
    if (!chosen && codes.length) {
      var own = page.lang.replace("-", "_");
      chosen = codes.indexOf(own) >= 0 ? own : codes[0];
    }
    select.value = chosen;
    show(fieldId, codes.length > 0);
  }

  function showLocation() {
    ["installLocation", "suiteInstallLocation"].forEach(function (id) {
      el(id).value = page.location;
      el(id).title = page.location;
    });
    el("changeLocation").disabled = page.locationLocked;
    el("suiteChangeLocation").disabled = page.locationLocked;
    setText("locationNote", page.locationLocked ? tf("LocationInstalledNote", [appName()]) : "");
    show("locationNote", page.locationLocked);
  }

  // Where the product went: its own folder when the native side names it (the chosen location
  // holds the product's folder), else the location.
  function showWhere(id, productFolder) {
    var where = str(productFolder) || page.location;
    setText(id, where ? tf("InstalledIn", [where]) : "");
    show(id, !!where);
  }

  // The parts of a parameter written with "<br>" line breaks (a list of processes), as lines.
  function lines(param) {
    return str(param).split(/<br\s*\/?>/i).map(function (l) { return l.replace(/^\s*-\s*/, "").trim(); })
        .filter(function (l) { return l; });
  }

  // An alert's message: the text of its key with the parameter in its place, or after the text
  // when appendParamsAtEnd says so (or the text has no place for it). Never empty.
  function message(textEl, listEl, key, param, append) {
    var text = t(key) || t("ErrorUnknown");
    var parts = lines(param);
    var list = [];
    if (append !== "true" && /\{0\}/.test(text)) {
      text = fill(text, [parts.join(", ")]);
    } else {
      text = fill(text, []);
      list = parts;
    }
    textEl.textContent = text;
    var ul = listEl;
    ul.textContent = "";
    list.forEach(function (line) {
      var li = document.createElement("li");
      li.textContent = line;
      ul.appendChild(li);
    });
    ul.hidden = list.length === 0;
  }

  function errorCodeLine(id, code) {
    setText(id, code ? tf("ErrorCodeDetail", [code]) : "");
    show(id, !!code);
  }

  function moreInfo(id, link) {
    var a = el(id);
    a.textContent = t("MoreInformation");
    a.setAttribute("data-url", link || "");
    a.hidden = !link;
  }

  // ---- Foreign HTML ----

  // Elements of a service's HTML that are kept (some under another name); their attributes are not.
  var KEPT = {
    P: "p", BR: "br", HR: "hr", UL: "ul", OL: "ol", LI: "li", B: "b", STRONG: "strong", I: "i", EM: "em",
    U: "u", SMALL: "small", SUB: "sub", SUP: "sup", CODE: "code", PRE: "pre", BLOCKQUOTE: "blockquote",
    H1: "h3", H2: "h3", H3: "h3", H4: "h4", H5: "h4", H6: "h4", DIV: "div", SPAN: "span", A: "a"
  };
  // Elements dropped with everything in them.
  var DROPPED = {
    SCRIPT: 1, STYLE: 1, TEMPLATE: 1, IFRAME: 1, FRAME: 1, OBJECT: 1, EMBED: 1, SVG: 1, MATH: 1, NOSCRIPT: 1,
    FORM: 1, INPUT: 1, BUTTON: 1, SELECT: 1, TEXTAREA: 1, IMG: 1, VIDEO: 1, AUDIO: 1, CANVAS: 1, LINK: 1, META: 1
  };

  // A service's HTML as elements of this page: parsed in a document of its own, where nothing runs
  // and nothing loads, then rebuilt from text and the kept elements only. Its web links open in the
  // browser; other addresses are dropped.
  function sanitized(html, into) {
    var doc;
    try { doc = new DOMParser().parseFromString("<!doctype html><body>" + html, "text/html"); } catch (e) { doc = null; }
    if (!doc || !doc.body) {
      into.textContent = html;
      return;
    }
    (function copy(from, to) {
      for (var n = from.firstChild; n; n = n.nextSibling) {
        if (n.nodeType === 3) {
          to.appendChild(document.createTextNode(n.nodeValue));
        } else if (n.nodeType === 1 && !DROPPED[n.tagName]) {
          var name = KEPT[n.tagName];
          if (!name) {
            copy(n, to);  // an element of no meaning here: its content only
            continue;
          }
          var href = name === "a" ? n.getAttribute("href") || "" : "";
          if (name === "a" && !/^https?:\/\//i.test(href)) name = "span";
          var e = document.createElement(name);
          if (name === "a") {
            e.href = "#";
            e.setAttribute("data-action", "openMoreInfo");
            e.setAttribute("data-url", href);
          }
          copy(n, e);
          to.appendChild(e);
        }
      }
    })(doc.body, into);
  }

  // ---- Progress ----

  function progressStatus() {
    var p = page.progress;
    var product = str(p.productName) || appName();
    if (isTrue(p.isCoreComponentInstalling)) return t("PreparingInstallation");
    if (isTrue(init.isGantPackageDownloading)) return tf("DownloadingPackage", [product]);
    if (isTrue(init.isUninstall)) return tf("UninstallingProduct", [product]);
    if (isTrue(init.isUpdate)) return tf("UpdatingProduct", [product]);
    var total = int(p.totalProducts);
    if (isTrue(p.isSuite) && total > 1) {
      return tf("InstallingSuiteProduct", [product, number(Math.min(Math.max(int(p.currProdInProgress), 1), total)), number(total)]);
    }
    return tf("InstallingProduct", [product]);
  }

  function renderProgress() {
    var p = page.progress;
    var percent = Math.max(0, Math.min(100, int(p.progress)));
    var bar = el("progressBar");
    bar.value = percent;
    var percentText = tf("ProgressPercent", [number(percent)]);
    bar.setAttribute("aria-valuetext", percentText);
    setText("progressText", percentText);
    setText("progressTitle", progressStatus());
    var low = int(p.minutesLeftMin), high = int(p.minutesLeftMax);
    var left = "";
    if (percent < 100) {
      if (high <= 0) left = t("TimeLeftEstimating");
      else if (low <= 0) left = tf("TimeLeftLessThan", [number(high)]);
      else left = tf("TimeLeftRange", [number(low), number(high)]);
    }
    setText("timeLeft", left);
    el("timeLeft").setAttribute("data-minutes", high > 0 ? low + "-" + high : "");
    var step = Math.floor(percent / 10);
    if (step !== page.announcedStep && top() === "showMainScreen") {
      page.announcedStep = step;
      announce("liveStatus", progressStatus() + " " + percentText + (left ? ". " + left : ""));
    }
  }

  // ---- Screens ----

  function suiteProducts(details, sortKey) {
    var list = [];
    if (details && typeof details === "object") {
      Object.keys(details).forEach(function (key) {
        var p = details[key];
        if (p && typeof p === "object") list.push({ key: key, p: p });
      });
    }
    list.sort(function (a, b) { return sortKey(a) - sortKey(b); });
    return list;
  }

  // A product key the suite options' answer can carry: a plain element name.
  function answerableKey(key) { return /^[A-Za-z_][A-Za-z0-9._-]*$/.test(key); }

  function suiteSelectionChanged() {
    var boxes = el("suiteProductList").querySelectorAll("input[type=checkbox]");
    var any = false;
    for (var i = 0; i < boxes.length; i++) any = any || boxes[i].checked;
    el("suiteOptionsContinue").disabled = boxes.length > 0 && !any;
    show("suiteNothingSelected", boxes.length > 0 && !any);
  }

  var screens = {
    showSpinnerScreen: function () {},
    showCheckingUpdateScreen: function () {},
    showQuittingScreen: function () {},
    showLaunchingProductScreen: function () { setText("launchingText", tf("LaunchingProduct", [appName()])); },
    showPIIScreen: function () { setText("piiTitle", tf("PIITitle", [entityName()])); },
    showMainScreen: function (d) {
      if (d.isSuite !== undefined) page.progress.isSuite = d.isSuite;
      if (d.isCoreComponentInstalling !== undefined) page.progress.isCoreComponentInstalling = d.isCoreComponentInstalling;
      page.announcedStep = -1;
      renderProgress();
    },
    showInstallOptionScreen: function (d) {
      if (!page.location) page.location = str(d.defaultInstallLocation);
      page.locationLocked = isTrue(d.locationDropdownDisabled);
      setText("installOptionsText", tf("InstallOptionsText", [appName()]));
      setLanguages("installLanguage", "installLanguageField", d.installLanguages, d.defaultLanguage);
      showLocation();
    },
    showSuiteOptionsScreen: function (d) {
      if (!page.location) page.location = str(d.defaultInstallLocation);
      setText("suiteOptionsText", tf("SuiteOptionsText", [entityName()]));
      var ul = el("suiteProductList");
      ul.textContent = "";
      suiteProducts(d.productDetails, function (x) { return int(x.p.productIndex); }).forEach(function (x, i) {
        var p = x.p;
        var li = document.createElement("li");
        var box = document.createElement("input");
        box.type = "checkbox";
        box.id = "suiteProduct" + i;
        box.checked = isTrue(p.isSelected);
        // The answer names a product by its key as an element name. A product whose key cannot be one
        // keeps the selection it came with: its box shows that selection and cannot be changed.
        box.disabled = !answerableKey(x.key);
        box.setAttribute("data-key", x.key);
        box.addEventListener("change", suiteSelectionChanged);
        var label = document.createElement("label");
        label.htmlFor = box.id;
        var nameSpan = document.createElement("span");
        nameSpan.className = "product-name";
        nameSpan.textContent = str(p.productName);
        label.appendChild(nameSpan);
        var size = int(p.productSize);
        var sizeSpan = document.createElement("span");
        sizeSpan.className = "muted product-size";
        sizeSpan.textContent = size > 0 ? tf("ProductSizeMB", [number(size)]) : "";
        li.appendChild(box);
        li.appendChild(productImage(isTrue(init.isHighDpi) ? str(p.iconPath2x) || str(p.iconPath) : str(p.iconPath)));
        li.appendChild(label);
        li.appendChild(sizeSpan);
        ul.appendChild(li);
      });
      suiteSelectionChanged();
      setLanguages("suiteInstallLanguage", "suiteInstallLanguageField", d.installLanguages, d.defaultLanguage);
      showLocation();
    },
    showDownloadOptionScreen: function () { setText("downloadOptionsText", tf("DownloadOptionsText", [appName()])); },
    showInstallFinishScreen: function (d) {
      setText("installFinishText", tf("InstallCompleteText", [appName()]));
      showWhere("installFinishWhere", d.productInstallDir);
      var launch = !isTrue(d.shouldHideProductLaunch);
      show("installFinishLaunch", launch);
      var section = el("installFinishScreen");
      setPrimary(section, launch ? el("installFinishLaunch") : el("installFinishClose"));
    },
    showUpdateFinishScreen: function (d) {
      setText("updateFinishText", page.updateVersion ? tf("UpdatedToVersion", [appName(), page.updateVersion])
                                                     : tf("UpdateCompleteText", [appName()]));
      showWhere("updateFinishWhere", d.productInstallDir);
      var launch = !isTrue(d.shouldHideProductLaunch);
      show("updateFinishLaunch", launch);
      setPrimary(el("updateFinishScreen"), launch ? el("updateFinishLaunch") : el("updateFinishClose"));
    },
    showSuiteInstallFinishScreen: function (d) {
      var ul = el("suiteFinishList");
      ul.textContent = "";
      var failed = 0;
      suiteProducts(d.productDetails, function (x) { return int(x.key); }).forEach(function (x) {
        var p = x.p;
        var error = isTrue(p.isError);
        failed += error ? 1 : 0;
        var li = document.createElement("li");
        li.className = error ? "failed" : "installed";
        li.appendChild(productImage(isTrue(init.isHighDpi) ? str(p.iconPath2x) || str(p.iconPath) : str(p.iconPath)));
        var body = document.createElement("div");
        body.className = "result-body";
        var title = document.createElement("span");
        title.className = "product-name";
        title.textContent = str(p.productName);
        var status = document.createElement("span");
        status.className = "status";
        status.textContent = error ? t("SuiteProductFailed") : t("SuiteProductInstalled");
        body.appendChild(title);
        body.appendChild(status);
        if (error) {
          var text = document.createElement("p");
          text.className = "error-text";
          var list = document.createElement("ul");
          list.className = "param-list";
          body.appendChild(text);
          body.appendChild(list);
          message(text, list, str(p.errorType), str(p.errorParam), str(p.appendParamsAtEnd));
          // The error's code, in the words of the single alerts.
          var code = str(p.errorCode);
          if (code) {
            var codeLine = document.createElement("p");
            codeLine.className = "error-code muted small";
            codeLine.textContent = tf("ErrorCodeDetail", [code]);
            body.appendChild(codeLine);
          }
          var link = str(p.moreInfoLink);
          if (link) {
            var learn = document.createElement("button");
            learn.type = "button";
            learn.className = "link-button";
            learn.setAttribute("data-action", isTrue(p.showLearnMoreButton) ? "learnMore" : "openMoreInfo");
            learn.setAttribute("data-url", link);
            learn.textContent = isTrue(p.showLearnMoreButton) ? t("LearnMore") : t("MoreInformation");
            body.appendChild(learn);
          }
        }
        li.appendChild(body);
        if (!error && !isTrue(p.shouldHideProductLaunch)) {
          var launch = document.createElement("button");
          launch.type = "button";
          launch.setAttribute("data-action", "suiteLaunch");
          launch.setAttribute("data-sap-code", str(p.sapCode));
          launch.setAttribute("data-platform", str(p.productPlatform));
          launch.setAttribute("data-codex-version", str(p.codexVersion));
          launch.textContent = t("Launch");
          launch.setAttribute("aria-label", t("Launch") + " " + str(p.productName));
          li.appendChild(launch);
        }
        ul.appendChild(li);
      });
      setText("suiteFinishTitle", failed ? t("SuiteInstallPartialTitle") : t("SuiteInstallCompleteTitle"));
      // One folder names where the products went only when they all went to one.
      if (page.folderChangedMidSuite) {
        setText("suiteFinishWhere", "");
        show("suiteFinishWhere", false);
      } else {
        showWhere("suiteFinishWhere");
      }
    },
    showDownloadFinishScreen: function (d) {
      page.packageName = str(d.packageName) || page.packageName;
      setText("downloadFinishText", tf("DownloadCompleteText", [page.packageName || appName()]));
    },
    showUninstallPreferencesScreen: function () {
      setText("uninstallPreferencesText", tf("UninstallPreferencesText", [appName()]));
    },
    showUninstallFinishScreen: function () { setText("uninstallFinishText", tf("UninstallCompleteText", [appName()])); },
    showUpdateAvailableScreen: function (d) {
      renderUpdateVersion();
      var parts = str(d.updateDescriptionHTML).split(SEPARATOR).filter(function (part) { return part.trim(); });
      var box = el("updateDescription");
      box.textContent = "";
      box.setAttribute("aria-label", t("UpdateDescriptionLabel"));
      parts.forEach(function (part, i) {
        if (i > 0) box.appendChild(document.createElement("hr"));
        var section = document.createElement("section");
        sanitized(part, section);
        box.appendChild(section);
      });
      box.hidden = parts.length === 0;
    },
    showNoUpdateAvailableScreen: function () { setText("noUpdateText", tf("NoUpdateAvailable", [appName()])); },
    showPackageExpiredScreen: function () {},
    showErrorAlert: function (d) {
      setText("errorTitle", t(str(d.errorTitle)) || modeTitle());
      message(el("errorText"), el("errorParamList"), str(d.errorType), str(d.errorParam), str(d.appendParamsAtEnd));
      // What the installer knows of the cause: before the message where it makes the message's advice
      // beside the point (a missing part of the installer), else after it.
      var cause = el("errorCause");
      var first = isTrue(d.errorCauseFirst);
      cause.textContent = str(d.errorCause);
      cause.hidden = !str(d.errorCause);
      cause.parentNode.insertBefore(cause, first ? el("errorText") : el("errorParamList").nextSibling);
      el("errorAlert").setAttribute("aria-describedby", first ? "errorCause errorText" : "errorText errorCause");
      errorCodeLine("errorCode", str(d.errorCode));
      page.errorLink = str(d.moreInfoLink);
      var learnMore = isTrue(d.showLearnMoreButton) && page.errorLink !== "";
      show("errorLearnMore", learnMore);
      moreInfo("errorMoreInfo", learnMore ? "" : page.errorLink);
      show("errorRetry", isTrue(d.showRetry));
      show("errorContinue", isTrue(d.showContinue));
      show("errorSkip", isTrue(d.showSkipButton));
      var section = el("errorAlert");
      setPrimary(section, isTrue(d.showRetry) ? el("errorRetry") : isTrue(d.showContinue) ? el("errorContinue") : el("errorQuit"));
    },
    showErrorAlertForPath: function (d) {
      setText("pathErrorTitle", t(str(d.alertTitle)) || modeTitle());
      message(el("pathErrorText"), el("pathErrorParamList"), str(d.alertText), str(d.errorParam), "");
      el("pathErrorLocation").value = str(d.installLocation);
      el("pathErrorLocation").title = str(d.installLocation);
      show("pathAlertIcon", isTrue(d.showAlertIcon));
      errorCodeLine("pathErrorCode", str(d.errorCode));
      moreInfo("pathMoreInfo", str(d.moreInfoLink));
      page.pathLeftKey = str(d.leftBtnText) || "Quit";
      page.pathRightKey = str(d.rightBtnText) || "Retry";
      setText("pathLeftButton", t(page.pathLeftKey) || t("Quit"));
      setText("locationRetry", t(page.pathRightKey) || t("Retry"));
      show("pathSkip", isTrue(d.showSkipButton));
    },
    showNoNetworkScreen: function () {},
    showProxyAlert: function () {
      el("proxyPassword").value = "";
    },
    showQuitConfirmation: function () {
      setText("quitTitle", quitTitle());
      setText("quitText", quitText());
    },
    showWarningAlert: function (d) {
      setText("warningTitle", t(str(d.errorTitle)) || modeTitle());
      setText("warningText", t(str(d.errorType)) || t("ErrorUnknown"));
    }
  };

  // The screens after which the run has nothing left to do: quitting there leaves nothing undone.
  var FINISHED = {
    showInstallFinishScreen: true, showUpdateFinishScreen: true, showSuiteInstallFinishScreen: true,
    showDownloadFinishScreen: true, showUninstallFinishScreen: true, showNoUpdateAvailableScreen: true
  };

  // The quit question names the program of the run's kind.
  function quitTitle() {
    if (isTrue(init.isGantPackageDownloading)) return t("QuitConfirmationTitleDownloader");
    if (isTrue(init.isUpdate)) return t("QuitConfirmationTitleUpdater");
    if (isTrue(init.isUninstall)) return t("QuitConfirmationTitleUninstaller");
    return t("QuitConfirmationTitle");
  }

  // What quitting leaves undone: nothing on a finish screen; elsewhere what the run's kind has not
  // done yet (before its work begins, that is all of it).
  function quitText() {
    if (FINISHED[layers.screen]) return t("QuitConfirmationDone");
    if (isTrue(init.isGantPackageDownloading)) return t("QuitConfirmationDownload");
    if (isTrue(init.isUpdate)) return t("QuitConfirmationUpdate");
    if (isTrue(init.isUninstall)) return t("QuitConfirmationUninstall");
    return t("QuitConfirmation");
  }

  function renderUpdateVersion() {
    setText("updateVersionText", page.updateVersion ? tf("UpdateAvailableVersion", [appName(), page.updateVersion])
                                                    : tf("UpdateAvailable", [appName()]));
  }

  // Messages that belong to a screen without being one.
  var updates = {
    updateProgress: function (d) {
      Object.keys(d).forEach(function (k) { page.progress[k] = d[k]; });
      renderProgress();
    },
    pathSelectedInFileBrowser: function (d) {
      if (str(d.selectedPath)) page.location = str(d.selectedPath);
      showLocation();
    },
    updateCodexVersion: function (d) {
      page.updateVersion = str(d.updatedCodexVersion);
      renderUpdateVersion();
    }
  };

  function initialize(data) {
    var d;
    try { d = JSON.parse(data); } catch (e) { d = null; }
    init = d && typeof d === "object" ? d : {};
    dictionary = init.localizationStringMap && typeof init.localizationStringMap === "object" ? init.localizationStringMap : {};
    var locale = /[?&]locale=([^&#]*)/.exec(str(init.contentURL));
    var lang = "en";
    if (locale) {
      try { lang = decodeURIComponent(locale[1]); } catch (e) { lang = "en"; }
    }
    page.lang = /^[A-Za-z]{2,3}([_-][A-Za-z0-9]{2,8})*$/.test(lang) ? lang.replace(/_/g, "-") : "en";
    document.documentElement.lang = page.lang;
    applyTexts(document);
    setText("entityName", str(init.entityName));
    // The window's title names the run's kind ("{0} Installer", "{0} Uninstaller", ...).
    var titleKey = isTrue(init.isGantPackageDownloading) ? "WindowTitlePackageDownloader"
      : isTrue(init.isUpdate) ? "WindowTitleUpdater"
      : isTrue(init.isUninstall) ? "WindowTitleUninstaller" : "WindowTitle";
    document.title = t(titleKey) ? tf(titleKey, [str(init.entityName)]) : str(init.entityName);
    el("productIcon").alt = str(init.entityName) ? tf("ProductIconAlt", [str(init.entityName)]) : "";
    el("carousel").title = str(init.entityName);
    if (window.KivoPageResources) {
      window.KivoPageResources.apply(init.resourcePathMap, function () { send("carouselLoadComplete", ""); });
    }
    // A page loaded again shows what it was showing, in the new texts.
    renderProgress();
    shown = "";
    render();
  }

  window.messageFromNative = function (name, data) {
    if (name === "initialize") {
      initialize(data);
      return;
    }
    var d = parse(name, data);
    if (Object.prototype.hasOwnProperty.call(updates, name)) {
      updates[name](d);
      return;
    }
    var section = Object.prototype.hasOwnProperty.call(screens, name) ? sectionOf(name) : null;
    if (!section) {
      logOnce("logWarn", "The page has no screen for the message: " + name);
      return;
    }
    screens[name](d);
    shown = "";  // a screen sent again is shown afresh: the focus goes to its primary action again
    var layer = section.getAttribute("data-layer");
    if (layer === "alert") layers.dialog = "";
    setLayer(layer, name);
  };

  // ---- Answers ----

  function json(o) { return JSON.stringify(o); }

  function language(selectId) { return el(selectId).value || ""; }

  var actions = {
    quit: function () { send("quitClicked", ""); },
    piiContinue: function (b) { send("piiContinueButtonClicked", json({ consentButtonLabel: b.textContent })); },
    loadFileBrowser: function () { send("loadFileBrowser", json({ defaultPath: page.location })); },
    installOptionsContinue: function () {
      send("installOptionsContinueClicked", json({ installLocation: el("installLocation").value,
                                                   installLanguage: language("installLanguage") }));
    },
    suiteOptionsContinue: function () {
      var details = "";
      var boxes = el("suiteProductList").querySelectorAll("input[type=checkbox]");
      for (var i = 0; i < boxes.length; i++) {
        var key = boxes[i].getAttribute("data-key") || "";
        // The key becomes an element name: only a plain one (the others keep their selection).
        if (!answerableKey(key)) continue;
        details += "<" + key + "><isSelected>" + (boxes[i].checked ? "true" : "false") + "</isSelected></" + key + ">";
      }
      send("suiteOptionsContinueClicked",
           "<messageData><installLocation>" + escapeXml(el("suiteInstallLocation").value) + "</installLocation>" +
           "<installLanguage>" + escapeXml(language("suiteInstallLanguage")) + "</installLanguage>" +
           "<productDetails>" + details + "</productDetails></messageData>");
    },
    downloadOptionsContinue: function () {
      send("downloadOptionsContinueClicked",
           "<messageData><downloadLocation>" + escapeXml(el("downloadLocation").value.trim()) + "</downloadLocation></messageData>");
    },
    finishClose: function () { send("installFinishCloseClicked", ""); },
    finishLaunch: function () { send("installFinishLaunchClicked", ""); },
    suiteLaunch: function (b) {
      send("suiteProductLaunchClicked", json({ SapCode: b.getAttribute("data-sap-code") || "",
                                                Platform: b.getAttribute("data-platform") || "",
                                                CodexVersion: b.getAttribute("data-codex-version") || "" }));
    },
    openInFinder: function () { send("downloadFinishOpenInFinderClicked", ""); },
    keepPreferences: function () { send("keepUninstallPreferencesClicked", ""); },
    removePreferences: function () { send("removeUninstallPreferencesClicked", ""); },
    uninstallFinishClose: function () { send("UninstallFinishCloseClicked", ""); },
    updateNow: function () { send("updateNowClicked", ""); },
    noUpdateClose: function () { send("noUpdateAvailableCloseClicked", ""); },
    openAdminConsole: function () { send("packageExpiredOpenAdminConsoleClicked", ""); },
    retry: function () {
      send("retryClicked", "");
      closeLayer("alert");
    },
    skip: function () {
      send("skipClicked", "");
      closeLayer("alert");
    },
    learnMore: function (b) { send("learnMoreClicked", json({ url: b.getAttribute("data-url") || page.errorLink })); },
    openMoreInfo: function (b) {
      var url = b.getAttribute("data-url") || "";
      if (url) send("openurl", url);
    },
    pathLeft: function () { pathAnswer(page.pathLeftKey); },
    pathRight: function () { pathAnswer(page.pathRightKey); },
    locationChange: function () { send("locationChangeClicked", json({ installLocation: el("pathErrorLocation").value })); },
    proxyLogin: function () {
      var password = el("proxyPassword");
      send("proxyAlertLoginButtonClicked", json({ userName: el("proxyUserName").value, password: password.value,
                                                  rememberMe: el("proxyRememberMe").checked ? "true" : "false" }));
      password.value = "";
      closeLayer("alert");
    },
    quitYes: function () {
      send("quitConfirmationYesClicked", "");
      setLayer("screen", "showQuittingScreen");
    },
    quitNo: function () {
      send("quitConfirmationNoClicked", "");
      closeLayer("dialog");
    },
    warningClose: function () {
      send("warningCloseClicked", "");
      closeLayer("dialog");
    }
  };

  // The path alert's two buttons act by the key they show: Retry or Continue tries the folder again,
  // anything else is the quit request. The folder tried is the one the run goes on with: the finish
  // screens name it. A suite's products before the current one went to the folder they had.
  function pathAnswer(key) {
    if (key === "Retry" || key === "Continue") {
      var location = el("pathErrorLocation").value;
      send("locationRetryClicked", json({ installLocation: location }));
      if (location && location !== page.location && isTrue(page.progress.isSuite) && int(page.progress.currProdInProgress) > 1) {
        page.folderChangedMidSuite = true;
      }
      if (location) {
        page.location = location;
        showLocation();
      }
      closeLayer("alert");
    } else {
      send("quitClicked", "");
    }
  }

  document.addEventListener("click", function (event) {
    var target = event.target && event.target.closest ? event.target.closest("[data-action]") : null;
    if (!target) return;
    if (target.tagName === "A") event.preventDefault();
    if (!usable(target)) return;
    var action = actions[target.getAttribute("data-action")];
    if (action) action(target);
  });

  // Enter is the primary action (where the focus is not on another control), Escape the way out.
  document.addEventListener("keydown", function (event) {
    if (event.defaultPrevented || event.isComposing) return;
    var section = sectionOf(top());
    if (!section) return;
    var button = null;
    if (event.key === "Escape") {
      button = buttonsOf(section, "cancel")[0] || null;
    } else if (event.key === "Enter") {
      var tag = event.target && event.target.tagName;
      if (tag === "BUTTON" || tag === "A" || tag === "SELECT" || tag === "TEXTAREA") return;
      button = primaryOf(section);
    }
    if (!button) return;
    event.preventDefault();
    button.click();
  });

  render();
  send("documentReady", "");
})();
