/*
 * Rewrites a boot page into the form that gets embedded and hashes text with SHA-256. Placeholders
 * are replaced first, nonce attributes are inserted next, and the inline script is cut out last,
 * so the returned script is an exact slice of the returned page. Tags are located by plain text
 * search in a lower-case copy, whose offsets are then applied to the original.
 */
#include "desktop/appconfig/asset_pipeline.hpp"

#include "core/common/constants.hpp"
#include "desktop/webview/assets.hpp"

#include <algorithm>
#include <map>
#include <openssl/evp.h>
#include <regex>
#include <stdexcept>

namespace ternivaldo::appconfig {
namespace {

// Placeholders a page may use, written as __TERNIVALDO_NAME__.
const std::map<std::string, std::string>& placeholders() {
    static const std::map<std::string, std::string> table = {
        {"__TERNIVALDO_VERSION__", std::string(kAppVersion)},
        {"__TERNIVALDO_CLOUD_ORIGIN_CN__", std::string(kCloudOriginCn)},
        {"__TERNIVALDO_CLOUD_ORIGIN_US__", std::string(kCloudOriginUs)},
        {"__TERNIVALDO_UPDATE_HOST__", std::string(kUpdateHost)},
        {"__TERNIVALDO_UPDATE_MANIFEST_URL__", std::string(kDefaultUpdateManifestUrl)},
    };
    return table;
}

std::string substitute(std::string page, const std::string& name) {
    // The name part is greedy and accepts underscores, so two placeholders written with nothing
    // between them match as one long name, which is not in the table and therefore throws.
    static const std::regex placeholder("__TERNIVALDO_[A-Z0-9][A-Z0-9_]*__");
    std::string out;
    auto begin = std::sregex_iterator(page.begin(), page.end(), placeholder);
    std::size_t last = 0;
    for (auto it = begin; it != std::sregex_iterator(); ++it) {
        const auto& m = *it;
        out.append(page, last, static_cast<std::size_t>(m.position()) - last);
        last = static_cast<std::size_t>(m.position() + m.length());
        // The nonce placeholder has no value at this stage, so it is copied through unchanged;
        // without this branch the lookup below would reject it as unknown.
        if (m.str() == webview::kStyleNoncePlaceholder) {
            out += m.str();
            continue;
        }
        auto value = placeholders().find(m.str());
        if (value == placeholders().end()) throw std::runtime_error(name + ": unknown placeholder " + m.str());
        out += value->second;
    }
    out.append(page, last);
    return out;
}

// Works byte by byte and so keeps the length, which is what lets offsets found in the copy be used
// on the original. The unsigned parameter matters, since std::tolower is undefined for negative
// values.
std::string lower(std::string_view s) {
    std::string out(s);
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

struct Tag {
    std::size_t open, content;  // start of "<tag", first byte after its ">"
    std::string head;           // the opening tag's text, lower-case
};

std::vector<Tag> find_tags(const std::string& page, std::string_view tag) {
    std::vector<Tag> tags;
    std::string low = lower(page);
    std::string needle = "<" + std::string(tag);
    for (std::size_t pos = low.find(needle); pos != std::string::npos; pos = low.find(needle, pos + 1)) {
        char next = pos + needle.size() < low.size() ? low[pos + needle.size()] : '\0';
        // The character after the name must end it, so a search for "style" skips "<styles>"; a
        // name cut off by the end of the page is skipped too.
        if (next != '>' && next != ' ' && next != '\t' && next != '\n' && next != '\r' && next != '/') continue;
        auto close = low.find('>', pos);
        if (close == std::string::npos) throw std::runtime_error("unterminated <" + std::string(tag) + "> tag");
        tags.push_back({pos, close + 1, low.substr(pos, close + 1 - pos)});
    }
    return tags;
}

}  // namespace

std::string sha256_base64(std::string_view data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
    // Base64 needs 4 characters for every 3 bytes begun, plus the terminating zero that
    // EVP_EncodeBlock writes: 32 digest bytes need 44 + 1. The resize then drops the zero.
    std::string b64(4 * ((len + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), digest, static_cast<int>(len));
    b64.resize(static_cast<std::size_t>(n));
    return b64;
}

// Gives every style element the nonce placeholder and finds the page's one inline script.

Page prepare_page(std::string html, const std::string& name) {
    html = substitute(std::move(html), name);
    auto styles = find_tags(html, "style");
    // Goes from the last tag to the first, because each insertion shifts the text behind it and
    // would make the offsets of later tags wrong.
    for (auto it = styles.rbegin(); it != styles.rend(); ++it) {
        if (it->head.find("nonce=") != std::string::npos) continue;
        // One before the content is the closing ">", so "<style>" becomes "<style nonce=...>".
        html.insert(it->content - 1, " nonce=\"" + std::string(webview::kStyleNoncePlaceholder) + "\"");
    }
    Page page{html, std::nullopt};
    // Taken after the insertions, so that its offsets agree with the page as it now stands.
    std::string low = lower(html);
    for (const auto& tag : find_tags(html, "script")) {
        if (tag.head.find(" src=") != std::string::npos) continue;
        auto end = low.find("</script", tag.content);
        if (end == std::string::npos) throw std::runtime_error(name + ": unterminated inline script");
        if (page.inline_script) throw std::runtime_error(name + ": a page may carry only one inline script");
        // The end tag was found in the lower-case copy, but the text comes from the page itself: a
        // hash must cover the script's exact bytes, letter case included.
        page.inline_script = html.substr(tag.content, end - tag.content);
    }
    return page;
}


}  // namespace ternivaldo::appconfig
