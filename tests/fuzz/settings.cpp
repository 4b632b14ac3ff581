// The settings file as the agent reads it before every operation: config.json in the settings folder,
// the token left as stored, and the addresses taken from it.
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/storage/config.h"
#include "fuzz/fuzz.h"

using namespace tavorin;

namespace {
std::filesystem::path file;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::filesystem::path folder = fuzz::private_folder("settings");
    ::setenv("XDG_CONFIG_HOME", folder.c_str(), 1);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");  // no keyring is ever asked
    file = *config::path();
    std::filesystem::create_directories(file.parent_path());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::quiet_logs();
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    config::AgentConfig settings = config::load_sealed();
    // One byte-order mark may open the file; what follows it must be one JSON value.
    std::string_view text = fuzz::text_of(data, size);
    constexpr std::string_view bom = "\xEF\xBB\xBF";
    if (text.starts_with(bom) && !json::parse_strict(text.substr(bom.size()))) {
        fuzz::check(settings == config::AgentConfig::defaults(), "an unreadable file gives the defaults");
    }
    (void)config::has_sign_in(settings);
    (void)config::api_base_url(settings);
    (void)config::web_app_url(settings);
    fuzz::check(config::read_json_object(file).is_object(), "the file reads as an object or an empty one");
    return 0;
}
