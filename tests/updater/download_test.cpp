#include "core/updater/download.hpp"

#include "core/common/hash.hpp"
#include "core/common/text.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_peer.hpp"
#include "tests/support/temp_dir.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace ternivaldo::updater {
namespace {

using testing::FakePeer;
using testing::Reply;
using testing::read_file;
using testing::TempDir;
namespace fs = std::filesystem;

// Well formed, so it passes the request check. It serves where the download stalls or fails before
// a digest could be compared.
const std::string kAnyDigest(64, 'a');
const std::string kNotADigest = "invalid download request: expected_sha256 must be 64 hexadecimal digits";

// The repeating alphabet makes the content depend on position, so bytes lost or put in the wrong
// place change the digest. For example, body_of(28) runs from a to z and ends in "ab".
std::string body_of(std::size_t size) {
    std::string body(size, '\0');
    for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>('a' + i % 26);
    return body;
}

// A download folder, an updater state and a runtime on its own thread for the tasks.
struct Downloads {
    // Members are destroyed in reverse order, so the folder and the updater state outlive the
    // io_context and whatever it still holds. A pending download can then still clean up inside an
    // existing folder.
    TempDir tmp;
    UpdaterStateHandle updater = create_updater_state(tmp / "dl", tmp / "hf");
    boost::asio::io_context io;
    // Without this guard io.run() would find no work and return before the first download is
    // started.
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work = boost::asio::make_work_guard(io);
    // Declared last because the thread starts at once and uses io, which must already be
    // constructed.
    std::thread runner{[this] { io.run(); }};

    // Resetting the guard alone would leave join() waiting for a stalled download, so stop() makes
    // run() return with work pending. The join has to come before the members go, since destroying
    // a joinable thread ends the program.
    ~Downloads() {
        work.reset();
        io.stop();
        runner.join();
    }

    // Gives the state as it stands at the start, or the refusal message. The transfer itself
    // continues on the runner thread, so its result has to be read through finished() or
    // wait_until().
    std::expected<DownloadState, std::string> start(DownloadUpdateRequest request) {
        return start_update_download(updater, net::HttpClient(), std::move(request), io.get_executor());
    }

    // Polls the shared state until `done` holds, for at most ten seconds.
    DownloadState wait_until(const std::function<bool(const DownloadState&)>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // The first snapshot is taken before the loop, so a state that already holds returns
        // without a sleep.
        DownloadState s = download_state_snapshot(*updater);
        while (!done(s) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            s = download_state_snapshot(*updater);
        }
        // A timeout is not reported here: the last snapshot comes back as it is, and the caller's
        // assertions have to notice that it falls short.
        return s;
    }
    // Error counts as an end too, so a failed download shows its message at once instead of using
    // up the ten seconds.
    DownloadState finished() {
        return wait_until([](const DownloadState& s) {
            return s.status == UpdateStatus::ready || s.status == UpdateStatus::error;
        });
    }
    bool part_files_left() const {
        // With an error code a missing folder gives an empty iteration instead of an exception,
        // and the answer is then false.
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(tmp / "dl", ec))
            if (entry.path().extension() == ".part") return true;
        return false;
    }
};

