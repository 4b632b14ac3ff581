/*
 * Turns a test's page text into an asset table entry by running the brotli tool on a temporary
 * file, then builds a context around the table. The entries point into strings that TestAssets
 * keeps.
 */
#include "test_assets.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace tavorin::test {

void TestAssets::add(std::string key, const std::string& content) {
    std::string pattern = (std::filesystem::temp_directory_path() / "tavorin-asset.XXXXXX").string();
    // mkstemp writes the chosen name into pattern, which from here on is the real path.
    int fd = ::mkstemp(pattern.data());
    ::close(fd);
    // The unnamed stream closes at the end of this statement, so brotli reads the whole content.
    std::ofstream(pattern, std::ios::binary) << content;
    std::string command = "brotli -c -q 11 '" + pattern + "'";
    std::FILE* pipe = ::popen(command.c_str(), "r");
    auto compressed = std::make_unique<std::string>();
    char buffer[4096];
    std::size_t got = 0;
    while (pipe && (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        compressed->append(buffer, got);
    }
    if (pipe) {
        ::pclose(pipe);
    }
    std::filesystem::remove(pattern);
    EXPECT_FALSE(compressed->empty()) << "brotli did not run";
    keys_.push_back(std::make_unique<std::string>(std::move(key)));
    // The bytes are given by address: their string has its own heap block, which stays put when
    // storage_ grows.
    entries_.push_back({*keys_.back(),
                        {reinterpret_cast<const unsigned char*>(compressed->data()), compressed->size()},
                        content.size()});
    storage_.push_back(std::move(compressed));
}

shell::Context test_context(const TestAssets& assets, std::vector<shell::WindowConfig> windows,
                            std::string identifier) {
    shell::Context context = context::generate(assets.table());
    context.config.identifier = std::move(identifier);
    context.config.windows = std::move(windows);
    return context;
}

}  // namespace tavorin::test
