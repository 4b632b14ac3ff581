/*
 * Points the process's environment at a new temporary folder and puts the old values back
 * afterwards. The environment is shared by the whole process, so no other thread should read or
 * change it while these objects are made or destroyed.
 */
#include "support/temp_home.h"

#include <cstdlib>
#include <memory>

namespace tavorin::test {

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    // Copied before the change below, which may invalidate the pointer. A variable that was not
    // set stays nullopt and is unset again at the end, not left empty.
    if (const char* old = std::getenv(name_.c_str())) {
        previous_ = old;
    }
    if (value) {
        ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
        ::unsetenv(name_.c_str());
    }
}

ScopedEnv::~ScopedEnv() {
    if (previous_) {
        ::setenv(name_.c_str(), previous_->c_str(), 1);
    } else {
        ::unsetenv(name_.c_str());
    }
}

TempHome::TempHome() {
    // mkdtemp writes the final name over the X's, so it needs a buffer of our own.
    std::string pattern = (std::filesystem::temp_directory_path() / "tavorin-home.XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
    env_.push_back(std::make_unique<ScopedEnv>("HOME", path_.string()));
    env_.push_back(std::make_unique<ScopedEnv>("XDG_CONFIG_HOME", std::nullopt));
    env_.push_back(std::make_unique<ScopedEnv>("XDG_STATE_HOME", std::nullopt));
}

TempHome::~TempHome() {
    // Restored first, so that HOME does not name a folder that is already gone.
    env_.clear();
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

}  // namespace tavorin::test
