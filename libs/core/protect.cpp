/*
 * Seals a short text with libsodium's secretbox and opens it again. Sealing takes one key, from
 * the Secret Service or else from a key file, and creates one where none is found; opening tries
 * each key it can find and never creates one. Calls to the Secret Service block, so they run under
 * a watchdog that cancels them at the time limit. Failures come back as an empty optional, and the
 * log lines carry no key or token.
 */
#include "core/protect.h"

#include <libsecret/secret.h>
#include <sodium.h>

#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "core/base64.h"
#include "core/files.h"
#include "core/ids.h"
#include "core/log.h"

namespace tavorin::protect {
namespace {

constexpr std::string_view log_target = "tavorin_agent_core::protect";
using Key = std::string;  // crypto_secretbox_KEYBYTES bytes

// Lookup and store must share this schema and the same "purpose" value, or a stored key would not
// be found again. The null name ends the attribute list.
const SecretSchema* key_schema() {
    static const SecretSchema schema = {
        "ch.tavorin.agent.TokenKey",
        SECRET_SCHEMA_NONE,
        {{"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
    };
    return &schema;
}

struct GObjectFree {
    void operator()(gpointer object) const { g_object_unref(object); }
};
// g_error_free does not take null; unique_ptr skips its deleter for a null pointer, so the callers
// can wrap the error unchecked.
struct GErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};

// Runs a blocking libsecret call and cancels it when it outlives the time limit.
template <typename Call>
auto with_time_limit(std::chrono::milliseconds limit, Call call) {
    std::unique_ptr<GCancellable, GObjectFree> cancellable(g_cancellable_new());
    std::mutex mutex;
    std::condition_variable_any done;
    // Declared last so that it is destroyed, and thereby joined, first: the thread uses the mutex,
    // the condition variable and the cancellable above.
    std::jthread watchdog([&, c = cancellable.get()](std::stop_token stop) {
        std::unique_lock lock(mutex);
        // The predicate is never true, so wait_for returns false both on time-out and on a stop
        // request; stop_requested() tells them apart. Only a time-out cancels, and the blocked
        // call then returns with an error.
        if (!done.wait_for(lock, stop, limit, [] { return false; }) && !stop.stop_requested()) {
            g_cancellable_cancel(c);
        }
    });
    auto result = call(cancellable.get());
    // Wakes the watchdog at once; without a stop request the join would last until the limit.
    watchdog.request_stop();
    return result;
}

std::optional<Key> lookup_secret_key(std::chrono::milliseconds limit) {
    return with_time_limit(limit, [](GCancellable* cancellable) -> std::optional<Key> {
        GError* raw_error = nullptr;
        gchar* text = secret_password_lookup_sync(key_schema(), cancellable, &raw_error, "purpose",
                                                  "token-key", nullptr);
        std::unique_ptr<GError, GErrorFree> error(raw_error);
        if (error) {
            log::debug(log_target, "secret service: lookup failed ({})", error->message);
            return std::nullopt;
        }
        // No text and no error means that the service answered but holds no such item.
        if (!text) {
            return std::nullopt;
        }
        auto key = base64::decode(text);
        secret_password_free(text);
        // A key of the wrong length counts as no key, because secretbox reads exactly
        // crypto_secretbox_KEYBYTES bytes from the pointer it is given.
        if (!key || key->size() != crypto_secretbox_KEYBYTES) {
            return std::nullopt;
        }
        return key;
    });
}

bool store_secret_key(const Key& key, std::chrono::milliseconds limit) {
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

// The file holds the raw bytes, not Base64. One extra byte, such as a newline added by an editor,
// makes the length wrong and the file count as having no key.
std::optional<Key> read_key_file(const std::filesystem::path& file) {
    auto key = files::read(file);
    if (!key || key->size() != crypto_secretbox_KEYBYTES) {
        return std::nullopt;
    }
    return key;
}

std::optional<Key> create_key_file(const std::filesystem::path& file) {
    Key key(crypto_secretbox_KEYBYTES, '\0');
    random_bytes(key.data(), key.size());
    // The key is handed out only once it is on disk; a token sealed under a key that was not kept
    // could not be opened after a restart.
    if (!files::ensure_private_dir(file.parent_path()) || !files::write_atomic(file, key)) {
        log::warn(log_target, "protect: key file not written");
        return std::nullopt;
    }
    return key;
}

// Every key the token may have been sealed with, preferred first.
std::vector<Key> known_keys(const Options& options) {
    std::vector<Key> keys;
    // Both sources are collected, since a token sealed with the file key while the Secret Service
    // was out of reach must still open once the service answers.
    if (options.use_secret_service) {
        if (auto key = lookup_secret_key(options.secret_service_timeout)) {
            keys.push_back(std::move(*key));
        }
    }
    if (options.key_file) {
        if (auto key = read_key_file(*options.key_file)) {
            keys.push_back(std::move(*key));
        }
    }
    return keys;
}

// Prefers the sources in the same order as known_keys. The file is used when the service is
// switched off or when a fresh key cannot be stored there.
std::optional<Key> key_for_sealing(const Options& options) {
    if (options.use_secret_service) {
        if (auto key = lookup_secret_key(options.secret_service_timeout)) {
            return key;
        }
        Key fresh(crypto_secretbox_KEYBYTES, '\0');
        random_bytes(fresh.data(), fresh.size());
        if (store_secret_key(fresh, options.secret_service_timeout)) {
            return fresh;
        }
    }
    if (!options.key_file) {
        return std::nullopt;
    }
    if (auto key = read_key_file(*options.key_file)) {
        return key;
    }
    return create_key_file(*options.key_file);
}

const auto* bytes(std::string_view text) {
    return reinterpret_cast<const unsigned char*>(text.data());
}

}  // namespace

Options Options::defaults() {
    Options options;
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    // A variable that is set but empty counts as no bus. With no bus and no configuration
    // directory there is no key source, and protect returns nothing.
    options.use_secret_service = bus && *bus;
    if (auto dir = files::config_dir()) {
        options.key_file = *dir / "token.key";
    }
    return options;
}

std::optional<std::string> protect(std::string_view plain, const Options& options) {
    // sodium_init returns 1 when the library is already set up, so calling it each time is fine
    // and only a negative value is a failure.
    if (sodium_init() < 0) {
        return std::nullopt;
    }
    auto key = key_for_sealing(options);
    if (!key) {
        return std::nullopt;
    }
    // Layout: 24 bytes of nonce, 16 of authentication tag, then the ciphertext. A 40-byte token
    // gives 80 bytes, or 108 Base64 characters.
    std::string sealed(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plain.size(), '\0');
    auto* out = reinterpret_cast<unsigned char*>(sealed.data());
    // A nonce must not repeat under one key. A random one for each call also means that sealing
    // the same text twice gives different results.
    randombytes_buf(out, crypto_secretbox_NONCEBYTES);
    crypto_secretbox_easy(out + crypto_secretbox_NONCEBYTES, bytes(plain), plain.size(), out, bytes(*key));
    return base64::encode(sealed);
}

std::optional<std::string> unprotect(std::string_view stored, const Options& options) {
    if (sodium_init() < 0) {
        return std::nullopt;
    }
    auto sealed = base64::decode(stored);
    // Besides refusing texts too short for nonce and tag, this keeps the subtraction for the size
    // of plain from wrapping around.
    if (!sealed || sealed->size() < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) {
        return std::nullopt;
    }
    std::string_view nonce = std::string_view(*sealed).substr(0, crypto_secretbox_NONCEBYTES);
    std::string_view box = std::string_view(*sealed).substr(crypto_secretbox_NONCEBYTES);
    std::string plain(box.size() - crypto_secretbox_MACBYTES, '\0');
    // The tag check fails under a wrong key, so the keys can simply be tried in turn.
    for (const auto& key : known_keys(options)) {
        if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()), bytes(box), box.size(),
                                       bytes(nonce), bytes(key)) == 0) {
            return plain;
        }
    }
    return std::nullopt;
}

// A protected form that none of the known keys opens also comes back unchanged, as its Base64
// text.
std::string unprotect_or_keep(std::string_view stored, const Options& options) {
    if (auto plain = unprotect(stored, options)) {
        return std::move(*plain);
    }
    return std::string(stored);
}

}  // namespace tavorin::protect
