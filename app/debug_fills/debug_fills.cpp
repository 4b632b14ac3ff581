/*
 * Runs one developer aid per start: it waits for a connected browser extension, checks that the
 * active tab lies under the named test address, then has the extension write values and logs what
 * was confirmed. The environment picks the aid, and a task of its own runs it with a FillContext
 * that carries the bridge, desktop, clock, settings and timings. The page aid fills the fields
 * first and the three dialogs after them, the second aid opens one dialog, and the third writes
 * the sections of the last report. The choosers passed to fill_section decide the dialog values;
 * this code handles order, confirmation and retries.
 */
#include "app/debug_fills/debug_fills.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <set>

#include "app/agent/platform.h"
#include "app/owner/gate.h"
#include "core/base/log.h"
#include "core/base/url.h"
#include "core/service/api.h"
#include "core/service/report_lists.h"
#include "desktop/input.h"
#include "desktop/tables.h"
#include "web-bridge/operations.h"

namespace tavorin::debug_fills {
namespace {

using bridge::BridgeServer;
using bridge::FieldFill;
using bridge::FieldScope;
using bridge::FillResult;
using bridge::WebField;

constexpr std::string_view kTarget = "tavorin_agent";

// Reads the context's clock, the same one the pauses use, so a replaced clock governs both. The
// cast drops fractions: 1.9 ms is logged as 1.
std::int64_t millis_since(const FillContext& context, desktop::Instant start) {
    return std::chrono::duration_cast<milliseconds>(context.clock->now() - start).count();
}

std::string_view mark(bool ok) {
    return ok ? "✓" : "✗";
}

// What one look achieved. Done ends the looking, even when the caller has only learnt that it must
// not write; Failed and EmptyPage both lead to another look and differ in the pause before it.
enum class Attempt { Done, Failed, EmptyPage };

// Up to the attempts: a connected extension given to `attempt`, a pause after each that fails. The
// server the attempt was done with, or null when none was.
std::shared_ptr<BridgeServer> with_extension(const FillContext& context,
                                             const std::function<Attempt(BridgeServer&)>& attempt) {
    for (int i = 0; i < context.timing.attempts; ++i) {
        // The server is asked for again on each round, so one that appears or is replaced during
        // the wait is picked up. The shared pointer keeps it alive through the attempt and, once
        // returned, for the caller.
        std::shared_ptr<BridgeServer> server = context.bridge ? context.bridge() : nullptr;
        Attempt outcome = server && server->is_connected() ? attempt(*server) : Attempt::Failed;
        if (outcome == Attempt::Done) {
            return server;
        }
        // With the default timing, 120 failed looks pause for 120 × 500 ms, one minute in all; 120
        // empty pages pause for two minutes.
        context.clock->sleep_for(outcome == Attempt::EmptyPage ? context.timing.empty_page_retry
                                                               : context.timing.retry);
    }
    return nullptr;
}

// Both the check at the start and is_test_page rest on this. Requiring a host that is not empty
// keeps a bare scheme from serving as a prefix that nearly every page would match.
bool is_test_address(std::string_view address) {
    auto scheme = desktop::url_scheme(address);
    auto host = url_host(address);
    return scheme && (*scheme == "http" || *scheme == "https") && host && !host->empty();
}

// Without a named test address no aid starts: they would write into whatever tab is open.
bool test_page_named(const FillContext& context, std::string_view aid) {
    // Dereferencing test_page is sound only after the first half of the condition, since the
    // variable may be unset.
    if (context.test_page && is_test_address(*context.test_page)) {
        return true;
    }
    log::warn(kTarget, "{} non lancé : {} ne nomme aucune adresse http(s) de page de test", aid,
              kFillPageVariable);
    return false;
}

// The active tab is asked before each write; its address is not logged, since it may name a patient.
bool on_test_page(const FillContext& context, BridgeServer& server, std::string_view aid) {
    // The answer has two levels: an error when the extension could not be asked, and an empty
    // optional when it knows no address. Both refuse the write, the second together with an
    // address that does not match.
    auto url = server.page_url();
    if (!url) {
        log::warn(kTarget, "{} : adresse de l'onglet actif inconnue ({}), rien n'est écrit", aid,
                  url.error().display());
        return false;
    }
    if (!*url || !is_test_page(**url, context.test_page)) {
        log::warn(kTarget, "{} : l'onglet actif n'est pas la page de test nommée par {}, rien n'est écrit",
                  aid, kFillPageVariable);
        return false;
    }
    return true;
}

// The extension could not set the field and gave its place on the screen. A point off the screen
// would be clamped to its edge and click something else there, and a browser no longer in front
// would hand the click to whatever window took its place.
bool fallback_click(const FillContext& context, double x, double y, std::string_view label) {
    desktop::Backend* backend = context.backend ? context.backend() : nullptr;
    // Stays empty as long as nothing forbids the click; the first reason found is both the refusal
    // and the text of the log line.
    std::string_view skipped;
    if (!backend) {
        skipped = "pas de bureau";
    } else {
        desktop::ScreenSize screen = backend->screen_size();
        // The bounds are checked on the rounded point, so on a screen 1920 wide an x of 1919.6
        // becomes 1920 and is refused. The finite test also turns away NaN and infinite
        // coordinates.
        double px = std::round(x);
        double py = std::round(y);
        bool on_screen = std::isfinite(px) && std::isfinite(py) && px >= 0 && py >= 0 && px < screen.width &&
                         py < screen.height;
        // Asked just before the click, because the window in front can change while the fields are
        // being filled.
        auto front = backend->front_process();
        if (!on_screen) {
            skipped = "point hors de l'écran";
        } else if (!front || !desktop::is_chromium_browser(front->exe, backend->tables())) {
            skipped = "le navigateur n'est plus au premier plan";
        }
    }
    if (!skipped.empty()) {
        log::info(kTarget, "remplissage test : clic pour « {} » non fait ({})", label, skipped);
        return false;
    }
    // The backend cannot be null here: a null one has set a reason above and returned. True means
    // only that the click was sent; whether the field took it is for read_back_confirms to tell.
    input::click_at(*backend, x, y, context.timing.click_hold);
    return true;
}

// Reads the one field again and judges its present state, without comparing it with the text that
// was sent. A checkbox must read "true", as an unticked one may also have a value; for other kinds
// any text that is not empty counts. A failed or empty read confirms nothing.
bool read_back_confirms(BridgeServer& server, const WebField& field) {
    auto read = server.read_fields({field.id});
    if (!read || read->empty() || !read->back().value) {
        return false;
    }
    const std::string& value = *read->back().value;
    return field.kind == "checkbox" ? value == "true" : !value.empty();
}

// Whether one page field was confirmed, clicking it when the extension asks for that.
bool confirm_field(const FillContext& context, BridgeServer& server, const FillChoice& choice,
                   const FillResult* result, std::size_t& clicks) {
    // Null means that the extension's answer had no entry for this field, so there are no
    // coordinates to click either.
    if (!result) {
        return false;
    }
    if (result->verified) {
        return true;
    }
    // Evaluated from left to right: the click is tried only when both coordinates are there, and a
    // click that was not made ends here without being counted.
    if (!result->screen_x || !result->screen_y ||
        !fallback_click(context, *result->screen_x, *result->screen_y, choice.field.label)) {
        return false;
    }
    // Counts clicks made, not fields won: a click whose read-back fails still appears in the final
    // total.
    ++clicks;
    return read_back_confirms(server, choice.field);
}

// For log lines only, so an unknown id gives "?" rather than stopping the fill.
std::string label_of(const std::vector<WebField>& fields, const std::string& id) {
    auto found = std::find_if(fields.begin(), fields.end(), [&](const WebField& f) { return f.id == id; });
    return found != fields.end() ? found->label : "?";
}

}  // namespace

bool is_test_page(std::string_view page_url, const std::optional<std::string>& test_page) {
    if (!test_page) {
        return false;
    }
    std::string_view base = *test_page;
    // The named address is tested here too, so a direct caller with an unusable one gets false
    // rather than a plain prefix match.
    if (!is_test_address(base) || !page_url.starts_with(base)) {
        return false;
    }
    // An equal address passes, and a base ending in a slash already stops at a boundary. This test
    // must come before the read of the next character, which needs page_url to be longer than
    // base.
    if (page_url.size() == base.size() || base.ends_with('/')) {
        return true;
    }
    // With a base ending in /demo, /demo/a and /demo?x=1 pass, while /demo2 fails because the next
    // character is "2".
    char next = page_url[base.size()];
    return next == '/' || next == '?' || next == '#';
}

bool fill_section(const FillContext& context, BridgeServer& server, std::string_view section,
                  const DialogChooser& chooser) {
    desktop::Instant start = context.clock->now();
    if (!on_test_page(context, server, fmt::format("menu « {} »", section))) {
        return false;
    }
    auto menu = server.open_menu(gate::developer_fills_key(), std::string(section));
    if (!menu) {
        log::warn(kTarget, "menu « {} » : {}", section, menu.error().display());
        return false;
    }
    // The call can succeed while the dialog did not open; that case comes with its own error text
    // and perhaps the title of what was found.
    if (!menu->ok) {
        log::warn(kTarget, "menu « {} » : non ouvert ({}{})", section, menu->error.value_or(""),
                  menu->title.empty() ? std::string() : fmt::format(" : « {} »", menu->title));
        return false;
    }
    log::info(kTarget, "menu « {} » : « {} » ouvert", section, menu->title);

    // A choice may reveal further fields: they are filled in a second pass, never a third.
    std::set<std::string> filled;
    bool all_confirmed = true;
    // The second pass lists the dialog again and handles just the fields whose ids are not yet in
    // filled. For example, a tick in the first pass that reveals a quantity field leads to one
    // entry in the second.
    for (int pass = 0; pass < 2; ++pass) {
        std::vector<WebField> fields =
            server.list_fields(false, FieldScope::Dialog).value_or(std::vector<WebField>{});
        std::vector<FieldFill> entries;
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (filled.contains(fields[i].id)) {
                continue;
            }
            // The chooser gets the whole list and a position, since a value can depend on the
            // neighbouring fields. A field it has no value for is left alone and does not count
            // against the confirmation.
            if (auto value = chooser(fields, i)) {
                entries.push_back({fields[i].id, std::move(value->text), value->mode});
            }
        }
        // Nothing new to write, which is the usual end when the first pass revealed no field.
        if (entries.empty()) {
            break;
        }
        auto results = server.fill_fields(gate::developer_fills_key(), entries, FieldScope::Dialog);
        if (!results) {
            log::warn(kTarget, "menu « {} » : remplissage {}", section, results.error().display());
            return false;
        }
        for (const FillResult& result : *results) {
            filled.insert(result.id);
            log::info(kTarget, "menu « {} » : {} « {} »{}", section, mark(result.verified),
                      label_of(fields, result.id), result.error ? " " + *result.error : std::string());
        }
        // Sizes are compared because all_of sees just the answers that came: five entries with
        // four verified results must not pass. The flag is carried across passes, so a good second
        // pass cannot make up for an unconfirmed first one.
        all_confirmed =
            all_confirmed && results->size() == entries.size() &&
            std::all_of(results->begin(), results->end(), [](const auto& r) { return r.verified; });
    }
    // An unconfirmed dialog stays open for the developer to look at; the desktop click used for
    // page fields is not tried here.
    if (!all_confirmed) {
        log::warn(kTarget, "menu « {} » : un champ n'est pas confirmé, menu laissé ouvert sans Valider",
                  section);
        return false;
    }
    auto submitted = server.submit_dialog(gate::developer_fills_key());
    if (!submitted) {
        log::warn(kTarget, "menu « {} » : Valider {}", section, submitted.error().display());
        return false;
    }
    if (submitted->ok) {
        log::info(kTarget, "menu « {} » : Valider ✓ en {} ms", section, millis_since(context, start));
        return true;
    }
    // A refusal by the dialog itself, as opposed to a failed call, names the fields it still
    // wants.
    log::warn(kTarget, "menu « {} » : Valider refusé ({}), manque : {}", section,
              submitted->error.value_or(""), fmt::join(submitted->missing, ", "));
    return false;
}

