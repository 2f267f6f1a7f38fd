/*
 * Builds the scripts that give a page its command bridge and the opener functions on top of it. A
 * call goes out as JSON text with the command, its arguments and a top-frame flag, and the reply
 * settles the page's promise. The core script must run before the opener script, which does
 * nothing without the global object.
 */
#include "desktop/webview/page_scripts.hpp"

namespace ternivaldo::webview {

std::string core_page_script() {
    // The reply is JSON with `ok` and `value`; a false `ok` rejects with that value. The property
    // is locked, but its object stays open for the opener to extend. A second run returns early.
    return R"JS((function () {
  if (window.__TERNIVALDO__ && window.__TERNIVALDO__.core) return;
  var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.ternivaldo;
  function invoke(cmd, args) {
    if (!handler) return Promise.reject("the command bridge is not available");
    var message = JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args, top: window === window.top });
    return handler.postMessage(message).then(function (reply) {
      var r = JSON.parse(reply);
      if (r.ok) return r.value;
      throw r.value;
    });
  }
  var root = window.__TERNIVALDO__ || {};
  root.core = { invoke: invoke };
  Object.defineProperty(window, "__TERNIVALDO__", { value: root, configurable: false, writable: false, enumerable: false });
})();
)JS";
}

std::string opener_page_script(bool open_links_on_click) {
    std::string script = R"JS((function () {
  var root = window.__TERNIVALDO__;
  if (!root || root.opener) return;
  function invoke(cmd, args) { return root.core.invoke("plugin:opener|" + cmd, args); }
  root.opener = {
    openUrl: function (url, openWith) { return invoke("open_url", { url: url, with: openWith }); },
    openPath: function (path, openWith) { return invoke("open_path", { path: path, with: openWith }); },
    revealItemInDir: function (paths) { return invoke("reveal_item_in_dir", { paths: Array.isArray(paths) ? paths : [paths] }); }
  };
)JS";
    // The listener runs in the capture phase and takes plain left clicks only. A link to the
    // page's own origin stays in the page unless its target is "_blank"; a "mailto:" link has
    // another origin and goes out.
    if (open_links_on_click) {
        // Links that leave the page (new target or another origin) go to the system browser.
        script += R"JS(  document.addEventListener("click", function (e) {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.ctrlKey || e.shiftKey || e.altKey) return;
    var a = e.target && e.target.closest ? e.target.closest("a[href]") : null;
    if (!a) return;
    var url;
    try { url = new URL(a.href, window.location.href); } catch (_) { return; }
    if (["http:", "https:", "mailto:", "tel:"].indexOf(url.protocol) < 0) return;
    if (a.target !== "_blank" && url.origin === window.location.origin) return;
    e.preventDefault();
    root.opener.openUrl(url.href);
  }, true);
)JS";
    }
    // Closes the function opened in the first literal, so every optional part must be added before
    // this.
    script += "})();\n";
    return script;
}

}  // namespace ternivaldo::webview
