#pragma once
// The real agent's windows on the X server: found by _NET_WM_PID, the one with the keyboard, and what
// the screen shows of them. Header only, for the programs that run the agent; tests include gtest
// before it (Xlib's macros).
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <sys/types.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "desktop/support/test_app.h"
#include "peers/fake_browser.h"
#include "shell/support/x11_probe.h"
#include "shell/support/x11_windows.h"
#include "support/eventually.h"

namespace tavorin::test {

// The agent's first viewable window, of that size when one is given.
inline std::optional<Shown> agent_window(Display* display, pid_t agent, int width = 0, int height = 0) {
    for (const Shown& shown : agent_windows(display, agent)) {
        if ((width == 0 || shown.width == width) && (height == 0 || shown.height == height)) {
            return shown;
        }
    }
    return std::nullopt;
}

// The widget's window, whatever its phase: the agent's top-level window that is neither a pop-up menu
// nor the 500 × 620 set-up window, and that passes `also` when one is given (painted, say).
inline std::optional<Shown> agent_widget(Display* display, pid_t agent,
                                         const std::function<bool(const Shown&)>& also = {}) {
    for (const Shown& shown : agent_windows(display, agent)) {
        if (!shown.override_redirect && !(shown.width == 500 && shown.height == 620) &&
            (!also || also(shown))) {
            return shown;
        }
    }
    return std::nullopt;
}

// A pop-up menu of the agent on the screen, other than `other` (the menu it was opened from). The web
// view's hover text over the widget is a pop-up of the agent too, tall enough for a menu when it wraps:
// it is no menu.
inline std::optional<Shown> popped_menu(Display* display, pid_t agent, Window other = 0) {
    // From the top of the stack: the menu just popped is above any older pop-up still shown.
    std::vector<Shown> windows = agent_windows(display, agent);
    for (auto it = windows.rbegin(); it != windows.rend(); ++it) {
        const Shown& shown = *it;
        if (shown.override_redirect && shown.window != other && shown.x >= 0 && shown.height > 40 &&
            window_type(display, shown.window) != "_NET_WM_WINDOW_TYPE_TOOLTIP") {
            return shown;
        }
    }
    return std::nullopt;
}

// Clicks at (x, y) until a menu of the agent pops up and stays. A loaded machine may take a click before
// the page listens, and then nothing opens; or it may open the menu so late that the next click falls
// on it and closes it. So a menu that shows before the next click is taken, and a menu counts only once
// it is still there a moment later.
inline std::optional<Shown> click_for_menu(const XProbe& probe, Display* display, pid_t agent, int x, int y,
                                           unsigned button, Window other = 0) {
    using namespace std::chrono_literals;
    for (int attempt = 0; attempt < 3; ++attempt) {
        std::optional<Shown> menu = popped_menu(display, agent, other);
        if (!menu) {
            probe.move_pointer(x, y);
            std::this_thread::sleep_for(300ms);
            probe.button(button, true);
            probe.button(button, false);
            eventually([&] { return (menu = popped_menu(display, agent, other)).has_value(); }, 15s);
        }
        if (menu) {
            std::this_thread::sleep_for(500ms);
            if (std::optional<Shown> still = shown_now(display, *menu)) {
                return still;
            }
        }
    }
    return std::nullopt;
}

// Every pop-up window of the agent on the screen with its place and kind, for a failure's message.
inline std::string popups_of(Display* display, pid_t agent) {
    std::string listed;
    for (const Shown& shown : agent_windows(display, agent)) {
        if (shown.override_redirect) {
            listed += "[" + std::to_string(shown.window) + " " + std::to_string(shown.x) + "," +
                      std::to_string(shown.y) + " " + std::to_string(shown.width) + "x" +
                      std::to_string(shown.height) + " " + window_type(display, shown.window) + "] ";
        }
    }
    return listed;
}

// The top-level window that holds the keyboard focus.
inline Window focused_top_level(Display* display) {
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(display, &focus, &revert);
    Window root = DefaultRootWindow(display);
    while (focus != None && focus != PointerRoot && focus != root) {
        Window parent = 0;
        Window* children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(display, focus, &root, &parent, &children, &count)) {
            return None;
        }
        if (children) {
            XFree(children);
        }
        if (parent == root) {
            return focus;
        }
        focus = parent;
    }
    return None;
}

