/*
 * Wraps the Xlib calls that the backend and the clipboard need: finding the front window and its
 * process, reading properties, pressing a chord, silencing errors of chosen connections and
 * fetching another owner's selection. Window lookups prefer what the window manager or server
 * publishes and fall back to older sources. Selection transfers run through convert, which
 * requests the data, waits on the event pump within two time limits and collects the property, in
 * pieces if the owner sends them so. Property data keeps Xlib's memory layout, in which 32-bit
 * items are stored as longs, and its readers depend on that.
 */
#include "desktop/linux/x11.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <glib.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>

namespace tavorin::x11 {

DisplayPtr open_display() {
    return DisplayPtr(XOpenDisplay(nullptr));
}

Atom atom(Display* display, const char* name) {
    // False makes the server create the name if it is unknown, so asking for an atom nobody has
    // used yet still works.
    return XInternAtom(display, name, False);
}

namespace {

// A property of `window` of that type, at most `words` 32-bit units of it (format 32 items as longs);
// none when it is absent or of another type.
std::optional<TargetData> property_of(Display* display, Window window, Atom property, Atom type, long words) {
    Atom actual = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, property, 0, words, False, type, &actual, &format, &count, &after,
                           &data) != Success) {
        return std::nullopt;
    }
    std::optional<TargetData> value;
    if (data != nullptr && actual == type) {
        // Xlib hands out format 32 items as longs, 8 bytes apiece on 64-bit Linux, not 4. Counting
        // them as 4 would cut the copied data in half.
        std::size_t unit = format == 32 ? sizeof(long) : static_cast<std::size_t>(format / 8);
        value = TargetData{.target = property,
                           .type = actual,
                           .format = format,
                           .bytes = std::string(reinterpret_cast<const char*>(data), count * unit)};
    }
    // Xlib may return a buffer even when the type does not match, so it is freed outside the check
    // above.
    if (data != nullptr) {
        XFree(data);
    }
    return value;
}

// Reads the first item of a property as a number. One unit is requested, so a longer list yields
// its first entry; an empty property or one of another format gives none through the size and
// format checks.
std::optional<unsigned long> cardinal_property(Display* display, Window window, Atom property, Atom type) {
    auto value = property_of(display, window, property, type, 1);
    if (!value || value->format != 32 || value->bytes.size() != sizeof(unsigned long)) {
        return std::nullopt;
    }
    unsigned long number = 0;
    std::memcpy(&number, value->bytes.data(), sizeof number);
    return number;
}

}  // namespace

std::optional<Window> front_window(Display* display) {
    Window root = DefaultRootWindow(display);
    // The window manager's own statement of the active window comes first. If it is absent or
    // None, the input focus is used, which may lie on an inner window and so needs the walk below.
    if (auto active = cardinal_property(display, root, atom(display, "_NET_ACTIVE_WINDOW"), XA_WINDOW);
        active && *active != None) {
        return static_cast<Window>(*active);
    }
    Window focus = None;
    int revert = 0;
    XGetInputFocus(display, &focus, &revert);
    // PointerRoot is a focus mode, not a window, and cannot be walked.
    if (focus == None || focus == PointerRoot) {
        return std::nullopt;
    }
    // Walk up to the child of the root: the top level of the focused window.
    Window current = focus;
    // With focus on C inside B inside the root, the first step moves to B and the second finds the
    // root as parent, so B is returned. The bound ends the walk if the tree is deeper than 64
    // levels or keeps changing; that gives none.
    for (int depth = 0; depth < 64; ++depth) {
        Window root_return = None;
        Window parent = None;
        Window* children = nullptr;
        unsigned int count = 0;
        // Fails when the window was closed during the walk.
        if (!XQueryTree(display, current, &root_return, &parent, &children, &count)) {
            return std::nullopt;
        }
        if (children != nullptr) {
            XFree(children);
        }
        if (parent == None || parent == root_return) {
            return current;
        }
        current = parent;
    }
    return std::nullopt;
}

