/*
 * Seals texts with libsodium's secretbox and opens them again, under a key kept in the Secret
 * Service or in a private key file. Sealing settles on one key, the service's first, and makes a
 * new one when neither the cache nor the source yields any; opening tries the key of each
 * configured source until one authenticates the text. Both paths share a process-wide cache, and
 * its mutex stays locked from the first cache check until a key is found or the sources are
 * exhausted.
 */
#include "core/storage/protect.h"

#include <libsecret/secret.h>
#include <sodium.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "core/base/base64.h"
#include "core/base/ids.h"
#include "core/base/log.h"
#include "core/storage/files.h"

namespace tavorin::protect {
namespace {

constexpr std::string_view log_target = "tavorin_agent_core::protect";
using Key = std::string;  // crypto_secretbox_KEYBYTES bytes

// The schema name and the "purpose" attribute together identify the stored key: with
// SECRET_SCHEMA_NONE libsecret matches the name too, so changing either makes keys already stored
// unfindable. The null entry ends the attribute list.
const SecretSchema* key_schema() {
    static const SecretSchema schema = {
        "ch.tavorin.agent.TokenKey",
        SECRET_SCHEMA_NONE,
        {{"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
    };
    return &schema;
}

// unique_ptr does not call its deleter on null, so neither of these two needs a null check.
struct GObjectFree {
    void operator()(gpointer object) const { g_object_unref(object); }
};
struct GErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};

// Runs a blocking libsecret call and cancels it when it outlives the time limit.
template <typename Call>
auto with_time_limit(std::chrono::milliseconds limit, Call call) {
    // The cancellable, mutex and condition variable are declared before the thread that uses them,
    // so the jthread is joined on return before any of them is destroyed.
    std::unique_ptr<GCancellable, GObjectFree> cancellable(g_cancellable_new());
    std::mutex mutex;
    std::condition_variable_any done;
    std::jthread watchdog([&, c = cancellable.get()](std::stop_token stop) {
        std::unique_lock lock(mutex);
        // The predicate is constantly false, so wait_for returns false both on timeout and on a
        // stop request; the stop token tells the two apart, and only a real timeout cancels the
        // call.
        if (!done.wait_for(lock, stop, limit, [] { return false; }) && !stop.stop_requested()) {
            g_cancellable_cancel(c);
        }
    });
    auto result = call(cancellable.get());
    // Wakes the watchdog at once, so a call that finishes early does not wait out the rest of the
    // limit in the join.
    watchdog.request_stop();
    return result;
}

// Counts attempts at either source, successful or not; keys served from the cache leave it
// unchanged.
std::atomic<std::size_t> lookups{0};

std::optional<Key> lookup_secret_key(std::chrono::milliseconds limit) {
    ++lookups;
    return with_time_limit(limit, [](GCancellable* cancellable) -> std::optional<Key> {
        GError* raw_error = nullptr;
        gchar* text = secret_password_lookup_sync(key_schema(), cancellable, &raw_error, "purpose",
                                                  "token-key", nullptr);
        std::unique_ptr<GError, GErrorFree> error(raw_error);
        if (error) {
            log::debug(log_target, "secret service: lookup failed ({})", error->message);
            return std::nullopt;
        }
        // No error and no text means that the service answered but holds no such key.
        if (!text) {
            return std::nullopt;
        }
        auto key = base64::decode(text);
        secret_password_free(text);
        // secretbox takes the key as a bare pointer and reads crypto_secretbox_KEYBYTES from it,
        // so a key of another length must not get past here.
        if (!key || key->size() != crypto_secretbox_KEYBYTES) {
            return std::nullopt;
        }
        return key;
    });
}

bool store_secret_key(const Key& key, std::chrono::milliseconds limit) {
    // libsecret takes the secret as a null-terminated string, and a raw key may contain zero
    // bytes; lookup_secret_key reverses the encoding.
    std::string text = base64::encode(key);
    return with_time_limit(limit, [&](GCancellable* cancellable) {
        GError* raw_error = nullptr;
        gboolean stored = secret_password_store_sync(key_schema(), SECRET_COLLECTION_DEFAULT,
                                                     "Tavorin Agent token key", text.c_str(), cancellable,
                                                     &raw_error, "purpose", "token-key", nullptr);
        std::unique_ptr<GError, GErrorFree> error(raw_error);
        if (error) {
            log::debug(log_target, "secret service: store failed ({})", error->message);
        }
        return stored && !error;
    });
}

// The file holds the raw key bytes, not Base64 as in the Secret Service. A missing file is normal
// before the first sealing and is not logged; other read errors are.
std::optional<Key> read_key_file(const std::filesystem::path& file) {
    ++lookups;
    auto key = files::read_private(file);
    if (!key && !files::is_missing(key.error())) {
        log::warn(log_target, "protect: key file refused ({})", key.error().message());
    }
    if (!key || key->size() != crypto_secretbox_KEYBYTES) {
        return std::nullopt;
    }
    return std::move(*key);
}

std::optional<Key> create_key_file(const std::filesystem::path& file) {
    Key key(crypto_secretbox_KEYBYTES, '\0');
    random_bytes(key.data(), key.size());
    // The key is handed out only once written: a token sealed under an unwritten key could not be
    // opened after this process ends.
    if (!files::ensure_private_dir(file.parent_path()) || !files::write_atomic(file, key)) {
        log::warn(log_target, "protect: key file not written");
        return std::nullopt;
    }
    return key;
}

// Keys already obtained, by source: the Secret Service of one session bus, or one key file. Only keys
// are kept, never a failure, so a lookup that timed out is tried again by the next call.
struct KeyCache {
    std::mutex mutex;  // held across the lookups too: concurrent first calls ask the source once
    std::map<std::string, Key> keys;
};

KeyCache& key_cache() {
    static KeyCache cache;
    return cache;
}

std::string secret_service_source() {
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    return fmt::format("secret-service:{}", bus ? bus : "");
}

// Makes different spellings of one path share a cache entry: "/a/b/../token.key" and
// "/a/token.key" both give "key-file:/a/token.key". Symbolic links are not resolved.
std::string key_file_source(const std::filesystem::path& file) {
    std::error_code error;
    auto absolute = std::filesystem::absolute(file, error);
    return fmt::format("key-file:{}", (error ? file : absolute).lexically_normal().string());
}

// Building a source contacts nothing; the lookup runs only when look_up is called.
struct Source {
    std::string id;
    std::function<std::optional<Key>()> look_up;
};

// The sources a token may have been sealed under, preferred first.
std::vector<Source> key_sources(const Options& options) {
    std::vector<Source> sources;
    if (options.use_secret_service) {
        sources.push_back({secret_service_source(),
                           [limit = options.secret_service_timeout] { return lookup_secret_key(limit); }});
    }
    if (options.key_file) {
        sources.push_back(
            {key_file_source(*options.key_file), [file = *options.key_file] { return read_key_file(file); }});
    }
    return sources;
}

// The caller must hold the cache mutex, here and in remember_key: neither locks it. The pointer
// stays valid while other keys are added, since map nodes do not move.
const Key* cached_key(const std::string& source) {
    auto& keys = key_cache().keys;
    auto it = keys.find(source);
    return it == keys.end() ? nullptr : &it->second;
}

const Key& remember_key(const std::string& source, Key key) {
    return key_cache().keys.insert_or_assign(source, std::move(key)).first->second;
}

// The first key that `opens` accepts: the cached ones first, so that a source which timed out once is
// not waited on again while another source's key does the job.
std::optional<std::string> open_with_known_keys(
    const Options& options, const std::function<std::optional<std::string>(const Key&)>& opens) {
    // `opens` runs under this lock, and the mutex is not recursive, so it must not call back into
    // anything that takes the cache.
    std::lock_guard lock(key_cache().mutex);
    auto sources = key_sources(options);
    for (const auto& source : sources) {
        if (const Key* key = cached_key(source.id)) {
            if (auto plain = opens(*key)) {
                return plain;
            }
        }
    }
    for (const auto& source : sources) {
        // A key cached by now has already been tried in the first pass.
        if (cached_key(source.id)) {
            continue;
        }
        if (auto key = source.look_up()) {
            // The key is remembered even if it does not open this text, which spares the next call
            // the lookup.
            if (auto plain = opens(remember_key(source.id, std::move(*key)))) {
                return plain;
            }
        }
    }
    return std::nullopt;
}

// Returns a copy, so the key remains usable after the lock is released. While the service keeps
// failing, each call may wait for both a lookup and a store before turning to the key file.
std::optional<Key> key_for_sealing(const Options& options) {
    std::lock_guard lock(key_cache().mutex);
    if (options.use_secret_service) {
        auto source = secret_service_source();
        if (const Key* key = cached_key(source)) {
            return *key;
        }
        if (auto key = lookup_secret_key(options.secret_service_timeout)) {
            return remember_key(source, std::move(*key));
        }
        Key fresh(crypto_secretbox_KEYBYTES, '\0');
        random_bytes(fresh.data(), fresh.size());
        // A fresh key the service did not confirm is dropped, and the key file is used instead.
        if (store_secret_key(fresh, options.secret_service_timeout)) {
            return remember_key(source, std::move(fresh));
        }
    }
    if (!options.key_file) {
        return std::nullopt;
    }
    auto source = key_file_source(*options.key_file);
    if (const Key* key = cached_key(source)) {
        return *key;
    }
    auto key = read_key_file(*options.key_file);
    if (!key) {
        key = create_key_file(*options.key_file);
    }
    if (!key) {
        return std::nullopt;
    }
    return remember_key(source, std::move(*key));
}

// Standard Base64 of at least a nonce and a MAC: what protect writes, and what must never be taken for
// a token typed by hand.
std::optional<std::string> sealed_bytes(std::string_view stored) {
    auto sealed = base64::decode(stored);
    // The minimum is the size of a sealed empty text, 24 + 16 = 40 bytes; unprotect relies on it
    // when it splits the bytes and subtracts the MAC's size.
    if (!sealed || sealed->size() < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) {
        return std::nullopt;
    }
    return sealed;
}

const auto* bytes(std::string_view text) {
    return reinterpret_cast<const unsigned char*>(text.data());
}

}  // namespace

Options Options::defaults() {
    Options options;
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    // An empty address counts as no session bus. Without a bus and a config directory no source
    // remains, and protect returns nothing.
    options.use_secret_service = bus && *bus;
    if (auto dir = files::config_dir()) {
        options.key_file = *dir / "token.key";
    }
    return options;
}

std::optional<std::string> protect(std::string_view plain, const Options& options) {
    // sodium_init returns 1 when already initialised, so only a negative result is a failure and
    // repeated calls do no harm.
    if (sodium_init() < 0) {
        return std::nullopt;
    }
    auto key = key_for_sealing(options);
    if (!key) {
        return std::nullopt;
    }
    // Layout: nonce, MAC, ciphertext. A token of 10 bytes takes 24 + 16 + 10 = 50 bytes before
    // Base64.
    std::string sealed(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plain.size(), '\0');
    auto* out = reinterpret_cast<unsigned char*>(sealed.data());
    // A nonce must not repeat under one key, so each call draws a new one; sealing the same text
    // twice gives different results.
    randombytes_buf(out, crypto_secretbox_NONCEBYTES);
    crypto_secretbox_easy(out + crypto_secretbox_NONCEBYTES, bytes(plain), plain.size(), out, bytes(*key));
    return base64::encode(sealed);
}

std::optional<std::string> unprotect(std::string_view stored, const Options& options) {
    if (sodium_init() < 0) {
        return std::nullopt;
    }
    auto sealed = sealed_bytes(stored);
    if (!sealed) {
        return std::nullopt;
    }
    // Both views point into `sealed`, which outlives the lambda using them. Of 50 bytes, 24 are
    // the nonce and 26 the box, leaving 10 of plain text.
    std::string_view nonce = std::string_view(*sealed).substr(0, crypto_secretbox_NONCEBYTES);
    std::string_view box = std::string_view(*sealed).substr(crypto_secretbox_NONCEBYTES);
    return open_with_known_keys(options, [&](const Key& key) -> std::optional<std::string> {
        std::string plain(box.size() - crypto_secretbox_MACBYTES, '\0');
        // Opening fails on a wrong key as on altered bytes; the empty result makes
        // open_with_known_keys go on to the next key.
        if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()), bytes(box), box.size(),
                                       bytes(nonce), bytes(key)) != 0) {
            return std::nullopt;
        }
        return plain;
    });
}

// Text that has the sealed form but opens under no key yields nothing, rather than being passed on
// as a plain token.
std::optional<std::string> unprotect_or_plain(std::string_view stored, const Options& options) {
    if (!sealed_bytes(stored)) {
        return std::string(stored);
    }
    return unprotect(stored, options);
}

// A failure to open becomes an empty string, which callers cannot tell from a sealed empty text.
std::string unprotect_or_keep(std::string_view stored, const Options& options) {
    return unprotect_or_plain(stored, options).value_or(std::string());
}

namespace testing {

// The next call has to ask its sources again, as after a restart; the lookup counter is not reset.
void forget_cached_keys() {
    std::lock_guard lock(key_cache().mutex);
    key_cache().keys.clear();
}

std::size_t key_lookups() {
    return lookups.load();
}

}  // namespace testing

}  // namespace tavorin::protect
