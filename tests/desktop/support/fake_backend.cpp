/*
 * Plays a paste without a display, working out what happens from the clock and the script held in
 * the backend. A Ctrl+V stamps `chord_at`; the guard's wait for a read and the text target's
 * length and text then derive their answers from that moment. Both objects keep a reference to the
 * backend they came from, so it has to outlive them. Calls append to `events` in the order they
 * come, which lets a test check the sequence as well as the result.
 */
#include "desktop/support/fake_backend.h"

#include <algorithm>

#include "core/base/text.h"
#include "support/write_keys.h"

namespace tavorin::test {
namespace {

// The last `count` characters of a text.
std::string tail(std::string_view text, std::int32_t count) {
    // Byte offset where each character begins, so that the cut cannot split a multi-byte one. For
    // "été" the offsets are 0, 2 and 3; a count of 2 picks offset 2 and gives "té".
    std::vector<std::size_t> starts;
    for (std::size_t pos = 0; pos < text.size();) {
        starts.push_back(pos);
        text::next_code_point(text, pos);
    }
    if (static_cast<std::size_t>(count) >= starts.size()) {
        return std::string(text);
    }
    return std::string(text.substr(starts[starts.size() - static_cast<std::size_t>(count)]));
}

class FakeGuard final : public desktop::GuardedClipboard {
  public:
    explicit FakeGuard(FakeBackend& backend) : backend_(backend) {
        // Stamped 1 ns in the past, so that arming at the current time already leaves this read
        // out. The pid 7777 stands for a process other than the front one.
        if (backend.manager_reads_at_once) {
            // At the copy: before anything that comes after it is armed.
            reads_.push_back({backend.clock().now() - 1ns, 7777});
        }
    }
    void arm(desktop::Instant at, std::optional<std::uint32_t> pid) override {
        armed_at_ = at;
        reader_ = pid;
        backend_.events.push_back("arm");
    }
    std::optional<desktop::ClipboardRead> wait_read(desktop::Duration timeout) override {
        // The read is worked out here rather than when the chord is sent, from the process in
        // front by now. A second wait adds the same read again, which changes nothing since the
        // earliest one is picked.
        if (backend_.read_after_chord && backend_.chord_at) {
            reads_.push_back(
                {*backend_.chord_at + *backend_.read_after_chord, backend_.front ? backend_.front->pid : 1});
        }
        desktop::Instant deadline = backend_.clock().now() + timeout;
        std::optional<desktop::Instant> first;
        std::optional<desktop::Instant> other;
        for (const auto& [at, pid] : reads_) {
            // Nothing counts until arm has been called. Both ends are inclusive: a read at the
            // very instant of arming or of the deadline is kept.
            if (!armed_at_ || at < *armed_at_ || at > deadline) {
                continue;
            }
            // Without an armed pid, whichever process reads is the expected one.
            auto& slot = !reader_ || *reader_ == pid ? first : other;
            if (!slot || at < *slot) {
                slot = at;
            }
        }
        // The expected reader wins even if another process read earlier, and the clock stops at
        // its read. With a chord at T, a read 30 ms later and a 100 ms timeout from T, the wait
        // ends at T + 30 ms.
        if (first) {
            backend_.clock().advance_to(*first);
            return desktop::ClipboardRead{*first, false};
        }
        // A read by another process does not end the wait: the whole timeout passes first, then
        // that read is reported with its flag set to true.
        backend_.clock().advance_to(deadline);
        if (other) {
            return desktop::ClipboardRead{*other, true};
        }
        return std::nullopt;
    }
    bool replace(std::string_view text, std::optional<std::string_view> html) override {
        backend_.events.push_back("replace");
        backend_.guarded_text = std::string(text);
        // Cleared first, so that a replacement without HTML does not keep the earlier HTML.
        backend_.guarded_html.reset();
        if (html) {
            backend_.guarded_html = std::string(*html);
        }
        return true;
    }
    bool restore() override {
        backend_.events.push_back("restore");
        return !backend_.changed_by_other;
    }
    void close() override { backend_.events.push_back("close"); }