void fill_test(const FillContext& context) {
    constexpr std::string_view kAid = "remplissage test";
    if (!test_page_named(context, kAid)) {
        return;
    }
    desktop::Instant start = context.clock->now();
    std::vector<FillChoice> choices;
    std::size_t seen = 0;
    bool refused = false;
    // The lambda fills choices, seen, refused and start in this function, so they hold the values
    // of the last look when with_extension returns.
    auto server = with_extension(context, [&](BridgeServer& linked) {
        if (!on_test_page(context, linked, kAid)) {
            // Done is returned on purpose: a wrong tab ends the aid at once instead of being asked
            // about again for every attempt. The flag tells this apart from success after the
            // loop.
            refused = true;
            return Attempt::Done;
        }
        // Restarted so that the logged duration leaves out the wait for the extension.
        start = context.clock->now();
        auto fields = linked.list_page_fields(false);
        if (!fields) {
            return Attempt::Failed;
        }
        seen = fields->size();
        choices = test_fill_values(*fields);
        if (choices.empty()) {
            log::info(kTarget, "remplissage test : aucun champ dans l'onglet actif ({} vus)", seen);
            return Attempt::EmptyPage;
        }
        return Attempt::Done;
    });
    if (!server) {
        log::warn(kTarget, "remplissage test non lancé : l'extension n'est pas reliée");
        return;
    }
    if (refused) {
        return;
    }

    // Built in the order of choices, but the results are matched by id below, so the order of the
    // answer does not matter.
    std::vector<FieldFill> fills;
    for (const FillChoice& choice : choices) {
        fills.push_back(choice.to_fill());
    }
    auto results = server->fill_page_fields(gate::developer_fills_key(), fills);
    if (!results) {
        log::warn(kTarget, "remplissage test : {} après {} ms", results.error().display(),
                  millis_since(context, start));
        return;
    }
    std::size_t confirmed = 0;
    std::size_t clicks = 0;
    for (const FillChoice& choice : choices) {
        auto found = std::find_if(results->begin(), results->end(),
                                  [&](const FillResult& r) { return r.id == choice.field.id; });
        const FillResult* result = found != results->end() ? &*found : nullptr;
        bool ok = confirm_field(context, *server, choice, result, clicks);
        // An error from the extension is shown even when the click then confirmed the field, so a
        // line can carry ✓ together with an error text. Without an error, the mark decides between
        // the two fixed texts.
        std::string status = result && result->error ? *result->error : ok ? "confirmé" : "sans réponse";
        log::info(kTarget, "remplissage test : {} {} « {} » ({}) — {}", mark(ok), choice.field.kind,
                  choice.field.label, choice.field.section, status);
        confirmed += ok ? 1 : 0;
    }
    log::info(kTarget, "remplissage test : {}/{} champs confirmés, {} clics du bureau, {} ms ({} champs vus)",
              confirmed, choices.size(), clicks, millis_since(context, start), seen);

    // Each dialog runs whatever became of the one before, and checks the active tab again itself.
    // The three flags serve only the closing log line.
    bool allergy = fill_section(context, *server, "Allergies", allergy_value);
    bool lifestyle = fill_section(context, *server, "Mode de vie", lifestyle_value);
    bool vitals = fill_section(context, *server, "Constantes", vitals_value);
    log::info(kTarget, "remplissage test : terminé en {} ms (allergie {}, mode de vie {}, constantes {})",
              millis_since(context, start), mark(allergy), mark(lifestyle), mark(vitals));
}

