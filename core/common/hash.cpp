/*
 * Computes SHA-256 through OpenSSL and turns bytes into hex, and into base64 and back. The
 * one-shot and file digests both feed a Sha256 hasher, whose finish_hex passes the raw digest to
 * hex_lower; the nonce is random bytes run through base64_encode. Bytes travel as char, so the
 * encoders cast them to unsigned before shifting.
 */
#include "core/common/hash.hpp"
#include "core/common/thread_role.hpp"
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace ternivaldo::common {

struct Sha256::Context {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    Context() {
        if (ctx == nullptr || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1)
            throw std::runtime_error("SHA-256 is not available");
    }
    ~Context() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {}
Sha256::~Sha256() = default;
// A moved-from hasher has no context, so only assign to it or destroy it: update and finish_hex
// would follow a null pointer.
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::string_view bytes) { EVP_DigestUpdate(context_->ctx, bytes.data(), bytes.size()); }

std::string Sha256::finish_hex() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(context_->ctx, digest.data(), &length);
    // Finalising ends the digest, so a new one is set up here for the next update.
    EVP_DigestInit_ex(context_->ctx, EVP_sha256(), nullptr);
    return hex_lower(std::string_view(reinterpret_cast<const char*>(digest.data()), length));
}

std::string hex_lower(std::string_view bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        // 0xAF gives 10 and 15, so "af"; a negative char would index before the table.
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0xF]);
    }
    return out;
}

std::string sha256_hex(std::string_view bytes) {
    Sha256 hasher;
    hasher.update(bytes);
    return hasher.finish_hex();
}

std::expected<std::string, std::string> sha256_file_hex(const std::filesystem::path& path) {
    check_may_block("sha256 of a file");
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(std::string(std::strerror(errno)));
    Sha256 hasher;
    std::array<char, 64 * 1024> buffer;
    while (in) {
        in.read(buffer.data(), buffer.size());
        // The last read is usually short and sets the fail state, yet its gcount bytes still
        // belong in the digest. An empty file adds none.
        hasher.update(std::string_view(buffer.data(), static_cast<std::size_t>(in.gcount())));
    }
    // Reaching the end sets only eofbit and failbit, so badbit marks a real read error.
    if (in.bad()) return std::unexpected(std::string("read failed: ") + std::strerror(errno));
    return hasher.finish_hex();
}

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}
}  // namespace

std::string base64_encode(std::string_view bytes) {
    std::string out;
    // Each started group of three bytes takes four characters: 4 bytes reserve 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const auto n = (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16) |
                       (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
        out.push_back(kAlphabet[(n >> 18) & 63]);
        out.push_back(kAlphabet[(n >> 12) & 63]);
        out.push_back(kAlphabet[(n >> 6) & 63]);
        out.push_back(kAlphabet[n & 63]);
    }
    const std::size_t rest = bytes.size() - i;
    // One or two bytes are left over. "M" (0x4D) becomes n = 0x4D0000, digits 19 and 16, then
    // padding: "TQ==".
    if (rest > 0) {
        std::uint32_t n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
        if (rest == 2) n |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
        out.push_back(kAlphabet[(n >> 18) & 63]);
        out.push_back(kAlphabet[(n >> 12) & 63]);
        out.push_back(rest == 2 ? kAlphabet[(n >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t padding = 0;
    // The length is a multiple of four here, so a non-empty text has a second-last character to
    // look at.
    if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        std::uint32_t n = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            // Only the last one or two places count as padding; '=' anywhere else gets -1 and the
            // text is refused.
            const bool pad = last && k >= 4 - padding;
            const int v = pad ? 0 : base64_value(text[i + k]);
            if (v < 0) return std::nullopt;
            n = (n << 6) | static_cast<std::uint32_t>(v);
        }
        // Bits that the padding drops must be zero, so each text decodes from one form only.
        if ((padding == 1 && last && (n & 0xFF) != 0) || (padding == 2 && last && (n & 0xFFFF) != 0))
            return std::nullopt;
        // "TQ==" arrives as 0x4D0000 and gives the single byte "M"; "TR==" would be 0x4D1000,
        // which the check above refuses.
        out.push_back(static_cast<char>((n >> 16) & 0xFF));
        if (!last || padding < 2) out.push_back(static_cast<char>((n >> 8) & 0xFF));
        if (!last || padding < 1) out.push_back(static_cast<char>(n & 0xFF));
    }
    return out;
}

std::string random_bytes(std::size_t count) {
    std::string out(count, '\0');
    // A failure throws, so the zero-filled buffer is not handed out as random bytes. A count of 0
    // skips the call and gives an empty string.
    if (count > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1)
        throw std::runtime_error("the secure random source failed");
    return out;
}

// 16 bytes make 24 characters, the last two being padding.
std::string random_nonce() { return base64_encode(random_bytes(16)); }

}  // namespace ternivaldo::common
