/*
 * Draws random identifiers from the kernel and writes clock times as UTC text; new_id takes its
 * bytes from random_bytes, and now_rfc3339 goes through format_rfc3339, so both stamps share one
 * form.
 */
#include "core/base/ids.h"

#include <fmt/format.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>

namespace tavorin {

void random_bytes(void* buffer, std::size_t size) {
    auto* out = static_cast<unsigned char*>(buffer);
    while (size > 0) {
        // May deliver fewer bytes than asked, so the loop carries on behind those already written.
        ssize_t got = getrandom(out, size, 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            // Without a random source no identifier or secret can be made safely.
            std::abort();
        }
        out += got;
        size -= static_cast<std::size_t>(got);
    }
}

std::string new_id() {
    std::uint8_t b[16];
    random_bytes(b, sizeof b);
    // Six bits are fixed, 122 stay random: 0xAB in byte 6 becomes 0x4B (version 4), 0xFF in byte 8
    // becomes 0xBF (variant).
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
    return fmt::format(
        "{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:"
        "02x}",
        b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
}

std::string format_rfc3339(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    auto millis = floor<milliseconds>(time);
    // Floor keeps the fraction within 0 to 999 before 1970 too: -1 ms gives second -1 and .999.
    auto seconds = floor<std::chrono::seconds>(millis);
    std::time_t t = system_clock::to_time_t(seconds);
    std::tm utc{};
    gmtime_r(&t, &utc);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", utc.tm_year + 1900, utc.tm_mon + 1,
                       utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, (millis - seconds).count());
}

std::string now_rfc3339() {
    return format_rfc3339(std::chrono::system_clock::now());
}

}  // namespace tavorin
