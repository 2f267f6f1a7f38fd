#include "core/updater/download.hpp"

#include "core/common/hash.hpp"
#include "core/common/text.hpp"
#include "tests/support/fake_peer.hpp"
#include "tests/support/temp_dir.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <thread>

namespace ternivaldo::updater {
namespace {

using testing::FakePeer;
using testing::Reply;
using testing::read_file;
using testing::TempDir;
namespace fs = std::filesystem;

std::string body_of(std::size_t size) {
    std::string body(size, '\0');
    for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>('a' + i % 26);
    return body;
}

// A download folder, an updater state and a runtime on its own thread for the tasks.
struct Downloads {
    TempDir tmp;
    UpdaterStateHandle updater = create_updater_state(tmp / "dl", tmp / "hf");
    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work = boost::asio::make_work_guard(io);
    std::thread runner{[this] { io.run(); }};

    ~Downloads() {
        work.reset();
        io.stop();
        runner.join();
    }

    std::expected<DownloadState, std::string> start(DownloadUpdateRequest request) {
        return start_update_download(updater, net::HttpClient(), std::move(request), io.get_executor());
    }

    // Polls the shared state until `done` holds, for at most ten seconds.
    DownloadState wait_until(const std::function<bool(const DownloadState&)>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        DownloadState s = download_state_snapshot(*updater);
        while (!done(s) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            s = download_state_snapshot(*updater);
        }
        return s;
    }
    DownloadState finished() {
        return wait_until([](const DownloadState& s) {
            return s.status == UpdateStatus::ready || s.status == UpdateStatus::error;
        });
    }
    bool part_files_left() const {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(tmp / "dl", ec))
            if (entry.path().extension() == ".part") return true;
        return false;
    }
};

TEST(Download, StreamsVerifiesAndReplacesAnOlderFile) {
    Downloads d;
    const std::string body = body_of(5000);
    FakePeer host(Reply{.body = body});
    fs::create_directories(d.tmp / "dl");
    d.tmp.write("dl/setup.exe", "old installer");

    auto started = d.start({.url = "  " + host.url() + "/files/setup.exe?x=1  ",
                            .expected_sha256 = "  " + common::ascii_lower(common::sha256_hex(body)) + " ",
                            .version = "0.4.0"});
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(started->status, UpdateStatus::downloading);
    EXPECT_EQ(started->filename, "setup.exe");
    EXPECT_EQ(started->file_path, (d.tmp / "dl" / "setup.exe").string());
    EXPECT_EQ(started->version, "0.4.0");

    const auto done = d.finished();
    ASSERT_EQ(done.status, UpdateStatus::ready) << done.error.value_or("");
    EXPECT_EQ(done.percent, 100u);
    EXPECT_EQ(done.downloaded_bytes, 5000u);
    EXPECT_EQ(done.total_bytes, 5000u);
    EXPECT_EQ(done.sha256, common::sha256_hex(body));
    EXPECT_EQ(done.version, "0.4.0");
    EXPECT_FALSE(done.error);
    EXPECT_EQ(read_file(d.tmp / "dl" / "setup.exe"), body);
    EXPECT_FALSE(d.part_files_left());
    ASSERT_TRUE(host.wait_for_requests(1));
    EXPECT_EQ(host.requests()[0].target, "/files/setup.exe?x=1");
}

TEST(Download, UpperCaseDigestAndUnannouncedLengthStillFinish) {
    Downloads d;
    const std::string body = body_of(3000);
    FakePeer host(Reply{.body = body, .framing = Reply::Framing::close});
    std::string upper = common::sha256_hex(body);
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    ASSERT_TRUE(d.start({.url = host.url() + "/", .expected_sha256 = upper}));
    const auto done = d.finished();
    ASSERT_EQ(done.status, UpdateStatus::ready) << done.error.value_or("");
    EXPECT_EQ(done.filename, "Ternivaldo-Update");
    EXPECT_EQ(done.total_bytes, 3000u);
    EXPECT_EQ(done.sha256, common::sha256_hex(body));
}

TEST(Download, PublishesProgressWhileASlowBodyStreams) {
    Downloads d;
    const std::string body = body_of(64 * 1024);
    FakePeer host(Reply{.body = body, .piece_size = 4096, .piece_delay = std::chrono::milliseconds(60)});
    ASSERT_TRUE(d.start({.url = host.url() + "/slow.exe", .expected_sha256 = common::sha256_hex(body)}));
    const auto midway = d.wait_until([](const DownloadState& s) {
        return s.status != UpdateStatus::downloading || s.downloaded_bytes > 0;
    });
    EXPECT_EQ(midway.status, UpdateStatus::downloading);
    EXPECT_GT(midway.downloaded_bytes, 0u);
    EXPECT_LT(midway.downloaded_bytes, body.size());
    EXPECT_EQ(midway.total_bytes, body.size());
    EXPECT_EQ(midway.percent, midway.downloaded_bytes * 100 / body.size());
    EXPECT_EQ(d.finished().status, UpdateStatus::ready);
}

TEST(Download, FailuresEndInErrorWithoutAPartFile) {
    const std::string body = body_of(100);
    struct Case {
        std::string name;
        Reply reply;
        std::string digest;
        std::string error;
        std::uint64_t downloaded;
        std::uint64_t total;
    };
    const std::string good = common::sha256_hex(body);
    const std::string wrong(64, '0');
    const Case cases[] = {
        {"digest", Reply{.body = body}, wrong, "sha256 mismatch: expected " + wrong + ", got " + good, 100, 100},
        // The connection closing early is seen by the client as a broken stream.
        {"short", Reply{.body = body, .close_after = 60}, good, "download stream interrupted: ", 60, 100},
        {"status", Reply::text(404, "gone"), good, "download failed with HTTP 404 Not Found", 0, 0},
        {"unknown status", Reply::text(599, ""), good, "download failed with HTTP 599 <unknown status code>", 0, 0},
    };
    for (const auto& c : cases) {
        Downloads d;
        fs::create_directories(d.tmp / "dl");
        d.tmp.write("dl/app.exe", "previous");
        FakePeer host(c.reply);
        ASSERT_TRUE(d.start({.url = host.url() + "/app.exe", .expected_sha256 = c.digest, .version = "9"}));
        const auto done = d.finished();
        EXPECT_EQ(done.status, UpdateStatus::error) << c.name;
        EXPECT_TRUE(done.error && done.error->starts_with(c.error)) << c.name << ": " << done.error.value_or("");
        EXPECT_EQ(done.downloaded_bytes, c.downloaded) << c.name;
        EXPECT_EQ(done.total_bytes, c.total) << c.name;
        EXPECT_EQ(done.percent, 0u) << c.name;
        EXPECT_FALSE(done.file_path || done.sha256) << c.name;
        EXPECT_EQ(done.filename, "app.exe") << c.name;
        EXPECT_EQ(done.version, "9") << c.name;
        EXPECT_FALSE(d.part_files_left()) << c.name;
        EXPECT_EQ(read_file(d.tmp / "dl" / "app.exe"), "previous") << c.name;
    }
}

TEST(Download, NetworkAndFileFailures) {
    Downloads d;
    std::string gone;
    {
        FakePeer closed;
        gone = closed.url() + "/a.exe";
    }
    ASSERT_TRUE(d.start({.url = gone, .expected_sha256 = "ab"}));
    auto done = d.finished();
    ASSERT_TRUE(done.error);
    EXPECT_TRUE(done.error->starts_with("network error: ")) << *done.error;
    EXPECT_EQ(done.status, UpdateStatus::error);

    // A download folder that is a file: the part file cannot be created.
    Downloads blocked;
    fs::remove_all(blocked.tmp / "dl");
    blocked.tmp.write("dl", "not a folder");
    FakePeer host(Reply{.body = body_of(10)});
    ASSERT_TRUE(blocked.start({.url = host.url() + "/a.exe", .expected_sha256 = "ab"}));
    done = blocked.finished();
    ASSERT_TRUE(done.error);
    EXPECT_TRUE(done.error->starts_with("failed to create part file: ")) << *done.error;
    EXPECT_EQ(done.total_bytes, 10u);
}

TEST(Download, RefusesBadRequestsBeforeWritingAnything) {
    const std::pair<DownloadUpdateRequest, std::string> cases[] = {
        {{.url = "ftp://10.0.0.5/setup.exe", .expected_sha256 = "ab"},
         "invalid download url: must start with http:// or https://"},
        {{.url = "HTTPS://h/setup.exe", .expected_sha256 = "ab"},
         "invalid download url: must start with http:// or https://"},
        {{.url = "https://h/setup.exe"}, "invalid download request: expected_sha256 is required"},
        {{.url = "https://h/setup.exe", .expected_sha256 = " \t"}, "invalid download request: expected_sha256 is required"},
    };
    for (const auto& [request, error] : cases) {
        Downloads d;
        auto r = d.start(request);
        ASSERT_FALSE(r) << request.url;
        EXPECT_EQ(r.error(), error);
        EXPECT_EQ(download_state_snapshot(*d.updater).status, UpdateStatus::idle);
        EXPECT_FALSE(fs::exists(d.tmp / "dl"));
    }
}

TEST(Download, ASecondStartAnswersTheRunningDownload) {
    Downloads d;
    FakePeer host(Reply{.body = body_of(100), .stall_after = 10});
    auto first = d.start({.url = host.url() + "/a.exe", .expected_sha256 = "ab"});
    ASSERT_TRUE(first);
    ASSERT_TRUE(host.wait_for_requests(1));
    auto second = d.start({.url = host.url() + "/b.exe", .expected_sha256 = "cd", .version = "other"});
    ASSERT_TRUE(second);
    EXPECT_EQ(second->filename, "a.exe");
    EXPECT_EQ(second->status, UpdateStatus::downloading);
    EXPECT_FALSE(second->version);
    EXPECT_EQ(host.requests().size(), 1u);
}

TEST(Download, ConcurrentStartsBeginOneTask) {
    Downloads d;
    FakePeer host(Reply{.body = body_of(100), .stall_after = 10});
    constexpr int kStarts = 8;
    std::vector<std::thread> threads;
    std::vector<std::string> names(kStarts);
    for (int i = 0; i < kStarts; ++i) {
        threads.emplace_back([&, i] {
            auto r = d.start({.url = host.url() + "/f" + std::to_string(i) + ".exe", .expected_sha256 = "ab"});
            if (r) names[i] = r->filename.value_or("");
        });
    }
    for (auto& t : threads) t.join();
    ASSERT_TRUE(host.wait_for_requests(1));
    // Every start answered the one download that won, and only it reached the host.
    for (const auto& name : names) EXPECT_EQ(name, names[0]);
    EXPECT_EQ(host.requests().size(), 1u);
    EXPECT_EQ(host.requests()[0].target, "/" + names[0]);
}

TEST(Download, RequestBodyReadsTheDigestUnderEitherKey) {
    auto a = common::read_json_record(R"({"url":"u","sha256":"AB","version":null})", kDownloadUpdateRequest);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->expected_sha256, "AB");
    EXPECT_FALSE(a->version);
    auto both = common::read_json_record(R"({"url":"u","sha256":"a","expected_sha256":"b"})", kDownloadUpdateRequest);
    ASSERT_FALSE(both);
    EXPECT_EQ(both.error().message, "duplicate field `expected_sha256`");
    auto missing = common::read_json_record(R"({"filename":"x"})", kDownloadUpdateRequest);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "missing field `url`");
}

