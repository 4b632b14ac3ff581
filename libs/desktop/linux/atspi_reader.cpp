#include "desktop/linux/atspi_reader.h"

#include <atspi/atspi.h>
#include <unistd.h>

#include <future>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "core/base/log.h"
#include "core/base/text.h"
#include "desktop/linux/default_context.h"
#include "desktop/reader.h"

namespace tavorin::atspi {

namespace {

constexpr std::string_view kLog = "tavorin_agent_windows";

// Takes and frees the error of one call; true when there was none.
bool ok(GError*& error) {
    if (error == nullptr) {
        return true;
    }
    g_error_free(error);
    error = nullptr;
    return false;
}

std::string take_string(gchar* text) {
    std::string out = text != nullptr ? text : "";
    g_free(text);
    return out;
}

struct Unref {
    void operator()(gpointer object) const {
        if (object != nullptr) {
            g_object_unref(object);
        }
    }
};
template <typename T>
using Ref = std::unique_ptr<T, Unref>;

bool has_state(AtspiAccessible* accessible, AtspiStateType state) {
    Ref<AtspiStateSet> states(atspi_accessible_get_state_set(accessible));
    return states && atspi_state_set_contains(states.get(), state);
}

using Deadline = desktop::Instant;

bool passed(Deadline deadline) {
    return std::chrono::steady_clock::now() >= deadline;
}

// The children read before the deadline: a job nobody waits for any more must free the worker.
std::vector<Ref<AtspiAccessible>> children_of(AtspiAccessible* accessible, Deadline deadline) {
    std::vector<Ref<AtspiAccessible>> out;
    if (passed(deadline)) {
        return out;
    }
    GError* error = nullptr;
    gint count = atspi_accessible_get_child_count(accessible, &error);
    if (!ok(error)) {
        return out;
    }
    for (gint i = 0; i < count && !passed(deadline); ++i) {
        Ref<AtspiAccessible> child(atspi_accessible_get_child_at_index(accessible, i, &error));
        if (ok(error) && child) {
            out.push_back(std::move(child));
        }
    }
    return out;
}

// The application of a process, read fresh (nothing here runs the events that keep caches current).
Ref<AtspiAccessible> application_of(AtspiAccessible* desktop, std::uint32_t pid, Deadline deadline) {
    if (desktop == nullptr) {
        return nullptr;
    }
    // Clearing (rather than switching the cache off) keeps the library's own event handlers from
    // calling back into D-Bus while they dispatch, which deadlocks.
    atspi_accessible_clear_cache(desktop);
    for (auto& app : children_of(desktop, deadline)) {
        GError* error = nullptr;
        guint app_pid = atspi_accessible_get_process_id(app.get(), &error);
        if (ok(error) && app_pid == pid) {
            return std::move(app);
        }
    }
    return nullptr;
}

AtspiRole role_of(AtspiAccessible* accessible) {
    GError* error = nullptr;
    AtspiRole role = atspi_accessible_get_role(accessible, &error);
    return ok(error) ? role : ATSPI_ROLE_INVALID;
}

bool is_document(AtspiAccessible* accessible) {
    switch (role_of(accessible)) {
        case ATSPI_ROLE_DOCUMENT_TEXT:
        case ATSPI_ROLE_DOCUMENT_FRAME:
        case ATSPI_ROLE_DOCUMENT_WEB:
        case ATSPI_ROLE_DOCUMENT_EMAIL:
            return true;
        default:
            return false;
    }
}

Ref<AtspiAccessible> focused_in(AtspiAccessible* root, int limit, Deadline deadline) {
    std::vector<Ref<AtspiAccessible>> stack;
    stack.emplace_back(static_cast<AtspiAccessible*>(g_object_ref(root)));
    for (int visited = 0; !stack.empty() && visited < limit && !passed(deadline); ++visited) {
        Ref<AtspiAccessible> node = std::move(stack.back());
        stack.pop_back();
        Ref<AtspiStateSet> states(atspi_accessible_get_state_set(node.get()));
        if (!states) {
            continue;
        }
        if (atspi_state_set_contains(states.get(), ATSPI_STATE_FOCUSED)) {
            return node;
        }
        // Lists and tables with thousands of rows name their focused row themselves. A word processor's
        // document manages its paragraphs too, but shows only the few on screen: the focused one is
        // among them.
        if (atspi_state_set_contains(states.get(), ATSPI_STATE_DEFUNCT) ||
            (atspi_state_set_contains(states.get(), ATSPI_STATE_MANAGES_DESCENDANTS) &&
             !is_document(node.get()))) {
            continue;
        }
        auto children = children_of(node.get(), deadline);
        for (auto it = children.rbegin(); it != children.rend(); ++it) {
            stack.push_back(std::move(*it));
        }
    }
    return nullptr;
}

std::string_view role_name(AtspiRole role) {
    switch (role) {
        case ATSPI_ROLE_PUSH_BUTTON:
        case ATSPI_ROLE_TOGGLE_BUTTON:
        case ATSPI_ROLE_PUSH_BUTTON_MENU:
            return "button";
        case ATSPI_ROLE_CALENDAR:
            return "calendar";
        case ATSPI_ROLE_CHECK_BOX:
        case ATSPI_ROLE_CHECK_MENU_ITEM:
            return "check box";
        case ATSPI_ROLE_COMBO_BOX:
            return "combo box";
        case ATSPI_ROLE_ENTRY:
        case ATSPI_ROLE_PASSWORD_TEXT:
        case ATSPI_ROLE_TEXT:
            return "edit";
        case ATSPI_ROLE_LINK:
            return "link";
        case ATSPI_ROLE_IMAGE:
        case ATSPI_ROLE_ICON:
            return "image";
        case ATSPI_ROLE_LIST_ITEM:
            return "list item";
        case ATSPI_ROLE_LIST:
        case ATSPI_ROLE_LIST_BOX:
            return "list";
        case ATSPI_ROLE_MENU:
            return "menu";
        case ATSPI_ROLE_MENU_BAR:
            return "menu bar";
        case ATSPI_ROLE_MENU_ITEM:
            return "menu item";
        case ATSPI_ROLE_PROGRESS_BAR:
            return "progress bar";
        case ATSPI_ROLE_RADIO_BUTTON:
        case ATSPI_ROLE_RADIO_MENU_ITEM:
            return "radio button";
        case ATSPI_ROLE_SCROLL_BAR:
            return "scroll bar";
        case ATSPI_ROLE_SLIDER:
            return "slider";
        case ATSPI_ROLE_SPIN_BUTTON:
            return "spinner";
        case ATSPI_ROLE_STATUS_BAR:
            return "status bar";
        case ATSPI_ROLE_PAGE_TAB_LIST:
            return "tab";
        case ATSPI_ROLE_PAGE_TAB:
            return "tab item";
        case ATSPI_ROLE_LABEL:
        case ATSPI_ROLE_STATIC:
        case ATSPI_ROLE_CAPTION:
        case ATSPI_ROLE_PARAGRAPH:
        case ATSPI_ROLE_HEADING:
            return "text";
        case ATSPI_ROLE_TOOL_BAR:
            return "tool bar";
        case ATSPI_ROLE_TOOL_TIP:
            return "tool tip";
        case ATSPI_ROLE_TREE:
        case ATSPI_ROLE_TREE_TABLE:
            return "tree";
        case ATSPI_ROLE_TREE_ITEM:
            return "tree item";
        case ATSPI_ROLE_GROUPING:
        case ATSPI_ROLE_SECTION:
        case ATSPI_ROLE_FORM:
            return "group";
        case ATSPI_ROLE_TABLE_CELL:
            return "data item";
        case ATSPI_ROLE_DOCUMENT_FRAME:
        case ATSPI_ROLE_DOCUMENT_TEXT:
        case ATSPI_ROLE_DOCUMENT_WEB:
        case ATSPI_ROLE_DOCUMENT_EMAIL:
            return "document";
        case ATSPI_ROLE_FRAME:
        case ATSPI_ROLE_WINDOW:
        case ATSPI_ROLE_DIALOG:
        case ATSPI_ROLE_ALERT:
            return "window";
        case ATSPI_ROLE_PANEL:
        case ATSPI_ROLE_SCROLL_PANE:
        case ATSPI_ROLE_FILLER:
        case ATSPI_ROLE_VIEWPORT:
        case ATSPI_ROLE_SPLIT_PANE:
            return "pane";
        case ATSPI_ROLE_HEADER:
            return "header";
        case ATSPI_ROLE_COLUMN_HEADER:
        case ATSPI_ROLE_ROW_HEADER:
            return "header item";
        case ATSPI_ROLE_TABLE:
            return "table";
        case ATSPI_ROLE_SEPARATOR:
            return "separator";
        default:
            return "custom";
    }
}

std::optional<std::string> text_of(AtspiAccessible* accessible) {
    Ref<AtspiText> text(atspi_accessible_get_text_iface(accessible));
    if (!text) {
        return std::nullopt;
    }
    GError* error = nullptr;
    gint count = atspi_text_get_character_count(text.get(), &error);
    if (!ok(error)) {
        return std::nullopt;
    }
    std::string out = take_string(atspi_text_get_text(text.get(), 0, count, &error));
    if (!ok(error)) {
        return std::nullopt;
    }
    return out;
}

// An element of the window structure, read directly: it lives only inside one job of the worker.
class Element final : public desktop::Element {
  public:
    Element(Ref<AtspiAccessible> accessible, Deadline deadline)
        : accessible_(std::move(accessible)), deadline_(deadline) {}
    std::optional<std::string> name() override {
        GError* error = nullptr;
        std::string name = take_string(atspi_accessible_get_name(accessible_.get(), &error));
        if (!ok(error) || name.empty()) {
            return std::nullopt;
        }
        return name;
    }
    std::string type_name() override {
        GError* error = nullptr;
        AtspiRole role = atspi_accessible_get_role(accessible_.get(), &error);
        return ok(error) ? std::string(role_name(role)) : "custom";
    }
    std::string value() override {
        if (auto text = text_of(accessible_.get()); text && !text->empty()) {
            return *text;
        }
        return name().value_or("");
    }
    std::expected<std::vector<std::unique_ptr<desktop::Element>>, std::string> children() override {
        GError* error = nullptr;
        atspi_accessible_get_child_count(accessible_.get(), &error);
        if (!ok(error)) {
            return std::unexpected("children: failed");
        }
        std::vector<std::unique_ptr<desktop::Element>> out;
        for (auto& child : children_of(accessible_.get(), deadline_)) {
            out.push_back(std::make_unique<Element>(std::move(child), deadline_));
        }
        return out;
    }

