/*
 * Turns an answered request into one escaped line and appends it to a file that the log owns and
 * closes when destroyed.
 */
#include "core/gateway/request_log.hpp"

#include "core/common/text.hpp"
#include "core/gateway/request_paths.hpp"

#include <cerrno>
#include <cstring>

namespace ternivaldo::gateway {
namespace {

// An empty field becomes "-", so a line keeps its four fields. A space is escaped because it
// divides them, and "%" so that escapes can be told from text: "/a b%" is written as "/a%20b%25".
void append_escaped(std::string& out, std::string_view field) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    if (field.empty()) field = "-";
    for (unsigned char c : field) {
        if (c > 0x20 && c < 0x7F && c != '%') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
}

}  // namespace

std::string request_log_line(std::string_view method, std::string_view target, unsigned status,
                             std::optional<std::string_view> origin) {
    std::string line;
    append_escaped(line, method);
    line += ' ';
    // request_path gives an empty path for a target such as "*", which is then logged as "-".
    append_escaped(line, request_path(target));
    line += ' ';
    line += std::to_string(status);
    line += ' ';
    append_escaped(line, origin.value_or("-"));
    line += '\n';
    return line;
}

std::shared_ptr<RequestLog> RequestLog::from_env(const EnvLookup& env) {
    auto name = env("TERNIVALDO_REQUEST_LOG");
    if (!common::non_blank(name)) return nullptr;
    // "a" adds to an existing file, and "e" asks the C library for close-on-exec, so child
    // processes do not inherit the log.
    std::FILE* file = std::fopen(name->c_str(), "ae");
    if (!file) {
        std::fprintf(stderr, "ternivaldo gateway: no request log, cannot open %s: %s\n", name->c_str(),
                     std::strerror(errno));
        return nullptr;
    }
    return std::make_shared<RequestLog>(file);
}

RequestLog::~RequestLog() { std::fclose(file_); }

void RequestLog::record(std::string_view method, std::string_view target, unsigned status,
                        std::optional<std::string_view> origin) {
    const std::string line = request_log_line(method, target, status, origin);
    // The line is built before the lock is taken; write and flush share the lock, so lines from
    // different threads do not mix.
    std::lock_guard lock(mutex_);
    std::fwrite(line.data(), 1, line.size(), file_);
    std::fflush(file_);
}

}  // namespace ternivaldo::gateway
