// The reader's thread sees its own loop as GLib's default context: a D-Bus connection that libatspi
// sets up "on the default context" from that thread is polled by the reader's loop and never by the
// loop of the UI thread, which would otherwise dispatch it beside the reader (libdbus then aborts).
#include "desktop/linux/default_context.h"

#include <atspi/atspi.h>
#include <dbus/dbus.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop/support/glib/main_loop.h"

namespace {

using tavorin::atspi::DefaultContextScope;

using tavorin::test::polls;

// A peer to connect to: a listening D-Bus server that nobody needs to serve for the connection to open.
class ConnectionOnAThread : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(tavorin::atspi::default_context_replaceable());
        DBusError error = DBUS_ERROR_INIT;
        std::string where = "unix:tmpdir=" + ::testing::TempDir();
        server_ = dbus_server_listen(where.c_str(), &error);
        ASSERT_NE(server_, nullptr) << error.message;
    }
    void TearDown() override {
        if (server_ != nullptr) {
            dbus_server_disconnect(server_);
            dbus_server_unref(server_);
        }
        g_main_context_unref(own_);
    }

    DBusConnection* open() {
        DBusError error = DBUS_ERROR_INIT;
        char* address = dbus_server_get_address(server_);
        DBusConnection* connection = dbus_connection_open_private(address, &error);
        dbus_free(address);
        EXPECT_NE(connection, nullptr) << error.message;
        return connection;
    }
    static void close(DBusConnection* connection) {
        dbus_connection_close(connection);
        dbus_connection_unref(connection);
    }

    DBusServer* server_ = nullptr;
    GMainContext* own_ = g_main_context_new();
};

TEST_F(ConnectionOnAThread, IsPolledByTheLoopThatThreadTakesForTheDefault) {
    enum class Scope { None, Live, Ended };
    struct Case {
        std::string_view name;
        Scope scope;
        bool on_own;
    };
    const Case cases[] = {
        {"a thread without a scope keeps GLib's default", Scope::None, false},
        {"a thread inside its scope gets its own loop", Scope::Live, true},
        {"once the scope ended, GLib's default is back", Scope::Ended, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DBusConnection* connection = open();
        ASSERT_NE(connection, nullptr);
        std::thread([&] {
            std::optional<DefaultContextScope> scope;
            if (c.scope != Scope::None) {
                scope.emplace(own_);
            }
            if (c.scope == Scope::Ended) {
                scope.reset();
            }
            // What libatspi does for the bus and for every application's direct connection.
            atspi_dbus_connection_setup_with_g_main(connection, nullptr);
        }).join();
        int fd = -1;
        ASSERT_TRUE(dbus_connection_get_unix_fd(connection, &fd));
        EXPECT_EQ(polls(own_, fd), c.on_own);
        EXPECT_EQ(polls(g_main_context_default(), fd), !c.on_own);
        close(connection);
    }
}

TEST(DefaultContextScope, OnlyTheThreadThatHoldsItSeesItsLoop) {
    GMainContext* glib = g_main_context_default();
    GMainContext* own = g_main_context_new();
    GMainContext* inner = g_main_context_new();
    {
        DefaultContextScope scope(own);
        EXPECT_EQ(g_main_context_default(), own);
        GMainContext* elsewhere = nullptr;
        std::thread([&] { elsewhere = g_main_context_default(); }).join();
        EXPECT_EQ(elsewhere, glib);
        {
            DefaultContextScope nested(inner);
            EXPECT_EQ(g_main_context_default(), inner);
        }
        EXPECT_EQ(g_main_context_default(), own);
    }
    EXPECT_EQ(g_main_context_default(), glib);
    g_main_context_unref(inner);
    g_main_context_unref(own);
}

}  // namespace