  private:
    Ref<AtspiAccessible> accessible_;
    Deadline deadline_;
};

}  // namespace

// libatspi keeps its state process-wide and dispatches its D-Bus connections on a GLib main context:
// by default the one GTK's loop runs on the UI thread, which would then handle AT-SPI's replies and
// signals beside this thread, and make reads wait for a UI thread that is busy. The worker owns a
// context of its own, runs libatspi only there and is the only one to dispatch libatspi's connections:
// on this thread the default context is the worker's (default_context.h), so that the connections
// libatspi attaches to "the default context" never reach the UI thread's loop. Nothing else in the
// process may move them: GTK's accessibility bridge would, from the UI thread, and a set-up freed by
// one thread would be dispatched by the other (see atspi_reader.h).
struct Reader::Worker {
    using Job = std::function<void()>;

    GMainContext* context = g_main_context_new();
    std::thread thread;
    // Touched on the worker only.
    bool ready = false;
    bool stop = false;
    DBusConnection* bus = nullptr;
    Ref<AtspiAccessible> desktop_root;

    Worker() = default;
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;
    ~Worker() { g_main_context_unref(context); }

    void run(int dbus_timeout_ms) {
        DefaultContextScope own_default(context);
        if (!default_context_replaceable()) {
            log::warn(kLog, "accessibility: the default main context cannot be replaced on the reader");
        }
        g_main_context_push_thread_default(context);
        // Without an accessibility bus every later call of the library would end the process.
        ready = atspi_init() != 2;
        if (ready) {
            atspi_set_main_context(context);
            atspi_set_timeout(dbus_timeout_ms, dbus_timeout_ms * 2);
            bus = atspi_get_a11y_bus();
            keep_context();
        }
        while (!stop) {
            g_main_context_iteration(context, TRUE);
            if (ready) {
                keep_context();
            }
        }
        desktop_root.reset();
        g_main_context_pop_thread_default(context);
    }

