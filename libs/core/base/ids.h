#pragma once
// Identifiers and time stamps of everything the agent creates.
#include <chrono>
#include <string>

namespace tavorin {

// A random version-4 UUID in lower-case hyphenated form (36 characters).
std::string new_id();

// UTC RFC 3339 with exactly three fraction digits (truncated) and "Z": 2024-03-05T08:09:10.123Z.
std::string format_rfc3339(std::chrono::system_clock::time_point time);
std::string now_rfc3339();

// Fills the buffer from the system's cryptographic random source.
void random_bytes(void* buffer, std::size_t size);

}  // namespace tavorin
