// The pages' command table: each name with its arguments, where it runs and its body.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <functional>
#include <span>
#include <string_view>

#include "app/agent/agent.h"
#include "app/agent/platform.h"
#include "app/consultation/consultation.h"
#include "app/consultation/page_audio.h"
#include "app/dictation/flow.h"
#include "app/dictation/modes.h"
#include "app/exam/exam.h"
#include "app/login_update/login.h"
#include "app/main/app_menu.h"
#include "app/main/setup.h"
#include "app/main/start.h"
#include "app/widget/widget.h"
#include "core/base/tasks.h"
#include "core/storage/config.h"
#include "desktop/reader.h"

namespace tavorin::main {
namespace {

// The keys has_type demands of each box. boxes() reads the same five by name without a null test,
// so a key read there must be listed here as well.
constexpr std::array<std::string_view, 5> kBoxKeys = {"x", "y", "width", "height", "radius"};
// The answer to the page when a task could not be started.
constexpr std::string_view kNotNow = "Impossible pour le moment : réessayez.";

// What a row can demand of an argument. A new value needs a case in both type_name and has_type;
// without one, has_type refuses every value given for it.
enum class Type { String, StringOrNull, Unsigned, Number, StringList, Appointments, Boxes };
// Ui runs the body inside invoke_handler, before it returns. Task runs it on a spawned task, where
// Context::app is null.
enum class Runs { Ui, Task };

struct Param {
    std::string_view key;
    Type type;
};

// The checked arguments: every key of the row is present with its type (a string-or-null may be null).
class Args {
  public:
    // Keeps a reference, not a copy, so the JSON object must outlive the Args. This is why a task
    // builds its own Args from its own copy of the call.
    explicit Args(const json::Json& object) : object_(object) {}
    // at() throws on a missing key and get() on a wrong type; check() has ruled out both for keys
    // named in the command's row. A body that reads a key its row does not list loses that
    // protection.
    std::string string(std::string_view key) const { return object_.at(key).get<std::string>(); }
    // An absent key and a null one both give nullopt, matching check(), which lets either through.
    // An empty string stays a value.
    std::optional<std::string> optional_string(std::string_view key) const {
        auto found = object_.find(key);
        if (found == object_.end() || found->is_null()) {
            return std::nullopt;
        }
        return found->get<std::string>();
    }
    std::uint64_t unsigned_number(std::string_view key) const { return object_.at(key).get<std::uint64_t>(); }
    // Whole numbers are accepted too and converted: 120 is read as 120.0.
    double number(std::string_view key) const { return object_.at(key).get<double>(); }
    const json::Json& value(std::string_view key) const { return object_.at(key); }