    // Where the default context could not be replaced, libatspi's connections set up on GTK's context
    // are taken back after every turn of the loop and before every job; otherwise this changes nothing.
    void keep_context() {
        atspi_set_main_context(context);
        atspi_dbus_connection_setup_with_g_main(bus, context);
        if (!desktop_root || desktop_root->children == nullptr) {
            return;
        }
        for (guint i = 0; i < desktop_root->children->len; ++i) {
            auto* app = static_cast<AtspiAccessible*>(g_ptr_array_index(desktop_root->children, i));
            if (app != nullptr && app->parent.app != nullptr && app->parent.app->bus != nullptr) {
                atspi_dbus_connection_setup_with_g_main(app->parent.app->bus, context);
            }
        }
    }

    AtspiAccessible* desktop() {
        if (!desktop_root) {
            desktop_root.reset(atspi_get_desktop(0));
        }
        return desktop_root.get();
    }

    // Runs on the worker's loop, also when posted from the worker itself (then at once).
    void post(Job job) {
        auto boxed = std::make_unique<Job>(std::move(job));
        g_main_context_invoke_full(
            context, G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                (*static_cast<Job*>(data))();
                return G_SOURCE_REMOVE;
            },
            boxed.release(), [](gpointer data) { std::unique_ptr<Job> owned(static_cast<Job*>(data)); });
    }

