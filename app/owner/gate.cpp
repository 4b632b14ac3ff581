/*
 * Stands between waiting work and its writes: the WorkOwner recorded at the doctor's act is held
 * against the account, exam and consultation of this moment, and for live takes and sections
 * against the window and page too. owner_now takes that snapshot both at the act and at the later
 * comparisons; at_press, fix_page and fix_practice_context add the destination, in that order.
 * When nothing moved, the write goes out with the key from Keys; otherwise it is left out. The
 * consultation reader is shared between threads behind reader_mutex.
 */
#include "app/owner/gate.h"

#include <fmt/format.h>

#include <mutex>

#include "app/agent/agent.h"
#include "app/agent/platform.h"
#include "app/consultation/consultation.h"
#include "app/consultation/page_audio.h"
#include "app/exam/exam.h"
#include "core/base/ids.h"
#include "core/base/log.h"
#include "core/base/tasks.h"
#include "core/service/report_ops.h"
#include "core/storage/config.h"

namespace tavorin::gate {

// The writers' key, made here alone and handed only to the writes the gate let through.
struct Keys {
    static const WriteKey& key() {
        // A function-local static is built once even when several threads arrive together, so all
        // calls return the same object.
        static const WriteKey made;
        return made;
    }
};

namespace {

constexpr std::string_view kTarget = "tavorin_agent::gate";

std::optional<std::string> account_now() {
    // load_sealed rather than config::load: unsealing the token may wait on the key store, and the
    // callers of this are meant to be quick.
    return config::account_of(config::load_sealed());
}

api::ApiError refusal(Moved moved) {
    return api::ApiError{api::ApiError::Other{[moved] {
        switch (moved) {
            case Moved::Account:
                return "compte changé depuis la dictée";
            case Moved::Exam:
                return "examen changé depuis la dictée";
            case Moved::Consultation:
                return "consultation changée depuis la dictée";
            // Serves Moved::Page, which link_page can pass; write_into passes only Account or
            // Consultation.
            default:
                return "page changée depuis la dictée";
        }
    }()}};
}

std::string_view moved_name(Moved moved) {
    switch (moved) {
        case Moved::Account:
            return "account";
        case Moved::Consultation:
            return "consultation";
        case Moved::Exam:
            return "exam";
        case Moved::Window:
            return "window";
        case Moved::Page:
            return "page";
        case Moved::UnknownPage:
            return "page (unknown at the act)";
        case Moved::MaybeInOtherPage:
            return "page (during the write)";
        case Moved::MaybeInOtherWindow:
            return "window (at the paste's read)";
        case Moved::Nothing:
            break;
    }
    return "nothing";
}

// Hands its argument back unchanged, so a caller can log, store and test the outcome in one
// condition. Nothing passes without a log line.
Moved refused(Moved moved) {
    if (moved != Moved::Nothing) {
        log::warn(kTarget, "write refused: the {} moved since the act", moved_name(moved));
    }
    return moved;
}

// Guards the function object behind reader(), which returns a bare reference and does no locking
// itself: take this before calling it.
std::mutex reader_mutex;
ConsultationReader& reader() {
    // Never destroyed: tasks still running while the process exits read it.
    static ConsultationReader& instance =
        *new ConsultationReader([](const shell::AppHandle& app) { return consultation::current_id(app); });
    return instance;
}

std::optional<std::string> open_consultation(const shell::AppHandle& app) {
    ConsultationReader read;
    {
        std::lock_guard lock(reader_mutex);
        // Copied under the lock, called after its release: the mutex is not recursive, so a reader
        // that called set_consultation_reader would otherwise block itself, and a slow one would
        // hold up other threads.
        read = reader();
    }
    return read(app);
}

}  // namespace

namespace {

std::expected<api::ReportWrite, api::ApiError> write_into(const WorkOwner& owner,
                                                          const api::ApiClient& client, std::string report_id,
                                                          bool own_report) {
    Moved moved = Moved::Nothing;
    // The account goes first, so its change is the one reported when both differ. With
    // consultation A open at the act, report B is refused; with none open, any report id passes.
    // own_report skips that test because a fresh id would not match A.
    if (client.account != owner.account) {
        moved = Moved::Account;
    } else if (!own_report && owner.consultation && *owner.consultation != report_id) {
        moved = Moved::Consultation;
    }
    if (refused(moved) != Moved::Nothing) {
        return std::unexpected(refusal(moved));
    }
    return api::ReportWrite{Keys::key(), client, std::move(report_id)};
}

}  // namespace

std::expected<api::ReportWrite, api::ApiError> report_write(const WorkOwner& owner,
                                                            const api::ApiClient& client,
                                                            std::string report_id) {
    return write_into(owner, client, std::move(report_id), false);
}

std::expected<api::ReportWrite, api::ApiError> new_report_write(const WorkOwner& owner,
                                                                const api::ApiClient& client) {
    return write_into(owner, client, new_id(), true);
}

bool same_account(const WorkOwner& owner) {
    // Two absent accounts compare equal: work begun signed out still matches while nobody is
    // signed in.
    return account_now() == owner.account;
}

// Counts from the next read; a call that already has its copy finishes with the former reader. The
// function must be callable, as invoking an empty std::function throws.
void set_consultation_reader(ConsultationReader read) {
    std::lock_guard lock(reader_mutex);
    reader() = std::move(read);
}

WorkOwner owner_now(const shell::AppHandle& app) {
    WorkOwner owner;
    owner.account = account_now();
    owner.exam_generation = app.state<ExamEvents>().generation.load();
    owner.consultation = open_consultation(app);
    if (owner.consultation) {
        // This lock ends with the block, before the exam's mutex is taken below, so the two are
        // not held together.
        auto state = app.state<Agent>().consultation.lock();
        if (const Consultation* open = state->find(*owner.consultation); open && !open->title.empty()) {
            owner.label = "« " + open->title + " »";
        }
    }
    OpenExam& open = app.state<OpenExam>();
    std::lock_guard lock(open.mutex);
    if (open.exam) {
        owner.exam = ShownExam{open.exam->exam_key, open.exam->page_url};
        // The consultation's title wins. The exam names the work only when no consultation is
        // open, it is not found, or its title is empty.
        if (owner.label.empty()) {
            owner.label = "l'examen « " + open.exam->exam + " »";
        }
    }
    return owner;
}

WorkOwner at_press(const shell::AppHandle& app) {
    WorkOwner owner = owner_now(app);
    // Without a backend the window stays unset, and moved_in_front later answers Window for this
    // owner.
    if (desktop::Backend* backend = platform::backend()) {
        owner.destination.window = backend->front_process();
    }
    return owner;
}

void fix_page(WorkOwner& owner) {
    auto desktop = platform::desktop();
    // The order of the tests matters: page_read is set only once there is a desktop and a window,
    // so a call made too early does not use up the single read. A second call keeps the page found
    // by the first.
    if (!desktop || !owner.destination.window || std::exchange(owner.destination.page_read, true)) {
        return;
    }
    desktop::FrontPage page = desktop::front_page(*desktop, owner.destination.window);
    owner.destination.page_url = std::move(page.url);
    owner.destination.page_unknown = page.unknown;
}

void fix_practice_context(WorkOwner& owner) {
    // The flag is set even when no page is fixed, so calling this before fix_page would spend the
    // one read and leave the context empty for good. The same holds when the bridge is not
    // connected.
    if (std::exchange(owner.practice_context_read, true) || !owner.destination.page_url) {
        return;
    }
    if (auto server = bridge::server::bridge(); server && server->is_connected()) {
        owner.practice_context = server->has_blocks();
    }
}

// Replaces the whole destination, window and page together; without a desktop the former one
// stays.
void fix_destination(WorkOwner& owner) {
    if (auto desktop = platform::desktop()) {
        owner.destination = desktop::destination_now(*desktop);
    }
}

Moved moved(const shell::AppHandle& app, const WorkOwner& owner) {
    // The destination plays no part here: moved_between does not look at it.
    return moved_between(owner, owner_now(app));
}

Moved moved_in_front(const shell::AppHandle& app, const WorkOwner& owner) {
    auto desktop = platform::desktop();
    if (!desktop) {
        // With no desktop the window cannot be confirmed, so the answer is Window and the write is
        // held back.
        return Moved::Window;
    }
    auto front = desktop->backend.front_process();
    return tavorin::moved_in_front(owner, owner_now(app), front, desktop::focused_page(*desktop));
}

Written insert(const shell::AppHandle& app, const WorkOwner& owner, const desktop::InsertPayload& payload) {
    Written written;
    auto desktop = platform::desktop();
    if (!desktop) {
        // moved stays Nothing here: the kind alone tells the caller that no insertion was tried.
        written.report.kind = paste::InsertKind::NoAccessibility;
        return written;
    }
    if ((written.moved = refused(moved(app, owner))) != Moved::Nothing) {
        written.report.kind = paste::InsertKind::WindowMoved;
        return written;
    }
    // The route compares the window and the page itself, right before each of its writes.
    written.report = desktop::insert(Keys::key(), *desktop, payload, owner.destination);
    if (written.report.kind == paste::InsertKind::WindowMoved) {
        // The route only says that something moved; the window is read again to tell which. Still
        // the same window means the page was the cause if one was recorded or could not be read.
        // With neither, Window remains the answer.
        const bool same_window =
            owner.destination.window &&
            paste::same_window(*owner.destination.window, desktop->backend.front_process());
        written.moved = refused(!same_window                     ? Moved::Window
                                : owner.destination.page_unknown ? Moved::UnknownPage
                                : owner.destination.page_url     ? Moved::Page
                                                                 : Moved::Window);
    } else if (written.report.kind == paste::InsertKind::MaybeElsewhere) {
        // Not refused: it went out, and may be in the other page or window.
        written.moved = written.report.verify_method == "web_extension" ? Moved::MaybeInOtherPage
                                                                        : Moved::MaybeInOtherWindow;
    }
    return written;
}

TakeWritten insert_live_take(const shell::AppHandle& app, const WorkOwner& owner, std::string_view markdown,
                             const desktop::BrowserCaret& caret, int before, int after) {
    TakeWritten written;
    auto desktop = platform::desktop();
    if (!desktop) {
        return written;
    }
    // Unlike insert, this compares the window and page here as well, before the call. A refusal
    // leaves take empty and uncertain false.
    if ((written.moved = refused(moved_in_front(app, owner))) != Moved::Nothing) {
        return written;
    }
    written.take = desktop::insert_live_take(Keys::key(), *desktop, markdown, caret, before, after,
                                             owner.destination, &written.uncertain);
    return written;
}

SectionsWritten write_sections(const shell::AppHandle& app, const WorkOwner& owner,
                               bridge::BridgeServer& server, const std::vector<AxenitaSection>& sections,
                               const std::string& context) {
    SectionsWritten out;
    for (std::size_t i = 0; i < sections.size(); ++i) {
        // Asked again before each section, since the doctor may switch patient between two of
        // them. With three sections and a move noticed before the second, results holds the
        // first's outcome and not_reached the titles of the second and third.
        if (refused(moved_in_front(app, owner)) != Moved::Nothing || server.has_blocks() != context) {
            for (std::size_t k = i; k < sections.size(); ++k) {
                out.not_reached.push_back(sections[k].title);
            }
            break;
        }
        // Sent as a list of one, so that no section goes out without the comparison above.
        auto one = server.write_sections(Keys::key(), {sections[i]}, owner.destination.page_url);
        out.results.insert(out.results.end(), one.begin(), one.end());
    }
    return out;
}

void link_written_page(const shell::AppHandle& app, const WorkOwner& owner, const std::string& report_id,
                       const paste::InsertReport& written) {
    // The first test is needed because two absent pages would compare equal. After it, the page
    // written must be exactly the one fixed for the owner.
    if (!written.written_page || written.written_page != owner.destination.page_url ||
        refused(moved(app, owner)) != Moved::Nothing) {
        return;
    }
    std::optional<api::ApiClient> client = page_audio::client_now();
    if (!client) {
        return;
    }
    // Compares the account again, this time the client's own, and checks that report_id is the
    // consultation open at the act.
    auto to = report_write(owner, *client, report_id);
    if (!to) {
        return;
    }
    // Runs on by itself: the end drains it, a refused thread is logged.
    (void)tasks::spawn([to = std::move(*to), url = *written.written_page] {
        if (auto linked = api::link_report_page(to, url); !linked) {
            log::warn(kTarget, "report not linked to its page: {}", linked.error());
        }
    });
}

std::expected<void, api::ApiError> link_page(const shell::AppHandle& app, const WorkOwner& owner,
                                             const api::ApiClient& client, const std::string& report_id,
                                             const std::string& page, LinkOf of) {
    // The client was made from the settings just read: it is the account signed in now.
    Moved moved = account_now() != owner.account ? Moved::Account : Moved::Nothing;
    // A take's link depends on the account alone. An exam's link is stricter than moved_between: a
    // changed count is enough to refuse, so count 4 at the act and 5 now gives Exam even if the
    // same exam is shown again. An open exam without a page accepts any page.
    if (moved == Moved::Nothing && of == LinkOf::Exam) {
        OpenExam& open = app.state<OpenExam>();
        std::lock_guard lock(open.mutex);
        if (app.state<ExamEvents>().generation.load() != owner.exam_generation) {
            moved = Moved::Exam;
        } else if (open.exam && open.exam->page_url && *open.exam->page_url != page) {
            moved = Moved::Page;
        }
    }
    if (refused(moved) != Moved::Nothing) {
        return std::unexpected(refusal(moved));
    }
    // The exam's mutex was released with the block above, so it is not held during the service
    // call.
    return api::link_report_page(api::ReportWrite{Keys::key(), client, report_id}, page);
}

void link_exam_page_later(const shell::AppHandle& app, WorkOwner owner, std::string report_id,
                          std::string page) {
    // The settings are loaded on the task: unsealing the token may wait on the key store. Runs on by itself.
    (void)tasks::spawn([app, owner = std::move(owner), report_id = std::move(report_id),
                        page = std::move(page)] {
        std::optional<api::ApiClient> client =
            api::ApiClient::if_configured(config::load(), exam::timing.get().api);
        if (!client) {
            return;
        }
        if (auto linked = link_page(app, owner, *client, report_id, page, LinkOf::Exam); !linked) {
            log::warn(exam::kTarget, "examen : consultation non liée à l'examen : {}", linked.error().text());
        }
    });
}

#ifdef TAVORIN_DEBUG_FILLS
// Compares no owner, and exists only in builds that define TAVORIN_DEBUG_FILLS.
const WriteKey& developer_fills_key() {
    return Keys::key();
}
#endif

}  // namespace tavorin::gate
