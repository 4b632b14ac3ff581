/*
 * Plays the source side of an XDND drag that offers one text/uri-list. enter() picks the target,
 * takes the selection and sends the first position; drop() or leave() then ends the drag with that
 * same target. Answers and data requests from the target wait in the connection's queue until the
 * test calls pump(), which records the answers and serves the data.
 */
#include "xdnd_source.h"

#include <X11/Xatom.h>

namespace tavorin::test {

namespace {

// Goes into the top byte of the second word of XdndEnter: 5 << 24 = 83886080. The low bit stays 0,
// which says that the message holds all the types.
constexpr long kVersion = 5;

Atom atom(Display* display, const char* name) {
    return XInternAtom(display, name, False);
}

}  // namespace

XdndSource::XdndSource(std::string uri_list)
    : display_(XOpenDisplay(nullptr)), uri_list_(std::move(uri_list)) {
    if (!display_) {
        return;
    }
    XSetWindowAttributes attributes{};
    // server_time() waits for a property event on this window and would block forever without this
    // mask.
    attributes.event_mask = PropertyChangeMask;
    // An input-only window can own a selection and receive messages without ever being drawn; it
    // is not mapped.
    window_ = XCreateWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, CopyFromParent, InputOnly,
                            CopyFromParent, CWEventMask, &attributes);
    XSync(display_, False);
}

XdndSource::~XdndSource() {
    if (display_) {
        XDestroyWindow(display_, window_);
        XCloseDisplay(display_);
    }
}

// The version that the target announces for XDND, or 0 when it has no usable XdndAware property.
long XdndSource::aware_version(Window target) const {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    long version = 0;
    if (XGetWindowProperty(display_, target, atom(display_, "XdndAware"), 0, 1, False, XA_ATOM, &type,
                           &format, &count, &after, &data) == Success &&
        data && format == 32 && count == 1) {
        version = *reinterpret_cast<long*>(data);
    }
    if (data) {
        XFree(data);
    }
    return version;
}

Time XdndSource::server_time() const {
    // A property change comes back with the server's time.
    XChangeProperty(display_, window_, atom(display_, "TAVORIN_TIME"), XA_STRING, 8, PropModeReplace, nullptr,
                    0);
    XEvent event;
    // Blocks until the event comes, and takes only property changes of this window, so messages
    // for pump() stay queued.
    XWindowEvent(display_, window_, PropertyChangeMask, &event);
    return event.xproperty.time;
}

std::string XdndSource::atom_name(Atom value) const {
    if (value == None) {
        return "";
    }
    char* name = XGetAtomName(display_, value);
    std::string text = name ? name : "";
    if (name) {
        XFree(name);
    }
    return text;
}

void XdndSource::send(long type, long l1, long l2, long l3, long l4) const {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.display = display_;
    event.xclient.window = target_;
    event.xclient.message_type = static_cast<Atom>(type);
    event.xclient.format = 32;
    // The first word of each message a source sends is its own window, where the target addresses
    // its answers.
    event.xclient.data.l[0] = static_cast<long>(window_);
    event.xclient.data.l[1] = l1;
    event.xclient.data.l[2] = l2;
    event.xclient.data.l[3] = l3;
    event.xclient.data.l[4] = l4;
    XSendEvent(display_, target_, False, NoEventMask, &event);
    // Sends without waiting; an answer is seen only by a later pump().
    XFlush(display_);
}

void XdndSource::enter(Window target, int root_x, int root_y) {
    target_ = target;
    // Owning a selection calls for a real server time, not CurrentTime. The position and the drop
    // carry the same value, so the target can ask for the data as of this drag.
    time_ = server_time();
    XSetSelectionOwner(display_, atom(display_, "XdndSelection"), window_, time_);
    // Three types or fewer travel in the message itself.
    send(atom(display_, "XdndEnter"), kVersion << 24, static_cast<long>(atom(display_, "text/uri-list")), 0,
         0);
    // Both coordinates share one word, x in the upper half: 300, 200 becomes (300 << 16) | 200 =
    // 19661000.
    send(atom(display_, "XdndPosition"), 0, (static_cast<long>(root_x) << 16) | root_y,
         static_cast<long>(time_), static_cast<long>(atom(display_, "XdndActionCopy")));
}

// Needs an earlier enter(), which sets target_ and time_.
void XdndSource::drop() {
    send(atom(display_, "XdndDrop"), 0, static_cast<long>(time_), 0, 0);
}

void XdndSource::leave() {
    send(atom(display_, "XdndLeave"), 0, 0, 0, 0);
}

void XdndSource::pump() {
    // Handles what has arrived and returns without blocking, so a test calls it repeatedly while
    // the target works.
    while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        if (event.type == ClientMessage) {
            const XClientMessageEvent& message = event.xclient;
            if (message.message_type == atom(display_, "XdndStatus")) {
                // Bit 0 says whether the target would accept a drop here, and the last word names
                // the action. A newer status replaces the older one.
                status_ =
                    Answer{(message.data.l[1] & 1) != 0, atom_name(static_cast<Atom>(message.data.l[4]))};
            } else if (message.message_type == atom(display_, "XdndFinished")) {
                // The same bit now tells whether the drop was accepted, but the action is in the
                // third word.
                finished_ =
                    Answer{(message.data.l[1] & 1) != 0, atom_name(static_cast<Atom>(message.data.l[2]))};
            }
        } else if (event.type == SelectionRequest) {
            const XSelectionRequestEvent& request = event.xselectionrequest;
            XEvent reply{};
            reply.xselection.type = SelectionNotify;
            reply.xselection.display = display_;
            reply.xselection.requestor = request.requestor;
            reply.xselection.selection = request.selection;
            reply.xselection.target = request.target;
            reply.xselection.time = request.time;
            // None tells the requestor that the conversion was refused; it stands unless a branch
            // below stores data.
            reply.xselection.property = None;
            // Old clients may leave the property out, and the convention is then to use the
            // target's name.
            Atom property = request.property != None ? request.property : request.target;
            if (request.selection == atom(display_, "XdndSelection") &&
                request.target == atom(display_, "text/uri-list")) {
                XChangeProperty(display_, request.requestor, property, request.target, 8, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(uri_list_.data()),
                                static_cast<int>(uri_list_.size()));
                reply.xselection.property = property;
                // Counts only deliveries of the list itself; asking for TARGETS leaves it
                // unchanged.
                ++data_requests_;
            } else if (request.target == atom(display_, "TARGETS")) {
                Atom targets[] = {atom(display_, "TARGETS"), atom(display_, "text/uri-list")};
                XChangeProperty(display_, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(targets), 2);
                reply.xselection.property = property;
            }
            // Sent for refusals too, since the requestor waits for a reply to every request.
            XSendEvent(display_, request.requestor, False, NoEventMask, &reply);
            XFlush(display_);
        }
    }
}

}  // namespace tavorin::test
