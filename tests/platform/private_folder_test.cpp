/*
 * Checks that ensure_private_folder leaves a folder with mode 0700, whether it is new or already
 * there, and that it refuses links, plain files and folders of another user.
 */
#include "core/platform/private_folder.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/temp_dir.hpp"

namespace ternivaldo::platform {
namespace {

// lstat looks at the path itself and doesn't follow a link. The mask keeps the set-id and sticky
// bits, so comparing with 0700 rules those out too.
mode_t mode_of(const std::filesystem::path& p) {
    struct stat st{};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
}

TEST(PrivateFolder, CreatesOrNarrowsToOwnerOnly) {
    testing::TempDir tmp;
    const auto fresh = tmp / "fresh";
    ASSERT_TRUE(ensure_private_folder(fresh).has_value());
    EXPECT_EQ(mode_of(fresh), 0700u);

    const auto loose = tmp / "loose";
    ASSERT_EQ(::mkdir(loose.c_str(), 0777), 0);
    // mkdir's mode is narrowed by the umask, for example to 0755 with 022, so chmod sets 0777 for
    // certain.
    ASSERT_EQ(::chmod(loose.c_str(), 0777), 0);
    ASSERT_TRUE(ensure_private_folder(loose).has_value());
    EXPECT_EQ(mode_of(loose), 0700u);
}

TEST(PrivateFolder, RefusesWhatAnotherUserCouldHavePlanted) {
    testing::TempDir tmp;
    std::filesystem::create_directory(tmp / "target");
    std::filesystem::create_directory_symlink(tmp / "target", tmp / "link");
    auto link = ensure_private_folder(tmp / "link");
    ASSERT_FALSE(link.has_value());
    EXPECT_EQ(link.error(), "folder is a symbolic link");

    tmp.write("file", "x");
    EXPECT_FALSE(ensure_private_folder(tmp / "file").has_value());

    // Placed last, so the checks above still run without root.
    if (::geteuid() != 0) GTEST_SKIP() << "handing a folder to another user needs root";
    const auto foreign = tmp / "foreign";
    std::filesystem::create_directory(foreign);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    auto owned = ensure_private_folder(foreign);
    ASSERT_FALSE(owned.has_value());
    EXPECT_EQ(owned.error(), "folder is owned by another user");
}

}  // namespace
}  // namespace ternivaldo::platform
