#pragma once
// Pages for shell tests, compressed with the brotli tool as the build does for ui/.
#include <memory>
#include <string>
#include <vector>

#include "shell/assets.h"
#include "shell/context.h"

namespace tavorin::test {

class TestAssets {
  public:
    void add(std::string key, const std::string& content);
    assets::Table table() const { return entries_; }

  private:
    std::vector<std::unique_ptr<std::string>> storage_;
    std::vector<std::unique_ptr<std::string>> keys_;
    std::vector<assets::Asset> entries_;
};

// A context with the given windows, no single instance needed (identifier unique per test).
shell::Context test_context(const TestAssets& assets, std::vector<shell::WindowConfig> windows,
                            std::string identifier);

}  // namespace tavorin::test