void allergy_test(const FillContext& context) {
    if (!test_page_named(context, "allergie test")) {
        return;
    }
    // Done at the first look, so this waits for a connected extension and nothing more.
    auto server = with_extension(context, [](BridgeServer&) { return Attempt::Done; });
    if (!server) {
        log::warn(kTarget, "allergie test non lancé : l'extension n'est pas reliée");
        return;
    }
    // The dialog asks for the page address itself before it opens.
    fill_section(context, *server, "Allergies", allergy_value);
}

void axenita_write_test(const FillContext& context) {
    constexpr std::string_view kAid = "Axenita";
    // Checked before the report is fetched: a real patient's report is read only to be written here.
    if (!test_page_named(context, kAid)) {
        return;
    }
    config::AgentConfig settings = context.settings();
    auto client = api::ApiClient::from_config(settings);
    if (!client) {
        log::warn(kTarget, "Axenita : pas de connexion à Tavorin ({})", client.error().text());
        return;
    }
    // The task owns the client and a copy of the titles, because the wait below can end before the
    // calls do and this function's locals would then be gone.
    auto task = tasks::spawn([client = std::move(*client), titles = settings.axenita_titles] {
        return api::last_report_sections(client, titles);
    });
    auto sections = task.wait_for(context.timing.report_limit);
    // An empty outer value means that the limit passed, six minutes by default. The inner value
    // then tells a failed fetch from a list of sections, which may itself be empty.
    if (!sections) {
        log::warn(kTarget, "Axenita : rapport non découpé (pas de réponse en {} s)",
                  std::chrono::duration_cast<std::chrono::seconds>(context.timing.report_limit).count());
        return;
    }
    if (!*sections) {
        log::warn(kTarget, "Axenita : rapport non découpé ({})", sections->error());
        return;
    }
    if ((*sections)->empty()) {
        log::warn(kTarget, "Axenita : le rapport n'a aucune section à écrire");
        return;
    }
    bool refused = false;
    // The tab is asked once, after the report has arrived, since the developer may have changed
    // tabs in the meantime.
    auto server = with_extension(context, [&](BridgeServer& linked) {
        refused = !on_test_page(context, linked, kAid);
        return Attempt::Done;
    });
    if (!server) {
        log::warn(kTarget, "Axenita : extension non reliée");
        return;
    }
    if (refused) {
        return;
    }
    desktop::Instant start = context.clock->now();
    std::vector<bridge::SectionWrite> writes =
        server->write_sections(gate::developer_fills_key(), **sections);
    std::size_t verified = 0;
    for (const auto& write : writes) {
        std::string status = write.error      ? fmt::format("non écrit ({})", *write.error)
                             : write.verified ? "écrit et vérifié"
                                              : "écrit sans vérification";
        log::info(kTarget, "Axenita : « {} » {}{}", write.title, write.added ? "ajouté, " : "", status);
        // A title written without verification is logged as such but left out of the count, as is
        // one with an error.
        verified += !write.error && write.verified ? 1 : 0;
    }
    log::info(kTarget, "Axenita : {}/{} titres écrits en {} ms", verified, writes.size(),
              millis_since(context, start));
}

