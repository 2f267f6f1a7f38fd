// The opener against fakes of what it really calls: the file manager's D-Bus interface on a
// private session bus, and a default folder handler chosen through the XDG files.
#include "core/platform/process.hpp"
#include "desktop/webview/gtk/opener.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/temp_dir.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <mutex>
#include <thread>

namespace {

namespace fs = std::filesystem;
namespace tp = ternivaldo::platform;
using ternivaldo::testing::TempDir;
using ternivaldo::testing::eventually;
using ternivaldo::testing::read_file;
using namespace std::chrono_literals;

// The argument types here must agree with the "(as&s)" that record unpacks. The method has no out
// argument, so its reply is empty.
constexpr const char* kFileManagerXml =
    "<node><interface name='org.freedesktop.FileManager1'>"
    "<method name='ShowItems'><arg type='as' direction='in'/><arg type='s' direction='in'/></method>"
    "</interface></node>";

// org.freedesktop.FileManager1 on the bus at `address`, recording each ShowItems call.
class FakeFileManager {
public:
    // Sets up the connection on the calling thread and only then starts the thread that serves it.
    // The new context is the thread default meanwhile, because GDBus delivers method calls to the
    // context that was the default when the object was registered; that makes them arrive in the
    // loop of thread_.
    explicit FakeFileManager(const std::string& address) : context_(g_main_context_new()) {
        g_main_context_push_thread_default(context_);
        connection_ = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        if (connection_) {
            GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kFileManagerXml, nullptr);
            static const GDBusInterfaceVTable vtable{
                +[](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* params,
                    GDBusMethodInvocation* invocation, gpointer self) {
                    // Recorded before the reply goes out, so a caller that waits for the reply
                    // finds its call in calls() without polling.
                    static_cast<FakeFileManager*>(self)->record(params);
                    g_dbus_method_invocation_return_value(invocation, nullptr);
                },
                nullptr, nullptr, {}};
            // The object is registered before the name is requested, so whoever sees the name can
            // already call ShowItems.
            g_dbus_connection_register_object(connection_, "/org/freedesktop/FileManager1", node->interfaces[0],
                                              &vtable, this, nullptr, nullptr);
            // The registration holds its own reference to the interface description.
            g_dbus_node_info_unref(node);
            // A blocking call: the bus has answered the request before the constructor returns,
            // and a test can go straight on.
            GVariant* owned = g_dbus_connection_call_sync(
                connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                g_variant_new("(su)", "org.freedesktop.FileManager1", 4u), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
                nullptr, nullptr);
            if (owned) g_variant_unref(owned);
        }
        // Push and pop must pair up on one thread; thread_ pushes the context again for itself.
        g_main_context_pop_thread_default(context_);
        loop_ = g_main_loop_new(context_, FALSE);
        thread_ = std::thread([this] {
            g_main_context_push_thread_default(context_);
            g_main_loop_run(loop_);
            g_main_context_pop_thread_default(context_);
        });
    }
    ~FakeFileManager() {
        // The quit is queued in the context and so runs inside the loop. Called directly, it could
        // come before g_main_loop_run, which would then start the loop anyway and leave the join
        // below waiting forever.
        g_main_context_invoke(context_, +[](gpointer loop) {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return gboolean(G_SOURCE_REMOVE);
        }, loop_);
        // The thread uses the loop, the context and this object, so it must end before they are
        // released.
        thread_.join();
        if (connection_) {
            // Once the connection closes, the bus drops the name, and a later test finds no file
            // manager there.
            g_dbus_connection_close_sync(connection_, nullptr, nullptr);
            g_object_unref(connection_);
        }
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
    }

    bool connected() const { return connection_ != nullptr; }
    // Returns a copy made under the lock, since record may add a call from the loop's thread.
    std::vector<std::pair<std::vector<std::string>, std::string>> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    void record(GVariant* params) {
        GVariantIter* uris = nullptr;
        const char* startup = nullptr;
        // "as" yields a new iterator that has to be freed, while "&s" only points into params; the
        // strings are therefore copied before this returns.
        g_variant_get(params, "(as&s)", &uris, &startup);
        std::vector<std::string> items;
        for (const char* uri = nullptr; g_variant_iter_next(uris, "&s", &uri);) items.emplace_back(uri);
        g_variant_iter_free(uris);
        std::lock_guard lock(mutex_);
        calls_.emplace_back(std::move(items), startup);
    }

    GMainContext* context_;
    GMainLoop* loop_ = nullptr;
    GDBusConnection* connection_ = nullptr;
    std::thread thread_;
    // Guards calls_, which the loop's thread writes and the test's thread reads.
    std::mutex mutex_;
    std::vector<std::pair<std::vector<std::string>, std::string>> calls_;
};

