/*
 * Loads the agent's settings from config.json, stores and clears the sign-in there, and derives
 * service addresses and an account identity from them. Loading goes from the file through a strict
 * parse and the field table to an AgentConfig; a file that is missing, refused or invalid gives
 * the defaults. Rewriting works on the raw JSON object, so keys unknown to the table survive. A
 * process-wide note of a failed sign-out links the two ways: clear_sign_in sets it, save_sign_in
 * lifts it, and each load heeds it.
 */
#include "core/storage/config.h"

#include <array>
#include <functional>
#include <map>
#include <mutex>

#include "core/base/log.h"
#include "core/base/try.h"
#include "core/build_settings.h"
#include "core/storage/files.h"
#include "core/storage/protect.h"

namespace tavorin::config {
namespace {

using json::Json;

// Names the key but not its value; load_stored logs this text, and the value may be the token.
std::string invalid_type(std::string_view key) {
    return fmt::format("invalid type for key {}", key);
}

bool read_text(const Json& v, std::string& out) {
    if (!v.is_string()) {
        return false;
    }
    out = v.get<std::string>();
    return true;
}

// Null is accepted and clears the value, whereas read_text refuses null: an optional setting can
// be written out as unset, a plain one can only be left out.
bool read_optional_text(const Json& v, std::optional<std::string>& out) {
    if (v.is_null()) {
        out.reset();
        return true;
    }
    if (!v.is_string()) {
        return false;
    }
    out = v.get<std::string>();
    return true;
}

bool read_bool(const Json& v, bool& out) {
    if (!v.is_boolean()) {
        return false;
    }
    out = v.get<bool>();
    return true;
}

// Whole numbers pass as well: 2 is read as 2.0.
bool read_number(const Json& v, double& out) {
    if (!v.is_number()) {
        return false;
    }
    out = v.get<double>();
    return true;
}

bool read_titles(const Json& v, std::unordered_map<std::string, std::string>& out) {
    if (!v.is_object()) {
        return false;
    }
    // Filled aside and moved over at the end, so one title that is not text leaves `out` as it
    // was.
    std::unordered_map<std::string, std::string> titles;
    for (const auto& [key, title] : v.items()) {
        if (!title.is_string()) {
            return false;
        }
        titles.emplace(key, title.get<std::string>());
    }
    out = std::move(titles);
    return true;
}

// One setting: its key in the file and the reader that checks the type and stores the value. A
// reader returning false makes the whole file invalid.
struct Field {
    std::string_view key;
    std::function<bool(const Json&, AgentConfig&)> read;
};

// The keys of the file, in the order of the array form.
const std::array<Field, 13>& fields() {
    // The order is part of the file format: in the array form, ["tavorin", 0] sets transcriber and
    // mockDelaySeconds. A new key belongs at the end, with the array size raised to match.
    static const std::array<Field, 13> table{{
        {"transcriber", [](const Json& v, AgentConfig& c) { return read_text(v, c.transcriber); }},
        {"mockDelaySeconds",
         [](const Json& v, AgentConfig& c) { return read_number(v, c.mock_delay_seconds); }},
        {"mockVariant", [](const Json& v, AgentConfig& c) { return read_text(v, c.mock_variant); }},
        {"apiUrl", [](const Json& v, AgentConfig& c) { return read_optional_text(v, c.api_url); }},
        {"apiToken", [](const Json& v, AgentConfig& c) { return read_optional_text(v, c.api_token); }},
        {"apiBaseUrl", [](const Json& v, AgentConfig& c) { return read_optional_text(v, c.api_base_url); }},
        {"webAppUrl", [](const Json& v, AgentConfig& c) { return read_optional_text(v, c.web_app_url); }},
        {"environment", [](const Json& v, AgentConfig& c) { return read_optional_text(v, c.environment); }},
        {"account", [](const Json& v, AgentConfig& c) { return read_optional_text(v, c.account); }},
        {"keepAudio", [](const Json& v, AgentConfig& c) { return read_bool(v, c.keep_audio); }},
        {"textField", [](const Json& v, AgentConfig& c) { return read_text(v, c.text_field); }},
        {"spokenPunctuation",
         [](const Json& v, AgentConfig& c) { return read_bool(v, c.spoken_punctuation); }},
        {"axenitaTitles", [](const Json& v, AgentConfig& c) { return read_titles(v, c.axenita_titles); }},
    }};
    return table;
}

std::string_view strip_trailing_slashes(std::string_view text) {
    while (!text.empty() && text.back() == '/') {
        text.remove_suffix(1);
    }
    return text;
}

// Exact match: an absent environment or another spelling such as "Staging" means production.
bool is_staging(const AgentConfig& config) {
    return config.environment && *config.environment == "staging";
}

std::optional<Json> parse_object(std::string_view bytes) {
    auto parsed = json::parse_strict(bytes, {.bom = json::Bom::Skip});
    if (!parsed || !parsed->is_object()) {
        return std::nullopt;
    }
    return std::move(*parsed);
}

// The object to rewrite. Hand-made settings that do not parse, or that the reader would refuse as a
// whole (a key of the wrong type), are kept aside, never silently lost; left in place, they would make
// the file just written read as the defaults, and a sign-in reported done would not take.
// Only a missing file stands for "nothing stored": one that cannot be read (no access, not a file,
// writable by others) is left as it is, never replaced by the few keys a sign-in writes.
std::expected<Json, std::error_code> read_for_rewrite(const std::filesystem::path& file) {
    auto bytes = files::read_private(file);
    if (!bytes) {
        if (files::is_missing(bytes.error())) {
            return Json::object();
        }
        log::warn(log_target, "config.json not rewritten: it cannot be read ({})", bytes.error().message());
        return std::unexpected(bytes.error());
    }
    // Deserialized only as a test; the raw object is returned, so that keys outside the table are
    // written back too.
    if (auto object = parse_object(*bytes); object && AgentConfig::deserialize(*object)) {
        return std::move(*object);
    }
    auto kept = file;
    kept += ".invalid";
    // The copy, config.json.invalid, must be stored before an empty object is handed out. If it
    // cannot be, the error stops the rewrite and the original stays untouched.
    if (auto written = files::write_atomic(kept, *bytes); !written) {
        return std::unexpected(written.error());
    }
    log::warn(log_target, "config.json invalid, kept as {}", kept.filename().string());
    return Json::object();
}

// The file a sign-out could not rewrite: the session it still holds is left out of every load until
// a sign-in or a sign-out is stored there, so the process stays signed out.
struct ForgottenSession {
    std::mutex mutex;
    // Holds one file at a time: forgetting a second replaces the first. It lives in memory only,
    // so it ends with the process.
    std::optional<std::filesystem::path> file;

