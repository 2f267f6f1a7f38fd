/*
 * Answers whether a page may call a command and whether a component's scope admits a URL. Both
 * questions look at denials before allowances in the resolved grant, and both rest on the same
 * glob match. What no entry allows is refused.
 */
#include "desktop/webview/permissions.hpp"

namespace ternivaldo::webview {
namespace {

// A "*" also matches an empty run. With "ma*n" and "main", the star sets `mark` at "i"; "n" fails
// there, so `mark` moves on by one and "n" matches.
bool glob_match(std::string_view pattern, std::string_view text) {
    // Iterative match with one backtrack point: linear enough for labels and URLs.
    std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

bool grant_matches(const std::vector<CommandGrant>& grants, std::string_view window, bool own_content) {
    for (const auto& g : grants) {
        // A Local grant needs the app's own content; a Remote one takes any content, own pages
        // included.
        if (g.context == ExecutionContext::Local && !own_content) continue;
        for (const auto& w : g.windows)
            if (w.matches(window)) return true;
    }
    return false;
}

}  // namespace

bool Glob::matches(std::string_view text) const { return glob_match(pattern_, text); }

bool PermissionAuthority::allows(std::string_view component, std::string_view command, std::string_view window,
                                 bool own_content) const {
    std::string key = std::string(component) + "|" + std::string(command);
    // A denial counts only when its windows and context fit this caller; the key alone does not
    // refuse.
    if (auto d = grant_.denied.find(key); d != grant_.denied.end() && grant_matches(d->second, window, own_content))
        return false;
    auto a = grant_.allowed.find(key);
    return a != grant_.allowed.end() && grant_matches(a->second, window, own_content);
}

bool PermissionAuthority::scope_allows_url(std::string_view component, std::string_view url) const {
    auto it = grant_.global_scopes.find(std::string(component));
    if (it == grant_.global_scopes.end()) return false;
    // An entry without a string under "url" matches nothing, in the deny list as in the allow
    // list.
    auto matches = [&](const nlohmann::ordered_json& entry) {
        auto u = entry.find("url");
        return u != entry.end() && u->is_string() && glob_match(u->get_ref<const std::string&>(), url);
    };
    for (const auto& d : it->second.deny)
        if (matches(d)) return false;
    for (const auto& a : it->second.allow)
        if (matches(a)) return true;
    return false;
}

}  // namespace ternivaldo::webview