std::optional<std::uint32_t> window_pid(Display* display, Window window) {
    int event_base = 0;
    int error_base = 0;
    // The X-Resource extension reports the pid the server knows for the window's client, whereas
    // _NET_WM_PID is a number the client wrote itself. The property serves when the extension is
    // missing or has no pid.
    if (XResQueryExtension(display, &event_base, &error_base)) {
        XResClientIdSpec spec{window, XRES_CLIENT_ID_PID_MASK};
        long count = 0;
        XResClientIdValue* values = nullptr;
        if (XResQueryClientIds(display, 1, &spec, &count, &values) == Success) {
            std::optional<std::uint32_t> pid;
            for (long i = 0; i < count; ++i) {
                pid_t p = XResGetClientPid(&values[i]);
                // Entries without a pid come back as a value below 1 and are skipped.
                if (p > 0) {
                    pid = static_cast<std::uint32_t>(p);
                }
            }
            XResClientIdsDestroy(count, values);
            if (pid) {
                return pid;
            }
        }
    }
    auto pid = cardinal_property(display, window, atom(display, "_NET_WM_PID"), XA_CARDINAL);
    if (pid && *pid > 0) {
        return static_cast<std::uint32_t>(*pid);
    }
    return std::nullopt;
}

std::string window_class(Display* display, Window window) {
    XClassHint hint{};
    if (XGetClassHint(display, window, &hint) == 0) {
        return {};
    }
    // Copied before the two frees below, because both strings belong to Xlib's allocation and the
    // caller must release them.
    std::string name = hint.res_class ? hint.res_class : "";
    XFree(hint.res_name);
    XFree(hint.res_class);
    return name;
}

std::string window_title(Display* display, Window window) {
    // A title is short; a bounded read keeps a window that sets a huge one from costing the agent.
    constexpr long kTitleWords = 1024;
    // The limit counts 4-byte units, so 1024 of them allow 4096 bytes of UTF-8. An empty title or
    // another format falls through to WM_NAME.
    if (auto title = property_of(display, window, atom(display, "_NET_WM_NAME"), atom(display, "UTF8_STRING"),
                                 kTitleWords);
        title && title->format == 8 && !title->bytes.empty()) {
        return title->bytes;
    }
    std::string title;
    // WM_NAME may be Latin-1 or compound text: Xlib converts it.
    XTextProperty name{};
    if (XGetWMName(display, window, &name) == 0 || name.value == nullptr) {
        return title;
    }
    char** list = nullptr;
    int items = 0;
    // A positive result counts characters that could not be converted, and errors are negative, so
    // this comparison also accepts a partly converted title.
    if (Xutf8TextPropertyToTextList(display, &name, &list, &items) >= Success && list != nullptr) {
        if (items > 0 && list[0] != nullptr) {
            title = list[0];
        }
        XFreeStringList(list);
    }
    XFree(name.value);
    return title;
}

// Gives the lowercase file name of the program. A link to "/opt/App/Editor (deleted)" becomes
// "editor": the suffix goes first, then the directories, then the case.
std::optional<std::string> process_exe(std::uint32_t pid) {
    std::string link = "/proc/" + std::to_string(pid) + "/exe";
    char buffer[PATH_MAX];
    // readlink writes no terminator, so the returned length sets the end of the path.
    ssize_t length = readlink(link.c_str(), buffer, sizeof buffer - 1);
    std::string path;
    if (length > 0) {
        path.assign(buffer, static_cast<std::size_t>(length));
        constexpr std::string_view deleted = " (deleted)";
        // Linux adds this suffix once the file of a running program is removed or replaced, as an
        // upgrade does. Left on, the name would no longer match the program's.
        if (path.ends_with(deleted)) {
            path.resize(path.size() - deleted.size());
        }
    } else {
        // Another user's process: its command name is all that can be read.
        std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
        if (!std::getline(comm, path) || path.empty()) {
            return std::nullopt;
        }
    }
    // A command name without a slash survives whole, since npos + 1 wraps to 0.
    std::string name = path.substr(path.find_last_of('/') + 1);
    if (name.empty()) {
        return std::nullopt;
    }
    char* lower = g_utf8_strdown(name.c_str(), static_cast<gssize>(name.size()));
    std::string out = lower != nullptr ? lower : name;
    g_free(lower);
    return out;
}

