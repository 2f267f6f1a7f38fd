// The framework's permission model: per component a manifest of allow/deny permissions, the
// grant resolved for the windows, and the authority that answers "may this page call this?".
#pragma once
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ternivaldo::webview {

struct Scope {
    std::vector<nlohmann::ordered_json> allow;
    std::vector<nlohmann::ordered_json> deny;
};

struct Permission {
    std::string id;
    std::vector<std::string> allow;  // commands
    std::vector<std::string> deny;
    std::optional<Scope> scope;
};

struct Manifest {
    std::vector<std::string> default_permission;  // permission identifiers
    std::vector<Permission> permissions;            // in identifier order
};

// Which content may use a grant: the app's own embedded pages, or any address.
enum class ExecutionContext { Local, Remote };

// A glob over a label or URL where "*" matches any run of characters.
class Glob {
public:
    explicit Glob(std::string pattern) : pattern_(std::move(pattern)) {}
    bool matches(std::string_view text) const;
    const std::string& pattern() const { return pattern_; }

private:
    std::string pattern_;
};

struct CommandGrant {
    ExecutionContext context = ExecutionContext::Local;
    std::vector<Glob> windows;
    std::vector<Glob> webviews;
    std::optional<Scope> scope;
};

// Keys are "component|command"; global scopes are keyed by component.
struct ResolvedGrant {
    std::map<std::string, std::vector<CommandGrant>> allowed;
    std::map<std::string, std::vector<CommandGrant>> denied;
    std::map<std::string, Scope> command_scopes;
    std::map<std::string, Scope> global_scopes;
};

class PermissionAuthority {
public:
    PermissionAuthority(std::map<std::string, Manifest> manifests, ResolvedGrant grant)
        : manifests_(std::move(manifests)), grant_(std::move(grant)) {}

    // A command outside the grant, from another window, or from content that is not the
    // app's own is refused; an explicit denial wins over an allowance.
    bool allows(std::string_view component, std::string_view command, std::string_view window,
                bool own_content) const;
    // The component's global scope admits `url` under its "url" key (no scope: refused).
    bool scope_allows_url(std::string_view component, std::string_view url) const;

    const std::map<std::string, Manifest>& manifests() const { return manifests_; }
    const ResolvedGrant& grant() const { return grant_; }

private:
    std::map<std::string, Manifest> manifests_;
    ResolvedGrant grant_;
};

}  // namespace ternivaldo::webview