TEST(Download, AnExceptionThatEscapesTheTaskIsItsErrorAndTheNextStartIsAccepted) {
    Downloads d;
    DownloadJob job;
    job.version = "0.3.18";
    job.filename = "a.exe";
    DownloadState running;
    running.status = UpdateStatus::downloading;
    store_download_state(*d.updater, running);

    ::testing::internal::CaptureStderr();
    publish_escaped_download_failure(*d.updater, job, std::make_exception_ptr(std::runtime_error("disk on fire")));
    const auto err = ::testing::internal::GetCapturedStderr();
    const auto failed = download_state_snapshot(*d.updater);
    EXPECT_EQ(failed.status, UpdateStatus::error);
    EXPECT_EQ(failed.error, "download failed: disk on fire");
    EXPECT_EQ(failed.version, "0.3.18");
    EXPECT_EQ(failed.filename, "a.exe");
    EXPECT_NE(err.find("update download: coroutine failed: disk on fire"), std::string::npos) << err;

    // A state that moved on (a newer start, an install) is left as it is.
    DownloadState ready;
    ready.status = UpdateStatus::ready;
    store_download_state(*d.updater, ready);
    ::testing::internal::CaptureStderr();
    publish_escaped_download_failure(*d.updater, job, std::make_exception_ptr(std::runtime_error("late")));
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_EQ(download_state_snapshot(*d.updater).status, UpdateStatus::ready);

    const std::string body = body_of(100);
    FakePeer host(Reply{.body = body});
    store_download_state(*d.updater, failed);
    auto started = d.start({.url = host.url() + "/a.exe", .expected_sha256 = common::sha256_hex(body)});
    ASSERT_TRUE(started.has_value()) << started.error();
    EXPECT_EQ(started->status, UpdateStatus::downloading);
    EXPECT_EQ(d.finished().status, UpdateStatus::ready);
}

TEST(Download, StreamsVerifiesAndReplacesAnOlderFile) {
    Downloads d;
    const std::string body = body_of(5000);
    FakePeer host(Reply{.body = body});
    fs::create_directories(d.tmp / "dl");
    // Sits under the final name, so the finished download has to replace it.
    d.tmp.write("dl/setup.exe", "old installer");

    // Both values carry outer spaces that have to be trimmed. The query is sent to the host but
    // must not end up in the file name.
    auto started = d.start({.url = "  " + host.url() + "/files/setup.exe?x=1  ",
                            .expected_sha256 = "  " + common::ascii_lower(common::sha256_hex(body)) + " ",
                            .version = "0.4.0"});
    ASSERT_TRUE(started) << started.error();
    // This is the state returned by the start call, so it already names the target path although
    // the file there is still the old one.
    EXPECT_EQ(started->status, UpdateStatus::downloading);
    EXPECT_EQ(started->filename, "setup.exe");
    EXPECT_EQ(started->file_path, (d.tmp / "dl" / "setup.exe").string());
    EXPECT_EQ(started->version, "0.4.0");

    const auto done = d.finished();
    ASSERT_EQ(done.status, UpdateStatus::ready) << done.error.value_or("");
    // 100 appears only with the ready state; while bytes arrive the percent stops at 99.
    EXPECT_EQ(done.percent, 100u);
    EXPECT_EQ(done.downloaded_bytes, 5000u);
    EXPECT_EQ(done.total_bytes, 5000u);
    EXPECT_EQ(done.sha256, common::sha256_hex(body));
    EXPECT_EQ(done.version, "0.4.0");
    EXPECT_FALSE(done.error);
    EXPECT_EQ(read_file(d.tmp / "dl" / "setup.exe"), body);
    EXPECT_FALSE(d.part_files_left());
    // The recorded requests are read only once the peer confirms that one has arrived.
    ASSERT_TRUE(host.wait_for_requests(1));
    EXPECT_EQ(host.requests()[0].target, "/files/setup.exe?x=1");
}

