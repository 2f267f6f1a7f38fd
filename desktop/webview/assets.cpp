/*
 * Looks up embedded files and turns them into responses. serve_embedded derives candidate keys
 * from the request path, takes the first that decompresses and, for HTML, completes the policy and
 * writes the nonce into the body. EmbeddedAssets holds views of the paths, hashes and compressed
 * bytes, not copies, so the data behind them must outlive it. Nothing is cached: each lookup
 * decompresses again.
 */
#include "desktop/webview/assets.hpp"

#include <algorithm>
#include <brotli/decode.h>

#include "core/common/percent_decode.hpp"

namespace ternivaldo::webview {
namespace {

std::optional<std::string> brotli_decode(std::span<const unsigned char> in) {
    auto* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!state) return std::nullopt;
    std::string out;
    std::size_t avail_in = in.size();
    const std::uint8_t* next_in = in.data();
    BrotliDecoderResult rc = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    // Each round offers a fresh 16 KiB buffer and keeps what was filled: a file of 40000 bytes
    // arrives as 16384, 16384 and 7232.
    while (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        std::uint8_t buf[16384];
        std::size_t avail_out = sizeof buf;
        std::uint8_t* next_out = buf;
        rc = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
        out.append(reinterpret_cast<const char*>(buf), sizeof buf - avail_out);
    }
    BrotliDecoderDestroyInstance(state);
    // A truncated stream ends the loop asking for more input, which cannot come as all of it was
    // offered at once; it counts as a failure just like corrupt data.
    if (rc != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
    return out;
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
    // The search resumes behind the inserted text, so a `to` that contains `from` is not replaced
    // again. `from` must not be empty, as it would match without end.
    for (auto pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
        s.replace(pos, from.size(), to);
}

}  // namespace

EmbeddedAssets::EmbeddedAssets(std::vector<EmbeddedFile> files, std::vector<EmbeddedPageHashes> hashes,
                               std::vector<std::string_view> global_hashes)
    : files_(std::move(files)), global_hashes_(std::move(global_hashes)) {
    // If a path is listed twice, emplace keeps the first list of hashes.
    for (auto& h : hashes) hashes_.emplace(h.path, std::move(h.script_hashes));
}

std::optional<std::string> EmbeddedAssets::get(std::string_view path) const {
    for (const auto& f : files_)
        if (f.path == path) return brotli_decode(f.brotli);
    return std::nullopt;
}

std::vector<std::string_view> EmbeddedAssets::script_hashes(std::string_view path) const {
    std::vector<std::string_view> out = global_hashes_;
    if (auto it = hashes_.find(path); it != hashes_.end()) out.insert(out.end(), it->second.begin(), it->second.end());
    return out;
}

std::string csp_with_sources(std::string_view csp, std::string_view directive, const std::vector<std::string>& extra) {
    std::string out;
    bool found = false;
    auto append = [&](std::string_view part) {
        if (!out.empty()) out += "; ";
        out += part;
    };
    for (std::size_t start = 0; start < csp.size();) {
        // Without a further ';' the end is the policy's size, so the last directive needs no
        // terminator.
        auto end = std::min(csp.find(';', start), csp.size());
        std::string_view part = csp.substr(start, end - start);
        start = end + 1;
        while (part.starts_with(' ')) part.remove_prefix(1);
        if (part.empty()) continue;
        std::string piece(part);
        // Compares the whole first word, so "script-src-elem" is not taken for "script-src". With
        // the extra source 'x', "script-src 'self'" becomes "script-src 'self' 'x'".
        if (part.substr(0, part.find(' ')) == directive) {
            found = true;
            for (const auto& e : extra) piece += " " + e;
        }
        append(piece);
    }
    // A directive the policy lacks is added with the extra sources alone; under CSP it then no
    // longer falls back to default-src.
    if (!found && !extra.empty()) {
        std::string piece(directive);
        for (const auto& e : extra) piece += " " + e;
        append(piece);
    }
    return out;
}

std::string_view mime_type_for(std::string_view path) {
    struct Entry { std::string_view ext, mime; };
    static constexpr Entry table[] = {
        {".html", "text/html"}, {".js", "text/javascript"}, {".mjs", "text/javascript"}, {".css", "text/css"},
        {".json", "application/json"}, {".svg", "image/svg+xml"}, {".png", "image/png"}, {".webp", "image/webp"},
        {".ico", "image/x-icon"}, {".jpg", "image/jpeg"}, {".woff2", "font/woff2"}, {".txt", "text/plain"},
    };
    // The comparison is case-sensitive and looks at the end only: "/app.js" is a script, while
    // "/app.js.map" gets the general type.
    for (const auto& e : table)
        if (path.ends_with(e.ext)) return e.mime;
    return "application/octet-stream";
}

AssetResponse serve_embedded(const EmbeddedAssets& assets, std::string_view csp, std::string_view request_path,
                             std::uint64_t nonce) {
    std::string_view p = request_path;
    if (p.ends_with('/')) p.remove_suffix(1);
    std::string path = common::percent_decode(p);
    if (path.starts_with('/')) path.erase(0, 1);
    if (path.empty()) path = "index.html";

    // "/docs/" is tried as "/docs", "/docs.html", "/docs/index.html" and "/index.html". The last
    // one answers unknown paths with the start page and status 200, so 404 is left for assets
    // without a usable index.html.
    const std::string candidates[] = {"/" + path, "/" + path + ".html", "/" + path + "/index.html", "/index.html"};
    for (const auto& key : candidates) {
        auto body = assets.get(key);
        if (!body) continue;
        AssetResponse r{.status = 200, .mime = std::string(mime_type_for(key)), .body = std::move(*body),
                        .content_security_policy = std::nullopt};
        // Tests the key that was found, not the request: "/docs" answered from "/docs.html" still
        // gets a policy.
        if (key.ends_with(".html")) {
            std::string n = std::to_string(nonce);
            std::vector<std::string> hashes;
            for (auto h : assets.script_hashes(key)) hashes.emplace_back(h);
            auto policy = csp_with_sources(csp, "script-src", hashes);
            // Policy and body must carry the same number, or the browser refuses the page's style
            // element: nonce 42 gives 'nonce-42' here and 42 in the body.
            r.content_security_policy = csp_with_sources(policy, "style-src", {"'nonce-" + n + "'"});
            replace_all(r.body, kStyleNoncePlaceholder, n);
        }
        return r;
    }
    return AssetResponse{.status = 404, .mime = "text/plain", .body = "not found", .content_security_policy = std::nullopt};
}

}  // namespace ternivaldo::webview
