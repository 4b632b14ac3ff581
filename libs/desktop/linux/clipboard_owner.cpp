/*
 * Runs a hidden X11 window on a thread of its own that owns CLIPBOARD, answers other clients'
 * requests for it and can put back what was there before. Callers' arguments are copied into a job
 * that call() queues, and the caller waits for the answer up to a deadline; loop() alternates
 * between X events and such jobs, so the display and the served data in State need no lock. The
 * job queue and the ReadWatch are shared between threads, each under its own mutex. A guarded
 * paste goes through set_guarded(), perhaps replace(), then restore() and close(), all with the
 * watch that the first one returned.
 */
#include "desktop/linux/clipboard_owner.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <X11/keysym.h>
#include <fmt/format.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <deque>
#include <future>
#include <system_error>
#include <thread>
#include <vector>

#include "core/base/log.h"
#include "core/base/text.h"
#include "desktop/linux/x11.h"

namespace tavorin::x11 {

namespace {
constexpr std::string_view kLog = "tavorin_agent_windows";

// An owner whose targets could not be read gives had_owner with no entries, which differs from no
// owner at all: put_back() takes the selection for the first and leaves it without an owner for
// the second.
struct Snapshot {
    bool had_owner = false;
    std::vector<TargetData> entries;
};

// One INCR send under way, keyed by requestor and property. It holds its own copy of the data, so
// a change of `served` in the middle does not mix two contents.
struct Transfer {
    Window requestor = None;
    Atom property = None;
    TargetData data;
    // Counted in bytes, not in items of the format.
    std::size_t offset = 0;
    bool finished = false;
    desktop::Instant deadline;
};

// Bytes that one item takes in client memory. Xlib passes format 32 as an array of long, so on
// 64-bit Linux 16 bytes are 2 items, not 4.
std::size_t item_size(int format) {
    return format == 32 ? sizeof(long) : format == 16 ? sizeof(short) : 1;
}

// ISO 8859-1 for the STRING target, when the text fits.
std::optional<std::string> latin1(std::string_view text) {
    // Decodes one code point at a time: U+00E9, two bytes in UTF-8, becomes the single byte E9,
    // while U+20AC gives none for the whole text.
    std::string out;
    for (std::size_t pos = 0; pos < text.size();) {
        char32_t c = text::next_code_point(text, pos);
        if (c > 0xFF) {
            return std::nullopt;
        }
        out.push_back(static_cast<char>(c));
    }
    return out;
}

// The server time of `asked`, from the server time `now` read at the steady instant `before`; later
// rather than earlier than the real one. None when the server's time could not be read.
std::optional<std::uint32_t> server_time_at(desktop::Instant asked, desktop::Instant before, Time now) {
    // CurrentTime is what server_time() returns after its time-out.
    if (now == CurrentTime) {
        return std::nullopt;
    }
    // With `now` at 5000 and `asked` 300 ms before `before`, the result is 4700. The subtraction
    // is unsigned and wraps as server times do: 100 less 300 gives 4294967096. An `asked` later
    // than `before` counts as no time ago.
    auto ago = std::chrono::duration_cast<std::chrono::milliseconds>(before - asked).count();
    return static_cast<std::uint32_t>(now) - static_cast<std::uint32_t>(std::max<long>(ago, 0));
}
}  // namespace

// One request to the thread. Its caller waits until `deadline`; a job whose caller gave up must not act,
// and one that acted in the meantime undoes it.
struct ClipboardOwner::Ticket {
    // The state leaves kWaiting once and then stays, so the caller and the job always agree on who
    // came first.
    enum : int { kWaiting, kAbandoned, kAnswered };
    desktop::Instant deadline;
    std::atomic<int> state{kWaiting};

    bool abandoned() const { return state.load() == kAbandoned; }
    // True when the caller takes the answer; false when it stopped waiting first.
    bool answer() {
        // A failed exchange puts the real state into `expected`. A second answer() therefore still
        // returns true, which call() needs after a job that has already answered by itself.
        int expected = kWaiting;
        return state.compare_exchange_strong(expected, kAnswered) || expected == kAnswered;
    }
    // True when the caller stopped waiting before the job answered.
    bool abandon() {
        // False means that the job answered first, so its result is on the way and the caller must
        // take it.
        int expected = kWaiting;
        return state.compare_exchange_strong(expected, kAbandoned) || expected == kAbandoned;
    }
};

// Held through a shared_ptr by both the ClipboardOwner and the thread, so a detached thread still
// has its state.
struct ClipboardOwner::State {
    ClipboardTiming timing;
    DisplayPtr display;
    Window window = None;
    Atom clipboard = None, primary = None, targets = None, timestamp = None, multiple = None, incr = None;
    Atom utf8 = None, text_atom = None, plain_utf8 = None, plain = None, html = None, hint = None;
    // data_property receives the answers to our conversions and changes its name after a failed
    // one; stamp_property is touched just to learn the server's time.
    Atom data_property = None, stamp_property = None;
    std::uint64_t abandoned_conversions = 0;
    // Stays -1 when the server lacks XFixes, and then foreign_changes does not move.
    int fixes_event = -1;

