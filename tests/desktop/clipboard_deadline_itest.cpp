// The clipboard thread against slow peers: a previous owner that never finishes its answer, one that
// writes pieces long after it was given up on, a copy that comes after its time-out, a paste queued
// behind a long copy. Short time-outs for the whole
// process (the clipboard thread takes the timings of its first user).
#include <X11/keysym.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <thread>

#include "desktop/linux/linux_backend.h"
#include "desktop/paste.h"
#include "desktop/reader.h"
#include "desktop/support/test_app.h"
#include "support/write_keys.h"

using namespace tavorin;
using namespace std::chrono_literals;

namespace {

const std::string kUser = "presse-papiers de l'utilisateur";
using Clock = std::chrono::steady_clock;

// A second X client of the test's own on its own thread: a window that can be focused, an owner of
// CLIPBOARD whose custom target trickles out in INCR pieces, an application whose Ctrl+C copies late, an
// owner of PRIMARY that keeps it whatever it shows (as a browser does once its selection was cleared).
class Peer {
  public:
    struct Options {
        std::string text = "texte du pair";  // its UTF8_STRING while it owns CLIPBOARD or PRIMARY
        bool own_clipboard = false;
        bool own_primary = false;  // taken as it starts, at the server's time, which it answers as TIMESTAMP
        Clock::duration trickle_for{};              // how long its custom target goes on in pieces
        std::optional<Clock::duration> copy_after;  // takes CLIPBOARD this long after Ctrl+C
        // Sends the first piece of its custom target, then nothing in time, then from this long after it
        // piece after piece into the property it was given, whatever the requestor does.
        std::optional<Clock::duration> stray_after;
    };

    explicit Peer(Options options) : options_(std::move(options)), display_(x11::open_display()) {
        Display* d = display_.get();
        window_ = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 50, 50, 0, 0, 0);
        XSelectInput(d, window_, KeyPressMask | PropertyChangeMask);
        XMapWindow(d, window_);
        clipboard_ = x11::atom(d, "CLIPBOARD");
        targets_ = x11::atom(d, "TARGETS");
        timestamp_ = x11::atom(d, "TIMESTAMP");
        utf8_ = x11::atom(d, "UTF8_STRING");
        slow_ = x11::atom(d, "application/x-tavorin-slow");
        incr_ = x11::atom(d, "INCR");
        if (options_.own_clipboard) {
            XSetSelectionOwner(d, clipboard_, window_, CurrentTime);
        }
        if (options_.own_primary) {
            // The server's time, from a change of its own window, as an owner should take a selection.
            Atom stamp = x11::atom(d, "TAVORIN_PEER_TIME");
            XChangeProperty(d, window_, stamp, XA_STRING, 8, PropModeAppend, nullptr, 0);
            XEvent event;
            XWindowEvent(d, window_, PropertyChangeMask, &event);
            primary_time_ = event.xproperty.time;
            XSetSelectionOwner(d, XA_PRIMARY, window_, primary_time_);
        }
        XSync(d, False);
        thread_ = std::thread([this] { run(); });
    }
    ~Peer() {
        stop_ = true;
        thread_.join();
    }

    Window window() const { return window_; }
    bool saw_copy_key() const { return saw_copy_key_; }
    bool copied() const { return copied_; }
    bool sent_stray() const { return strays_ > 0; }

  private:
    void run() {
        Display* d = display_.get();
        while (!stop_) {
            while (XPending(d) > 0) {
                XEvent event;
                XNextEvent(d, &event);
                handle(event);
            }
            auto now = Clock::now();
            if (copy_at_ && now >= *copy_at_) {
                copy_at_.reset();
                XSetSelectionOwner(d, clipboard_, window_, CurrentTime);
                copied_ = true;
            }
            if (piece_at_ && now >= *piece_at_) {
                piece_at_.reset();
                send_piece();
            }
            if (stray_at_ && now >= *stray_at_) {
                static const unsigned char kStray[] = "STRAY";
                XChangeProperty(d, requestor_, property_, slow_, 8, PropModeReplace, kStray, 5);
                ++strays_;
            }
            XFlush(d);
            pollfd fd{ConnectionNumber(d), POLLIN, 0};
            poll(&fd, 1, 5);
        }
    }