// Builds the answer to a selection request without sending it. The fields echo the request so that
// the requestor can match it; a property of None tells it that the conversion was refused.
XSelectionEvent selection_reply(const XSelectionRequestEvent& request, Atom property) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = request.display;
    reply.requestor = request.requestor;
    reply.selection = request.selection;
    reply.target = request.target;
    reply.time = request.time;
    reply.property = property;
    return reply;
}

void press_ctrl_chord(Display* display, unsigned long letter_keysym, const std::function<void()>& gap) {
    KeyCode ctrl = XKeysymToKeycode(display, XK_Control_L);
    KeyCode letter = XKeysymToKeycode(display, letter_keysym);
    // Control goes down first and comes up last, so the letter is not seen without it and typed as
    // plain text.
    XTestFakeKeyEvent(display, ctrl, True, 0);
    XTestFakeKeyEvent(display, letter, True, 0);
    // Makes the server handle the presses before the gap begins; the second sync does the same for
    // the releases before returning.
    XSync(display, False);
    gap();
    XTestFakeKeyEvent(display, letter, False, 0);
    XTestFakeKeyEvent(display, ctrl, False, 0);
    XSync(display, False);
}

namespace {

// Xlib has one error handler for the whole process, and it can run on the thread of whichever
// connection failed, so the set of quiet displays needs a lock.
std::mutex error_mutex;
// Never destroyed: a display owned by another static (the clipboard thread's) may close after this
// file's statics are gone, at the process's exit.
std::set<Display*>& quiet_displays = *new std::set<Display*>;
XErrorHandler previous_handler = nullptr;

int on_error(Display* display, XErrorEvent* error) {
    {
        // The lock ends with this block, so the previous handler runs without it and may itself
        // use functions here that take it.
        std::lock_guard lock(error_mutex);
        if (quiet_displays.count(display) != 0) {
            return 0;
        }
    }
    return previous_handler != nullptr ? previous_handler(display, error) : 0;
}

}  // namespace

void ignore_errors_of(Display* display) {
    std::lock_guard lock(error_mutex);
    quiet_displays.insert(display);
    // Installed again on each call, because a toolkit may have put its own handler in place since.
    // That handler then becomes the previous one and still receives the errors of displays that
    // are not quiet.
    XErrorHandler current = XSetErrorHandler(on_error);
    // Storing on_error as its own predecessor would make it call itself without end.
    if (current != on_error) {
        previous_handler = current;
    }
}

void DisplayClose::operator()(Display* display) const {
    {
        std::lock_guard lock(error_mutex);
        // Removed before the close: a connection opened later may get the same address and would
        // otherwise inherit the silence.
        quiet_displays.erase(display);
    }
    XCloseDisplay(display);
}

// Waits for the connection to have something to read, but true means just that time was left on
// entry: poll may also have timed out or been interrupted. Callers must look for events and call
// again.
bool EventPump::wait_readable(Deadline deadline) {
    // Requests still in Xlib's buffer must go out first, or the wait would be for an answer to
    // something the server has not received.
    XFlush(display_);
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
        return false;
    }
    pollfd fd{ConnectionNumber(display_), POLLIN, 0};
    // The cast drops fractions, so one millisecond is added: 2.7 ms left counts as 2 and polls for
    // 3, rather than waking early. Less than 1 ms left counts as expired above.
    poll(&fd, 1, static_cast<int>(std::min<long>(left.count() + 1, INT_MAX)));
    return true;
}

