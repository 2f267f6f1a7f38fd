// A fresh private folder for one test, removed with everything in it when the test ends.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>

namespace ternivaldo::testing {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }
    // Writes `content` to `name` below the folder (parents created) and returns its path.
    std::filesystem::path write(std::string_view name, std::string_view content) const;

private:
    std::filesystem::path path_;
};

// The whole file's bytes; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);

}  // namespace ternivaldo::testing