    // What we serve while we own CLIPBOARD.
    bool owned = false;
    // The time given when the selection was taken: serve() refuses requests stamped earlier and
    // returns it for TIMESTAMP.
    Time owner_time = CurrentTime;
    std::vector<TargetData> served;
    // The content from before the guarded text, kept from set_guarded() until close() so that
    // restore() can use it.
    Snapshot snapshot;
    // Identifies the guarded paste: replace(), restore() and close() do nothing to the clipboard
    // or this state when their watch is a different one.
    std::shared_ptr<ReadWatch> watch;
    // True while the guarded text is being offered. restore() clears it but leaves the watch, so
    // later reads of the restored content are not noted.
    bool guarded_live = false;
    // Counts changes of CLIPBOARD's owner to anything but our window; copy_selection() compares it
    // before and after its keystroke.
    std::uint64_t foreign_changes = 0;
    std::vector<Transfer> transfers;

    // Guards the queue alone; jobs run with it released.
    std::mutex queue_mutex;
    std::deque<std::function<void(State&)>> queue;
    int wake_fd = -1;
    std::atomic<bool> stop{false};
    std::thread thread;

    ~State() {
        if (wake_fd >= 0) {
            ::close(wake_fd);
        }
    }

    void wake() {
        std::uint64_t one = 1;
        // The result can be ignored: a non-blocking eventfd refuses a write only when its counter
        // is full, and then it is readable anyway.
        [[maybe_unused]] auto n = ::write(wake_fd, &one, sizeof one);
    }

    Display* d() { return display.get(); }

    // A plain function, with the State as its context, through which EventPump can pass events to
    // handle().
    static void on_other(void* context, XEvent& event) { static_cast<State*>(context)->handle(event); }

    // The targets that carry content. TARGETS, TIMESTAMP and the password hint are left out, so a
    // client that merely looks at what is offered does not count as having read the text.
    bool is_read_target(Atom target) const {
        return target == utf8 || target == text_atom || target == plain_utf8 || target == plain ||
               target == XA_STRING || target == html;
    }

    void handle(XEvent& event) {
        switch (event.type) {
            case SelectionRequest:
                serve(event.xselectionrequest);
                return;
            case SelectionClear:
                // Another client took the selection. Transfers already started go on from their
                // own copies.
                if (event.xselectionclear.selection == clipboard && event.xselectionclear.window == window) {
                    owned = false;
                    served.clear();
                }
                return;
            case PropertyNotify:
                // A requestor deletes the property when it has read a piece, which asks for the
                // next one. Deletions on our own window come from our own conversions.
                if (event.xproperty.window != window && event.xproperty.state == PropertyDelete) {
                    continue_transfer(event.xproperty.window, event.xproperty.atom);
                }
                return;
            default:
                break;
        }
        // The number of an extension's event is known at run time only, so it cannot be a case of
        // the switch.
        if (fixes_event >= 0 && event.type == fixes_event) {
            auto& notify = reinterpret_cast<XFixesSelectionNotifyEvent&>(event);
            // Our own takeovers do not count, but an owner that disappears does, since None
            // differs from our window.
            if (notify.selection == clipboard && notify.owner != window) {
                ++foreign_changes;
            }
        }
    }

