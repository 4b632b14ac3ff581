#pragma once
// The agent's end of the browser link: a loopback listener, the token handshakes read on one loop,
// one reader per linked host, requests with ids answered by the extension, and its events handed to
// one callback.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/json.h"
#include "core/base/write_key.h"
#include "core/service/bridge_results.h"
#include "web-bridge/operations.h"
#include "web-bridge/records.h"

namespace tavorin::bridge {

using std::chrono::milliseconds;

// How long each operation waits for its reply.
struct OperationTimeouts {
    milliseconds insert_take{2000};
    milliseconds fill_focused{5000};
    milliseconds caret_context{2000};
    milliseconds selection{2000};
    milliseconds page_url{2000};
    milliseconds page_text{8000};
    milliseconds list_fields{2000};
    milliseconds read_fields{2000};
    milliseconds fill_fields{30000};
    milliseconds exam_context{20000};
    milliseconds open_menu{6000};
    milliseconds submit_dialog{8000};
    milliseconds add_block{8000};
    milliseconds has_blocks{2000};
};

struct Timing {
    // For the whole first frame, however it trickles in: a host sends its hello as soon as it is
    // connected, so a connection that has not said it by then is none.
    milliseconds hello_deadline{1000};
    milliseconds write_timeout{5000};  // for one whole frame to a host
    milliseconds probe_timeout{400};   // the focus probe among several hosts
    milliseconds accept_backoff{100};  // after a failed accept that no closed waiting connection mends
    milliseconds refusal_log{60000};   // other users' connections refused: at most one line this often
    OperationTimeouts operations;
};

struct Limits {
    std::uint32_t hello_bytes = 4096;         // a longer first frame is refused before it is read
    std::size_t request_bytes = 1024 * 1024;  // the browser drops a host that sends it more
    // Connections yet to say hello at a time: a newer one pushes the oldest out, as does an accept
    // out of descriptors.
    std::size_t waiting_hellos = 128;
};

class BridgeServer {
  public:
    using EventHandler = std::function<void(json::Json)>;

    // One browser for a run of requests: the first request picks it, and a later one is sent only
    // while that browser is still the one chosen (when several are linked: the one confirming the focus).
    class Pin {
      private:
        friend class BridgeServer;
        std::weak_ptr<void> connection;
        bool set = false;
    };

    // Listens on 127.0.0.1 (port from the system), writes the bridge file with a fresh token and starts
    // accepting. Failures are Protocol with the system's text.
    // The event handler, when given, is in place before the first connection is accepted.
    [[nodiscard]] static std::expected<std::shared_ptr<BridgeServer>, BridgeError> listen(
        const std::filesystem::path& bridge_file, Timing timing = {}, Limits limits = {},
        EventHandler events = {});
    ~BridgeServer();
    BridgeServer(const BridgeServer&) = delete;
    BridgeServer& operator=(const BridgeServer&) = delete;

    // Closes the listener and every connection; waiting requests get Disconnected. Idempotent.
    void stop();

    std::uint16_t port() const;
    const std::string& token() const;
    [[nodiscard]] bool is_connected() const;
    std::size_t connection_count() const;
    const Timing& timing() const;

    // Replaces the callback; a reader in the middle of calling the old one finishes that call.
    void set_event_handler(EventHandler handler);

    // Sends the message (an object with "op") to the focused host and waits for the reply with the same
    // id. One request at a time; the caller may wait behind another. Never call it from the callback.
    // With a pin, the request goes to the pinned browser only (NotConnected when it is no longer chosen).
    // Any operation, a write too: the writers' key.
    [[nodiscard]] std::expected<json::Json, BridgeError> request(const WriteKey& key, json::Json message,
                                                                 milliseconds timeout, Pin* pin = nullptr);