    // Runs a job on the worker; none when it did not finish by the deadline (it still runs, on its own
    // copies, and should look at the same deadline to stop). Without the library the job does not run
    // and the answer is the empty one.
    template <typename R>
    std::optional<R> call(std::function<R(Worker&)> job, desktop::Instant deadline) {
        auto promise = std::make_shared<std::promise<R>>();
        auto future = promise->get_future();
        post([this, promise, job = std::move(job)] {
            if (!ready) {
                promise->set_value(R{});
                return;
            }
            keep_context();
            promise->set_value(job(*this));
        });
        if (future.wait_until(deadline) != std::future_status::ready) {
            log::warn(kLog, "accessibility: no answer in time");
            return std::nullopt;
        }
        return future.get();
    }
};

namespace {

std::shared_ptr<Reader::Worker> shared_worker(int dbus_timeout_ms) {
    // One worker for the process: the AT-SPI library keeps process-wide state.
    static std::mutex mutex;
    static std::shared_ptr<Reader::Worker> worker;
    std::lock_guard lock(mutex);
    if (!worker) {
        worker = std::make_shared<Reader::Worker>();
        Reader::Worker* raw = worker.get();
        try {
            worker->thread = std::thread([raw, dbus_timeout_ms] { raw->run(dbus_timeout_ms); });
        } catch (const std::system_error& e) {
            // Without its thread every read times out as unavailable; the next reader tries again.
            log::warn(kLog, "accessibility: no thread for the reader ({})", e.what());
            return std::exchange(worker, nullptr);
        }
        // Ends with the process; joined by the destructor of the static, after the jobs before it.
        struct Joiner {
            std::shared_ptr<Reader::Worker> w;
            ~Joiner() {
                Reader::Worker* raw = w.get();
                w->post([raw] { raw->stop = true; });
                if (w->thread.joinable()) {
                    w->thread.join();
                }
            }
        };
        static Joiner joiner{worker};
    }
    return worker;
}

// This process's own windows (our widget has the focus while the user types in it) are never read.
// GTK's bridge serves them on the UI thread over a direct connection, or on the worker over the bus
// connection it shares with libatspi: the first leaves the worker waiting for a UI thread that may be
// waiting for the worker's answer, until the time-out; the second runs GTK off the UI thread.
bool is_self(std::uint32_t pid) {
    return pid == static_cast<std::uint32_t>(getpid());
}

// An accessible that is released on the worker, where every use of the library happens.
struct Handle {
    Handle(AtspiAccessible* a, std::shared_ptr<Reader::Worker> w) : accessible(a), worker(std::move(w)) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    AtspiAccessible* accessible = nullptr;
    std::shared_ptr<Reader::Worker> worker;
    ~Handle() {
        AtspiAccessible* a = accessible;
        worker->post([a] { g_object_unref(a); });
    }
};

Ref<AtspiAccessible> new_ref(AtspiAccessible* accessible) {
    return Ref<AtspiAccessible>(static_cast<AtspiAccessible*>(g_object_ref(accessible)));
}

// The document of a paragraph: a word processor shows its text as one object a paragraph.
Ref<AtspiAccessible> document_of_paragraph(AtspiAccessible* accessible) {
    AtspiRole role = role_of(accessible);
    if (role != ATSPI_ROLE_PARAGRAPH && role != ATSPI_ROLE_HEADING) {
        return nullptr;
    }
    GError* error = nullptr;
    Ref<AtspiAccessible> parent(atspi_accessible_get_parent(accessible, &error));
    if (!ok(error) || !parent || !is_document(parent.get())) {
        return nullptr;
    }
    return parent;
}

// Where the caret is now: the field read before the paste, else the focused paragraph beside it (a paste
// of several paragraphs leaves the caret in another one), else the application's focus found anew (a
// word processor may replace the paragraph objects a paste went through).
Ref<AtspiAccessible> with_caret(Reader::Worker& self, AtspiAccessible* accessible, std::uint32_t pid,
                                int limit, Deadline deadline) {
    atspi_accessible_clear_cache(accessible);
    if (has_state(accessible, ATSPI_STATE_FOCUSED)) {
        return new_ref(accessible);
    }
    if (auto document = document_of_paragraph(accessible)) {
        atspi_accessible_clear_cache(document.get());
        for (auto& child : children_of(document.get(), deadline)) {
            if (has_state(child.get(), ATSPI_STATE_FOCUSED)) {
                return std::move(child);
            }
        }
    }
    auto app = application_of(self.desktop(), pid, deadline);
    auto focused = app ? focused_in(app.get(), limit, deadline) : nullptr;
    return focused ? std::move(focused) : new_ref(accessible);
}

// The selection, or the caret as an empty one.
struct Span {
    gint start = 0;
    gint end = 0;
};
std::optional<Span> caret_span(AtspiText* text) {
    GError* error = nullptr;
    gint selections = atspi_text_get_n_selections(text, &error);
    if (ok(error) && selections > 0) {
        AtspiRange* range = atspi_text_get_selection(text, 0, &error);
        std::optional<Span> span;
        if (ok(error) && range != nullptr) {
            span = Span{std::min(range->start_offset, range->end_offset),
                        std::max(range->start_offset, range->end_offset)};
        }
        g_free(range);
        if (span && span->start >= 0) {
            return span;
        }
    }
    gint caret = atspi_text_get_caret_offset(text, &error);
    if (!ok(error) || caret < 0) {
        return std::nullopt;
    }
    return Span{caret, caret};
}

std::optional<std::string> text_range(AtspiText* text, gint start, gint end) {
    GError* error = nullptr;
    std::string out = take_string(atspi_text_get_text(text, start, end, &error));
    if (!ok(error)) {
        return std::nullopt;
    }
    return out;
}

gint character_count(AtspiText* text) {
    GError* error = nullptr;
    gint count = atspi_text_get_character_count(text, &error);
    return ok(error) ? std::max(count, 0) : 0;
}

// Up to `count` characters on one side of `offset`; a document's paragraph goes on into the paragraphs
// beside it, a line break between two.
std::optional<std::string> text_beside(AtspiAccessible* accessible, AtspiText* text, gint offset, gint count,
                                       bool forward, Deadline deadline) {
    gint length = character_count(text);
    gint from = forward ? offset : std::max(0, offset - count);
    gint to = forward ? std::min(length, offset + count) : offset;
    auto out = text_range(text, from, to);
    if (!out) {
        return std::nullopt;
    }
    gint missing = count - (to - from);
    auto document = missing > 0 ? document_of_paragraph(accessible) : nullptr;
    if (!document) {
        return out;
    }
    GError* error = nullptr;
    gint index = atspi_accessible_get_index_in_parent(accessible, &error);
    if (!ok(error) || index < 0) {
        return out;
    }
    for (gint i = forward ? index + 1 : index - 1; missing > 0 && i >= 0 && !passed(deadline);
         i += forward ? 1 : -1) {
        Ref<AtspiAccessible> sibling(atspi_accessible_get_child_at_index(document.get(), i, &error));
        Ref<AtspiText> other(ok(error) && sibling ? atspi_accessible_get_text_iface(sibling.get()) : nullptr);
        if (!other) {
            break;
        }
        gint size = character_count(other.get());
        gint take = std::min(size, missing - 1);
        auto piece = forward ? text_range(other.get(), 0, take) : text_range(other.get(), size - take, size);
        if (!piece) {
            break;
        }
        *out = forward ? *out + "\n" + *piece : *piece + "\n" + *out;
        missing -= take + 1;
    }
    return out;
}

class TextTarget final : public desktop::TextTarget {
  public:
    TextTarget(std::shared_ptr<Handle> handle, std::uint32_t pid, int limit, desktop::Duration timeout)
        : handle_(std::move(handle)), pid_(pid), limit_(limit), timeout_(timeout) {}