namespace {

std::size_t item_size(int format) {
    return format == 32 ? sizeof(long) : format == 16 ? sizeof(short) : 1;
}

// Reads and deletes the whole property.
std::optional<TargetData> take_property(Display* display, Window window, Atom property) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    // True deletes the property once it has been read to the end. In an INCR transfer that
    // deletion is the signal for the owner to write the next piece.
    if (XGetWindowProperty(display, window, property, 0, LONG_MAX / 4, True, AnyPropertyType, &type, &format,
                           &count, &after, &data) != Success) {
        return std::nullopt;
    }
    TargetData out;
    out.type = type;
    out.format = format == 0 ? 8 : format;
    if (data != nullptr) {
        out.bytes.assign(reinterpret_cast<const char*>(data), count * item_size(out.format));
        XFree(data);
    }
    // A type of None means there was no property. One that exists with no bytes is returned as
    // empty data, a difference convert relies on to recognise the end of INCR.
    if (type == None) {
        return std::nullopt;
    }
    return out;
}

}  // namespace

// Fetches one target of a selection, or none on refusal, time-out or a piece that fails to come;
// partial data is dropped. A wait lasts at most one step and stops at the deadline: with a 1000 ms
// step and 400 ms left overall, it ends after 400 ms. The window must be selecting property
// changes, or the pieces of an INCR transfer go unnoticed.
std::optional<TargetData> convert(EventPump& pump, Display* display, Window window, Atom selection,
                                  Atom target, Atom property, Time time, std::chrono::milliseconds step,
                                  Deadline deadline) {
    // An owner that answers every piece in time could otherwise go on for ever.
    auto next_step = [&] { return std::min<Deadline>(std::chrono::steady_clock::now() + step, deadline); };
    // Clears what an earlier conversion may have left, so that old data is not taken for this
    // answer.
    XDeleteProperty(display, window, property);
    XConvertSelection(display, selection, target, property, window, time);
    auto notify = pump.wait(next_step(), [&](const XEvent& e) {
        return e.type == SelectionNotify && e.xselection.requestor == window &&
               e.xselection.selection == selection && e.xselection.target == target;
    });
    // The owner signals a refusal with a property of None.
    if (!notify || notify->xselection.property == None) {
        return std::nullopt;
    }
    // If this is an INCR header, taking it also deletes it, which tells the owner to begin.
    auto first = take_property(display, window, property);
    if (!first) {
        return std::nullopt;
    }
    Atom incr = atom(display, "INCR");
    if (first->type != incr) {
        // take_property does not know which target was asked for, so it is filled in here.
        first->target = target;
        return first;
    }
    // INCR: the owner writes piece after piece, each after we deleted the previous one.
    TargetData whole;
    whole.target = target;
    while (true) {
        // Deleting the property raises a PropertyNotify too, so the state is checked to let
        // through new values and not our own deletions.
        auto piece = pump.wait(next_step(), [&](const XEvent& e) {
            return e.type == PropertyNotify && e.xproperty.window == window && e.xproperty.atom == property &&
                   e.xproperty.state == PropertyNewValue;
        });
        if (!piece) {
            return std::nullopt;
        }
        auto data = take_property(display, window, property);
        if (!data) {
            continue;  // the notice of the header we already read
        }
        // A property with no bytes ends the transfer: pieces of 100, 100 and 0 bytes give a whole
        // of 200.
        if (data->bytes.empty()) {
            return whole;
        }
        whole.type = data->type;
        whole.format = data->format;
        whole.bytes += data->bytes;
    }
}

// Unpacks a list of atoms, such as a TARGETS answer, from the long-sized items that take_property
// stores. With 8-byte longs, 24 bytes give three atoms; a trailing part shorter than a long is
// ignored, and data of another format gives an empty list.
std::vector<Atom> atoms_of(const TargetData& data) {
    std::vector<Atom> atoms;
    if (data.format != 32) {
        return atoms;
    }
    for (std::size_t at = 0; at + sizeof(long) <= data.bytes.size(); at += sizeof(long)) {
        long value = 0;
        // Copied instead of cast, because the bytes of a string at this offset need not be aligned
        // for a long.
        std::memcpy(&value, data.bytes.data() + at, sizeof(long));
        atoms.push_back(static_cast<Atom>(value));
    }
    return atoms;
}

}  // namespace tavorin::x11