// The order of the tests is the priority: with both TAVORIN_FILL_ALL and TAVORIN_FILL_AXENITA
// present, the page aid runs and the report is not written.
std::optional<DebugFill> chosen_debug_fill(const std::function<bool(std::string_view)>& present) {
    if (present("TAVORIN_FILL_ALL") || present("TAVORIN_FILL_WIDGETS") || present("TAVORIN_FILL_DEMO")) {
        return DebugFill::FillAll;
    }
    if (present("TAVORIN_FILL_AXENITA")) {
        return DebugFill::AxenitaWrite;
    }
    if (present("TAVORIN_TEST_ALLERGY")) {
        return DebugFill::Allergy;
    }
    return std::nullopt;
}

std::optional<tasks::Task<void>> start_debug_fill(const Environment& environment, FillContext context) {
    auto chosen = chosen_debug_fill([&](std::string_view name) { return environment(name).has_value(); });
    if (!chosen) {
        return std::nullopt;
    }
    // Replaces whatever test page the caller put in the context, so the environment alone names it
    // here.
    context.test_page = environment(kFillPageVariable);
    // The context moves into the task, but its clock is a plain pointer: a caller that supplies
    // one must keep it alive until the task has ended.
    void (*body)(const FillContext&) = *chosen == DebugFill::FillAll        ? fill_test
                                       : *chosen == DebugFill::AxenitaWrite ? axenita_write_test
                                                                            : allergy_test;
    // A task of its own, not waited for; when no thread is given the refusal is logged and no fill runs.
    return tasks::spawn([body, context = std::move(context)] { body(context); });
}

void start_debug_fill() {
    FillContext context;
    // The one member set here, because its default is an empty function, which would leave the
    // aids without a fallback click.
    context.backend = [] { return platform::backend(); };
    (void)start_debug_fill(  // runs on: the end drains it
        [](std::string_view name) -> std::optional<std::string> {
            // The name is copied into a string because getenv needs a terminating null, which a
            // string_view does not promise. A variable set to nothing still gives a value, so it
            // counts as present.
            const char* value = std::getenv(std::string(name).c_str());
            return value ? std::optional<std::string>(value) : std::nullopt;
        },
        std::move(context));
}

}  // namespace tavorin::debug_fills
