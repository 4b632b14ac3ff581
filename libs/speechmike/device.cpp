/*
 * Finds a supported dictation microphone among the HID interfaces and runs one session with it at
 * a time. The spawned thread opens HID access, then alternates between scanning and running a
 * session until stop is requested. A session blocks the loop, so there is no scanning while a
 * device is in use; when its read fails, the disconnect is reported and scanning resumes after the
 * interval.
 */
#include "speechmike/device.h"

#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <system_error>

#include "core/base/log.h"
#include "speechmike/session.h"

namespace tavorin::speechmike {
namespace {

constexpr std::string_view kTarget = "tavorin_agent_speechmike::device";

constexpr DeviceModel kModels[] = {
    {0x0911, 0x0C1C, "SpeechMike Premium"},
    {0x0911, 0x0C1D, "SpeechMike Premium Touch"},
    {0x0911, 0x0C1E, "SpeechMike Premium Air"},
    {0x0911, 0x0FA0, "SpeechMike Ambient"},
    {0x0554, 0x0064, "PowerMic 4"},
};

// Sleeps for `time` unless stop is requested first; true when it is.
bool stopped_during(std::chrono::milliseconds time, const std::stop_token& stop) {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    // Nobody notifies this local condition variable: only the time-out or the stop token ends the
    // wait. The predicate is constantly false, so wait_for returns false in both cases and the
    // token gives the real answer.
    return wake.wait_for(lock, stop, time, [] { return false; }) || stop.stop_requested();
}

}  // namespace

std::span<const DeviceModel> device_models() {
    return kModels;
}

const DeviceModel* model_of(const HidInterface& interface) {
    // One device can list several interfaces with the same vendor and product id; the usage page
    // and usage select the one to open.
    if (interface.usage_page != kUsagePage || interface.usage != kUsage) {
        return nullptr;
    }
    for (const auto& model : kModels) {
        if (model.vendor_id == interface.vendor_id && model.product_id == interface.product_id) {
            return &model;
        }
    }
    return nullptr;
}

namespace device {

void watch_with(SpeechMikeEvents& events, HidAccess& hid, const WatchTiming& timing, std::stop_token stop) {
    // The last open failure warned about: on a machine without the access rule the same device fails
    // every scan, and one warning per change is enough.
    std::optional<std::string> warned;
    while (!stop.stop_requested()) {
        auto interfaces = hid.enumerate();
        // A failed enumeration is simply tried again after the interval and leaves the remembered
        // warning as it is.
        if (interfaces) {
            const HidInterface* found = nullptr;
            const DeviceModel* model = nullptr;
            for (const auto& interface : *interfaces) {
                if ((model = model_of(interface)) != nullptr) {
                    found = &interface;
                    break;
                }
            }
            if (found == nullptr) {
                // With no supported device listed the warning is forgotten, so plugging the same
                // one in again warns anew.
                warned.reset();
            } else if (auto device = hid.open(found->path); !device) {
                // Path and error together identify a failure: the same device on a new path, or
                // with a different error, is warned about again.
                std::string failure = found->path + '\n' + device.error();
                if (warned != failure) {
                    log::warn(kTarget, "speechmike: {} found but not opened ({})", model->name,
                              device.error());
                    warned = std::move(failure);
                }
            } else {
                warned.reset();
                log::info(kTarget, "speechmike: {} connected", model->name);
                events.connected(model->name);
                session::run(**device, events, timing.read_timeout, stop);
                if (stop.stop_requested()) {
                    return;
                }
                log::info(kTarget, "speechmike: {} disconnected", model->name);
                events.connected(std::nullopt);
            }
        }
        if (stopped_during(timing.scan_interval, stop)) {
            return;
        }
    }
}

void watch(std::shared_ptr<SpeechMikeEvents> events, std::stop_token stop) {
    auto hid = open_hid_access();
    if (!hid) {
        log::warn(kTarget, "speechmike: HID unavailable ({})", hid.error());
        return;
    }
    watch_with(*events, **hid, WatchTiming{}, stop);
}

std::jthread spawn(std::shared_ptr<SpeechMikeEvents> events) {
    try {
        // The lambda shares ownership of the events, so they live as long as the thread uses them.
        // The token comes from the jthread itself.
        std::jthread thread([events = std::move(events)](std::stop_token stop) { watch(events, stop); });
        // Linux limits a thread name to 15 characters; a longer one would be refused and not set.
        pthread_setname_np(thread.native_handle(), "speechmike");
        return thread;
    } catch (const std::system_error& e) {
        log::warn(kTarget, "speechmike: thread not started ({})", e.what());
        return {};
    }
}

}  // namespace device
}  // namespace tavorin::speechmike
