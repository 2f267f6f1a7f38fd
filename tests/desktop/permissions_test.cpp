/*
 * Checks the permission data at three stages: as manifests per component, as the grant resolved
 * for the main window, and as the authority that answers yes or no for a command or URL. The
 * counts are exact, so adding or removing a command means updating the numbers here.
 */
#include "desktop/appconfig/permissions.hpp"

#include <gtest/gtest.h>

namespace ta = ternivaldo::appconfig;

TEST(Permissions, GrantIsTheUnionOfTheTwoDefaults) {
    auto manifests = ta::permission_manifests();
    auto grant = ta::resolve_main_window_grant(manifests);
    // This is the sum of the per-component numbers below: 28 + 22 + 16 + 9 + 8 + 5 + 4 + 4 + 2 + 1
    // = 99.
    EXPECT_EQ(grant.allowed.size(), 99u);
    EXPECT_TRUE(grant.denied.empty());
    EXPECT_TRUE(grant.command_scopes.empty());

    std::map<std::string, int> per_component;
    for (const auto& [key, grants] : grant.allowed) {
        // Keys have the form component|command, so the part before the bar is the component.
        per_component[key.substr(0, key.find('|'))]++;
        // The assertion stops the test before grants[0] is read from an empty list.
        ASSERT_EQ(grants.size(), 1u) << key;
        EXPECT_EQ(grants[0].context, ternivaldo::webview::ExecutionContext::Local) << key;
        ASSERT_EQ(grants[0].windows.size(), 1u) << key;
        EXPECT_EQ(grants[0].windows[0].pattern(), "main") << key;
        EXPECT_TRUE(grants[0].webviews.empty()) << key;
    }
    const std::map<std::string, int> expected = {
        {"core:window", 28}, {"core:menu", 22}, {"core:tray", 16}, {"core:path", 9}, {"core:app", 8},
        {"core:image", 5},   {"core:event", 4}, {"core:webview", 4}, {"opener", 2},  {"core:resources", 1},
    };
    EXPECT_EQ(per_component, expected);

    ASSERT_EQ(grant.global_scopes.size(), 1u);
    const auto& scope = grant.global_scopes.at("opener");
    EXPECT_TRUE(scope.deny.empty());
    // The order of the entries is compared too, not just their presence.
    std::vector<std::string> urls;
    for (const auto& entry : scope.allow) urls.push_back(entry.dump());
    EXPECT_EQ(urls, (std::vector<std::string>{R"({"url":"mailto:*"})", R"({"url":"tel:*"})", R"({"url":"http://*"})",
                                              R"({"url":"https://*"})"}));
}

TEST(Permissions, ManifestsHoldAnAllowAndADenyPerCommand) {
    auto manifests = ta::permission_manifests();
    const std::map<std::string, std::size_t> commands = {
        {"core:app", 18}, {"core:event", 4}, {"core:image", 5}, {"core:menu", 22}, {"core:path", 9},
        {"core:resources", 1}, {"core:tray", 16}, {"core:webview", 18}, {"core:window", 79}, {"opener", 3},
    };
    // The ten components above plus core, which has no permissions of its own and just lists the
    // defaults of nine others.
    ASSERT_EQ(manifests.size(), 11u);
    for (const auto& [component, count] : commands) {
        const auto& m = manifests.at(component);
        // opener has one extra permission ahead of its command permissions, so its total is 2 * 3
        // + 1 = 7 and its allow entries start at index 1.
        std::size_t scoped = component == "opener" ? 1 : 0;
        EXPECT_EQ(m.permissions.size(), 2 * count + scoped) << component;
        // The allow entries form one block and the deny entries the next, each count long. For
        // core:app, with 18 commands, index 0 is an allow and index 18 a deny.
        for (std::size_t i = scoped; i < count + scoped; ++i) {
            EXPECT_TRUE(m.permissions[i].id.starts_with("allow-")) << m.permissions[i].id;
            EXPECT_EQ(m.permissions[i].allow.size(), 1u);
            EXPECT_TRUE(m.permissions[i + count].id.starts_with("deny-")) << m.permissions[i + count].id;
            EXPECT_EQ(m.permissions[i + count].deny.size(), 1u);
        }
        EXPECT_TRUE(std::ranges::is_sorted(m.permissions.begin() + scoped, m.permissions.begin() + scoped + count, {},
                                           &ternivaldo::webview::Permission::id))
            << component;
    }
    EXPECT_EQ(manifests.at("core").default_permission,
              (std::vector<std::string>{"core:path:default", "core:event:default", "core:window:default",
                                        "core:webview:default", "core:app:default", "core:image:default",
                                        "core:resources:default", "core:menu:default", "core:tray:default"}));
    EXPECT_TRUE(manifests.at("core").permissions.empty());
}

TEST(Permissions, AuthorityAnswers) {
    auto authority = ta::build_permission_authority();
    struct Case { const char* component; const char* command; const char* window; bool own; bool allowed; };
    // Component and window names must match in full: window without core: is refused, and so is
    // main2 though it begins with main.
    const Case cases[] = {
        {"core:window", "title", "main", true, true},
        {"core:window", "set_title", "main", true, false},
        {"core:window", "close", "main", true, false},
        {"core:window", "internal_toggle_maximize", "main", true, true},
        {"core:app", "exit", "main", true, false},
        {"core:app", "version", "main", true, true},
        {"opener", "open_path", "main", true, false},
        {"opener", "open_url", "main", true, true},
        {"core:window", "title", "settings", true, false},
        {"core:window", "title", "main2", true, false},
        {"core:window", "title", "main", false, false},  // the window shows the gateway or the cloud
        {"core:window", "no_such_command", "main", true, false},
        {"window", "title", "main", true, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(authority.allows(c.component, c.command, c.window, c.own), c.allowed)
            << c.component << "|" << c.command << " from " << c.window << (c.own ? "" : " (remote)");

    struct UrlCase { const char* url; bool allowed; };
    const UrlCase urls[] = {
        {"https://example.com/download#x", true}, {"http://127.0.0.1:3000", true}, {"mailto:a@b.c", true},
        {"tel:+123", true}, {"file:///etc/passwd", false}, {"javascript:alert(1)", false},
        {"HTTPS://example.com", false}, {"ftp://example.com", false}, {"", false},
    };
    for (const auto& u : urls) EXPECT_EQ(authority.scope_allows_url("opener", u.url), u.allowed) << u.url;
    // A component with no URL scope refuses even a URL that opener accepts.
    EXPECT_FALSE(authority.scope_allows_url("core:window", "https://example.com"));
}