TEST(Download, UpperCaseDigestAndUnannouncedLengthStillFinish) {
    Downloads d;
    const std::string body = body_of(3000);
    // The body ends when the connection closes, so no length is known in advance. The total of
    // 3000 can be filled in only from the bytes received.
    FakePeer host(Reply{.body = body, .framing = Reply::Framing::close});
    std::string upper = common::sha256_hex(body);
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF.
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // The URL ends in a slash and so offers no file name, which leads to the fallback name checked
    // below.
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
    // 65536 bytes in pieces of 4096 make 16 pieces. At 60 ms apart the transfer lasts roughly a
    // second, long enough to catch a snapshot in the middle.
    FakePeer host(Reply{.body = body, .piece_size = 4096, .piece_delay = std::chrono::milliseconds(60)});
    ASSERT_TRUE(d.start({.url = host.url() + "/slow.exe", .expected_sha256 = common::sha256_hex(body)}));
    // Leaving the downloading status also ends the wait, so an early failure is seen by the next
    // check instead of running into the timeout.
    const auto midway = d.wait_until([](const DownloadState& s) {
        return s.status != UpdateStatus::downloading || s.downloaded_bytes > 0;
    });
    EXPECT_EQ(midway.status, UpdateStatus::downloading);
    EXPECT_GT(midway.downloaded_bytes, 0u);
    EXPECT_LT(midway.downloaded_bytes, body.size());
    EXPECT_EQ(midway.total_bytes, body.size());
    // Integer division rounds down: 20480 of 65536 bytes is 31.25 percent and is published as 31.
    EXPECT_EQ(midway.percent, midway.downloaded_bytes * 100 / body.size());
    EXPECT_EQ(d.finished().status, UpdateStatus::ready);
}

// Every state stored, with the moment it was stored.
struct Publications {
    std::mutex mutex;
    std::vector<std::pair<std::chrono::steady_clock::time_point, DownloadState>> seen;

    // The callback keeps a pointer to this object, so no state may be stored after it is
    // destroyed. Create it before starting a download, so that no other thread uses the callback
    // while it is being set.
    explicit Publications(UpdaterState& updater) {
        updater.on_store = [this](const DownloadState& s) {
            // Stores happen on the runner thread while the test thread may be reading the list.
            std::lock_guard lock(mutex);
            seen.emplace_back(std::chrono::steady_clock::now(), s);
        };
    }
    // Returns a copy made under the lock, so callers can walk it freely. The filter drops the
    // initial state, which has no bytes yet, and the final one, which is no longer downloading and
    // is not bound by the interval.
    std::vector<std::pair<std::chrono::steady_clock::time_point, DownloadState>> progress() {
        std::lock_guard lock(mutex);
        std::vector<std::pair<std::chrono::steady_clock::time_point, DownloadState>> out;
        for (const auto& p : seen)
            if (p.second.status == UpdateStatus::downloading && p.second.downloaded_bytes > 0) out.push_back(p);
        return out;
    }
};

TEST(Download, ProgressIsPublishedAtMostEveryQuarterSecond) {
    Downloads d;
    Publications published(*d.updater);
    const std::string body = body_of(48 * 1024);
    // Many small pieces: without the throttle each would be a publication.
    FakePeer host(Reply{.body = body, .piece_size = 512, .piece_delay = std::chrono::milliseconds(10)});
    // Taken before the start, so the measured time covers every publication.
    const auto began = std::chrono::steady_clock::now();
    ASSERT_TRUE(d.start({.url = host.url() + "/slow.exe", .expected_sha256 = common::sha256_hex(body)}));
    ASSERT_EQ(d.finished().status, UpdateStatus::ready);
    const auto elapsed = std::chrono::steady_clock::now() - began;

    const auto progress = published.progress();
    ASSERT_FALSE(progress.empty());
    // The division of two durations gives a whole number of intervals, and the extra one allows
    // for a publication at the very beginning. With a quarter-second interval, 1.1 seconds give 4
    // + 1 = 5 at most, against the 96 pieces sent.
    EXPECT_LE(progress.size(), static_cast<std::size_t>(elapsed / kProgressInterval) + 1);
    for (std::size_t i = 1; i < progress.size(); ++i) {
        EXPECT_GE(progress[i].first - progress[i - 1].first, kProgressInterval) << i;
        // Strictly greater: an interval without new bytes must not publish the same count again.
        EXPECT_GT(progress[i].second.downloaded_bytes, progress[i - 1].second.downloaded_bytes) << i;
    }
    for (const auto& [at, s] : progress) {
        EXPECT_EQ(s.total_bytes, body.size());
        EXPECT_EQ(s.percent, download_percent(s.downloaded_bytes, body.size()));
    }
}

