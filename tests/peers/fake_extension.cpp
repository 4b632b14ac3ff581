/*
 * Plays the browser side of a framed message stream and answers from a page held in memory.
 * PeerChannel turns descriptors into whole messages, and FakeExtension runs one thread that reads
 * a request, logs it and replies from a queued script or from the page. The test's thread and the
 * serving thread share the page, the scripts and the log under mutex_, while a second mutex in the
 * channel keeps outgoing messages whole. The channel is held by reference, so it must outlive the
 * FakeExtension, whose destructor hangs it up to let the thread end.
 */
#include "peers/fake_extension.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>

namespace tavorin::test {
namespace {

using json::Json;

bool read_exact(int fd, char* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        ssize_t got = ::read(fd, data + done, size - done);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(got);
    }
    return true;
}

bool is_socket(int fd) {
    struct stat info {};
    return ::fstat(fd, &info) == 0 && S_ISSOCK(info.st_mode);
}

Json field_json(const PageField& field, bool with_value) {
    Json out{{"id", field.id},
             {"label", field.label},
             {"kind", field.kind},
             {"disabled", field.disabled},
             {"readOnly", field.read_only},
             {"key", ""},
             {"section", field.section},
             {"placeholder", field.placeholder}};
    if (with_value) {
        out["value"] = field.value;
    }
    return out;
}

// The fields a request reaches: the open dialog's for scope "dialog", else the page's.
std::vector<PageField>& scoped_fields(Page& page, const Json& request) {
    // A "dialog" request with no dialog open falls back to the page's fields. The result refers
    // into page, so the caller keeps the page's mutex while using it.
    auto open = page.dialogs.find(page.open_dialog);
    if (request.value("scope", "") == "dialog" && open != page.dialogs.end()) {
        return open->second.fields;
    }
    return page.fields;
}

}  // namespace

std::string PeerChannel::header(std::uint32_t length, Order order) {
    unsigned char bytes[4];
    if (order == Order::Little || std::endian::native == std::endian::little) {
        for (int i = 0; i < 4; ++i) {
            bytes[i] = static_cast<unsigned char>(length >> (8 * i));
        }
    } else {
        for (int i = 0; i < 4; ++i) {
            bytes[i] = static_cast<unsigned char>(length >> (8 * (3 - i)));
        }
    }
    return std::string(reinterpret_cast<char*>(bytes), 4);
}

PeerChannel::PeerChannel(int read_fd, int write_fd, Order order)
    : read_fd_(read_fd),
      write_fd_(write_fd),
      order_(order),
      write_socket_(is_socket(write_fd)),
      buffer_(64 * 1024) {
    // A peer that went away must show as a failed write, not end the test program.
    ::signal(SIGPIPE, SIG_IGN);
}

PeerChannel::~PeerChannel() {
    if (read_fd_ >= 0) {
        ::close(read_fd_);
    }
    if (write_fd_ >= 0 && write_fd_ != read_fd_) {
        ::close(write_fd_);
    }
}

void PeerChannel::hang_up() {
    std::lock_guard lock(write_mutex_);
    if (hung_up_) {
        return;
    }
    hung_up_ = true;
    // Shutting a socket down both ways also wakes a read blocked in another thread. A pipe fails
    // with ENOTSOCK, so its writing end is closed instead; read_fd_ stays open, and reading goes
    // on until the other side closes its end.
    if (::shutdown(write_fd_, SHUT_RDWR) != 0 && errno == ENOTSOCK) {
        ::close(write_fd_);
        write_fd_ = -1;
    }
}

bool PeerChannel::readable_within(std::chrono::milliseconds limit) {
    // poll sees only what is still in the descriptor, while an earlier read may already have
    // buffered the next message.
    if (end_ > start_) {
        return true;
    }
    pollfd entry{read_fd_, POLLIN, 0};
    return ::poll(&entry, 1, static_cast<int>(limit.count())) > 0;
}

bool PeerChannel::fill(std::size_t wanted) {
    // wanted must not exceed the buffer's size. With start_ at 65534 and end_ at 65536 only 2
    // bytes fit from start_ on, so asking for 4 moves those 2 to the front, giving start_ 0 and
    // end_ 2.
    if (buffer_.size() - start_ < wanted) {
        std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
    }
    while (end_ - start_ < wanted) {
        ssize_t got = ::read(read_fd_, buffer_.data() + end_, buffer_.size() - end_);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return false;
        }
        end_ += static_cast<std::size_t>(got);
    }
    return true;
}