    void set(const std::filesystem::path& of, bool forgotten) {
        std::lock_guard lock(mutex);
        if (forgotten) {
            file = of;
        } else if (file == of) {
            file.reset();
        }
    }
    bool holds(const std::filesystem::path& of) {
        std::lock_guard lock(mutex);
        return file == of;
    }
};

ForgottenSession& forgotten_session() {
    static ForgottenSession forgotten;
    return forgotten;
}

AgentConfig without_forgotten_session(const std::filesystem::path& file, AgentConfig config) {
    if (forgotten_session().holds(file)) {
        // Token and account go together, so nothing reads as signed in or names the old account;
        // the other settings stay.
        config.api_token.reset();
        config.account.reset();
    }
    return config;
}

// The settings are read at the start of every operation: a refused file is said once, and again only
// when the reason changes or after a read that took.
bool refusal_is_new(const std::filesystem::path& file, std::error_code error) {
    static std::mutex mutex;
    static std::map<std::filesystem::path, std::error_code> said;
    std::lock_guard lock(mutex);
    // Traced for one file: error A is stored and gives true, A again gives false, an empty code is
    // stored and gives false, and A after that gives true once more.
    auto [it, inserted] = said.try_emplace(file, error);
    if (inserted || it->second != error) {
        it->second = error;
        return static_cast<bool>(error);
    }
    return false;
}

// The file as the reader takes it, the token as stored.
AgentConfig load_stored(const std::filesystem::path& file) {
    auto bytes = files::read_private(file);
    if (!bytes) {
        // A missing file is the normal first start and is not logged.
        if (!files::is_missing(bytes.error()) && refusal_is_new(file, bytes.error())) {
            log::warn(log_target, "config.json refused ({}), using defaults", bytes.error().message());
        }
        return AgentConfig::defaults();
    }
    // Called for its effect alone: the empty code marks a read that took, so the next refusal is
    // logged again even if its reason is the same as before.
    refusal_is_new(file, {});
    auto parsed = json::parse_strict(*bytes, {.bom = json::Bom::Skip});
    std::expected<AgentConfig, std::string> config =
        parsed ? AgentConfig::deserialize(*parsed) : std::unexpected(parsed.error().description());
    if (!config) {
        log::warn(log_target, "config.json invalid, using defaults: {}", config.error());
        return AgentConfig::defaults();
    }
    return without_forgotten_session(file, std::move(*config));
}

}  // namespace

// Absent keys keep the defaults and unknown keys are passed over, but one known key of the wrong
// type refuses the whole value instead of yielding a half-read config. The array form may be
// shorter than the table, never longer: 14 elements fail against 13 fields.
std::expected<AgentConfig, std::string> AgentConfig::deserialize(const Json& value) {
    AgentConfig config;
    if (value.is_object()) {
        for (const auto& field : fields()) {
            auto it = value.find(std::string(field.key));
            if (it != value.end() && !field.read(*it, config)) {
                return std::unexpected(invalid_type(field.key));
            }
        }
        return config;
    }
    if (value.is_array()) {
        if (value.size() > fields().size()) {
            return std::unexpected(
                fmt::format("invalid length {}, expected at most {}", value.size(), fields().size()));
        }
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (!fields()[i].read(value[i], config)) {
                return std::unexpected(invalid_type(fields()[i].key));
            }
        }
        return config;
    }
    return std::unexpected(std::string("invalid type, expected an object"));
}

std::optional<std::filesystem::path> path() {
    auto dir = files::config_dir();
    if (!dir) {
        return std::nullopt;
    }
    return *dir / "config.json";
}

