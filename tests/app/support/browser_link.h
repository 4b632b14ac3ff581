#pragma once
// The browser's side of the process's own web bridge in a test: the real tavorin-web-host started as
// the browser starts it, and the fake extension behind it.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <utility>

#include "peers/fake_browser.h"
#include "peers/fake_extension.h"
#include "shell/app.h"
#include "web-bridge/server.h"

namespace tavorin::test {

inline bool bridge_connected() {
    auto bridge = bridge::server::bridge();
    return bridge && bridge->is_connected();
}

// Starts the host into `browser` and waits for its word that it reached the bridge; a failure carries
// what the host wrote on its standard error.
inline ::testing::AssertionResult start_linked_host(std::unique_ptr<FakeBrowser>& browser) {
    browser = std::make_unique<FakeBrowser>(bin_dir() / "tavorin-web-host");
    // A loaded machine starts the host slowly.
    if (!browser->channel().readable_within(std::chrono::seconds(30))) {
        return ::testing::AssertionFailure() << "the host said nothing: " << browser->error_output();
    }
    auto first = browser->channel().read();
    if (first != R"({"op":"linked"})") {
        return ::testing::AssertionFailure() << "the host's first frame: " << first.value_or("(none)")
                                             << ", its errors: " << browser->error_output();
    }
    return ::testing::AssertionSuccess();
}

// The extension showing `page` behind the started host, once the bridge has taken it (the app's UI
// loop runs meanwhile).
inline ::testing::AssertionResult open_extension(shell::App& app, FakeBrowser& browser,
                                                 std::unique_ptr<FakeExtension>& extension, Page page = {}) {
    extension = std::make_unique<FakeExtension>(browser.channel(), std::move(page));
    if (!app.run_until(bridge_connected, std::chrono::seconds(10))) {
        return ::testing::AssertionFailure() << "the bridge did not take the host";
    }
    return ::testing::AssertionSuccess();
}

// Ends the extension, then the host; with an app, runs its UI loop until the bridge has seen them go,
// so that the next test's link is not taken for this one.
inline void close_link(shell::App* app, std::unique_ptr<FakeBrowser>& browser,
                       std::unique_ptr<FakeExtension>& extension) {
    extension.reset();
    browser.reset();
    if (app) {
        (void)app->run_until([] { return !bridge_connected(); }, std::chrono::seconds(5));  // a clean-up
    }
}

}  // namespace tavorin::test