  private:
    const json::Json& object_;
};

// The call, args and reply are references that hold only while the body runs. Work that goes on
// afterwards must copy what it needs, as setup_status does with the reply.
struct Context {
    shell::App* app;  // UI commands only: a task reaches the state through the handle
    shell::AppHandle handle;
    const shell::Call& call;
    const Args& args;
    const shell::Reply& reply;
};

using Body = std::function<void(const Context&)>;

// One row of the table. The params are checked before the body is called, so a body can read them
// without testing again.
struct Command {
    std::string_view name;
    std::vector<Param> params;
    Runs runs;
    Body body;
};

// The words that follow "expected" in the refusal check() writes.
std::string_view type_name(Type type) {
    switch (type) {
        case Type::String:
            return "a string";
        case Type::StringOrNull:
            return "a string or null";
        case Type::Unsigned:
            return "an unsigned integer";
        case Type::Number:
            return "a number";
        case Type::StringList:
            return "a list of strings";
        case Type::Appointments:
            return "a list of appointments {name, iso, note}";
        case Type::Boxes:
            return "a list of boxes {x, y, width, height, radius}";
    }
    return "a value";
}

bool has_type(const json::Json& value, Type type) {
    switch (type) {
        case Type::String:
            return value.is_string();
        case Type::StringOrNull:
            return value.is_null() || value.is_string();
        // The JSON library tells unsigned numbers apart as they are parsed: 3 passes, -3 and 3.0
        // do not.
        case Type::Unsigned:
            return value.is_number_unsigned();
        case Type::Number:
            return value.is_number();
        // An empty list passes, since all_of holds for no elements; the same goes for boxes.
        case Type::StringList:
            return value.is_array() &&
                   std::ranges::all_of(value, [](const json::Json& e) { return e.is_string(); });
        // The list is read in full only to see whether it can be; create_prepared reads it again
        // for its contents.
        case Type::Appointments:
            // Each appointment in its object or its array form.
            return page_records::read_list<Prepared>(value).has_value();
        // Each box needs all five keys as numbers. Other keys in it are ignored.
        case Type::Boxes:
            return value.is_array() && std::ranges::all_of(value, [](const json::Json& box) {
                       return box.is_object() && std::ranges::all_of(kBoxKeys, [&](std::string_view key) {
                                  const json::Json* number = json::member(box, key);
                                  return number && number->is_number();
                              });
                   });
    }
    return false;
}

// Only for a list that passed has_type as Boxes: a missing key would be a null pointer
// dereferenced here. {x: 0, y: 0, width: 120, height: 40, radius: 8} becomes the rectangle {0, 0,
// 120, 40} with radius 8.
std::vector<shell::RoundedRect> boxes(const json::Json& list) {
    std::vector<shell::RoundedRect> read;
    for (const json::Json& box : list) {
        auto at = [&](std::string_view key) { return json::member(box, key)->get<double>(); };
        read.push_back({{at("x"), at("y"), at("width"), at("height")}, at("radius")});
    }
    return read;
}

// The shell's answer to arguments that do not fit: the key, the command and why.
std::optional<std::string> check(const Command& command, const json::Json& args) {
    // Goes through the row's keys in order and reports the first that does not fit. Keys the row
    // does not name are not looked at, so an extra argument is no error.
    for (const Param& param : command.params) {
        const json::Json* value = json::member(args, param.key);
        if (!value) {
            if (param.type == Type::StringOrNull) {
                continue;  // an absent key counts as null
            }
            // With edit_pending given a revision but no text, the page gets: invalid args `text`
            // for command `edit_pending`: missing required key `text`.
            return fmt::format("invalid args `{}` for command `{}`: missing required key `{}`", param.key,
                               command.name, param.key);
        }
        if (!has_type(*value, param.type)) {
            return fmt::format("invalid args `{}` for command `{}`: invalid type: expected {}", param.key,
                               command.name, type_name(param.type));
        }
    }
    return std::nullopt;
}

// Wraps a body that has no answer of its own: null is sent once it returns. A body that uses the
// reply itself, such as copy_pending or show_app_menu, must stand in the table without this
// wrapper, or the page would be answered twice.
template <typename F>
Body ui(F&& body) {
    return [body = std::forward<F>(body)](const Context& c) {
        body(c);
        c.reply.ok(nullptr);
    };
}

// Posted to the UI thread; a post that fails is dropped.
template <typename F>
Body posted(F&& body) {
    // The posted body takes the App and not the Context, whose references would be gone by the
    // time it runs. The page's ok follows the post and says nothing about whether the posted work
    // is done.
    return ui([body = std::forward<F>(body)](const Context& c) { (void)c.handle.post(body); });
}

// Answers an error when nothing was copied: the page must not say « Copié ✓ » then, since the doctor
// would close the card and paste what the clipboard held before.
void copy_pending(const Context& c) {
    // A missing payload, a missing backend and a failed copy all end in the same error. The HTML
    // is passed as a view into the payload, which lives until the function returns.
    auto payload = widget::text_to_copy(c.handle);
    desktop::Backend* backend = platform::backend();
    if (payload && backend &&
        desktop::copy(*backend, payload->text,
                      payload->html ? std::optional<std::string_view>(*payload->html) : std::nullopt)) {
        c.reply.ok(nullptr);
        return;
    }
    c.reply.error("texte non copié");
}

void dismiss(const Context& c) {
    // Read once: the same value decides what to do and is what set_phase_if compares with at the
    // end. Reading it again after cancel_inline could name a different card.
    AgentPhase phase = flow::phase(c.handle);
    if (phase.kind == AgentPhase::Kind::Failed) {
        flow::cancel_inline(c.handle);
    } else if (phase.kind != AgentPhase::Kind::Exam) {
        // Only a failure or an exam card can be dismissed; in other phases the call changes
        // nothing and the page still gets its ok.
        return;
    }
    // Only the card the user dismissed: one that replaced it in between stays.
    (void)widget::set_phase_if(c.handle, phase, AgentPhase::idle());
}

// The meaning of a click depends on the phase: it stops a running recording, or starts the sign-in
// again while one is under way. In other phases it is ignored.
void pill_clicked(const Context& c) {
    AgentPhase phase = flow::phase(c.handle);
    if (phase.kind == AgentPhase::Kind::Recording) {
        flow::stop_recording(c.handle, phase.since);
    } else if (phase.kind == AgentPhase::Kind::SigningIn) {
        login::start(c.handle);
    }
}

void menu_pick(const Context& c) {
    // The pop-up is closed before the pick runs. A pick such as "consultation-list" shows a menu
    // of its own, which a close coming afterwards could take away.
    if (popmenu::close(c.handle)) {
        widget::refresh(c.handle);
    }
    on_menu_event(*c.app, c.args.string("id"));
}

void close_menu(const Context& c) {
    // The widget is refreshed only when close reports true, so a repeated call does no extra work.
    if (popmenu::close(c.handle)) {
        widget::refresh(c.handle);
    }
}

// Answers exactly once on each path, which is why each failure returns straight after its error.
// The menu is built anew for each call and shown on the window the call came from.
void show_app_menu(const Context& c) {
    auto menu = build_app_menu(*c.app);
    if (!menu) {
        c.reply.error(menu.error());
        return;
    }
    shell::Window* window = c.app->window(c.call.window);
    if (!window) {
        c.reply.error("fenêtre inconnue");
        return;
    }
    if (auto shown = window->popup_menu(*menu); !shown) {
        c.reply.error(shown.error());
        return;
    }
    c.reply.ok(nullptr);
}

// The probes are taken on the UI thread; the sound server and the key store can then take seconds on
// a task while the page polls.
void setup_status(const Context& c) {
    // A Ui command that starts its own task, because the probes need the App and a Task command
    // has none. The capture takes the probes before the task starts, and copies the reply because
    // the Context ends with this call.
    auto task = tasks::spawn([probes = setup::probes(*c.app), reply = c.reply] {
        json::OrderedJson rows = json::OrderedJson::array();
        for (const SetupCheck& check : setup::status(probes)) {
            rows.push_back(to_json(check));
        }
        // The rows are sent as text already serialized; the ordered JSON type keeps the keys in
        // the order they were written.
        reply.ok(shell::RawJson{payload_text(rows)});
    });
    // An invalid task means the lambda never ran, so this is the only answer the page gets.
    if (!task.valid()) {
        c.reply.error(std::string(kNotNow));
    }
}

// With a consultation open, its own report is inserted; with none, the reports menu opens on the
// calling window so that one can be picked.
void insert_report_button(const Context& c) {
    auto id = consultation::current_id(c.handle);
    if (!id) {
        consultation::show_reports_menu(c.handle, c.call.window);
    } else {
        flow::press_insert_report(c.handle, id);
    }
}

void open_web_app(const Context& c) {
    std::string address = config::web_app_url(config::load_sealed());
    // A browser that does not open is no error to the page: the address is handed to the widget
    // instead. It is moved only here, after open_url has used it.
    if (!platform::open_url(address)) {
        widget::show_not_opened(c.handle, std::move(address));
    }
}

// The history panel's service calls, each on its own task.
template <typename T>
void answer(const Context& c, const std::expected<T, std::string>& result) {
    // Both branches answer, so a body that ends with this call must not use the reply again. The
    // result type must be convertible to JSON.
    result ? c.reply.ok(json::Json(*result)) : c.reply.error(result.error());
}

void search_reports(const Context& c) {
    answer(c, consultation::search_reports(consultation::sync_of(c.handle), c.args.string("query")));
}

void delete_reports(const Context& c) {
    answer(c, consultation::delete_reports(consultation::sync_of(c.handle),
                                           json::string_list(c.args.value("ids"))));
}

void read_agenda(const Context& c) {
    // Without an image there is nothing to read, so the error goes straight to the page. The clock
    // is read only after the picking, so time spent there does not make it stale.
    auto image = consultation::pick_agenda_image(c.handle, c.args.string("source"));
    if (!image) {
        c.reply.error(image.error());
        return;
    }
    answer(c, consultation::read_agenda(consultation::sync_of(c.handle), *image,
                                        std::chrono::system_clock::now()));
}

void create_prepared(const Context& c) {
    // The same read that has_type made on this value, this time kept. The error branch still
    // answers, so the page is not left waiting should the two ever differ.
    auto appointments = page_records::read_list<Prepared>(c.args.value("appointments"));
    if (!appointments) {
        c.reply.error(appointments.error());
        return;
    }
    answer(c, consultation::create_prepared(consultation::sync_of(c.handle), *appointments));
}

// Built on the first call and kept until the program ends, so references to its rows stay valid. A
// row gives the name the page calls, its arguments, where it runs and its body. A Task row must
// not touch c.app and reaches the state through c.handle.
const std::vector<Command>& table() {
    using T = Type;
    static const std::vector<Command> commands = {
        {"current_view",
         {},
         Runs::Ui,
         [](const Context& c) { c.reply.ok(shell::RawJson{widget::view_json(c.handle)}); }},
        {"toggle_recording", {}, Runs::Ui, ui([](const Context& c) { flow::toggle_dictation(c.handle); })},
        {"toggle_pause", {}, Runs::Ui, ui([](const Context& c) { flow::toggle_pause(c.handle); })},
        {"insert_pending", {}, Runs::Ui, ui([](const Context& c) { flow::insert_pending(c.handle); })},
        {"copy_pending", {}, Runs::Ui, copy_pending},
        {"begin_editing", {}, Runs::Ui, posted([](shell::App& app) { widget::begin_pending_edit(app); })},
        {"edit_pending", {{"revision", T::Unsigned}, {"text", T::String}}, Runs::Ui, ui([](const Context& c) {
             widget::edit_pending(c.handle, c.args.unsigned_number("revision"), c.args.string("text"));
         })},
        {"set_chip_width", {{"label", T::String}, {"width", T::Number}}, Runs::Ui, ui([](const Context& c) {
             widget::set_chip_width(c.handle, c.args.string("label"), c.args.number("width"));
         })},
        // The boxes the calling page draws: its window is cut to them where nothing composites.
        {"set_shape", {{"boxes", T::Boxes}}, Runs::Ui, ui([](const Context& c) {
             widget::set_shape(*c.app, c.call.window, boxes(c.args.value("boxes")));
         })},
        {"retry_transcription", {}, Runs::Ui, ui([](const Context& c) {
             flow::retry_transcription(c.handle);
         })},
        {"dismiss", {}, Runs::Ui, ui(dismiss)},
        {"prepare_exam", {}, Runs::Ui, ui([](const Context& c) { exam::prepare(c.handle); })},
        {"write_normal_exam", {{"id", T::StringOrNull}}, Runs::Ui, ui([](const Context& c) {
             // Null or no id arrives as nullopt, which is passed on as it is.
             flow::write_normal_exam(c.handle, c.args.optional_string("id"));
         })},
        {"toggle_page_audio", {}, Runs::Ui, ui([](const Context& c) { page_audio::toggle(c.handle); })},
        {"close_page_audio", {}, Runs::Ui, ui([](const Context& c) {
             page_audio::set_panel(c.handle, std::nullopt);
         })},
        {"close_setup", {}, Runs::Ui, ui([](const Context& c) { setup::close(*c.app); })},
        {"setup_action", {{"id", T::String}}, Runs::Ui, ui([](const Context& c) {
             setup::action(*c.app, c.args.string("id"));
         })},
        {"setup_status", {}, Runs::Ui, setup_status},
        {"pill_clicked", {}, Runs::Ui, ui(pill_clicked)},
        {"show_mode_menu", {}, Runs::Ui, ui([](const Context& c) { modes::toggle_mode_menu(c.handle); })},
        {"menu_pick", {{"id", T::String}}, Runs::Ui, ui(menu_pick)},
        {"close_menu", {}, Runs::Ui, ui(close_menu)},
        {"show_app_menu", {}, Runs::Ui, show_app_menu},
        {"add_note", {}, Runs::Ui, ui([](const Context& c) { consultation::add_note(c.handle); })},
        {"remove_note", {{"id", T::String}}, Runs::Ui, ui([](const Context& c) {
             consultation::remove_note(c.handle, c.args.string("id"));
         })},
        {"leave_consultation", {}, Runs::Ui, ui([](const Context& c) { consultation::leave(c.handle); })},
        {"show_consultation_menu", {}, Runs::Ui, ui([](const Context& c) {
             consultation::show_consultations_menu(c.handle, c.call.window);
         })},
        {"show_reports_menu", {}, Runs::Ui, ui([](const Context& c) {
             consultation::show_reports_menu(c.handle, c.call.window);
         })},
        {"insert_report_button", {}, Runs::Ui, ui(insert_report_button)},
        {"toggle_dossier", {}, Runs::Ui, ui([](const Context& c) {
             consultation::toggle_dossier(c.handle);
         })},
        {"toggle_history", {}, Runs::Ui, ui([](const Context& c) {
             consultation::toggle_history(c.handle);
         })},
        {"add_patient_record", {}, Runs::Ui, ui([](const Context& c) {
             consultation::add_patient_record(c.handle);
         })},
        {"dismiss_card", {{"id", T::String}}, Runs::Ui, ui([](const Context& c) {
             consultation::dismiss_card(c.handle, c.args.string("id"));
         })},
        {"choose_consultation", {{"id", T::StringOrNull}}, Runs::Ui, ui([](const Context& c) {
             consultation::choose(c.handle, c.args.optional_string("id"));
         })},
        {"open_consultation_in_tavorin", {}, Runs::Ui, ui([](const Context& c) {
             consultation::open_in_web_app(c.handle);
         })},
        {"begin_input", {}, Runs::Ui, posted([](shell::App& app) { grant_keyboard(app); })},
        {"end_input", {}, Runs::Ui, posted([](shell::App& app) { release_keyboard(app); })},
        {"begin_note_edit", {{"id", T::String}}, Runs::Ui, ui([](const Context& c) {
             consultation::begin_note_edit(c.handle, c.args.string("id"));
         })},
        {"end_note_edit", {{"id", T::String}, {"text", T::StringOrNull}}, Runs::Ui, ui([](const Context& c) {
             // The text keeps null apart from empty: null arrives as nullopt, "" as an empty
             // string, so both reach end_note_edit as different values.
             consultation::end_note_edit(c.handle, c.args.string("id"), c.args.optional_string("text"));
         })},
        {"add_capture", {}, Runs::Ui, ui([](const Context& c) { consultation::add_capture(c.handle); })},
        {"pick_files", {}, Runs::Ui, ui([](const Context& c) { consultation::pick_files(c.handle); })},
        {"open_web_app", {}, Runs::Ui, ui(open_web_app)},
        {"page_audio_segment",
         {{"url", T::String}},
         Runs::Task,
         [](const Context& c) {
             // The one command that answers with raw bytes instead of JSON; a failure still goes
             // out as an ordinary error.
             auto bytes = page_audio::segment(c.handle, c.args.string("url"));
             bytes ? c.reply.bytes(std::move(*bytes)) : c.reply.error(bytes.error());
         }},
        {"search_reports", {{"query", T::String}}, Runs::Task, search_reports},
        {"delete_reports", {{"ids", T::StringList}}, Runs::Task, delete_reports},
        {"read_agenda", {{"source", T::String}}, Runs::Task, read_agenda},
        {"create_prepared", {{"appointments", T::Appointments}}, Runs::Task, create_prepared},
    };
    return commands;
}

}  // namespace

// False only for a name the table does not hold, and then the reply is untouched. True means the
// call was taken on here, including when its arguments were refused. The order is fixed: find the
// row, check the arguments, then run, since the bodies read their arguments without further tests.
bool invoke_handler(shell::App& app, const shell::Call& call, const shell::Reply& reply) {
    const auto& commands = table();
    auto found = std::ranges::find(commands, call.command, &Command::name);
    if (found == commands.end()) {
        return false;
    }
    const Command& command = *found;
    if (auto refused = check(command, call.args)) {
        reply.error(std::move(*refused));
        return true;
    }
    // The body runs to its end before this returns, so references to the caller's call and reply
    // and to the local Args are enough.
    if (command.runs == Runs::Ui) {
        Args args(call.args);
        command.body({&app, app.handle(), call, args, reply});
        return true;
    }
    // A task owns copies of what it reads; the reply may come from its thread.
    auto task = tasks::spawn([handle = app.handle(), call, reply, body = command.body]() mutable {
        // Built inside the task so that it refers to the task's copy of the call; one captured
        // from outside would point into the caller's, which may be gone by then.
        Args args(call.args);
        // The App is passed as null on purpose: it belongs to the UI thread, and the handle takes
        // its place here.
        body({nullptr, handle, call, args, reply});
    });
    // The body did not run in this case, so no second answer can follow. The task was given a copy
    // of the reply, which leaves this one usable.
    if (!task.valid()) {
        reply.error(std::string(kNotNow));  // the page is never left waiting
    }
    return true;
}

}  // namespace tavorin::main