  private:
    FakeBackend& backend_;
    std::optional<desktop::Instant> armed_at_;
    std::optional<std::uint32_t> reader_;
    std::vector<std::pair<desktop::Instant, std::uint32_t>> reads_;
};

class FakeTextTarget final : public desktop::TextTarget {
  public:
    explicit FakeTextTarget(FakeBackend& backend) : backend_(backend) {}
    std::optional<std::int64_t> length() override {
        if (!backend_.control.length_readable) {
            return std::nullopt;
        }
        // 100 is an arbitrary base; what matters is the difference. With a growth of 5, the length
        // goes from 100 to 105 once the paste has arrived.
        return 100 + (backend_.arrived() ? backend_.control.growth : 0);
    }
    bool has_caret_text() const override { return backend_.control.caret_text; }
    std::optional<std::string> text_before_selection_end(std::int32_t count) override {
        backend_.events.push_back("caret " + std::to_string(count));
        // The pasted text joins what stood before the caret, so a count longer than `shown` also
        // returns the end of `before`.
        std::string text = backend_.control.before + (backend_.arrived() ? backend_.control.shown : "");
        return tail(text, count);
    }
    std::optional<desktop::CaretText> around_caret(std::int32_t before, std::int32_t after) override {
        if (!backend_.control.after) {
            return std::nullopt;
        }
        return desktop::CaretText{tail(backend_.control.before, before),
                                  backend_.control.after->substr(0, static_cast<std::size_t>(after))};
    }

  private:
    FakeBackend& backend_;
};

}  // namespace

bool FakeBackend::keys_held(std::span<const desktop::KeyName> keys) {
    // The release instant itself counts as released, so the default of 0 ms means no key is held,
    // whatever `down` lists.
    if (clock_.elapsed() >= down_until) {
        return false;
    }
    return std::any_of(keys.begin(), keys.end(), [&](desktop::KeyName key) {
        return std::find(down.begin(), down.end(), key) != down.end();
    });
}

bool FakeBackend::arrived() const {
    // The delay runs from the Ctrl+V, not from the clipboard read, but a target that is not
    // scripted to read receives nothing. With `arrives` at 20 ms, this turns true at exactly 20 ms
    // after the chord.
    return read_after_chord && chord_at && clock_.now() >= *chord_at + control.arrives;
}

void FakeBackend::send_chord(const WriteKey&, desktop::Chord chord, desktop::Duration gap) {
    events.push_back(chord == desktop::Chord::CtrlV ? "ctrl+v" : "ctrl+c");
    if (chord == desktop::Chord::CtrlV) {
        // Stamped before the gap is slept, so the gap counts towards the read and arrival delays.
        chord_at = clock_.now();
        if (front_at_chord) {
            front = front_at_chord;
        }
    }
    clock_.sleep_for(gap);
}

void FakeBackend::click(int x, int y, desktop::Duration hold) {
    clicks.emplace_back(x, y);
    clock_.sleep_for(hold);
}

std::unique_ptr<desktop::GuardedClipboard> FakeBackend::set_guarded(std::string_view text,
                                                                    std::optional<std::string_view> html) {
    events.push_back("set_guarded");
    // The attempt is logged even when it fails, and the guarded text stays as it was.
    if (!clipboard_available) {
        return nullptr;
    }
    guarded_text = std::string(text);
    if (html) {
        guarded_html = std::string(*html);
    }
    return std::make_unique<FakeGuard>(*this);
}

bool FakeBackend::set_text(std::string_view text, std::optional<std::string_view>) {
    events.push_back("set_text " + std::string(text));
    return set_text_ok;
}

std::optional<std::string> FakeBackend::copy_selection(desktop::Duration timeout, desktop::Instant) {
    events.push_back("copy_selection");
    copy_timeouts.push_back(timeout);
    return copied;
}

desktop::FocusedTarget FakeBackend::focused_target(std::uint32_t pid) {
    events.push_back("focused_target");
    // Runs before the control is looked at, so whatever the hook changes in the script shows in
    // this very answer.
    if (on_focus_read) {
        on_focus_read();
    }
    desktop::FocusedTarget target;
    std::uint32_t owner = control.owner_pid == 0 ? pid : control.owner_pid;
    // A control owned by another process gives a default target, without text or length.
    if (owner != pid) {
        return target;
    }
    target.kind = control.kind;
    if (control.kind == desktop::FocusedTarget::Kind::Text) {
        auto text = std::make_unique<FakeTextTarget>(*this);
        // Measured before the move on the next line, which leaves `text` null.
        target.length_before = text->length();
        target.text = std::move(text);
    }
    return target;
}

desktop::Selection FakeBackend::selected_text(std::uint32_t) {
    events.push_back("selected_text");
    return selection;
}

bool FakeBackend::launch_uri(std::string_view uri) {
    launched.emplace_back(uri);
    return true;
}

}  // namespace tavorin::test