    // Answers one request. The reply starts with no property, which means refusal, and names one
    // only after the data has been written there.
    void serve(const XSelectionRequestEvent& request) {
        XSelectionEvent reply = selection_reply(request, None);
        // Old clients send no property; by the ICCCM the target's name then serves as the
        // property.
        Atom property = request.property == None ? request.target : request.property;
        // A request stamped before we became owner was meant for the previous one. CurrentTime
        // carries no such information and is accepted.
        bool ours = request.selection == clipboard && owned &&
                    (request.time == CurrentTime || request.time >= owner_time);
        if (ours && request.target == targets) {
            // Has to be a list of long, because Xlib reads format 32 data in that size.
            std::vector<long> list = {static_cast<long>(targets), static_cast<long>(timestamp)};
            for (const auto& entry : served) {
                list.push_back(static_cast<long>(entry.target));
            }
            XChangeProperty(d(), request.requestor, property, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(list.data()), static_cast<int>(list.size()));
            reply.property = property;
        } else if (ours && request.target == timestamp) {
            long stamp = static_cast<long>(owner_time);
            XChangeProperty(d(), request.requestor, property, XA_INTEGER, 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(&stamp), 1);
            reply.property = property;
        } else if (ours) {
            // When no entry has the wanted target, the loop ends without setting the property and
            // the request is refused.
            for (const auto& entry : served) {
                if (entry.target != request.target) {
                    continue;
                }
                // A single property write is bounded by the server's largest request, so larger
                // data goes in pieces.
                if (entry.bytes.size() > timing.incr_threshold) {
                    start_transfer(request.requestor, property, entry);
                } else {
                    XChangeProperty(d(), request.requestor, property, entry.type, entry.format,
                                    PropModeReplace,
                                    reinterpret_cast<const unsigned char*>(entry.bytes.data()),
                                    static_cast<int>(entry.bytes.size() / item_size(entry.format)));
                }
                reply.property = property;
                // Noted when the data is asked for; for an INCR transfer that is before the first
                // piece has gone out.
                if (guarded_live && is_read_target(entry.target)) {
                    note_read(request.requestor);
                }
                break;
            }
        }
        // Sent last, since the requestor reads the property as soon as this arrives, and sent for
        // a refusal too, or the requestor would wait for nothing.
        XSendEvent(d(), request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
        XFlush(d());
    }

    // Only reads after the keystroke count: the front process's as the target's, another's apart, since
    // then the keys went to another window.
    void note_read(Window requestor) {
        if (!watch) {
            return;
        }
        desktop::Instant now = std::chrono::steady_clock::now();
        std::optional<std::uint32_t> expected;
        {
            std::lock_guard lock(watch->mutex);
            // Ignored before the watch is armed, before the armed instant, and after a first read
            // has been recorded.
            if (!watch->armed_at || now < *watch->armed_at || watch->read_at) {
                return;
            }
            // Copied out so that the mutex is not held while the X server is asked about the
            // requestor's process.
            expected = watch->reader_pid;
        }
        // Without an expected process any reader counts. A requestor whose process is unknown also
        // counts as the target, since just a known and different one is set apart.
        if (expected) {
            auto pid = window_pid(d(), requestor);
            if (pid && *pid != *expected) {
                log::debug(kLog, "clipboard: read by process {}, not the target", *pid);
                std::lock_guard lock(watch->mutex);
                // Keeps the first such read and wakes nobody: the target's own read may still
                // follow.
                if (!watch->other_read_at) {
                    watch->other_read_at = now;
                }
                return;
            }
        }
        {
            std::lock_guard lock(watch->mutex);
            watch->read_at = now;
        }
        watch->changed.notify_all();
    }

    // Begins an INCR transfer: the property first holds just the total size, and the requestor's
    // deletion of it asks for the first piece. Deletions are selected before the property is
    // written, so that none is missed.
    void start_transfer(Window requestor, Atom property, const TargetData& entry) {
        XSelectInput(d(), requestor, PropertyChangeMask);
        long size = static_cast<long>(entry.bytes.size());
        XChangeProperty(d(), requestor, property, incr, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&size), 1);
        // The 5 seconds are for each step, as continue_transfer() sets them anew with every piece.
        transfers.push_back({requestor, property, entry, 0, false, std::chrono::steady_clock::now() + 5s});
    }

    void continue_transfer(Window requestor, Atom property) {
        for (auto it = transfers.begin(); it != transfers.end(); ++it) {
            if (it->requestor != requestor || it->property != property) {
                continue;
            }
            // Pieces hold whole items: a threshold of 100 with 8-byte items gives 96. With 1-byte
            // items, 250 bytes go out as 100, 100, 50 and then 0.
            std::size_t unit = item_size(it->data.format);
            std::size_t chunk =
                std::min(timing.incr_threshold / unit * unit, it->data.bytes.size() - it->offset);
            XChangeProperty(d(), requestor, property, it->data.type, it->data.format, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(it->data.bytes.data() + it->offset),
                            static_cast<int>(chunk / unit));
            it->offset += chunk;
            it->deadline = std::chrono::steady_clock::now() + 5s;
            // The empty piece just written is the protocol's end mark, so the transfer ends one
            // deletion after its last data.
            if (chunk == 0) {
                XSelectInput(d(), requestor, NoEventMask);
                // This invalidates `it`, which is not used again because the method returns below.
                transfers.erase(it);
            }
            XFlush(d());
            return;
        }
    }

    // Drops the transfers of requestors that closed or stopped reading; they would never ask for
    // the last piece, and their copies of the data would stay.
    void drop_stale_transfers() {
        auto now = std::chrono::steady_clock::now();
        std::erase_if(transfers, [&](const Transfer& t) { return t.deadline < now; });
    }

