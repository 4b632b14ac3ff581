#pragma once
// A stand-in for the outside real-time transcription service: a WebSocket server on 127.0.0.1 (ws, or
// wss with a certificate made at start-up by a test authority of its own) that records the opening
// handshake and every frame it receives, and plays a script on each connection it accepts.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavorin::test {

struct RealtimeStep {
    enum class Kind { AwaitText, Send, SendWhen, SendBinary, Ping, Close, CloseWithoutPayload, Drop, Pause };
    Kind kind = Kind::Send;
    std::string data;  // text to send or await; close reason
    std::uint16_t close_code = 1000;
    std::chrono::milliseconds pause{0};
    std::function<std::optional<std::string>()> make;  // SendWhen

    // Waits for a received text holding `part`, after the one the previous wait matched.
    static RealtimeStep await_text(std::string part) { return {Kind::AwaitText, std::move(part)}; }
    static RealtimeStep send(std::string text) { return {Kind::Send, std::move(text)}; }
    // Sends the text `make` returns once it returns one, asked again every 20 ms meanwhile: a text
    // made when the step plays, or held back for as long as the test wants.
    static RealtimeStep send_when(std::function<std::optional<std::string>()> make) {
        RealtimeStep step{Kind::SendWhen};
        step.make = std::move(make);
        return step;
    }
    static RealtimeStep send_binary(std::string bytes) { return {Kind::SendBinary, std::move(bytes)}; }
    static RealtimeStep ping() { return {Kind::Ping}; }
    static RealtimeStep close(std::uint16_t code, std::string reason) {
        return {Kind::Close, std::move(reason), code};
    }
    static RealtimeStep close_without_payload() { return {Kind::CloseWithoutPayload}; }
    // The TCP connection ends without a close frame.
    static RealtimeStep drop() { return {Kind::Drop}; }
    static RealtimeStep pause_for(std::chrono::milliseconds time) { return {Kind::Pause, {}, 1000, time}; }
    // The usual opening: the set-up message is awaited and confirmed.
    static std::vector<RealtimeStep> ready() {
        return {await_text("setup"), send(R"({"setupComplete":{}})")};
    }
};

struct RealtimeRecord {
    struct Handshake {
        std::string target;
        std::map<std::string, std::string> headers;  // names lower-cased
    };
    struct Frame {
        int connection = 0;
        bool text = true;
        std::string data;
    };
    std::vector<Handshake> handshakes;
    std::vector<Frame> frames;
    std::vector<std::uint16_t> client_closes;  // the status code of each close frame received
    int pongs = 0;
    int connections = 0;

    std::vector<std::string> texts() const;
};

class FakeRealtime {
  public:
    enum class Security {
        Plain,
        Tls,           // certificate for 127.0.0.1 and localhost from the authority in ca_file()
        TlsUntrusted,  // certificate from another authority
        TlsWrongName,  // from the trusted authority, for another host name
    };
    struct Options {
        Security security = Security::Plain;
        bool refuse_upgrade = false;  // answers the opening handshake with HTTP 403
        bool never_accept = false;    // listens but never takes a connection: every step stalls
    };

    FakeRealtime();
    explicit FakeRealtime(Options options);
    ~FakeRealtime();
    FakeRealtime(const FakeRealtime&) = delete;
    FakeRealtime& operator=(const FakeRealtime&) = delete;

    std::uint16_t port() const;
    // "ws://127.0.0.1:PORT" or "wss://..." followed by the target.
    std::string url(std::string_view target = "/ws", std::string_view host = "127.0.0.1") const;
    // PEM of the test authority the client should trust (also made for a plain server).
    const std::string& ca_file() const;

    // Played on every connection accepted after the call.
    void set_script(std::vector<RealtimeStep> steps);

    RealtimeRecord record() const;
    // Waits at most `timeout` for the record to satisfy `done`; true when it did.
    bool wait_for(const std::function<bool(const RealtimeRecord&)>& done,
                  std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tavorin::test