TEST(Download, AStalledBodyShowsItsBytesThenEndsAfterTheWindow) {
    Downloads d;
    // Shortened so the test ends quickly, and set before the start so the download begins with it.
    d.updater->stall_window = std::chrono::seconds(1);
    Publications published(*d.updater);
    const std::string body = body_of(200 * 1024);
    // The peer sends 100352 of the 204800 announced bytes and then goes silent with the connection
    // open, so only the stall window can end this download.
    FakePeer host(Reply{.body = body, .stall_after = 98 * 1024});
    ASSERT_TRUE(d.start({.url = host.url() + "/stuck.exe", .expected_sha256 = common::sha256_hex(body)}));
    const auto done = d.finished();
    ASSERT_EQ(done.status, UpdateStatus::error);
    EXPECT_TRUE(done.error->starts_with("download stream interrupted: ")) << *done.error;
    // The error state keeps the count reached, so a user can still see how far the download got.
    EXPECT_EQ(done.downloaded_bytes, 98u * 1024);
    EXPECT_EQ(done.total_bytes, body.size());
    const auto progress = published.progress();
    ASSERT_FALSE(progress.empty()) << "the bytes before the pause were published during it";
    // The last bytes may arrive within the interval after a publication and be held back by the
    // throttle. They must still be published during the silence, not wait for a next piece that
    // never comes.
    EXPECT_EQ(progress.back().second.downloaded_bytes, 98u * 1024);
    EXPECT_FALSE(d.part_files_left());

    // The updater is free again: a retry runs.
    FakePeer good(Reply{.body = body});
    // The start has to replace the stored error before it returns, otherwise finished() would see
    // the old failure at once.
    ASSERT_TRUE(d.start({.url = good.url() + "/stuck.exe", .expected_sha256 = common::sha256_hex(body)}));
    EXPECT_EQ(d.finished().status, UpdateStatus::ready);
}

TEST(Download, APartFileGoesWithTheRuntimeThatWroteIt) {
    // The shared fixture is not used here because the io_context must be destroyed inside the test
    // while the folder still exists to be inspected.
    TempDir tmp;
    auto updater = create_updater_state(tmp / "dl", tmp / "hf");
    FakePeer host(Reply{.body = body_of(100 * 1024), .stall_after = 50 * 1024});
    {
        boost::asio::io_context io;
        auto work = boost::asio::make_work_guard(io);
        std::thread runner([&] { io.run(); });
        ASSERT_TRUE(start_update_download(updater, net::HttpClient(), {.url = host.url() + "/big.exe", .expected_sha256 = kAnyDigest},
                                          io.get_executor()));
        // Waits for the file as well as for all 51200 bytes, so the download is surely idle in its
        // read when the runtime stops. The result is kept and asserted only after the join, since
        // returning with a joinable thread would end the program.
        const bool written = testing::eventually([&] {
            return fs::exists(tmp / "dl" / "big.exe.part") &&
                   download_state_snapshot(*updater).downloaded_bytes == 50u * 1024;
        }, std::chrono::seconds(10), std::chrono::milliseconds(5));
        // Stopping lets run() return without finishing the download. Its pending operations are
        // destroyed later with the io_context, and that destruction has to remove the part file.
        io.stop();
        runner.join();
        ASSERT_TRUE(written);
    }  // the runtime ends here with the download still waiting for bytes
    EXPECT_FALSE(fs::exists(tmp / "dl" / "big.exe.part"));
    // An empty folder also means that the note naming the part file is gone.
    EXPECT_TRUE(fs::is_empty(tmp / "dl"));
}