TEST(Download, FileNamesStayInsideTheFolder) {
    const std::tuple<std::string_view, std::optional<std::string>, std::string_view> cases[] = {
        {"https://h/d/setup.exe?sig=1/2", std::nullopt, "setup.exe"},
        {"https://h/d/", std::nullopt, "Ternivaldo-Update"},
        {"https://h.example", std::nullopt, "h.example"},
        {"https://h/a%20b.exe#frag", std::nullopt, "a%20b.exe#frag"},
        {"https://h/x.exe", "  ..\\evil/na:me.exe ", "..-evil-na-me.exe"},
        {"https://h/x.exe", "   ", "x.exe"},
        {"https://h/x.exe", "../..", "..-.."},
    };
    for (const auto& [url, requested, want] : cases) EXPECT_EQ(download_file_name(url, requested), want) << url;
}

TEST(Download, PercentStaysBelowOneHundredUntilVerified) {
    const std::tuple<std::uint64_t, std::uint64_t, std::uint64_t> cases[] = {
        {0, 0, 0}, {50, 0, 0}, {1, 3, 33}, {99, 100, 99}, {100, 100, 99}, {150, 100, 99},
        {UINT64_MAX, UINT64_MAX, 99}, {UINT64_MAX / 2, UINT64_MAX, 49},
    };
    for (const auto& [received, announced, want] : cases)
        EXPECT_EQ(download_percent(received, announced), want) << received << "/" << announced;
}

}  // namespace
}  // namespace ternivaldo::updater