// A stream that ends inside a message gives none, just like an end between messages; a length of 0
// gives an empty string. start_ and end_ have no lock, so only one thread may read.
std::optional<std::string> PeerChannel::read() {
    if (!fill(4)) {
        return std::nullopt;
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(buffer_.data() + start_);
    std::uint32_t length = 0;
    if (order_ == Order::Little || std::endian::native == std::endian::little) {
        length = bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
    } else {
        length = static_cast<std::uint32_t>(bytes[0]) << 24 | bytes[1] << 16 | bytes[2] << 8 | bytes[3];
    }
    start_ += 4;
    // With a length of 10 and 6 bytes buffered, head is 6 and the other 4 come from the
    // descriptor. With more buffered than needed, the surplus stays for the next call.
    std::size_t head = std::min<std::size_t>(length, end_ - start_);
    bool whole = true;
    std::string payload;
    // What is buffered, then the rest of a long payload read straight into place.
    // GCC 12 may pass the capacity instead of the length asked for: only `length` counts.
    payload.resize_and_overwrite(length, [&](char* data, std::size_t) {
        std::memcpy(data, buffer_.data() + start_, head);
        whole = read_exact(read_fd_, data + head, length - head);
        return std::size_t{length};
    });
    start_ += head;
    if (start_ == end_) {
        start_ = end_ = 0;
    }
    if (!whole) {
        return std::nullopt;
    }
    return payload;
}

bool PeerChannel::write_parts(std::string_view header, std::string_view payload) {
    iovec parts[2] = {{const_cast<char*>(header.data()), header.size()},
                      {const_cast<char*>(payload.data()), payload.size()}};
    iovec* next = parts;
    int count = 2;
    while (count > 0) {
        msghdr message{};
        message.msg_iov = next;
        message.msg_iovlen = static_cast<std::size_t>(count);
        ssize_t sent =
            write_socket_ ? ::sendmsg(write_fd_, &message, MSG_NOSIGNAL) : ::writev(write_fd_, next, count);
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent <= 0) {
            return false;
        }
        auto left = static_cast<std::size_t>(sent);
        // With a 4-byte header, a 10-byte payload and 7 bytes sent, the header is dropped, left
        // becomes 3 and the payload resumes at offset 3 with 7 bytes to go. The test is >= so that
        // an empty part is dropped too; sent alone it would return 0 and count as a failure.
        while (count > 0 && left >= next->iov_len) {
            left -= next->iov_len;
            ++next;
            --count;
        }
        if (count > 0) {
            next->iov_base = static_cast<char*>(next->iov_base) + left;
            next->iov_len -= left;
        }
    }
    return true;
}

bool PeerChannel::write(std::string_view payload) {
    std::lock_guard lock(write_mutex_);
    return write_fd_ >= 0 && write_parts(header(static_cast<std::uint32_t>(payload.size()), order_), payload);
}

bool PeerChannel::write_raw(std::string_view bytes) {
    std::lock_guard lock(write_mutex_);
    return write_fd_ >= 0 && write_parts({}, bytes);
}

FakeExtension::FakeExtension(PeerChannel& channel, Page page) : channel_(channel), page_(std::move(page)) {
    // Started last, because serve() uses the other members at once. thread_ is also the last
    // member declared, so it is joined before the others are destroyed.
    thread_ = std::jthread([this] { serve(); });
}

FakeExtension::~FakeExtension() {
    // Has to come before the join: serve() takes no stop token and leaves its loop only when
    // read() gives none.
    channel_.hang_up();
}

void FakeExtension::script(const std::string& op, Scripted answer) {
    std::lock_guard lock(mutex_);
    // Answers for one op are used up in the order given, one per request, after which the page
    // answers again.
    scripts_[op].push_back(std::move(answer));
}

bool FakeExtension::send_event(const json::Json& event) {
    return channel_.write(json::compact(event));
}

std::vector<std::string> FakeExtension::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<std::string> FakeExtension::requests_without_pings() const {
    std::vector<std::string> kept;
    for (const auto& request : requests()) {
        if (json::parse_or_null(request).value("op", "") != "ping") {
            kept.push_back(request);
        }
    }
    return kept;
}

// count is the total since construction, not the number of new requests. A request is logged
// before it is answered, so on true its reply and its effect on the page may still be to come.
bool FakeExtension::wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return requests_.size() >= count; });
}

Page FakeExtension::page() const {
    std::lock_guard lock(mutex_);
    return page_;
}

void FakeExtension::set_page(Page page) {
    std::lock_guard lock(mutex_);
    // Replaces the records in written and submitted as well, not just the visible content.
    page_ = std::move(page);
}

bool FakeExtension::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