TEST(Download, AStalePartFileOfOursIsRemovedAtTheNextStart) {
    Downloads d;
    fs::create_directories(d.tmp / "dl");
    // What a killed program leaves: its part file and the note naming it.
    d.tmp.write("dl/old.exe.part", "half");
    // The note decides what may be deleted: only the file it names goes, while another program's
    // .part file stays.
    d.tmp.write("dl/.ternivaldo-download-part", "old.exe.part\n");
    d.tmp.write("dl/browser.zip.part", "not ours");
    const std::string body = body_of(10);
    FakePeer host(Reply{.body = body});
    ASSERT_TRUE(d.start({.url = host.url() + "/new.exe", .expected_sha256 = common::sha256_hex(body)}));
    ASSERT_EQ(d.finished().status, UpdateStatus::ready);
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(d.tmp / "dl")) left.push_back(entry.path().filename().string());
    // Directory order is unspecified, so the names are sorted before they are compared.
    std::ranges::sort(left);
    EXPECT_EQ(left, (std::vector<std::string>{"browser.zip.part", "new.exe"}));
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
    // In the digest case all 100 bytes arrive and only the comparison fails. The short case closes
    // after 60 of 100. For the HTTP errors the body is not counted, so both numbers stay 0 even
    // though the 404 carries text.
    const Case cases[] = {
        {"digest", Reply{.body = body}, wrong, "sha256 mismatch: expected " + wrong + ", got " + good, 100, 100},
        // Fewer bytes than announced, however the client words the early close.
        {"short", Reply{.body = body, .close_after = 60}, good, "incomplete installer download", 60, 100},
        {"status", Reply::text(404, "gone"), good, "download failed with HTTP 404 Not Found", 0, 0},
        {"unknown status", Reply::text(599, ""), good, "download failed with HTTP 599 <unknown status code>", 0, 0},
    };
    for (const auto& c : cases) {
        // A fresh fixture for each case, so no state or file carries over from the one before.
        Downloads d;
        fs::create_directories(d.tmp / "dl");
        d.tmp.write("dl/app.exe", "previous");
        FakePeer host(c.reply);
        ASSERT_TRUE(d.start({.url = host.url() + "/app.exe", .expected_sha256 = c.digest, .version = "9"}));
        const auto done = d.finished();
        EXPECT_EQ(done.status, UpdateStatus::error) << c.name;
        EXPECT_EQ(done.error.value_or(""), c.error) << c.name;
        EXPECT_EQ(done.downloaded_bytes, c.downloaded) << c.name;
        EXPECT_EQ(done.total_bytes, c.total) << c.name;
        // Percent falls back to 0 on an error, even in the digest case where 100 of 100 bytes were
        // received.
        EXPECT_EQ(done.percent, 0u) << c.name;
        EXPECT_FALSE(done.file_path || done.sha256) << c.name;
        EXPECT_EQ(done.filename, "app.exe") << c.name;
        EXPECT_EQ(done.version, "9") << c.name;
        EXPECT_FALSE(d.part_files_left()) << c.name;
        // The old installer is replaced only after verification, so each failure must leave it as
        // it was.
        EXPECT_EQ(read_file(d.tmp / "dl" / "app.exe"), "previous") << c.name;
    }
}

TEST(Download, NetworkAndFileFailures) {
    Downloads d;
    std::string gone;
    {
        // The peer lives only in this block, which leaves a URL whose port no longer has a
        // listener.
        FakePeer closed;
        gone = closed.url() + "/a.exe";
    }
    ASSERT_TRUE(d.start({.url = gone, .expected_sha256 = kAnyDigest}));
    auto done = d.finished();
    ASSERT_TRUE(done.error);
    EXPECT_TRUE(done.error->starts_with("network error: ")) << *done.error;
    EXPECT_EQ(done.status, UpdateStatus::error);

    // A download folder that is a file: the part file cannot be created.
    Downloads blocked;
    // Clears the path in case the folder exists; a missing one is no error for remove_all.
    fs::remove_all(blocked.tmp / "dl");
    blocked.tmp.write("dl", "not a folder");
    FakePeer host(Reply{.body = body_of(10)});
    ASSERT_TRUE(blocked.start({.url = host.url() + "/a.exe", .expected_sha256 = kAnyDigest}));
    done = blocked.finished();
    ASSERT_TRUE(done.error);
    EXPECT_TRUE(done.error->starts_with("failed to create part file: ")) << *done.error;
    // The announced length is already in the state, so the response headers were read before the
    // part file was attempted.
    EXPECT_EQ(done.total_bytes, 10u);
}