    void handle(XEvent& event) {
        if (event.type == KeyPress && XLookupKeysym(&event.xkey, 0) == XK_c &&
            (event.xkey.state & ControlMask) != 0) {
            saw_copy_key_ = true;
            if (options_.copy_after) {
                copy_at_ = Clock::now() + *options_.copy_after;
            }
        } else if (event.type == SelectionRequest) {
            answer(event.xselectionrequest);
        } else if (event.type == PropertyNotify && event.xproperty.window == requestor_ &&
                   event.xproperty.atom == property_ && event.xproperty.state == PropertyDelete) {
            if (!options_.stray_after) {
                // Each piece a little after the previous one was taken: always within a step's wait.
                piece_at_ = Clock::now() + 100ms;
            } else if (!stray_at_) {
                piece_at_ = Clock::now();
                stray_at_ = Clock::now() + *options_.stray_after;
            }
        }
    }

    void answer(const XSelectionRequestEvent& request) {
        Display* d = display_.get();
        XSelectionEvent reply = x11::selection_reply(request, request.property);
        if (request.target == targets_) {
            long list[] = {static_cast<long>(targets_), static_cast<long>(utf8_), static_cast<long>(slow_)};
            XChangeProperty(d, request.requestor, request.property, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(list), 3);
        } else if (request.target == timestamp_ && request.selection == XA_PRIMARY) {
            long time = static_cast<long>(primary_time_);
            XChangeProperty(d, request.requestor, request.property, XA_INTEGER, 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(&time), 1);
        } else if (request.target == utf8_) {
            XChangeProperty(d, request.requestor, request.property, utf8_, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(options_.text.data()),
                            static_cast<int>(options_.text.size()));
        } else if (request.target == slow_) {
            requestor_ = request.requestor;
            property_ = request.property;
            trickle_end_ = Clock::now() + options_.trickle_for;
            XSelectInput(d, requestor_, PropertyChangeMask);
            long size = 1 << 20;
            XChangeProperty(d, requestor_, property_, incr_, 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(&size), 1);
        } else {
            reply.property = None;
        }
        XSendEvent(d, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    }

    void send_piece() {
        // An empty piece ends the transfer.
        bool last = Clock::now() >= trickle_end_;
        const unsigned char byte = 'x';
        XChangeProperty(display_.get(), requestor_, property_, slow_, 8, PropModeReplace, &byte,
                        last ? 0 : 1);
    }

    Options options_;
    x11::DisplayPtr display_;
    Window window_ = None;
    Atom clipboard_ = None, targets_ = None, timestamp_ = None, utf8_ = None, slow_ = None, incr_ = None;
    Time primary_time_ = CurrentTime;
    Window requestor_ = None;
    Atom property_ = None;
    Clock::time_point trickle_end_;
    std::optional<Clock::time_point> copy_at_, piece_at_, stray_at_;
    std::atomic<bool> stop_{false}, saw_copy_key_{false}, copied_{false};
    std::atomic<int> strays_{0};
    std::thread thread_;
};

desktop::LinuxTiming short_timing() {
    desktop::LinuxTiming timing;
    timing.clipboard.conversion = 250ms;
    timing.clipboard.snapshot = 500ms;
    timing.clipboard.command = 1000ms;
    timing.clipboard.late_copy = 1000ms;
    return timing;
}

class SlowPeerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        backend_ = desktop::make_linux_backend(short_timing());
        ASSERT_TRUE(backend_) << "no X display";
        // Nobody's PRIMARY: the copy goes through Ctrl+C.
        XSetSelectionOwner(x_.display(), XA_PRIMARY, None, CurrentTime);
        XSync(x_.display(), False);
    }

    void in_front(const Peer& peer) {
        x_.focus(peer.window());
        ASSERT_TRUE(test::eventually([&] {
            auto front = backend_->front_process();
            return front && front->pid == static_cast<std::uint32_t>(getpid());
        }));
    }

    paste::InsertReport paste(std::string_view text) {
        paste::InsertOptions options;
        options.read_wait_local = 300ms;
        return paste::paste(test::write_key(), *backend_, desktop::system_clock(), text, std::nullopt, options);
    }

    std::optional<std::string> clipboard_text() {
        auto text = x_.clipboard("UTF8_STRING");
        return text ? std::optional<std::string>(text->bytes) : std::nullopt;
    }

    std::unique_ptr<desktop::Backend> backend_;
    test::XSession x_;
};

}  // namespace

TEST_F(SlowPeerTest, PreviousOwnerThatNeverFinishesItsAnswerDoesNotHoldThePaste) {
    Peer owner({.text = kUser, .own_clipboard = true, .trickle_for = 1500ms});
    in_front(owner);
    // The snapshot gives up on the endless target in time, and the paste goes on.
    paste::InsertReport first = paste("Bonjour");
    EXPECT_EQ(first.kind, paste::InsertKind::NotPasted);
    EXPECT_EQ(first.clipboard_restored, true);
    // The next paste finds the user's text, not the dictated one.
    paste::InsertReport second = paste("Deuxième");
    EXPECT_EQ(second.kind, paste::InsertKind::NotPasted);
    EXPECT_EQ(clipboard_text(), kUser);
}