// What the screen shows of a window's rectangle, as the user sees it.
class Screenshot {
  public:
    Screenshot() = default;
    Screenshot(Display* display, const Shown& area) {
        XImage* image =
            XGetImage(display, DefaultRootWindow(display), area.x, area.y, static_cast<unsigned>(area.width),
                      static_cast<unsigned>(area.height), AllPlanes, ZPixmap);
        if (!image) {
            return;
        }
        pixbuf_ = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, area.width, area.height);
        for (int row = 0; row < area.height; ++row) {
            for (int col = 0; col < area.width; ++col) {
                unsigned long pixel = XGetPixel(image, col, row);
                guchar* out =
                    gdk_pixbuf_get_pixels(pixbuf_) + row * gdk_pixbuf_get_rowstride(pixbuf_) + col * 3;
                out[0] = static_cast<guchar>((pixel >> 16) & 0xff);
                out[1] = static_cast<guchar>((pixel >> 8) & 0xff);
                out[2] = static_cast<guchar>(pixel & 0xff);
            }
        }
        XDestroyImage(image);
    }
    ~Screenshot() {
        if (pixbuf_) {
            g_object_unref(pixbuf_);
        }
    }
    Screenshot(const Screenshot&) = delete;
    Screenshot& operator=(const Screenshot&) = delete;
    Screenshot& operator=(Screenshot&& other) noexcept {
        std::swap(pixbuf_, other.pixbuf_);
        return *this;
    }

    bool taken() const { return pixbuf_ != nullptr; }
    int area() const { return pixbuf_ ? gdk_pixbuf_get_width(pixbuf_) * gdk_pixbuf_get_height(pixbuf_) : 0; }
    // How many pixels pass the test of their red, green and blue.
    int count(const std::function<bool(int r, int g, int b)>& test) const {
        int n = 0;
        for (int row = 0; pixbuf_ && row < gdk_pixbuf_get_height(pixbuf_); ++row) {
            const guchar* line = gdk_pixbuf_get_pixels(pixbuf_) + row * gdk_pixbuf_get_rowstride(pixbuf_);
            for (int col = 0; col < gdk_pixbuf_get_width(pixbuf_); ++col) {
                n += test(line[col * 3], line[col * 3 + 1], line[col * 3 + 2]) ? 1 : 0;
            }
        }
        return n;
    }
    int width() const { return pixbuf_ ? gdk_pixbuf_get_width(pixbuf_) : 0; }
    int height() const { return pixbuf_ ? gdk_pixbuf_get_height(pixbuf_) : 0; }
    // The red, green and blue of one pixel, counted from the area's top left corner.
    std::array<int, 3> rgb(int x, int y) const {
        const guchar* at = gdk_pixbuf_get_pixels(pixbuf_) + y * gdk_pixbuf_get_rowstride(pixbuf_) + x * 3;
        return {at[0], at[1], at[2]};
    }
    // Saved beside the test programs' folder, where a person looks at it after the run.
    std::filesystem::path save(const std::string& name) const {
        std::filesystem::path saved = bin_dir().parent_path() / name;
        if (pixbuf_) {
            gdk_pixbuf_save(pixbuf_, saved.c_str(), "png", nullptr, nullptr);
        }
        return saved;
    }

  private:
    GdkPixbuf* pixbuf_ = nullptr;
};

