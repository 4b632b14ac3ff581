// A dictation microphone for the real agent in end-to-end runs: this library takes the place of
// libhidapi-hidraw (found first through LD_LIBRARY_PATH) and plays what the test appends to a script.
// TAVORIN_FAKE_HID_DIR names its folder:
//  - "script": lines "press", "release", "unplug", read in order as the agent reads the device;
//  - "writes": every output report the agent wrote, one line of hexadecimal bytes each;
//  - "unplugged": made by "unplug"; while it exists the device is not listed.
// Without the variable no device is listed.
#include <hidapi/hidapi.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "speechmike/fake_hid.h"

struct hid_device_ {};

namespace {

// How much of the script was played; a later session goes on from there.
std::uintmax_t played = 0;

constexpr const char* kPath = "fake-hidraw-speechmike";

std::optional<std::filesystem::path> folder() {
    const char* dir = std::getenv("TAVORIN_FAKE_HID_DIR");
    if (dir == nullptr || *dir == '\0') {
        return std::nullopt;
    }
    return std::filesystem::path(dir);
}

// The next whole line of the script after `offset`, which then moves past it.
std::optional<std::string> next_line(std::uintmax_t& offset) {
    auto dir = folder();
    if (!dir) {
        return std::nullopt;
    }
    std::ifstream in(*dir / "script", std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    in.seekg(static_cast<std::streamoff>(offset));
    std::string line;
    if (!std::getline(in, line) || in.eof()) {
        return std::nullopt;  // nothing, or a line still being written
    }
    offset += line.size() + 1;
    return line;
}

wchar_t* copy(const wchar_t* text) {
    auto* out = static_cast<wchar_t*>(std::malloc((std::wcslen(text) + 1) * sizeof(wchar_t)));
    std::wcscpy(out, text);
    return out;
}

}  // namespace

extern "C" {

int hid_init(void) {
    return 0;
}

int hid_exit(void) {
    return 0;
}

struct hid_device_info* hid_enumerate(unsigned short, unsigned short) {
    auto dir = folder();
    if (!dir || std::filesystem::exists(*dir / "unplugged")) {
        return nullptr;
    }
    auto* info = static_cast<hid_device_info*>(std::calloc(1, sizeof(hid_device_info)));
    info->path = strdup(kPath);
    info->vendor_id = 0x0911;
    info->product_id = 0x0C1C;
    info->serial_number = copy(L"");
    info->manufacturer_string = copy(L"Test");
    info->product_string = copy(L"SpeechMike Premium");
    info->usage_page = 0xFFA0;
    info->usage = 1;
    return info;
}

void hid_free_enumeration(struct hid_device_info* devices) {
    while (devices != nullptr) {
        hid_device_info* next = devices->next;
        std::free(devices->path);
        std::free(devices->serial_number);
        std::free(devices->manufacturer_string);
        std::free(devices->product_string);
        std::free(devices);
        devices = next;
    }
}

hid_device* hid_open_path(const char* path) {
    if (!folder() || std::strcmp(path, kPath) != 0) {
        return nullptr;
    }
    return new hid_device_;
}

void hid_close(hid_device* device) {
    delete device;
}

int hid_read_timeout(hid_device*, unsigned char* data, size_t length, int milliseconds) {
    auto line = next_line(played);
    if (!line) {
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds < 0 ? 100 : milliseconds));
        line = next_line(played);
    }
    if (!line) {
        return 0;
    }
    if (*line == "unplug") {
        if (auto dir = folder()) {
            std::ofstream(*dir / "unplugged");
        }
        return -1;
    }
    unsigned char report[9] = {0x80, 0, 0, 0, 0, 0, 0, 0, static_cast<unsigned char>(*line == "press")};
    std::size_t size = std::min(length, sizeof report);
    std::memcpy(data, report, size);
    return static_cast<int>(size);
}

int hid_write(hid_device*, const unsigned char* data, size_t length) {
    auto dir = folder();
    if (!dir) {
        return -1;
    }
    std::ofstream(*dir / "writes", std::ios::app) << tavorin::speechmike::test::hex({data, length}) << '\n';
    return static_cast<int>(length);
}

const wchar_t* hid_error(hid_device*) {
    return L"device unplugged";
}

}  // extern "C"
