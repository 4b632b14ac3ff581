// The writers of the doctor's work are reached from app/ through the gate alone: a new road that calls
// one of them directly would write without comparing its owner with what is in front.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "app/support/source_files.h"

namespace tavorin {
namespace {

namespace fs = std::filesystem;

// The calls that write into the application in front, a page or a page link.
const std::vector<std::string_view> kWriters = {
    "desktop::insert(", "insert_live_take(", "paste::paste(",   "fill_focused(",     "insert_take(",
    "fill_fields(",     "add_block(",        "write_sections(", "link_report_page(", "link_report(",
};

// Only the gate; the adapter that hands the bridge to the route the gate calls; and the developers'
// fills of test forms, which write no doctor's work.
bool may_call_writers(const fs::path& relative) {
    const std::string path = relative.generic_string();
    return path.starts_with("app/owner/") || path.starts_with("app/debug_fills/") ||
           path == "app/agent/platform.cpp";
}

TEST(GateRoads, NoModuleOfTheAgentWritesButThroughTheGate) {
    const char* source = std::getenv("TAVORIN_SOURCE_DIR");
    ASSERT_NE(source, nullptr);
    const fs::path root(source);
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(root / "app")) {
        const fs::path& file = entry.path();
        if (!entry.is_regular_file() || (file.extension() != ".cpp" && file.extension() != ".h")) {
            continue;
        }
        fs::path relative = fs::relative(file, root);
        if (may_call_writers(relative)) {
            continue;
        }
        std::ifstream in(file);
        std::string line;
        for (int number = 1; std::getline(in, line); ++number) {
            for (std::string_view writer : kWriters) {
                std::size_t at = line.find(writer);
                bool through_gate =
                    at != std::string::npos && at >= 6 && line.compare(at - 6, 6, "gate::") == 0;
                if (at != std::string::npos && !through_gate) {
                    found.push_back(relative.generic_string() + ":" + std::to_string(number) + " " +
                                    std::string(writer));
                }
            }
        }
    }
    std::string listed;
    for (const auto& one : found) {
        listed += one + "\n";
    }
    EXPECT_TRUE(found.empty()) << "writers called outside app/owner/:\n" << listed;
}

}  // namespace
}  // namespace tavorin