bool FakeExtension::click(int x, int y) {
    std::lock_guard lock(mutex_);
    auto hit = [&](std::vector<PageField>& fields) {
        for (auto& field : fields) {
            // Both coordinates are rounded to the nearest whole pixel, halves away from zero: a
            // field at (120.4, 55.5) is hit by a click at (120, 56).
            if (field.screen && std::lround(field.screen->first) == x &&
                std::lround(field.screen->second) == y) {
                field.value = field.click_value;
                return true;
            }
        }
        return false;
    };
    if (hit(page_.fields)) {
        return true;
    }
    auto open = page_.dialogs.find(page_.open_dialog);
    return open != page_.dialogs.end() && hit(open->second.fields);
}

void FakeExtension::serve() {
    while (auto payload = channel_.read()) {
        Json request = json::parse_or_null(*payload);
        std::string op = request.is_object() ? request.value("op", "") : "";
        Json id = request.is_object() && request.contains("id") ? request["id"] : Json();
        std::optional<Scripted> scripted;
        {
            // The lock ends with this block because a late reply sleeps and answer() locks the
            // same mutex again.
            std::lock_guard lock(mutex_);
            requests_.push_back(*payload);
            if (auto found = scripts_.find(op); found != scripts_.end() && !found->second.empty()) {
                scripted = std::move(found->second.front());
                found->second.pop_front();
            }
        }
        changed_.notify_all();
        Json reply;
        // A scripted answer bypasses answer() entirely, so a scripted fill or insert is logged but
        // leaves the page unchanged.
        if (scripted) {
            switch (scripted->kind) {
                case Scripted::Kind::Silent:
                    continue;
                case Scripted::Kind::Close:
                    channel_.hang_up();
                    continue;
                case Scripted::Kind::NotJson:
                    channel_.write("not json {");
                    continue;
                case Scripted::Kind::Late:
                    // Sleeps on the only serving thread, so later requests wait and replies keep
                    // the order of the requests.
                    std::this_thread::sleep_for(scripted->delay);
                    break;
                case Scripted::Kind::WrongId:
                    // An id of "a1" comes back as "wrong-a1", and one that is not a string as
                    // "wrong-".
                    id = "wrong-" + (id.is_string() ? id.get<std::string>() : std::string());
                    break;
                case Scripted::Kind::Reply:
                    break;
            }
            reply = scripted->reply;
        } else {
            reply = answer(request);
        }
        reply["id"] = id;
        channel_.write(json::compact(reply));
    }
    std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
}

