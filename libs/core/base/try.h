#pragma once
// Propagates the error of a std::expected to the caller; evaluates to the value otherwise.
// Uses GCC's statement expressions, as the codebase does everywhere it forwards errors.
#include <expected>
#include <utility>

#define TRY(expr)                                                   \
    ({                                                              \
        auto&& try_result_ = (expr);                                \
        if (!try_result_) {                                         \
            return std::unexpected(std::move(try_result_).error()); \
        }                                                           \
        std::move(try_result_).value();                             \
    })