TEST(Download, RefusesBadRequestsBeforeWritingAnything) {
    // The first two cases also carry a malformed digest, which shows that the URL is checked
    // first; the scheme must be lower case. A blank digest counts as missing. In the last case 32
    // + 1 + 31 gives the right length of 64, but the inner space is not a hexadecimal digit.
    const std::pair<DownloadUpdateRequest, std::string> cases[] = {
        {{.url = "ftp://10.0.0.5/setup.exe", .expected_sha256 = "ab"},
         "invalid download url: must start with http:// or https://"},
        {{.url = "HTTPS://h/setup.exe", .expected_sha256 = "ab"},
         "invalid download url: must start with http:// or https://"},
        {{.url = "https://h/setup.exe"}, "invalid download request: expected_sha256 is required"},
        {{.url = "https://h/setup.exe", .expected_sha256 = " \t"}, "invalid download request: expected_sha256 is required"},
        {{.url = "https://h/setup.exe", .expected_sha256 = "ab"}, kNotADigest},
        {{.url = "https://h/setup.exe", .expected_sha256 = std::string(63, 'a')}, kNotADigest},
        {{.url = "https://h/setup.exe", .expected_sha256 = std::string(65, 'a')}, kNotADigest},
        {{.url = "https://h/setup.exe", .expected_sha256 = std::string(63, 'a') + "g"}, kNotADigest},
        {{.url = "https://h/setup.exe", .expected_sha256 = std::string(32, 'a') + " " + std::string(31, 'a')}, kNotADigest},
    };
    for (const auto& [request, error] : cases) {
        Downloads d;
        FakePeer never_asked;
        auto r = d.start(request);
        ASSERT_FALSE(r) << request.url;
        EXPECT_EQ(r.error(), error);
        // A refusal goes back to the caller only; the shared state does not turn into an error.
        EXPECT_EQ(download_state_snapshot(*d.updater).status, UpdateStatus::idle);
        // Neither creating the updater state nor a refused request makes the download folder.
        EXPECT_FALSE(fs::exists(d.tmp / "dl"));
        EXPECT_TRUE(never_asked.requests().empty());
    }
}

TEST(Download, ASecondStartAnswersTheRunningDownload) {
    Downloads d;
    // Stops after 10 of 100 bytes, which keeps the first download running while the second start
    // is made.
    FakePeer host(Reply{.body = body_of(100), .stall_after = 10});
    auto first = d.start({.url = host.url() + "/a.exe", .expected_sha256 = kAnyDigest});
    ASSERT_TRUE(first);
    ASSERT_TRUE(host.wait_for_requests(1));
    auto second = d.start({.url = host.url() + "/b.exe", .expected_sha256 = std::string(64, 'c'), .version = "other"});
    ASSERT_TRUE(second);
    EXPECT_EQ(second->filename, "a.exe");
    EXPECT_EQ(second->status, UpdateStatus::downloading);
    // The first request had no version, so an empty one proves that nothing was taken over from
    // the second request.
    EXPECT_FALSE(second->version);
    EXPECT_EQ(host.requests().size(), 1u);
}

