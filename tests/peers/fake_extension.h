#pragma once
// A stand-in for the browser extension: it answers every bridge operation from a small page model,
// follows scripted replies (late, wrong id, refusals, non-JSON, closing mid-request) and sends events.
// It frames its messages itself, without the project's frame code, so a framing fault cannot hide on
// both sides of a test.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/base/json.h"

namespace tavorin::test {

// Frames over descriptors: a 32-bit length (little-endian or the machine's order) and the payload.
class PeerChannel {
  public:
    enum class Order { Little, Native };
    // Owns the descriptors (one socket may serve as both).
    PeerChannel(int read_fd, int write_fd, Order order);
    ~PeerChannel();
    PeerChannel(const PeerChannel&) = delete;
    PeerChannel& operator=(const PeerChannel&) = delete;

    std::optional<std::string> read();                      // none at the end of the stream
    bool readable_within(std::chrono::milliseconds limit);  // a byte or the end of the stream is there
    bool write(std::string_view payload);
    bool write_raw(std::string_view bytes);
    // Ends the peer's side: a socket is shut down both ways, a pipe's writing end is closed.
    void hang_up();
    static std::string header(std::uint32_t length, Order order);

  private:
    bool fill(std::size_t wanted);  // at least `wanted` bytes buffered, or the stream ended
    bool write_parts(std::string_view header, std::string_view payload);

    int read_fd_;
    int write_fd_;
    Order order_;
    bool write_socket_;
    // Large reads into a buffer: the peer must not be the slow end of a benchmark.
    std::vector<char> buffer_;
    std::size_t start_ = 0;
    std::size_t end_ = 0;
    std::mutex write_mutex_;
    bool hung_up_ = false;
};

struct PageField {
    std::string id;
    std::string label;
    std::string kind = "textarea";
    bool disabled = false;
    bool read_only = false;
    std::string value;
    std::string section;
    std::string placeholder;
    bool unverified = false;  // a fill lands but is reported as not read back
    // A fill does not land and is answered with this screen point; a click there (click()) leaves
    // click_value in the field.
    std::optional<std::pair<double, double>> screen;
    std::string click_value;
};

// A dialog that "openMenu" opens by its block name; "listFields", "fillFields" and "readFields" with
// scope "dialog" then reach its fields, and "submitDialog" validates and closes it.
struct PageDialog {
    std::string title;
    std::optional<std::string> open_error;  // "openMenu" refuses with this error (and the title)
    std::vector<PageField> fields;
    std::vector<PageField> revealed;   // listed after the dialog's first fill, as a choice reveals them
    std::vector<std::string> missing;  // "submitDialog" refuses with error "missing" and these labels
};

struct Page {
    bool focused = true;
    std::string url = "https://practice.example/patient/7";
    std::string text = "Dossier du patient";
    std::string selection;
    std::string before = "Texte avant";
    std::string selected;
    std::string after = "texte après";
    std::string context = "patient-7";  // what "hasBlocks" reports for the open consultation
    std::vector<std::string> blocks;    // titled blocks; adding one adds a field labelled with its title
    std::vector<PageField> fields;
    json::Json exam;  // the "exam" member of "examContext"
    // With dialogs, "openMenu" knows only these blocks; without, it opens any block.
    std::map<std::string, PageDialog> dialogs;
    std::string open_dialog;             // the block whose dialog is open
    std::vector<std::string> submitted;  // blocks whose dialog was validated, in order
    // A write naming the "page" it expects is refused ("moved") when this page shows another; an older
    // extension ignores the key and writes.
    bool checks_page = true;
    // The doctor switches tabs right as a write arrives: from then on the page shows this address.
    std::optional<std::string> url_at_write;
    // What "insertTake" and "fillFocused" wrote, each with the address of the page it went into.
    std::vector<std::pair<std::string, std::string>> written;
};

struct Scripted {
    enum class Kind { Reply, Late, WrongId, NotJson, Close, Silent };
    Kind kind = Kind::Reply;
    json::Json reply = json::Json::object();  // the reply's members; the id is added
    std::chrono::milliseconds delay{0};       // Late: how long to wait before replying
};

class FakeExtension {
  public:
    explicit FakeExtension(PeerChannel& channel, Page page = {});
    ~FakeExtension();  // hangs the channel up and waits for the serving thread
    FakeExtension(const FakeExtension&) = delete;
    FakeExtension& operator=(const FakeExtension&) = delete;

    // The next request with this op gets the scripted answer instead of the page's.
    void script(const std::string& op, Scripted answer);
    bool send_event(const json::Json& event);

    std::vector<std::string> requests() const;  // every request payload as it arrived, pings included
    std::vector<std::string> requests_without_pings() const;
    bool wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const;
    Page page() const;
    void set_page(Page page);
    bool closed() const;
    // A click at a screen pixel: the field whose fill answered that point takes its click value.
    bool click(int x, int y);

  private:
    void serve();
    json::Json answer(const json::Json& request);

    PeerChannel& channel_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    Page page_;
    std::map<std::string, std::deque<Scripted>> scripts_;
    std::vector<std::string> requests_;
    bool closed_ = false;
    std::jthread thread_;
};

}  // namespace tavorin::test
