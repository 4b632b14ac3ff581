#pragma once
// What the desktop integration needs of the platform: the foreground process, held modifiers, synthetic
// keys and clicks, a guarded clipboard, the focused text control and the window structure. The neutral
// modules (paste, route, reader) run on top of it; linux/ implements it on X11 and AT-SPI.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/write_key.h"

namespace tavorin::desktop {

struct AppTables;

using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::nanoseconds;

// The clock every wait of this library goes through, so tests can run long rules in no time.
class Clock {
  public:
    virtual ~Clock() = default;
    virtual Instant now() = 0;
    virtual void sleep_for(Duration duration) = 0;
};

// steady_clock and std::this_thread::sleep_for.
Clock& system_clock();

// A key by the character it bears: an upper-case letter, a digit, or kEscapeKey.
using KeyName = char;
inline constexpr KeyName kEscapeKey = '\x1b';

struct FrontProcess {
    std::uint32_t pid = 0;
    std::string exe;           // last component of the executable path, lower-cased
    std::uint64_t window = 0;  // the top-level window in front; 0 when the platform does not say
    // The window's title as the doctor sees it; empty when it has none. It may name a patient: kept
    // with the doctor's work, never logged.
    std::string title;
    // The class of the window's WM_CLASS ("Gedit", "firefox-esr"); empty when it has none. It names
    // the application where the executable is an interpreter's (python3.11).
    std::string wm_class;
};

// How the platform counts text lengths and offsets: UTF-16 units on Windows, characters on AT-SPI.
enum class LengthUnit { Utf16, CodePoint };

// What stands around the caret of a text control: the text before the selection's start and after its
// end (the selection itself is what a paste replaces). A line break stands between paragraphs.
struct CaretText {
    std::string before;
    std::string after;
};

// The focused text control, read before and after a paste.
class TextTarget {
  public:
    virtual ~TextTarget() = default;
    // Current text length in the backend's unit.
    [[nodiscard]] virtual std::optional<std::int64_t> length() = 0;
    // Whether the control can give the text before its selection (a caret check is possible).
    [[nodiscard]] virtual bool has_caret_text() const = 0;
    // Up to `count` characters before the end of the selection (or the caret), and the selection.
    [[nodiscard]] virtual std::optional<std::string> text_before_selection_end(std::int32_t count) = 0;
    // Up to `before` characters before the selection and `after` after it; none when not readable.
    [[nodiscard]] virtual std::optional<CaretText> around_caret(std::int32_t before, std::int32_t after) {
        (void)before;
        (void)after;
        return std::nullopt;
    }
};

struct FocusedTarget {
    enum class Kind { Text, NotTextField, Unavailable };
    Kind kind = Kind::Unavailable;
    std::optional<std::int64_t> length_before;
    std::unique_ptr<TextTarget> text;  // set for Kind::Text
};

// A read of the guarded clipboard after the keystroke.
struct ClipboardRead {
    Instant at;
    // Read by another process than the reader armed for: the keys went to another window.
    bool elsewhere = false;
};

// The clipboard holding a text to paste; the user's previous clipboard is kept for the restore.
class GuardedClipboard {
  public:
    virtual ~GuardedClipboard() = default;
    // Only reads from `at` on count; with a reader process, its read is the target's and another's is
    // kept apart. Clipboard managers read every new owner at once, before `at`, and never count.
    virtual void arm(Instant at, std::optional<std::uint32_t> reader_pid) = 0;
    // The reader's first read, waiting at most `timeout` for it; past the wait, another process's first
    // read (`elsewhere`), else none.
    [[nodiscard]] virtual std::optional<ClipboardRead> wait_read(Duration timeout) = 0;
    // Serves another text instead, before the keystroke; false when the clipboard is no longer ours.
    [[nodiscard]] virtual bool replace(std::string_view text, std::optional<std::string_view> html) = 0;
    // Puts the previous clipboard back unless somebody changed the clipboard since; true when restored.
    [[nodiscard]] virtual bool restore() = 0;
    virtual void close() = 0;
};

enum class Chord { CtrlV, CtrlC };

enum class SelectionKind { Text, Empty, Unavailable };
struct Selection {
    SelectionKind kind = SelectionKind::Unavailable;
    std::string text;
};

struct ScreenSize {
    int width = 0;
    int height = 0;
};

// One element of the window structure.
class Element {
  public:
    virtual ~Element() = default;
    [[nodiscard]] virtual std::optional<std::string> name() = 0;  // none when empty or unreadable
    virtual std::string type_name() = 0;                          // "button", "text", ... or "custom"
    virtual std::string value() = 0;                              // the value, else the name, else empty
    [[nodiscard]] virtual std::expected<std::vector<std::unique_ptr<Element>>, std::string> children() = 0;
};

struct DumpLimits {
    int depth = 30;
    int max_elements = 2000;
    Duration deadline = std::chrono::seconds(2);
};

class Backend {
  public:
    virtual ~Backend() = default;

    virtual const AppTables& tables() const = 0;
    virtual LengthUnit length_unit() const = 0;

    [[nodiscard]] virtual std::optional<FrontProcess> front_process() = 0;
    // Shift, Ctrl, Alt or the logo keys down.
    [[nodiscard]] virtual bool modifiers_held() = 0;
    // One of these keys down.
    [[nodiscard]] virtual bool keys_held(std::span<const KeyName> keys) = 0;
    // Both keys down, `gap`, then the letter and Ctrl up.
    // Ctrl+V writes into the window in front: the writers' key.
    virtual void send_chord(const WriteKey& key, Chord chord, Duration gap) = 0;
    virtual ScreenSize screen_size() = 0;
    // Press and release of the left button at a pixel of the screen, `hold` apart.
    virtual void click(int x, int y, Duration hold) = 0;

    // Null when the clipboard cannot be taken.
    [[nodiscard]] virtual std::unique_ptr<GuardedClipboard> set_guarded(
        std::string_view text, std::optional<std::string_view> html) = 0;
    // Immediate set, kept after the call; true when the text is on the clipboard.
    [[nodiscard]] virtual bool set_text(std::string_view text, std::optional<std::string_view> html) = 0;
    // The foreground application's selection copied through the clipboard, which is restored. `asked`
    // is when the user asked for it: what an application offered as its selection before then may be
    // a selection it no longer shows.
    [[nodiscard]] virtual std::optional<std::string> copy_selection(Duration timeout, Instant asked) = 0;

    virtual FocusedTarget focused_target(std::uint32_t pid) = 0;
    virtual Selection selected_text(std::uint32_t pid) = 0;
    // "Fenêtre : ..." and the element tree of the foreground window, or none.
    [[nodiscard]] virtual std::optional<std::string> describe_front_window(const DumpLimits& limits) = 0;

    // Starts the default handler of a URI (already checked by the caller); false when it cannot.
    [[nodiscard]] virtual bool launch_uri(std::string_view uri) = 0;
};

}  // namespace tavorin::desktop