AgentConfig load() {
    auto file = path();
    return file ? load_from(*file) : AgentConfig::defaults();
}

AgentConfig load_from(const std::filesystem::path& file) {
    AgentConfig config = load_stored(file);
    if (config.api_token) {
        // A token that cannot be unsealed becomes absent, so has_sign_in then says no, while the
        // remaining settings still load.
        config.api_token = protect::unprotect_or_plain(*config.api_token);
        if (!config.api_token) {
            log::warn(log_target,
                      "config: stored token could not be unsealed (no key, or not ours), left out");
        }
    }
    return config;
}

// Skips the unsealing, so api_token is as the file holds it: enough for has_sign_in, which asks
// only whether it is empty, but not for sending.
AgentConfig load_sealed() {
    auto file = path();
    return file ? load_stored(*file) : AgentConfig::defaults();
}

bool has_sign_in(const AgentConfig& settings) {
    return settings.transcriber == "tavorin" && settings.api_token && !settings.api_token->empty();
}

// A key for telling accounts apart, which includes the service address because the same account
// name may exist on two of them. Base "b/" and account "x" give "b|x", the slash having been
// stripped; without an account name it is "b|".
std::optional<std::string> account_of(const AgentConfig& settings) {
    if (!has_sign_in(settings)) {
        return std::nullopt;
    }
    return api_base_url(settings) + "|" + settings.account.value_or("");
}

// Order of choice: the explicit base, then the transcription address less its last segment, then
// the built-in one for the environment. An apiUrl of "base/fn/" is first stripped to "base/fn" and
// then gives "base"; one without any slash falls through to the built-in address.
std::string api_base_url(const AgentConfig& config) {
    if (config.api_base_url) {
        return std::string(strip_trailing_slashes(*config.api_base_url));
    }
    if (config.api_url) {
        std::string_view url = strip_trailing_slashes(*config.api_url);
        if (auto slash = url.rfind('/'); slash != std::string_view::npos) {
            return std::string(url.substr(0, slash));
        }
    }
    return std::string(is_staging(config) ? build::staging_api_base_url : build::prod_api_base_url);
}

std::string web_app_url(const AgentConfig& config) {
    if (config.web_app_url) {
        return *config.web_app_url;
    }
    // The base address counts as well as the environment, so a config that only points its API at
    // staging also opens the staging web app.
    if (is_staging(config) || api_base_url(config).find(build::staging_marker) != std::string::npos) {
        return std::string(build::staging_web_app_url);
    }
    return std::string(build::prod_web_app_url);
}

}  // namespace tavorin::config

namespace tavorin::config {

// Every failure gives an empty object, so the caller cannot tell a missing file from an unreadable
// one. Where the result is to be written back, read_for_rewrite makes that distinction.
Json read_json_object(const std::filesystem::path& file) {
    auto bytes = files::read_private(file);
    if (!bytes) {
        return Json::object();
    }
    return parse_object(*bytes).value_or(Json::object());
}

std::expected<void, std::error_code> write_json_pretty(const std::filesystem::path& file, const Json& value) {
    // A bare file name has no parent, so there is no directory to make.
    if (file.has_parent_path()) {
        if (auto made = files::ensure_private_dir(file.parent_path()); !made) {
            return made;
        }
    }
    return files::write_atomic(file, json::pretty(value, 2));
}

std::expected<void, std::error_code> save_sign_in(const std::filesystem::path& file,
                                                  const AgentConfig& settings, std::string_view token,
                                                  std::string_view account) {
    // Sealed before the file is touched: without a key nothing is written, and the token never
    // lands there in plain form.
    auto sealed = protect::protect(token);
    if (!sealed) {
        log::warn(log_target, "config: token key unavailable, session not stored");
        return std::unexpected(std::make_error_code(std::errc::io_error));
    }
    Json object = TRY(read_for_rewrite(file));
    object["transcriber"] = "tavorin";
    object["apiToken"] = *sealed;
    object["account"] = account;
    // api_base_url cuts off this last segment again, so the same base comes out on the next load
    // even when apiBaseUrl is not set.
    object["apiUrl"] = fmt::format("{}/{}", api_base_url(settings), "transcribeAudioPromptFromStorage");
    object["textField"] = "transcript";
    TRY(write_json_pretty(file, object));
    // Reached only after the write succeeded; a failed save leaves an earlier forgotten session
    // forgotten.
    forgotten_session().set(file, false);
    return {};
}

std::expected<void, std::error_code> clear_sign_in(const std::filesystem::path& file) {
    // Wrapped in a lambda so that the early return inside TRY leaves only the lambda, and the note
    // below is set on every outcome.
    auto cleared = [&]() -> std::expected<void, std::error_code> {
        Json object = TRY(read_for_rewrite(file));
        object.erase("apiToken");
        object.erase("account");
        return write_json_pretty(file, object);
    }();
    // On failure the old session is still in the file, so loads in this process must leave it out;
    // on success the note for this file is lifted. The caller gets the error either way.
    forgotten_session().set(file, !cleared.has_value());
    return cleared;
}

}  // namespace tavorin::config
