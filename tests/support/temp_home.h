#pragma once
// A fresh HOME with the XDG variables pointed into it, restored on destruction.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavorin::test {

class ScopedEnv {
  public:
    ScopedEnv(std::string name, std::optional<std::string> value);  // nullopt: unset
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    std::string name_;
    std::optional<std::string> previous_;
};

class TempHome {
  public:
    TempHome();  // HOME set, XDG_CONFIG_HOME and XDG_STATE_HOME unset (so the defaults under HOME apply)
    ~TempHome();
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
    std::vector<std::unique_ptr<ScopedEnv>> env_;
};

}  // namespace tavorin::test
