// HID access through hidapi on hidraw.
#include <hidapi/hidapi.h>

#include <climits>
#include <cwchar>

#include "speechmike/device.h"

namespace tavorin::speechmike {
namespace {

// Converts to the multibyte encoding of the current C locale, one character at a time, and puts a
// question mark for each one the locale cannot encode. The result is a copy, which matters because
// hidapi owns its error strings and may replace them at a later call.
std::string narrow(const wchar_t* text, std::string_view fallback) {
    if (text == nullptr) {
        return std::string(fallback);
    }
    std::string out;
    std::mbstate_t state{};
    char bytes[MB_LEN_MAX];
    for (; *text != L'\0'; ++text) {
        std::size_t size = std::wcrtomb(bytes, *text, &state);
        if (size == static_cast<std::size_t>(-1)) {
            out += '?';
            // The conversion state is unspecified after a failure, so it starts afresh for the
            // next character.
            state = {};
        } else {
            out.append(bytes, size);
        }
    }
    return out;
}

struct DeviceClose {
    void operator()(hid_device* device) const { hid_close(device); }
};

class HidapiDevice final : public HidIo {
  public:
    // Takes over the handle, which is closed when this object is destroyed.
    explicit HidapiDevice(hid_device* device) : device_(device) {}

    std::expected<std::size_t, std::string> read_timeout(std::span<std::uint8_t> buffer,
                                                         std::chrono::milliseconds timeout) override {
        int read =
            hid_read_timeout(device_.get(), buffer.data(), buffer.size(), static_cast<int>(timeout.count()));
        // Only negative values are errors; 0 is a time-out and is passed on as zero bytes.
        if (read < 0) {
            return std::unexpected(narrow(hid_error(device_.get()), "read failed"));
        }
        return static_cast<std::size_t>(read);
    }

    std::expected<void, std::string> write(std::span<const std::uint8_t> report) override {
        if (hid_write(device_.get(), report.data(), report.size()) < 0) {
            return std::unexpected(narrow(hid_error(device_.get()), "write failed"));
        }
        return {};
    }

  private:
    std::unique_ptr<hid_device, DeviceClose> device_;
};

class Hidapi final : public HidAccess {
  public:
    // Ends the library's global state, so devices opened through this object must be dropped
    // before it.
    ~Hidapi() override { hid_exit(); }

    std::expected<std::vector<HidInterface>, std::string> enumerate() override {
        std::vector<HidInterface> list;
        // Zero for both ids matches every device; choosing the supported ones is left to model_of.
        // A null result gives an empty list.
        hid_device_info* all = hid_enumerate(0, 0);
        for (hid_device_info* info = all; info != nullptr; info = info->next) {
            // The path is copied because the enumeration that owns it is freed below.
            list.push_back({info->path != nullptr ? info->path : "", info->vendor_id, info->product_id,
                            info->usage_page, info->usage});
        }
        hid_free_enumeration(all);
        return list;
    }

    std::expected<std::unique_ptr<HidIo>, std::string> open(const std::string& path) override {
        hid_device* device = hid_open_path(path.c_str());
        if (device == nullptr) {
            // There is no device to ask after a failed open, so the null handle fetches the
            // library's global error.
            return std::unexpected(narrow(hid_error(nullptr), "open failed"));
        }
        return std::make_unique<HidapiDevice>(device);
    }
};

}  // namespace

std::expected<std::unique_ptr<HidAccess>, std::string> open_hid_access() {
    if (hid_init() != 0) {
        return std::unexpected(narrow(hid_error(nullptr), "hid_init failed"));
    }
    return std::make_unique<Hidapi>();
}

}  // namespace tavorin::speechmike