    std::optional<std::int64_t> length() override {
        auto handle = handle_;
        return handle_->worker
            ->call<std::optional<std::int64_t>>(
                [handle](Reader::Worker&) -> std::optional<std::int64_t> {
                    Ref<AtspiText> text(atspi_accessible_get_text_iface(handle->accessible));
                    if (!text) {
                        return std::nullopt;
                    }
                    GError* error = nullptr;
                    gint count = atspi_text_get_character_count(text.get(), &error);
                    if (!ok(error) || count < 0) {
                        return std::nullopt;
                    }
                    return count;
                },
                std::chrono::steady_clock::now() + timeout_)
            .value_or(std::nullopt);
    }

    bool has_caret_text() const override { return true; }

    std::optional<std::string> text_before_selection_end(std::int32_t count) override {
        return read_at_caret<std::string>(
            [count](AtspiAccessible* at, AtspiText* text, Span span, Deadline deadline) {
                return text_beside(at, text, span.end, count, false, deadline);
            });
    }

    std::optional<desktop::CaretText> around_caret(std::int32_t before, std::int32_t after) override {
        return read_at_caret<desktop::CaretText>(
            [before, after](AtspiAccessible* at, AtspiText* text, Span span,
                            Deadline deadline) -> std::optional<desktop::CaretText> {
                auto ahead = text_beside(at, text, span.start, before, false, deadline);
                auto behind = text_beside(at, text, span.end, after, true, deadline);
                if (!ahead || !behind) {
                    return std::nullopt;
                }
                return desktop::CaretText{std::move(*ahead), std::move(*behind)};
            });
    }

