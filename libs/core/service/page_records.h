#pragma once
// Records that the service and the widget page send about the patient page and prepared appointments,
// read by the strict record reader (core/base/schema.h): an object or an array of the fields in table
// order. A key given twice counts once, with its last value, as the parser keeps it.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/base/json.h"

namespace tavorin {

// A report of the service linked to the page the browser shows ("findPageReports").
struct PageReport {
    std::string report_id;
    std::string owner;  // empty when the service names none
    bool mine = false;
    std::optional<std::string> title;
    std::optional<std::string> template_key;

    bool operator==(const PageReport&) const = default;
};

// One recording of a report in the page-audio panel.
struct PageAudio {
    std::string audio_id;
    std::string created_at;
    std::optional<std::uint64_t> duration_ms;
    std::string url;

    bool operator==(const PageAudio&) const = default;
};

// A report linked to the page with its recordings, in playing order ("findPageAudios").
struct PageAudioReport {
    std::string report_id;
    std::optional<std::string> title;
    std::string created_at;
    std::vector<PageAudio> audios;

    bool operator==(const PageAudioReport&) const = default;
};

// One appointment to become a prepared consultation.
struct Prepared {
    std::string name;
    std::string iso;
    std::optional<std::string> note;  // the array form must give it, null or not

    bool operator==(const Prepared&) const = default;
};

}  // namespace tavorin

namespace tavorin::page_records {

// One record; the error names what failed. Defined for the four records above.
template <typename Record>
[[nodiscard]] std::expected<Record, std::string> read(const json::Json& value);

// Every element of an array; the first that fails refuses the list.
template <typename Record>
[[nodiscard]] std::expected<std::vector<Record>, std::string> read_list(const json::Json& value);

// The "reports" of a reply: empty when the key is absent or the reply is no object; any value there
// that is not an array, null included, refuses it.
template <typename Record>
[[nodiscard]] std::expected<std::vector<Record>, std::string> reply_list(const json::Json& reply);

}  // namespace tavorin::page_records
