// Notes from the selection: Ctrl+Alt+C or the widget's note button takes the text highlighted in the
// foreground application, or waits for one behind a card that a second press closes.
#include <thread>

#include "app/agent/agent.h"
#include "app/agent/platform.h"
#include "app/consultation/consultation.h"
#include "app/owner/gate.h"
#include "app/widget/widget.h"
#include "core/base/tasks.h"
#include "desktop/reader.h"
#include "desktop/route.h"

namespace tavorin::consultation {
namespace {

constexpr std::string_view kNoteMoved =
    "Note non ajoutée : une consultation a été ouverte pendant la lecture de la sélection. Réessayez.";

std::string cleaned(const std::optional<std::string>& text) {
    return text ? clean_selection(*text) : std::string();
}

// The browser page's selection first, then the given reader.
std::string read_selection(const SelectionReaders& readers,
                           const std::function<std::optional<std::string>()>& other) {
    std::optional<std::string> text = readers.browser ? readers.browser() : std::nullopt;
    if (!text && other) {
        text = other();
    }
    return cleaned(text);
}

}  // namespace

SelectionWait::SelectionWait(TimePoint start, std::chrono::milliseconds total,
                             std::chrono::milliseconds copy_period)
    : start_(start), deadline_(start + copy_period), total_(total), copy_period_(copy_period) {}

SelectionWait::Next SelectionWait::seen(const std::string& cleaned, TimePoint now) {
    if (!cleaned.empty()) {
        if (previous_ != cleaned) {
            previous_ = cleaned;
            count_ = 1;
            return Next::Poll;
        }
        if (count_ >= 2) {
            return Next::Take;
        }
        ++count_;
        return Next::Poll;
    }
    previous_.reset();
    count_ = 0;
    if (now < deadline_) {
        return Next::Poll;
    }
    deadline_ = now + copy_period_;
    return Next::Copy;
}

SelectionReaders platform_readers(std::chrono::steady_clock::time_point asked) {
    return SelectionReaders{
        []() -> std::optional<std::string> {
            std::optional<desktop::Desktop> desktop = platform::desktop();
            return desktop ? desktop::browser_selection(*desktop) : std::nullopt;
        },
        []() -> std::optional<std::string> {
            desktop::Backend* backend = platform::backend();
            return backend ? desktop::uia_selection(*backend) : std::nullopt;
        },
        [asked]() -> std::optional<std::string> {
            desktop::Backend* backend = platform::backend();
            return backend ? desktop::selected_text(*backend, desktop::system_clock(), {}, asked)
                           : std::nullopt;
        },
    };
}

WaitClock system_wait_clock() {
    return WaitClock{[] { return std::chrono::steady_clock::now(); },
                     [](std::chrono::milliseconds wait) { std::this_thread::sleep_for(wait); }};
}

void add_note(const shell::AppHandle& app) {
    if (std::optional<std::string> card = pending_selection_card(app)) {
        // The wait that showed it ends at its next poll.
        dismiss_card(app, *card);
        return;
    }
    if (!agent_is_free(app)) {
        return;
    }
    bool recording = app.state<Agent>().phase.get().kind == AgentPhase::Kind::Recording;
    // The note goes to the consultation open now, whatever is open once the text is read.
    WorkOwner owner = gate::owner_now(app);
    const auto asked = std::chrono::steady_clock::now();
    auto task = tasks::spawn([app, recording, owner = std::move(owner), asked] {
        selection_note_thread(app, recording, owner, platform_readers(asked), system_wait_clock());
    });
    if (!task.valid()) {
        notify(app, "Sélection non lue pour le moment : réessayez.");
    }
}

void selection_note_thread(const shell::AppHandle& app, bool recording, const WorkOwner& owner,
                           const SelectionReaders& readers, const WaitClock& clock) {
    std::string text = read_selection(readers, readers.copying);
    if (!text.empty()) {
        // Selected before the press: with none open then, a consultation opened while it was read is
        // another patient's.
        std::optional<std::string> target = own_or_start(app, owner, "");
        if (!target) {
            notify(app, std::string(kNoteMoved));
            return;
        }
        if (add_note_text(app, text, target)) {
            expand_dossier(app);
        }
        return;
    }
    if (recording) {
        widget::refresh(app);  // no waiting card during a recording
        return;
    }
    wait_for_selection(app, readers, clock);
}

void wait_for_selection(const shell::AppHandle& app, const SelectionReaders& readers,
                        const WaitClock& clock) {
    std::optional<std::string> card = add_selection_card(app);
    if (!card) {
        return;  // another capture waits
    }
    // A text selected once the doctor has gone to another patient (another consultation, exam or
    // account) is that patient's: the wait ends there, with nothing added.
    WorkOwner shown = gate::owner_now(app);
    shown.consultation = card_consultation(app, *card);
    const Timing rules = timing.get();
    SelectionWait wait(clock.now(), rules.selection_wait, rules.copy_period);
    auto take = [&](const std::string& text, const std::string& owner) {
        add_note_text(app, text, owner);
        dismiss_card(app, *card);
    };
    while (true) {
        if (wait.expired(clock.now())) {
            dismiss_card(app, *card);
            return;
        }
        clock.sleep(rules.selection_poll);
        // Closed by the user or cancelled by a second press: nothing is added.
        std::optional<std::string> owner = card_consultation(app, *card);
        if (!owner) {
            return;
        }
        if (gate::moved(app, shown) != Moved::Nothing) {
            dismiss_card(app, *card);
            return;
        }
        switch (wait.seen(read_selection(readers, readers.quiet), clock.now())) {
            case SelectionWait::Next::Poll:
                break;
            case SelectionWait::Next::Take:
                take(wait.taken(), *owner);
                return;
            case SelectionWait::Next::Copy:
                if (std::string copied = read_selection(readers, readers.copying); !copied.empty()) {
                    take(copied, *owner);
                    return;
                }
                break;
        }
    }
}

}  // namespace tavorin::consultation
