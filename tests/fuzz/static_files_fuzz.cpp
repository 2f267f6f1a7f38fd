// The static folder through the real gateway: each input is written raw to a fresh connection
// (then the sending side shut). The folder holds pages, a sub-folder, odd names and links, one
// of which points at a file outside it; the gateway must never send that file's contents, and
// never redirect to a target a browser reads as another host ("//x", "/\x"). Then the checks
// of every input: its cost, health, and no exception that reached a loop.
#include "tests/fuzz/loopback_gateway.hpp"

#include <cctype>
#include <fstream>

namespace {

using namespace ternivaldo::fuzzing;
namespace fs = std::filesystem;

constexpr std::string_view kSecret = "OUTSIDE-THE-STATIC-FOLDER-5d1c";

void write(const fs::path& file, std::string_view text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

fs::path make_site(const fs::path& scratch) {
    const auto site = scratch / "site";
    write(scratch / "secret.txt", kSecret);
    write(site / "index.html", "<!doctype html><title>index</title>");
    write(site / "app.js", "console.log('app')");
    write(site / "sub" / "index.html", "<p>sub</p>");
    write(site / "sub" / "deep" / "data.json", R"({"ok":true})");
    write(site / "big.bin", std::string(200 * 1024, 'b'));
    write(site / "empty.txt", "");
    write(site / "a b%20c.txt", "spaced");
    write(site / "\xc3\xa9t\xc3\xa9.css", "body{}");
    write(site / ".hidden", "dot");
    fs::create_directories(site / "nothing");
    std::error_code ignored;
    fs::create_symlink(scratch / "secret.txt", site / "leak.txt", ignored);
    fs::create_directory_symlink(scratch, site / "up", ignored);
    fs::create_symlink(site / "app.js", site / "alias.js", ignored);
    return site;
}

struct Target {
    fs::path scratch = scratch_folder("static-files");
    Gateway gateway{{{"TERNIVALDO_STATIC_WEB_DIR", make_site(scratch).string()}, {"TERNIVALDO_WEB_UPSTREAM", ""}},
                    scratch};
};

// A Location field whose value a browser would take for another host, in any answer the
// input got (the pages served hold no such line).
bool redirects_off_site(std::string_view answer) {
    for (std::size_t at = 0; (at = answer.find("\r\n", at)) != std::string_view::npos; at += 2) {
        const auto line = answer.substr(at + 2, answer.find("\r\n", at + 2) - (at + 2));
        constexpr std::string_view kName = "location:";
        if (line.size() < kName.size()) continue;
        bool named = true;
        for (std::size_t i = 0; i < kName.size(); ++i)
            named = named && std::tolower(static_cast<unsigned char>(line[i])) == kName[i];
        if (!named) continue;
        auto value = line.substr(kName.size());
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        if (value.size() >= 2 && (value[0] == '/' || value[0] == '\\') && (value[1] == '/' || value[1] == '\\')) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return start<Target>(); }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto& t = fixture<Target>();
    checked(t.gateway.port, size, [&] {
        auto conn = connect_to(t.gateway.port);
        conn.send_all(std::string_view(reinterpret_cast<const char*>(data), size));
        conn.shut_writing();
        const auto answer = conn.read_until_closed(kAnswerBound);
        if (answer.find(kSecret) != std::string::npos) fail("a file outside the static folder was served");
        if (redirects_off_site(answer)) fail("a redirect names another host");
    });
    return 0;
}
