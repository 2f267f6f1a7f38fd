/*
 * Gives a test its own uniquely named folder under the system's temporary directory, fills it with
 * files on request and deletes the tree on destruction.
 */
#include "tests/support/temp_dir.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace ternivaldo::testing {

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ternivaldo-test-XXXXXX").string();
    // `mkdtemp` replaces the X's in place, so `pattern` then holds the real path.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed for " + pattern);
    path_ = pattern;
}

TempDir::~TempDir() {
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path TempDir::write(std::string_view name, std::string_view content) const {
    auto file = path_ / name;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) throw std::runtime_error("cannot write " + file.string());
    return file;
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    // An unopened or empty file inserts nothing, leaving an empty string.
    content << in.rdbuf();
    return content.str();
}

}  // namespace ternivaldo::testing