TEST_F(SlowPeerTest, LatePiecesOfAnAbandonedTransferNeverReachTheNextConversion) {
    Peer stray({.own_clipboard = true, .trickle_for = 10s, .stray_after = 400ms});
    in_front(stray);
    EXPECT_EQ(paste("Bonjour").clipboard_restored, true);
    ASSERT_TRUE(test::eventually([&] { return stray.sent_stray(); }, 5000ms));

    // The next owner's custom target comes in INCR pieces of its own while the strays go on.
    constexpr std::size_t size = 300 * 1024 + 5;
    test::TestApp owner({"--own-clipboard", "--large-custom", std::to_string(size)});
    ASSERT_TRUE(owner.started());
    ASSERT_TRUE(test::eventually([&] { return clipboard_text() == "texte précédent"; }));
    EXPECT_EQ(paste("Deuxième").clipboard_restored, true);
    // What the clipboard serves now is the copy the paste put back.
    auto custom = x_.clipboard("application/x-tavorin-test");
    ASSERT_TRUE(custom);
    ASSERT_EQ(custom->bytes.size(), size);
    for (std::size_t k = 0; k < size; ++k) {
        if (custom->bytes[k] != static_cast<char>(k * 7 % 256)) {
            FAIL() << "byte " << k << " differs";
        }
    }
}

TEST_F(SlowPeerTest, PasteWhoseCallerGaveUpNeverTakesTheClipboard) {
    ASSERT_TRUE(desktop::copy(*backend_, kUser));
    Peer app({});
    in_front(app);
    // A copy that keeps the thread longer than a paste waits for it.
    std::thread copier([&] { backend_->copy_selection(1500ms, Clock::now()); });
    ASSERT_TRUE(test::eventually([&] { return app.saw_copy_key(); }));
    paste::InsertReport late = paste("Bonjour");
    copier.join();
    EXPECT_EQ(late.kind, paste::InsertKind::ClipboardUnavailable);
    // Once the thread is free again, the next paste finds the user's text.
    EXPECT_TRUE(
        test::eventually([&] { return paste("Deuxième").kind == paste::InsertKind::NotPasted; }, 10000ms));
    EXPECT_EQ(clipboard_text(), kUser);
}

TEST_F(SlowPeerTest, CopyAfterItsTimeOutIsUndone) {
    ASSERT_TRUE(desktop::copy(*backend_, kUser));
    Peer app({.text = "copie tardive", .copy_after = 500ms});
    in_front(app);
    EXPECT_FALSE(backend_->copy_selection(200ms, Clock::now()));
    ASSERT_TRUE(test::eventually([&] { return app.copied(); }, 5000ms));
    EXPECT_TRUE(test::eventually([&] { return clipboard_text() == kUser; }, 5000ms));
}

// Ctrl+Alt+C after the selection was cleared on screen: PRIMARY still holds the last one. It counts only
// when its owner took it after the request; else the copy goes through Ctrl+C, which finds nothing.
TEST_F(SlowPeerTest, PrimaryTakenBeforeTheRequestIsNotTheSelection) {
    struct Case {
        std::string_view name;
        bool taken_before;
    };
    const Case cases[] = {
        {"taken before the request, nothing shown", true},
        {"taken after the request", false},
    };
    ASSERT_TRUE(desktop::copy(*backend_, kUser));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<Peer> app;
        Clock::time_point asked;
        if (c.taken_before) {
            app.emplace(Peer::Options{.text = "ancienne ligne", .own_primary = true});
            // The server counts whole milliseconds.
            std::this_thread::sleep_for(20ms);
            asked = Clock::now();
        } else {
            asked = Clock::now();
            std::this_thread::sleep_for(20ms);
            app.emplace(Peer::Options{.text = "ligne choisie", .own_primary = true});
        }
        in_front(*app);
        std::optional<std::string> copied = backend_->copy_selection(200ms, asked);
        if (c.taken_before) {
            EXPECT_EQ(copied, std::nullopt);
            EXPECT_TRUE(app->saw_copy_key()) << "asked through Ctrl+C";
        } else {
            EXPECT_EQ(copied, "ligne choisie");
            EXPECT_FALSE(app->saw_copy_key());
        }
        EXPECT_EQ(clipboard_text(), kUser);
    }
}