// The widget's page drawn in the shot: a light ground over `share` of its area at least and some of the
// page's violet, which every phase shows (a bare white ground is what a page not yet drawn shows on a
// screen that nothing composites).
inline bool painted_page(const Screenshot& shot, int share = 3) {
    return shot.count([](int r, int g, int b) { return r + g + b > 600; }) > shot.area() / share &&
           shot.count([](int r, int g, int b) { return b > 180 && b > r + 60 && b > g + 80; }) > 50;
}

// The widget once its page has painted it, whatever its phase.
inline std::optional<Shown> drawn_widget(Display* display, pid_t agent) {
    return agent_widget(display, agent,
                        [display](const Shown& shown) { return painted_page(Screenshot(display, shown)); });
}

// The widget showing a card (132 pixels tall, 300 with a text, and 8 of margin), taller than the bar,
// once its page has drawn it.
inline std::optional<Shown> drawn_card(Display* display, pid_t agent) {
    return agent_widget(display, agent, [display](const Shown& shown) {
        return shown.height > 120 && painted_page(Screenshot(display, shown));
    });
}

// A button along the card's bottom, in the card window's coordinates: its ground's extent on row y.
struct CardButton {
    int from = 0, to = 0, y = 0;
};
// The card's buttons the screen shows (ui/index.html: « Fermer » on the left; « Copier », « Insérer »,
// « Réessayer » on the right, each only when the card offers it), found by their grounds: the page's
// light violet for « Fermer » and « Copier », its violet for the primary ones. A disabled button is
// paler: it is not found.
struct CardButtons {
    std::optional<CardButton> close, copy, insert, retry;
};

inline CardButtons card_buttons(const Screenshot& shot) {
    CardButtons found;
    auto violet = [](std::array<int, 3> p) {  // the widget's brand colour, #705cee
        return std::abs(p[0] - 0x70) < 16 && std::abs(p[1] - 0x5c) < 16 && std::abs(p[2] - 0xee) < 16;
    };
    auto light = [](std::array<int, 3> p) {  // a tenth of it over white
        return std::abs(p[0] - 241) < 6 && std::abs(p[1] - 239) < 6 && p[2] >= 248;
    };
    // The runs of one ground at least 30 pixels long along a row.
    auto runs = [&](int y, const std::function<bool(std::array<int, 3>)>& ground) {
        std::vector<CardButton> out;
        int start = -1;
        for (int x = 0; x <= shot.width(); ++x) {
            bool in = x < shot.width() && ground(shot.rgb(x, y));
            if (in && start < 0) {
                start = x;
            } else if (!in && start >= 0) {
                if (x - start >= 30) {
                    out.push_back({start, x - 1, y});
                }
                start = -1;
            }
        }
        return out;
    };
    // From the bottom up, the first row a primary button's ground crosses, then its row 4 pixels above,
    // below the labels and clear of the rounded corners; a violet there too (a focused text field's
    // border is one row of it).
    int bottom = shot.height() - 1;
    while (bottom > shot.height() / 2 && runs(bottom, violet).empty()) {
        --bottom;
    }
    const int row = bottom - 4;
    if (bottom <= shot.height() / 2 || runs(row, violet).empty()) {
        return found;
    }
    std::vector<CardButton> primary = runs(row, violet);
    std::vector<CardButton> others = runs(row, light);
    if (!others.empty() && others.front().to < shot.width() / 2) {
        found.close = others.front();
    }
    if (others.size() > 1) {
        found.copy = others[1];
    }
    // « Insérer » is there with the text only: with « Copier ».
    std::size_t next = 0;
    if (found.copy && next < primary.size()) {
        found.insert = primary[next++];
    }
    if (next < primary.size()) {
        found.retry = primary[next];
    }
    return found;
}

// A click on a button of the card, as the doctor's mouse makes it.
inline void click(const XProbe& probe, const Shown& card, const CardButton& button) {
    using namespace std::chrono_literals;
    probe.move_pointer(card.x + (button.from + button.to) / 2, card.y + button.y);
    std::this_thread::sleep_for(300ms);
    probe.button(1, true);
    probe.button(1, false);
}

}  // namespace tavorin::test