// A private session bus and a desktop whose folder handler is a script that writes down what it
// was given. GIO reads these variables once per process, so the whole suite shares them.
class Opener : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        home_ = new TempDir;
        bus_address_ = "unix:path=" + (*home_ / "bus").string();
        // With --nofork the spawned process is the daemon itself, so bus_ holds the bus and not a
        // parent that has already left.
        auto daemon = tp::ChildProcess::spawn(
            {.program = TERNIVALDO_DBUS_DAEMON, .args = {"--session", "--nofork", "--address=" + bus_address_}});
        ASSERT_TRUE(daemon) << daemon.error().message();
        bus_ = new tp::ChildProcess(std::move(*daemon));
        // The socket appears some time after the spawn; connecting earlier would fail.
        ASSERT_TRUE(eventually([] { return fs::exists(*home_ / "bus"); }, 10s));

        // The script writes one argument per line next to itself, in the file opened_record()
        // names. A single ">" replaces the record on each run.
        auto handler = home_->write("fake-files", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.opened\"\n");
        chmod(handler.c_str(), 0755);
        home_->write("data/applications/fake-files.desktop",
                     "[Desktop Entry]\nType=Application\nName=Fake files\nExec=" + handler.string() +
                         " %u\nMimeType=inode/directory;\n");
        home_->write("config/mimeapps.list", "[Default Applications]\ninode/directory=fake-files.desktop\n");
        // The data and config variables all lead into the test's home, so the machine's own
        // handlers are not found.
        for (const auto& [name, value] : {std::pair{"DBUS_SESSION_BUS_ADDRESS", bus_address_},
                                          {"XDG_DATA_HOME", (*home_ / "data").string()},
                                          {"XDG_DATA_DIRS", (*home_ / "data").string()},
                                          {"XDG_CONFIG_HOME", (*home_ / "config").string()},
                                          {"XDG_CONFIG_DIRS", (*home_ / "config").string()}}) {
            // An unset variable is saved as nullopt, apart from an empty one, so that the teardown
            // can unset it again.
            if (const char* old = std::getenv(name)) saved_.emplace_back(name, old);
            else saved_.emplace_back(name, std::nullopt);
            setenv(name, value.c_str(), 1);
        }
    }
    static void TearDownTestSuite() {
        // Later tests start programs that must see the real desktop again.
        for (const auto& [name, value] : saved_) {
            if (value) setenv(name.c_str(), value->c_str(), 1);
            else unsetenv(name.c_str());
        }
        // The bus goes first because its socket lies in the home's folder.
        delete bus_;
        delete home_;
    }

    static fs::path opened_record() { return *home_ / "fake-files.opened"; }

    static inline TempDir* home_ = nullptr;
    static inline tp::ChildProcess* bus_ = nullptr;
    static inline std::string bus_address_;
    static inline std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(Opener, RevealAsksTheFileManagerToSelectTheItem) {
    FakeFileManager manager(bus_address_);
    ASSERT_TRUE(manager.connected());
    // The space in the name shows that the path is escaped: "my report.txt" must arrive as
    // "my%20report.txt".
    auto item = home_->write("reports/my report.txt", "x");
    auto revealed = ternivaldo::webview::gtk::reveal_in_file_manager(item.string());
    ASSERT_TRUE(revealed) << revealed.error();
    auto calls = manager.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].first, std::vector<std::string>{"file://" + (*home_ / "reports" / "my%20report.txt").string()});
    EXPECT_EQ(calls[0].second, "");
    EXPECT_FALSE(fs::exists(opened_record())) << "the folder was opened as well";
}

// No FakeFileManager lives here, so nobody on the private bus answers for the name and the item's
// parent folder is opened instead: "exports", not "data.csv".
TEST_F(Opener, WithoutAFileManagerTheFolderOpens) {
    auto item = home_->write("exports/data.csv", "x");
    auto revealed = ternivaldo::webview::gtk::reveal_in_file_manager(item.string());
    ASSERT_TRUE(revealed) << revealed.error();
    // The shell creates the record before printf fills it, so the wait is for content and not for
    // the file.
    ASSERT_TRUE(eventually([] { return !read_file(opened_record()).empty(); }, 10s)) << "the folder handler ran";
    // GIO hands a local folder to the handler as a path.
    EXPECT_EQ(read_file(opened_record()), (*home_ / "exports").string() + "\n");
    // The reveal test expects no record, so it must not outlive this test, whatever order they run
    // in.
    fs::remove(opened_record());

    // No desktop file handles this scheme, so the opener has to report failure.
    EXPECT_FALSE(ternivaldo::webview::gtk::open_with_default_handler("no-such-scheme-here:thing"));
}

}  // namespace