  private:
    // A read of the object with the caret now, on the worker.
    template <typename R, typename Read>
    std::optional<R> read_at_caret(Read read) {
        auto handle = handle_;
        Deadline deadline = std::chrono::steady_clock::now() + timeout_;
        return handle_->worker
            ->call<std::optional<R>>(
                [handle, read, deadline, pid = pid_,
                 limit = limit_](Reader::Worker& self) -> std::optional<R> {
                    auto at = with_caret(self, handle->accessible, pid, limit, deadline);
                    Ref<AtspiText> text(atspi_accessible_get_text_iface(at.get()));
                    if (!text) {
                        return std::nullopt;
                    }
                    auto span = caret_span(text.get());
                    if (!span) {
                        return std::nullopt;
                    }
                    return read(at.get(), text.get(), *span, deadline);
                },
                deadline)
            .value_or(std::nullopt);
    }

    std::shared_ptr<Handle> handle_;
    std::uint32_t pid_ = 0;
    int limit_ = 0;
    desktop::Duration timeout_;
};

}  // namespace

Reader::Reader(const Timing& timing) : timing_(timing), worker_(shared_worker(timing.dbus_timeout_ms)) {}

Reader::~Reader() = default;

desktop::FocusedTarget Reader::focused_target(std::uint32_t pid) {
    if (is_self(pid)) {
        return {};
    }
    struct Found {
        desktop::FocusedTarget::Kind kind = desktop::FocusedTarget::Kind::Unavailable;
        std::shared_ptr<Handle> accessible;  // released on the worker, also when nobody waits any more
        std::optional<std::int64_t> length;
    };
    int limit = timing_.max_search;
    std::shared_ptr<Worker> worker = worker_;
    Deadline deadline = std::chrono::steady_clock::now() + timing_.call;
    auto found = worker_->call<Found>(
        [pid, limit, worker, deadline](Worker& self) -> Found {
            Found out;
            auto app = application_of(self.desktop(), pid, deadline);
            if (!app) {
                return out;
            }
            auto focused = focused_in(app.get(), limit, deadline);
            if (!focused) {
                return out;
            }
            Ref<AtspiText> text(atspi_accessible_get_text_iface(focused.get()));
            Ref<AtspiEditableText> editable(atspi_accessible_get_editable_text_iface(focused.get()));
            if (!text || (!editable && !has_state(focused.get(), ATSPI_STATE_EDITABLE))) {
                out.kind = desktop::FocusedTarget::Kind::NotTextField;
                return out;
            }
            GError* error = nullptr;
            gint count = atspi_text_get_character_count(text.get(), &error);
            if (ok(error) && count >= 0) {
                out.length = count;
            }
            out.kind = desktop::FocusedTarget::Kind::Text;
            out.accessible = std::make_shared<Handle>(focused.release(), worker);
            return out;
        },
        deadline);
    desktop::FocusedTarget target;
    if (!found) {
        return target;
    }
    target.kind = found->kind;
    if (found->accessible) {
        target.length_before = found->length;
        target.text =
            std::make_unique<TextTarget>(std::move(found->accessible), pid, timing_.max_search, timing_.call);
    }
    return target;
}

