#include "core/platform/folder_exchange.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>

namespace ternivaldo::platform {

std::error_code exchange_folders(const std::filesystem::path& a, const std::filesystem::path& b) {
    if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) return {};
    // EINVAL: a file system without the flag (some network and FUSE ones); ENOSYS: a kernel
    // before 3.15.
    if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)
        return std::make_error_code(std::errc::not_supported);
    return {errno, std::generic_category()};
}

}  // namespace ternivaldo::platform
