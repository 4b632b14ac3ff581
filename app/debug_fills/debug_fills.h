#pragma once
// Developer aids that exercise the browser extension on a practice-system test page: every field of
// the page, three dialogs, or the sections of the newest report. Built only with TAVORIN_DEBUG_FILLS;
// they write invented clinical data, so they act only on the page address the developer names.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/tasks.h"
#include "core/storage/config.h"
#include "desktop/backend.h"
#include "web-bridge/server.h"

namespace tavorin::debug_fills {

using std::chrono::milliseconds;

// The only page the aids write into: its address, or one below it.
inline constexpr std::string_view kFillPageVariable = "TAVORIN_FILL_PAGE";

struct FillTiming {
    int attempts = 120;                    // looks for a connected extension
    milliseconds retry{500};               // after a failed look
    milliseconds empty_page_retry{1000};   // after a page without a fillable field
    milliseconds click_hold{20};           // the fallback click
    milliseconds report_limit{6 * 60000};  // the service calls of the report sections, all together
};

// What the aids act on; the defaults are the program's own.
struct FillContext {
    std::function<std::shared_ptr<bridge::BridgeServer>()> bridge = [] { return bridge::server::bridge(); };
    std::function<desktop::Backend*()> backend;  // none, or null: no fallback click
    desktop::Clock* clock = &desktop::system_clock();
    std::function<config::AgentConfig()> settings = [] { return config::load(); };
    std::optional<std::string> test_page;  // the value of TAVORIN_FILL_PAGE
    FillTiming timing;
};

// One value for one field of the page.
struct FillChoice {
    bridge::WebField field;
    bridge::FillMode mode = bridge::FillMode::Replace;
    std::string text;
    bridge::FieldFill to_fill() const { return {field.id, text, mode}; }
};

// A dialog field's value.
struct DialogValue {
    bridge::FillMode mode = bridge::FillMode::Replace;
    std::string text;
    bool operator==(const DialogValue&) const = default;
};

// The value for the field at `index` of the dialog's list, or none.
using DialogChooser =
    std::function<std::optional<DialogValue>(const std::vector<bridge::WebField>& fields, std::size_t index)>;

// Page values.
[[nodiscard]] std::optional<FillChoice> fill_value(const bridge::WebField& field);
std::vector<FillChoice> test_fill_values(const std::vector<bridge::WebField>& fields);

// Dialog values: "Constantes", "Allergies", "Mode de vie".
[[nodiscard]] std::optional<DialogValue> vitals_value(const std::vector<bridge::WebField>& fields,
                                                      std::size_t index);
[[nodiscard]] std::optional<DialogValue> allergy_value(const std::vector<bridge::WebField>& fields,
                                                       std::size_t index);
[[nodiscard]] std::optional<DialogValue> lifestyle_value(const std::vector<bridge::WebField>& fields,
                                                         std::size_t index);

// Whether the page address is the named test address or below it (at a path, query or fragment
// boundary, so that a look-alike host never passes). An unnamed or non-http(s) address matches nothing.
[[nodiscard]] bool is_test_page(std::string_view page_url, const std::optional<std::string>& test_page);

// Opens the dialog, fills it in up to two passes, and validates it when every field was confirmed.
bool fill_section(const FillContext& context, bridge::BridgeServer& server, std::string_view section,
                  const DialogChooser& chooser);

// The aids, each run once on a thread of its own; they report through log lines only.
void fill_test(const FillContext& context);
void axenita_write_test(const FillContext& context);
void allergy_test(const FillContext& context);

enum class DebugFill { FillAll, AxenitaWrite, Allergy };

// Which aid the environment asks for, by presence alone (an empty value counts): at most one.
[[nodiscard]] std::optional<DebugFill> chosen_debug_fill(
    const std::function<bool(std::string_view)>& present);

// Starts the chosen aid on a task that nobody waits for; none when no aid is asked for.
using Environment = std::function<std::optional<std::string>(std::string_view name)>;
[[nodiscard]] std::optional<tasks::Task<void>> start_debug_fill(const Environment& environment,
                                                                FillContext context);
// The set-up step: the process's environment, bridge and desktop.
void start_debug_fill();

}  // namespace tavorin::debug_fills
