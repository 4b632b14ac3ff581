#pragma once
// A shell application built by a test from its context and command table.
#include <gtest/gtest.h>

#include <memory>
#include <utility>
#include <variant>

#include "shell/app.h"

namespace tavorin::test {

// None, with the builder's error as a test failure, when the context does not build.
inline std::unique_ptr<shell::App> build_app(shell::Context context, shell::CommandTable commands) {
    shell::Builder builder;
    builder.commands(std::move(commands));
    auto built = builder.build(std::move(context), {"test"});
    EXPECT_TRUE(built.has_value()) << (built ? "" : built.error());
    if (!built) {
        return nullptr;
    }
    return std::move(std::get<shell::Started>(*built).app);
}

}  // namespace tavorin::test
