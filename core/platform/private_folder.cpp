/*
 * Creates or adopts a folder, checking what the path really holds before tightening its mode; on
 * Windows it only creates the folder and missing parents.
 */
#include "core/platform/private_folder.hpp"

#include "core/common/thread_role.hpp"

#include <cerrno>
#include <cstring>
#include <system_error>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace ternivaldo::platform {

std::expected<void, std::string> ensure_private_folder(const std::filesystem::path& dir) {
    common::check_may_block("private folder");
#ifdef _WIN32
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return std::unexpected(ec.message());
    return {};
#else
    // EEXIST is not yet a failure: the checks below judge whatever holds the name.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        return std::unexpected(std::string(std::strerror(errno)));
    }
    struct stat st{};
    // stat would follow a link and describe its target, so the link test could never match.
    if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(std::string(std::strerror(errno)));
    if (S_ISLNK(st.st_mode)) return std::unexpected(std::string("folder is a symbolic link"));
    if (!S_ISDIR(st.st_mode)) return std::unexpected(std::string("not a folder"));
    if (st.st_uid != ::geteuid()) {
        return std::unexpected(std::string("folder is owned by another user"));
    }
    // chmod follows links, so it comes after the checks; 0755 or 02700 becomes 0700.
    if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) {
        return std::unexpected(std::string(std::strerror(errno)));
    }
    return {};
#endif
}

}  // namespace ternivaldo::platform