// The page's own answers.
Json FakeExtension::answer(const Json& request) {
    std::lock_guard lock(mutex_);
    std::string op = request.value("op", "");
    if (op == "ping") {
        return {{"focused", page_.focused}};
    }
    if (op == "insertTake" || op == "fillFocused" || op == "fillFields" || op == "addBlock") {
        if (page_.url_at_write) {
            // The address changes before the check, so a write that expects the old page is
            // refused as moved. The exchange empties url_at_write, which makes the switch happen
            // once.
            page_.url = *std::exchange(page_.url_at_write, std::nullopt);
        }
        auto expected = request.find("page");
        if (page_.checks_page && expected != request.end() && expected->is_string() &&
            expected->get<std::string>() != page_.url) {
            if (op == "insertTake") {
                return {{"result", {{"ok", false}, {"reason", "moved"}}}};
            }
            return {{"ok", false}, {"error", "moved"}};
        }
    }
    if (op == "listFields") {
        bool with_values = request.value("includeValues", false);
        Json fields = Json::array();
        for (const auto& field : scoped_fields(page_, request)) {
            fields.push_back(field_json(field, with_values));
        }
        return {{"fields", fields}};
    }
    if (op == "readFields") {
        Json fields = Json::array();
        auto open = page_.dialogs.find(page_.open_dialog);
        // Both the page and the open dialog are searched, whatever the scope. An unknown id is
        // left out, and an id present in both yields two entries.
        auto read = [&](const std::vector<PageField>& list, const Json& id) {
            for (const auto& field : list) {
                if (id.is_string() && field.id == id.get<std::string>()) {
                    fields.push_back(field_json(field, true));
                }
            }
        };
        for (const auto& id : request.value("ids", Json::array())) {
            read(page_.fields, id);
            if (open != page_.dialogs.end()) {
                read(open->second.fields, id);
            }
        }
        return {{"fields", fields}};
    }
    if (op == "fillFields") {
        Json results = Json::array();
        std::vector<PageField>& scoped = scoped_fields(page_, request);
        for (const auto& fill : request.value("fields", Json::array())) {
            std::string id = fill.value("id", "");
            // Starts as a failure and is overwritten by a matching field, so an unknown, disabled
            // or read-only field ends as "not-found". Fields that share an id are each handled,
            // and the last one sets the result.
            Json result{{"id", id}, {"ok", false}};
            for (auto& field : scoped) {
                if (field.id != id || field.disabled || field.read_only) {
                    continue;
                }
                if (field.screen) {
                    result = {{"id", id},
                              {"ok", true},
                              {"verified", false},
                              {"screenX", field.screen->first},
                              {"screenY", field.screen->second}};
                    continue;
                }
                field.value = fill.value("text", "");
                result = {{"id", id}, {"ok", true}, {"verified", !field.unverified}, {"lengthDelta", 0}};
            }
            if (!result["ok"].get<bool>()) {
                result["error"] = "not-found";
            }
            results.push_back(result);
        }
        // A fill within the dialog scope reveals the extra fields even if no field matched. They
        // are added after the loop, since growing the vector there would invalidate its iteration,
        // and the clear makes this happen once.
        if (auto open = page_.dialogs.find(page_.open_dialog);
            &scoped != &page_.fields && open != page_.dialogs.end()) {
            auto& dialog = open->second;
            dialog.fields.insert(dialog.fields.end(), dialog.revealed.begin(), dialog.revealed.end());
            dialog.revealed.clear();
        }
        return {{"results", results}};
    }
    if (op == "addBlock") {
        std::string title = request.value("title", "");
        for (const auto& block : page_.blocks) {
            if (block == title) {
                return {{"result", {{"ok", true}, {"added", false}}}};
            }
        }
        page_.blocks.push_back(title);
        // The id comes from the count after the new block is added: with two blocks present, the
        // next gets "block-3".
        page_.fields.push_back({"block-" + std::to_string(page_.blocks.size()), title});
        return {{"result", {{"ok", true}, {"added", true}}}};
    }
    if (op == "hasBlocks") {
        return {{"result", {{"found", !page_.blocks.empty()}, {"context", page_.context}}}};
    }
    if (op == "openMenu" && !page_.dialogs.empty()) {
        std::string block = request.value("block", "");
        auto found = page_.dialogs.find(block);
        if (found == page_.dialogs.end()) {
            return {{"result", {{"ok", false}, {"error", "not-found"}}}};
        }
        if (found->second.open_error) {
            return {{"result",
                     {{"ok", false}, {"title", found->second.title}, {"error", *found->second.open_error}}}};
        }
        page_.open_dialog = block;
        return {{"result", {{"ok", true}, {"title", found->second.title}}}};
    }
    if (op == "openMenu") {
        return {{"result", {{"ok", true}, {"title", request.value("block", "")}}}};
    }
    if (auto open = page_.dialogs.find(page_.open_dialog);
        op == "submitDialog" && open != page_.dialogs.end()) {
        const PageDialog& dialog = open->second;
        // The refusal depends on the missing list alone, not on field values, and leaves the
        // dialog open for another try.
        if (!dialog.missing.empty()) {
            return {{"result",
                     {{"ok", false},
                      {"title", dialog.title},
                      {"error", "missing"},
                      {"missing", dialog.missing}}}};
        }
        page_.submitted.push_back(page_.open_dialog);
        // Only the name of the open dialog is cleared. The dialog keeps its values and revealed
        // fields for the next openMenu, and the title below still refers to a live entry.
        page_.open_dialog.clear();
        return {{"result", {{"ok", true}, {"title", dialog.title}}}};
    }
    if (op == "submitDialog") {
        return {{"result", {{"ok", true}}}};
    }
    if (op == "examContext") {
        return {{"exam", page_.exam}};
    }
    if (op == "caretContext") {
        return {
            {"context", {{"before", page_.before}, {"selected", page_.selected}, {"after", page_.after}}}};
    }
    if (op == "selection") {
        return {{"text", page_.selection}};
    }
    if (op == "pageUrl") {
        return {{"url", page_.url}};
    }
    if (op == "pageText") {
        return {{"focused", page_.focused}, {"text", page_.text}};
    }
    if (op == "insertTake") {
        // page_.url may just have been replaced by url_at_write, so the record shows where the
        // text really went.
        page_.written.emplace_back(page_.url, request.value("markdown", ""));
        return {{"result", {{"ok", true}}}};
    }
    if (op == "fillFocused") {
        page_.written.emplace_back(page_.url, request.value("text", ""));
        return {{"status", "filled"}, {"verified", true}, {"lengthDelta", 0}};
    }
    return {{"ok", false}, {"error", "unknown-op"}};
}

}  // namespace tavorin::test