    // How long the loop may sleep: until just past the first transfer's deadline, or for ever (-1)
    // when none is under way, since events and the wake descriptor end the wait.
    int wait_ms() const {
        if (transfers.empty()) {
            return -1;
        }
        desktop::Instant first = transfers.front().deadline;
        for (const Transfer& t : transfers) {
            first = std::min(first, t.deadline);
        }
        // Rounded up and one more added, so that poll() ends after the deadline and
        // drop_stale_transfers() finds it passed: 1200.4 ms left gives 1202. Waking early would
        // make the loop turn without dropping anything. A deadline already past gives 0.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(first - std::chrono::steady_clock::now());
        return static_cast<int>(std::clamp<long>(left.count() + 1, 0, INT_MAX));
    }

    // The server's time, from a change of our own window.
    Time server_time() {
        // Appending nothing leaves the property as it is but still causes a PropertyNotify, which
        // carries the server's time. It arrives because open() selected PropertyChangeMask on this
        // window.
        XChangeProperty(d(), window, stamp_property, XA_STRING, 8, PropModeAppend, nullptr, 0);
        EventPump pump(d(), &State::on_other, this);
        auto event = pump.wait(std::chrono::steady_clock::now() + timing.conversion, [&](const XEvent& e) {
            return e.type == PropertyNotify && e.xproperty.window == window &&
                   e.xproperty.atom == stamp_property;
        });
        return event ? event->xproperty.time : CurrentTime;
    }

    std::optional<TargetData> convert_from(Atom selection, Atom target, Time time, desktop::Instant until) {
        EventPump pump(d(), &State::on_other, this);
        auto data =
            convert(pump, d(), window, selection, target, data_property, time, timing.conversion, until);
        if (!data) {
            // An owner we stopped waiting for may still write into the property, a late piece of an
            // INCR transfer among others; the next conversion must never read it as its own answer.
            ++abandoned_conversions;
            // After the first failure the name is TAVORIN_CLIPBOARD_DATA_1, then _2 and so on. The
            // server keeps each atom until it resets, so a name is added on failure only.
            data_property =
                atom(d(), fmt::format("TAVORIN_CLIPBOARD_DATA_{}", abandoned_conversions).c_str());
        }
        return data;
    }

    // Every target of the current owner, all of them by one deadline (no later than `until`).
    Snapshot take_snapshot(Time time, desktop::Instant until) {
        Snapshot snap;
        Window owner = XGetSelectionOwner(d(), clipboard);
        if (owner == None) {
            return snap;
        }
        snap.had_owner = true;
        // Our own content is copied from memory, without a conversion.
        if (owner == window) {
            snap.entries = served;
            return snap;
        }
        // One deadline for the whole list, so an owner with many slow targets cannot add up one
        // conversion time-out after another.
        desktop::Instant deadline = std::min(std::chrono::steady_clock::now() + timing.snapshot, until);
        std::vector<Atom> wanted;
        if (auto list = convert_from(clipboard, targets, time, deadline)) {
            wanted = atoms_of(*list);
        } else {
            // Without a list of targets, the two common text ones are tried.
            wanted = {utf8, XA_STRING};
        }
        // These describe the selection or act on it instead of giving its content. DELETE, for
        // one, asks the owner to delete what is selected, so a blind conversion of every target
        // could destroy the user's data.
        Atom skip[] = {targets,
                       timestamp,
                       multiple,
                       atom(d(), "DELETE"),
                       atom(d(), "SAVE_TARGETS"),
                       atom(d(), "INSERT_SELECTION"),
                       atom(d(), "INSERT_PROPERTY")};
        for (Atom target : wanted) {
            if (std::find(std::begin(skip), std::end(skip), target) != std::end(skip) || target == None) {
                continue;
            }
            // An owner may list a target twice; it is converted once.
            if (std::any_of(snap.entries.begin(), snap.entries.end(),
                            [&](const TargetData& e) { return e.target == target; })) {
                continue;
            }
            // What was read so far is kept, so a snapshot can hold a part of the targets.
            if (std::chrono::steady_clock::now() >= deadline) {
                log::warn(kLog, "clipboard: snapshot stopped at its deadline");
                break;
            }
            // A target that gives no data is left out and the rest go on.
            if (auto data = convert_from(clipboard, target, time, deadline)) {
                snap.entries.push_back(std::move(*data));
            }
        }
        return snap;
    }