desktop::Selection Reader::selected_text(std::uint32_t pid) {
    if (is_self(pid)) {
        return {};
    }
    int limit = timing_.max_search;
    Deadline deadline = std::chrono::steady_clock::now() + timing_.call;
    return worker_
        ->call<desktop::Selection>(
            [pid, limit, deadline](Worker& self) -> desktop::Selection {
                desktop::Selection out;
                auto app = application_of(self.desktop(), pid, deadline);
                auto focused = app ? focused_in(app.get(), limit, deadline) : nullptr;
                Ref<AtspiText> text(focused ? atspi_accessible_get_text_iface(focused.get()) : nullptr);
                if (!text) {
                    return out;
                }
                GError* error = nullptr;
                gint count = atspi_text_get_n_selections(text.get(), &error);
                if (!ok(error)) {
                    return out;
                }
                std::string joined;
                for (gint i = 0; i < count; ++i) {
                    AtspiRange* range = atspi_text_get_selection(text.get(), i, &error);
                    if (!ok(error) || range == nullptr) {
                        g_free(range);
                        continue;
                    }
                    std::string piece = take_string(
                        atspi_text_get_text(text.get(), range->start_offset, range->end_offset, &error));
                    g_free(range);
                    if (ok(error)) {
                        joined += piece;
                    }
                }
                out.kind =
                    text::trim(joined).empty() ? desktop::SelectionKind::Empty : desktop::SelectionKind::Text;
                out.text = std::move(joined);
                return out;
            },
            deadline)
        .value_or(desktop::Selection{});
}

std::optional<std::string> Reader::describe_window(std::uint32_t pid, std::string_view process,
                                                   const desktop::DumpLimits& limits) {
    if (is_self(pid)) {
        return std::nullopt;
    }
    std::string process_name(process);
    Deadline deadline = std::chrono::steady_clock::now() + limits.deadline + timing_.call;
    return worker_
        ->call<std::optional<std::string>>(
            [pid, process_name, limits, deadline](Worker& self) -> std::optional<std::string> {
                auto app = application_of(self.desktop(), pid, deadline);
                if (!app) {
                    return std::nullopt;
                }
                auto windows = children_of(app.get(), deadline);
                if (windows.empty()) {
                    return std::nullopt;
                }
                auto active = std::find_if(windows.begin(), windows.end(),
                                           [](auto& w) { return has_state(w.get(), ATSPI_STATE_ACTIVE); });
                Element window(std::move(active != windows.end() ? *active : windows.front()), deadline);
                return desktop::window_structure(window, process_name, limits, desktop::system_clock());
            },
            deadline)
        .value_or(std::nullopt);
}

}  // namespace tavorin::atspi