TEST(Download, ConcurrentStartsBeginOneTask) {
    Downloads d;
    FakePeer host(Reply{.body = body_of(100), .stall_after = 10});
    constexpr int kStarts = 8;
    std::vector<std::thread> threads;
    // Sized before the threads start, so each can write its own element without a lock.
    std::vector<std::string> names(kStarts);
    for (int i = 0; i < kStarts; ++i) {
        // The index is captured by value because the loop changes it while the threads run.
        threads.emplace_back([&, i] {
            auto r = d.start({.url = host.url() + "/f" + std::to_string(i) + ".exe", .expected_sha256 = kAnyDigest});
            if (r) names[i] = r->filename.value_or("");
        });
    }
    for (auto& t : threads) t.join();
    ASSERT_TRUE(host.wait_for_requests(1));
    // Every start answered the one download that won, and only it reached the host.
    for (const auto& name : names) EXPECT_EQ(name, names[0]);
    EXPECT_EQ(host.requests().size(), 1u);
    // Ties the answer to the real request: if the starts answered "f3.exe", the host must have
    // been asked for "/f3.exe".
    EXPECT_EQ(host.requests()[0].target, "/" + names[0]);
}

TEST(Download, RequestBodyReadsTheDigestUnderEitherKey) {
    // A null version reads as absent. The reader also accepts "u" as a URL and "AB" as a digest,
    // because their form is checked only when a download starts.
    auto a = common::read_json_record(R"({"url":"u","sha256":"AB","version":null})", kDownloadUpdateRequest);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->expected_sha256, "AB");
    EXPECT_FALSE(a->version);
    // Both keys fill the same field, so giving both is a duplicate, reported under the longer
    // name.
    auto both = common::read_json_record(R"({"url":"u","sha256":"a","expected_sha256":"b"})", kDownloadUpdateRequest);
    ASSERT_FALSE(both);
    EXPECT_EQ(both.error().message, "duplicate field `expected_sha256`");
    auto missing = common::read_json_record(R"({"filename":"x"})", kDownloadUpdateRequest);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "missing field `url`");
}

TEST(Download, FileNamesStayInsideTheFolder) {
    // The query is cut before the last slash is looked for, so the slash in "sig=1/2" does not
    // count. Percent escapes stay undecoded. In a requested name, separators, colons and control
    // characters each become a dash after trimming, and a blank name falls back to the URL. The
    // explicit length 13 keeps the embedded NUL, and the split literal stops "\x01" from
    // swallowing the following b.
    const std::tuple<std::string_view, std::optional<std::string>, std::string_view> cases[] = {
        {"https://h/d/setup.exe?sig=1/2", std::nullopt, "setup.exe"},
        {"https://h/d/", std::nullopt, "Ternivaldo-Update"},
        {"https://h.example", std::nullopt, "h.example"},
        {"https://h/a%20b.exe#frag", std::nullopt, "a%20b.exe#frag"},
        {"https://h/x.exe", "  ..\\evil/na:me.exe ", "..-evil-na-me.exe"},
        {"https://h/x.exe", "   ", "x.exe"},
        {"https://h/x.exe", "../..", "..-.."},
        // A NUL would cut the name the system opens short of the one shown.
        {"https://h/x.exe", std::string("set\0up\n\x1f\x7f.exe", 13), "set-up---.exe"},
        {"https://h/a%00\x01" "b.exe", std::nullopt, "a%00-b.exe"},
    };
    for (const auto& [url, requested, want] : cases) EXPECT_EQ(download_file_name(url, requested), want) << url;
}

TEST(Download, PercentStaysBelowOneHundredUntilVerified) {
    // An unknown length of 0 gives 0 instead of a division by zero. 1 of 3 rounds down to 33, and
    // 100 of 100 or more is held at 99. The last two would overflow if the count were simply
    // multiplied by 100 in 64 bits.
    const std::tuple<std::uint64_t, std::uint64_t, std::uint64_t> cases[] = {
        {0, 0, 0}, {50, 0, 0}, {1, 3, 33}, {99, 100, 99}, {100, 100, 99}, {150, 100, 99},
        {UINT64_MAX, UINT64_MAX, 99}, {UINT64_MAX / 2, UINT64_MAX, 49},
    };
    for (const auto& [received, announced, want] : cases)
        EXPECT_EQ(download_percent(received, announced), want) << received << "/" << announced;
}

}  // namespace
}  // namespace ternivaldo::updater