    // ---- writes into the page: each takes the writers' key, which only the gate hands out. A write
    // given `page`, the address it expects, sends it as "page": the page refuses the write itself when it
    // shows another ("moved": a take's reason, a fill's Rejected error).
    [[nodiscard]] std::expected<TakeInsert, BridgeError> insert_take(
        const WriteKey& key, const std::string& markdown,
        const std::optional<std::string>& page = std::nullopt);
    [[nodiscard]] std::expected<TakeInsert, BridgeError> insert_take_with_context(
        const WriteKey& key, const std::string& markdown, const BrowserCaret& expected, std::uint64_t before,
        std::uint64_t after, const std::optional<std::string>& page = std::nullopt);
    [[nodiscard]] std::expected<FocusFill, BridgeError> fill_focused(
        const WriteKey& key, const std::string& text, const std::optional<std::string>& html,
        const std::optional<std::string>& page = std::nullopt);
    [[nodiscard]] std::expected<std::vector<FillResult>, BridgeError> fill_fields(
        const WriteKey& key, const std::vector<FieldFill>& fills, FieldScope scope,
        const std::optional<std::string>& page = std::nullopt, Pin* pin = nullptr);
    [[nodiscard]] std::expected<std::vector<FillResult>, BridgeError> fill_page_fields(
        const WriteKey& key, const std::vector<FieldFill>& fills);
    [[nodiscard]] std::expected<MenuResult, BridgeError> open_menu(const WriteKey& key,
                                                                   const std::string& block);
    [[nodiscard]] std::expected<MenuResult, BridgeError> submit_dialog(const WriteKey& key);
    [[nodiscard]] std::expected<BlockResult, BridgeError> add_block(
        const WriteKey& key, const std::string& title, const std::optional<std::string>& page = std::nullopt);
    // Sections into the practice system's titled fields; one result per section, never fails. With
    // `page`, the page refuses each write when it shows another.
    std::vector<SectionWrite> write_sections(const WriteKey& key, const std::vector<AxenitaSection>& sections,
                                             const std::optional<std::string>& page = std::nullopt);
    // The field is listed and filled in the same browser.
    [[nodiscard]] std::expected<FillResult, BridgeError> write_block_text(
        const WriteKey& key, const std::string& title, const std::string& text, FillMode mode,
        const std::optional<std::string>& page = std::nullopt);

    // ---- reads: caret and page
    [[nodiscard]] std::expected<std::optional<BrowserCaret>, BridgeError> caret_context(std::uint64_t before,
                                                                                        std::uint64_t after);
    [[nodiscard]] std::expected<std::optional<std::string>, BridgeError> selection();
    [[nodiscard]] std::expected<std::optional<std::string>, BridgeError> page_url();
    PageText page_text();

    // ---- reads: the page form
    [[nodiscard]] std::expected<std::vector<WebField>, BridgeError> list_fields(bool include_values,
                                                                                FieldScope scope,
                                                                                Pin* pin = nullptr);
    [[nodiscard]] std::expected<std::vector<WebField>, BridgeError> list_page_fields(bool include_values);
    [[nodiscard]] std::expected<std::vector<WebField>, BridgeError> read_fields(
        const std::vector<std::string>& ids);
    [[nodiscard]] std::expected<std::optional<ExamContext>, BridgeError> exam_context();
    [[nodiscard]] std::optional<std::string> has_blocks();

    struct State;

  private:
    explicit BridgeServer(std::shared_ptr<State> state);
    // The request itself, for the operations above.
    [[nodiscard]] std::expected<json::Json, BridgeError> ask(json::Json message, milliseconds timeout,
                                                             Pin* pin = nullptr);
    std::shared_ptr<State> state_;
};

namespace server {
// Starts the process's bridge once, with its event handler installed before it accepts; a second call
// keeps the first server.
[[nodiscard]] std::expected<void, BridgeError> start(BridgeServer::EventHandler events = {},
                                                     Timing timing = {});
// The started server, or none.
[[nodiscard]] std::shared_ptr<BridgeServer> bridge();
}  // namespace server

}  // namespace tavorin::bridge