    // The selection's owner took it after `since` (a server time), by the TIMESTAMP it answers.
    bool taken_since(Atom selection, std::optional<std::uint32_t> since, Time time, desktop::Instant until) {
        // With no time to compare, the answer is no, and the caller does not take the selection as
        // new.
        if (!since) {
            return false;
        }
        auto data = convert_from(selection, timestamp, time, until);
        // Format 32 data comes as long, so a value needs sizeof(long) bytes, not 4.
        if (!data || data->format != 32 || data->bytes.size() < sizeof(long)) {
            return false;
        }
        long value = 0;
        std::memcpy(&value, data->bytes.data(), sizeof(long));
        // Server times are 32-bit milliseconds that wrap around.
        auto taken = static_cast<std::uint32_t>(value);
        // The signed difference holds across the wrap: `since` 4294967290 and `taken` 10 differ by
        // 16, which is later. Equal times do not count as later.
        return static_cast<std::int32_t>(taken - *since) > 0;
    }

    // A window whose process is unknown does not match, unlike in note_read().
    bool window_pid_is(Window w, std::uint32_t pid) {
        auto owner_pid = window_pid(d(), w);
        return owner_pid && *owner_pid == pid;
    }

    // Another client owns CLIPBOARD, of the front process when that one is known.
    bool owned_by_front(std::optional<std::uint32_t> front_pid) {
        Window owner = XGetSelectionOwner(d(), clipboard);
        return owner != None && owner != window && (!front_pid || window_pid_is(owner, *front_pid));
    }

    // XSetSelectionOwner() reports nothing, and the server ignores a time earlier than the
    // selection's last change, so the owner is asked for afterwards. With CurrentTime the server
    // uses its own time, and the owner_time of 0 makes serve() refuse no request for being early.
    bool take_ownership(Time time) {
        XSetSelectionOwner(d(), clipboard, window, time);
        owned = XGetSelectionOwner(d(), clipboard) == window;
        owner_time = time;
        return owned;
    }

    std::vector<TargetData> text_entries(std::string_view text,
                                         std::optional<std::string_view> html_fragment) {
        std::vector<TargetData> entries;
        std::string bytes(text);
        entries.push_back({utf8, utf8, 8, bytes});
        entries.push_back({plain_utf8, plain_utf8, 8, bytes});
        // The target TEXT lets the owner choose the encoding, so here the type differs from the
        // target and names UTF-8.
        entries.push_back({text_atom, utf8, 8, bytes});
        entries.push_back({plain, plain, 8, bytes});
        // STRING is offered only when every character fits; otherwise a client has to take one of
        // the UTF-8 targets.
        if (auto narrow = latin1(text)) {
            entries.push_back({XA_STRING, XA_STRING, 8, *narrow});
        }
        if (html_fragment) {
            entries.push_back({html, html, 8, std::string(*html_fragment)});
        }
        // Clipboard managers and history keep nothing marked so.
        entries.push_back({hint, hint, 8, "secret"});
        return entries;
    }

    // Puts back what was there: the snapshot, or no owner at all.
    void put_back(const Snapshot& snap) {
        // A fresh time, because an old one could be earlier than the selection's last change and
        // be ignored.
        Time time = server_time();
        if (snap.had_owner) {
            // The earlier owner does not get the selection back: this window serves the copied
            // bytes in its place.
            served = snap.entries;
            take_ownership(time);
        } else {
            served.clear();
            XSetSelectionOwner(d(), clipboard, None, time);
            owned = false;
        }
    }

    // Runs jobs until none is left, since several wake-ups may have merged into one.
    void run_queue() {
        while (true) {
            std::function<void(State&)> job;
            {
                std::lock_guard lock(queue_mutex);
                if (queue.empty()) {
                    return;
                }
                job = std::move(queue.front());
                queue.pop_front();
            }
            // Called with the mutex released, so that callers can queue more during a long job.
            job(*this);
        }
    }

    void loop() {
        while (!stop) {
            while (XPending(d()) > 0) {
                XEvent event;
                XNextEvent(d(), &event);
                handle(event);
            }
            run_queue();
            drop_stale_transfers();
            // Flushes, and catches events that the jobs' round trips read into the queue: the socket
            // would not report those.
            if (XEventsQueued(d(), QueuedAfterFlush) > 0) {
                continue;
            }
            // A job queued after run_queue() has already raised the eventfd's counter, so poll()
            // returns at once and the job does not wait for an X event.
            pollfd fds[2] = {{ConnectionNumber(d()), POLLIN, 0}, {wake_fd, POLLIN, 0}};
            poll(fds, 2, wait_ms());
            if (fds[1].revents & POLLIN) {
                // One read sets the counter back to 0, however many wake() calls raised it.
                std::uint64_t count = 0;
                [[maybe_unused]] auto n = ::read(wake_fd, &count, sizeof count);
            }
        }
    }

