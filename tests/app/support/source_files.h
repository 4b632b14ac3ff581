#pragma once
// A file of the source tree (the widget page, its images), read whole for tests that serve it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace tavorin::test {

inline std::string source_file(std::string_view relative) {
    const char* source = std::getenv("TAVORIN_SOURCE_DIR");
    EXPECT_NE(source, nullptr) << "TAVORIN_SOURCE_DIR is not set";
    std::ifstream in(std::filesystem::path(source ? source : ".") / relative, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

}  // namespace tavorin::test
