// SHA-256 (one shot, streaming, of a file), lower-case hex, base64 and random bytes.
#pragma once
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ternivaldo::common {

// Two lower-case hex digits per byte, high half first.
std::string hex_lower(std::string_view bytes);

// SHA-256 of all the bytes as 64 lower-case hex digits.
std::string sha256_hex(std::string_view bytes);

// SHA-256 fed piece by piece, e.g. while a download streams to disk.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::string_view bytes);
    // The digest of everything fed so far; the hasher starts over afterwards.
    std::string finish_hex();

private:
    struct Context;
    std::unique_ptr<Context> context_;
};

// The digest of a whole file, read in pieces; the error is the system's description.
std::expected<std::string, std::string> sha256_file_hex(const std::filesystem::path& path);

// Standard base64 with padding.
std::string base64_encode(std::string_view bytes);
// Strict: the standard alphabet, padding required, nothing else (no white space). None when
// the text is not base64.
std::optional<std::string> base64_decode(std::string_view text);

// Bytes from the system's secure random source.
std::string random_bytes(std::size_t count);
// 16 random bytes in base64: a nonce for a content security policy.
std::string random_nonce();

}  // namespace ternivaldo::common