    // Runs on the owner thread before loop(). False means no display.
    bool open() {
        display = open_display();
        if (!display) {
            return false;
        }
        // A requestor's window can vanish before we write to it, and Xlib's default handler ends
        // the process on such an error.
        ignore_errors_of(d());
        Window root = DefaultRootWindow(d());
        // Never mapped, so never seen; it is there to own the selection and to hold the
        // properties.
        window = XCreateSimpleWindow(d(), root, -10, -10, 1, 1, 0, 0, 0);
        XSelectInput(d(), window, PropertyChangeMask);
        clipboard = atom(d(), "CLIPBOARD");
        primary = XA_PRIMARY;
        targets = atom(d(), "TARGETS");
        timestamp = atom(d(), "TIMESTAMP");
        multiple = atom(d(), "MULTIPLE");
        incr = atom(d(), "INCR");
        utf8 = atom(d(), "UTF8_STRING");
        text_atom = atom(d(), "TEXT");
        plain_utf8 = atom(d(), "text/plain;charset=utf-8");
        plain = atom(d(), "text/plain");
        html = atom(d(), "text/html");
        hint = atom(d(), "x-kde-passwordManagerHint");
        data_property = atom(d(), "TAVORIN_CLIPBOARD_DATA");
        stamp_property = atom(d(), "TAVORIN_CLIPBOARD_TIME");
        int event_base = 0;
        int error_base = 0;
        if (XFixesQueryExtension(d(), &event_base, &error_base)) {
            fixes_event = event_base + XFixesSelectionNotify;
            // Destroyed windows and closed clients are included, so an owner that just exits also
            // counts as a change.
            XFixesSelectSelectionInput(d(), root, clipboard,
                                       XFixesSetSelectionOwnerNotifyMask |
                                           XFixesSelectionWindowDestroyNotifyMask |
                                           XFixesSelectionClientCloseNotifyMask);
        }
        // Waits until the server has handled all of this, before the thread is reported as ready.
        XSync(d(), False);
        return true;
    }
};

namespace {
// Held during the whole start, so callers that come together get one owner. A failed start stores
// nothing, and the next call tries again.
std::mutex instance_mutex;
std::shared_ptr<ClipboardOwner> the_instance;
}  // namespace

ClipboardOwner::ClipboardOwner(const ClipboardTiming& timing)
    : timing_(timing), state_(std::make_shared<State>()) {
    state_->timing = timing;
}

ClipboardOwner::~ClipboardOwner() {
    // Set before the wake-up, so that the loop sees it when poll() returns.
    state_->stop = true;
    if (state_->wake_fd >= 0) {
        state_->wake();
    }
    // Not joinable when no thread was started or instance() detached it.
    if (state_->thread.joinable()) {
        state_->thread.join();
    }
}

std::shared_ptr<ClipboardOwner> ClipboardOwner::instance(const ClipboardTiming& timing) {
    std::lock_guard lock(instance_mutex);
    // The timing of later calls is not used: the first successful one decides.
    if (the_instance) {
        return the_instance;
    }
    std::shared_ptr<ClipboardOwner> owner(new ClipboardOwner(timing));
    State& state = *owner->state_;
    state.wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (state.wake_fd < 0) {
        return nullptr;
    }
    // Shared with the thread, which may still set the value after this function gave up waiting.
    auto started = std::make_shared<std::promise<bool>>();
    auto ready = started->get_future();
    std::shared_ptr<State> shared = owner->state_;
    try {
        state.thread = std::thread([shared, started] {
            pthread_setname_np(pthread_self(), "clipboard-owner");
            bool ok = shared->open();
            started->set_value(ok);
            if (ok) {
                shared->loop();
            }
        });
    } catch (const std::system_error& e) {
        // No owner: the paste fails as without a display, and its caller keeps the text.
        log::warn(kLog, "clipboard: no thread for the owner ({})", e.what());
        return nullptr;
    }
    if (ready.wait_for(timing.start) != std::future_status::ready) {
        // A server that never answers would hold a join for ever; the thread keeps its own state
        // and ends on the stop flag once it gets that far.
        log::warn(kLog, "clipboard: owner thread did not start");
        state.thread.detach();
        return nullptr;
    }
    if (!ready.get()) {
        log::warn(kLog, "clipboard: owner thread did not start");
        return nullptr;  // the destructor stops and joins the thread
    }
    the_instance = owner;
    return the_instance;
}

// Queues a job for the owner thread and waits for its result; none when the deadline passes first.
// WhenAbandoned says whether a job that starts after that is skipped or still run.
template <typename R>
std::optional<R> ClipboardOwner::call(std::function<R(State&, Ticket&)> job, WhenAbandoned when_abandoned) {
    // std::function must be copyable and a promise is not, so the job holds it by pointer. This
    // also keeps it alive when the caller leaves first.
    auto promise = std::make_shared<std::promise<R>>();
    auto future = promise->get_future();
    auto ticket = std::make_shared<Ticket>();
    ticket->deadline = std::chrono::steady_clock::now() + timing_.command;
    {
        std::lock_guard lock(state_->queue_mutex);
        state_->queue.push_back([promise, ticket, job = std::move(job), when_abandoned](State& s) {
            if (when_abandoned == WhenAbandoned::Skip && ticket->abandoned()) {
                promise->set_value(R{});  // nobody reads it
                return;
            }
            R result = job(s, *ticket);
            // Before set_value(), so a caller that reaches its deadline between the two finds the
            // answer given and waits for it instead of reporting a failure.
            ticket->answer();
            promise->set_value(std::move(result));
        });
    }
    state_->wake();
    // abandon() is tried only after a time-out, and when it fails the job has answered, so get()
    // below returns shortly.
    if (future.wait_until(ticket->deadline) != std::future_status::ready && ticket->abandon()) {
        log::warn(kLog, "clipboard: owner thread did not answer in time");
        return std::nullopt;
    }
    return future.get();
}

std::shared_ptr<ReadWatch> ClipboardOwner::set_guarded(std::string_view text,
                                                       std::optional<std::string_view> html) {
    // Copied because the job can outlive this call, and the caller's text with it.
    std::string copy(text);
    std::optional<std::string> html_copy;
    if (html) {
        html_copy = std::string(*html);
    }
    auto result = call<std::shared_ptr<ReadWatch>>(
        [copy, html_copy](State& s, Ticket& ticket) -> std::shared_ptr<ReadWatch> {
            // Taken before the snapshot and used for the ownership below: if another client takes
            // the clipboard while the snapshot is read, this time is too old, the server ignores
            // our request, and the other content stays.
            Time time = s.server_time();
            Snapshot snap = s.take_snapshot(time, ticket.deadline);
            // The paste already failed for its caller: the dictated text must not stay on the clipboard.
            if (ticket.abandoned()) {
                return nullptr;
            }
            std::optional<std::string_view> fragment;
            if (html_copy) {
                fragment = *html_copy;
            }
            s.served = s.text_entries(copy, fragment);
            if (!s.take_ownership(time)) {
                s.served.clear();
                return nullptr;
            }
            s.snapshot = std::move(snap);
            // A new watch for each paste, so an older one can no longer replace or restore
            // anything.
            s.watch = std::make_shared<ReadWatch>();
            s.guarded_live = true;
            // The caller may have given up since the check above. answer() settles it in one step:
            // either the caller receives the watch, or the clipboard is put back here.
            if (!ticket.answer()) {
                s.watch.reset();
                s.guarded_live = false;
                s.put_back(s.snapshot);
                s.snapshot = {};
                return nullptr;
            }
            return s.watch;
        },
        WhenAbandoned::Skip);
    return result.value_or(nullptr);
}

bool ClipboardOwner::replace(const std::shared_ptr<ReadWatch>& watch, std::string_view text,
                             std::optional<std::string_view> html) {
    std::string copy(text);
    std::optional<std::string> html_copy;
    if (html) {
        html_copy = std::string(*html);
    }
    return call<bool>(
               [watch, copy, html_copy](State& s, Ticket&) {
                   // `owned` may still be true while a SelectionClear waits unread, so the server
                   // is asked as well. Text of another program is not overwritten.
                   if (s.watch != watch || !s.guarded_live || !s.owned ||
                       XGetSelectionOwner(s.d(), s.clipboard) != s.window) {
                       return false;
                   }
                   std::optional<std::string_view> fragment;
                   if (html_copy) {
                       fragment = *html_copy;
                   }
                   // The snapshot is left alone, so restore() still brings back the content from
                   // before the first guarded text.
                   s.served = s.text_entries(copy, fragment);
                   // Taken again so that the applications, which keep the targets of an owner, ask anew.
                   return s.take_ownership(s.server_time());
               },
               WhenAbandoned::Skip)
        .value_or(false);
}

bool ClipboardOwner::restore(const std::shared_ptr<ReadWatch>& watch) {
    // Still done when its caller gave up: the user's content is what should be there.
    return call<bool>(
               [watch](State& s, Ticket&) {
                   if (s.watch != watch || !s.guarded_live) {
                       return false;
                   }
                   // Cleared before the check below, so a second restore() does nothing, whatever
                   // this one finds.
                   s.guarded_live = false;
                   // Somebody took the clipboard since the guarded text was set: theirs stays.
                   if (!s.owned || XGetSelectionOwner(s.d(), s.clipboard) != s.window) {
                       return false;
                   }
                   s.put_back(s.snapshot);
                   return true;
               },
               WhenAbandoned::Run)
        .value_or(false);
}

void ClipboardOwner::close(const std::shared_ptr<ReadWatch>& watch) {
    call<bool>(
        [watch](State& s, Ticket&) {
            // A close() that comes late must not end a newer paste. The clipboard's content itself
            // is not touched.
            if (s.watch == watch) {
                s.watch.reset();
                s.guarded_live = false;
                s.snapshot = {};
            }
            return true;
        },
        WhenAbandoned::Run);
}

bool ClipboardOwner::set_text(std::string_view text, std::optional<std::string_view> html) {
    std::string copy(text);
    std::optional<std::string> html_copy;
    if (html) {
        html_copy = std::string(*html);
    }
    return call<bool>(
               [copy, html_copy](State& s, Ticket&) {
                   std::optional<std::string_view> fragment;
                   if (html_copy) {
                       fragment = *html_copy;
                   }
                   // Ends a guarded paste under way, so its restore() cannot overwrite this text.
                   s.watch.reset();
                   s.guarded_live = false;
                   s.served = s.text_entries(copy, fragment);
                   return s.take_ownership(s.server_time());
               },
               WhenAbandoned::Skip)
        .value_or(false);
}

std::optional<std::string> ClipboardOwner::copy_selection(desktop::Duration timeout,
                                                          std::optional<std::uint32_t> front_pid,
                                                          bool terminal, desktop::Instant asked) {
    auto answer = call<std::optional<std::string>>(
        [timeout, front_pid, terminal, asked](State& s, Ticket& ticket) -> std::optional<std::string> {
            const desktop::Instant read_at = std::chrono::steady_clock::now();
            Time time = s.server_time();
            // PRIMARY keeps the last selection after it was cleared on screen (a click elsewhere in a
            // browser): it is taken only from a terminal, which reads Ctrl+C as an interrupt, or when its
            // owner took it after the user asked.
            Window primary_owner = XGetSelectionOwner(s.d(), s.primary);
            // With the front process unknown, PRIMARY is not used at all.
            if (primary_owner != None && front_pid && s.window_pid_is(primary_owner, *front_pid) &&
                (terminal ||
                 s.taken_since(s.primary, server_time_at(asked, read_at, time), time, ticket.deadline))) {
                if (auto data = s.convert_from(s.primary, s.utf8, time, ticket.deadline);
                    data && !text::trim(data->bytes).empty()) {
                    return data->bytes;
                }
            }
            Snapshot snap = s.take_snapshot(time, ticket.deadline);
            // The snapshot may have taken long, so this is checked again just before the
            // keystroke.
            if (ticket.abandoned()) {
                return std::nullopt;
            }
            // Read after the snapshot, whose waits can handle events too, so only changes from
            // here on count as the copy.
            std::uint64_t before = s.foreign_changes;
            press_ctrl_chord(s.d(), XK_c, [] { std::this_thread::sleep_for(20ms); });
            EventPump pump(s.d());
            // Handles each event and then looks at the count, so other clients are still served
            // during the wait.
            auto changed = [&](XEvent& e) {
                s.handle(e);
                return s.foreign_changes != before;
            };
            std::optional<std::string> text;
            bool restore = false;
            if (pump.wait(std::chrono::steady_clock::now() + timeout, changed)) {
                // Only lets the events of the next 30 ms be handled: no event is awaited.
                (void)pump.wait(std::chrono::steady_clock::now() + 30ms, [&](XEvent& e) {
                    s.handle(e);
                    return false;
                });
                // Needs a fresh time: the new owner took the clipboard after `time` and may refuse
                // a request stamped earlier, as serve() does.
                if (auto data = s.convert_from(s.clipboard, s.utf8, s.server_time(), ticket.deadline)) {
                    text = data->bytes;
                }
                // Set even when the text could not be read, since the clipboard was replaced
                // either way.
                restore = true;
            } else if (pump.wait(std::chrono::steady_clock::now() + s.timing.late_copy, changed)) {
                // The application copied after all, too late to be read; a change of another program
                // in the meantime stays.
                restore = s.owned_by_front(front_pid);
            }
            // The copy replaced the user's clipboard: put it back.
            if (restore) {
                s.put_back(snap);
            }
            return text;
        },
        // A late Ctrl+C would reach whatever window is in front by then.
        WhenAbandoned::Skip);
    // A time-out and a copy that gave no text look the same to the caller.
    return answer.value_or(std::nullopt);
}

}  // namespace tavorin::x11
