// Embedded frontend files: stored brotli-compressed under their path, with the CSP hash
// sources of each HTML file, and served with the window's content security policy.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ternivaldo::webview {

// Written into a page's style element at build time and replaced per response.
inline constexpr std::string_view kStyleNoncePlaceholder = "__TERNIVALDO_STYLE_NONCE__";

struct EmbeddedFile {
    std::string_view path;  // "/index.html"
    std::span<const unsigned char> brotli;
};

struct EmbeddedPageHashes {
    std::string_view path;
    std::vector<std::string_view> script_hashes;  // "'sha256-...'"
};

class EmbeddedAssets {
public:
    EmbeddedAssets(std::vector<EmbeddedFile> files, std::vector<EmbeddedPageHashes> hashes,
                   std::vector<std::string_view> global_hashes = {});

    // The decompressed bytes; absent when the path is not embedded or does not decompress.
    std::optional<std::string> get(std::string_view path) const;
    const std::vector<EmbeddedFile>& entries() const { return files_; }
    std::vector<std::string_view> script_hashes(std::string_view path) const;

private:
    std::vector<EmbeddedFile> files_;
    std::map<std::string_view, std::vector<std::string_view>, std::less<>> hashes_;
    std::vector<std::string_view> global_hashes_;
};

struct AssetResponse {
    int status = 200;
    std::string mime;
    std::string body;
    std::optional<std::string> content_security_policy;
};

// Resolves a request path the way pages expect (trailing "/", ".html", "/index.html", then
// index.html), and for HTML adds the page's script hashes to script-src and `nonce` to
// style-src, writing the same nonce into the page.
AssetResponse serve_embedded(const EmbeddedAssets& assets, std::string_view csp, std::string_view request_path,
                             std::uint64_t nonce);

// The policy with `extra` sources appended to one directive.
std::string csp_with_sources(std::string_view csp, std::string_view directive, const std::vector<std::string>& extra);

std::string_view mime_type_for(std::string_view path);

}  // namespace ternivaldo::webview
