/*
 * Runs a callback with the standard output and error descriptors pointed at files in a temporary
 * folder, then puts the real streams back and returns what the files hold.
 */
#include "tests/support/own_output.hpp"

#include "tests/support/temp_dir.hpp"

#include <cstdio>
#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>

namespace ternivaldo::testing {
namespace {

// One standard stream pointed at a file until the end of the scope.
class Redirect {
public:
    Redirect(int fd, const std::filesystem::path& file) : fd_(fd), saved_(::dup(fd)) {
        const int target = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (saved_ < 0 || target < 0 || ::dup2(target, fd_) < 0) throw std::runtime_error("cannot redirect a stream");
        ::close(target);
    }
    ~Redirect() {
        ::dup2(saved_, fd_);
        ::close(saved_);
    }
    Redirect(const Redirect&) = delete;
    Redirect& operator=(const Redirect&) = delete;

private:
    int fd_;
    int saved_;
};

}  // namespace

OwnOutput own_output_of(const std::function<void()>& body) {
    TempDir dir;
    // Text already buffered would otherwise end up in the capture.
    std::fflush(stdout);
    std::fflush(stderr);
    {
        Redirect out(STDOUT_FILENO, dir / "out");
        Redirect err(STDERR_FILENO, dir / "err");
        body();
        // Flushed while the redirects still stand, or the tail of the body's output would go to
        // the real streams.
        std::fflush(stdout);
        std::fflush(stderr);
    }
    return {read_file(dir / "out"), read_file(dir / "err")};
}

}  // namespace ternivaldo::testing
