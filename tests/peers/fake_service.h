#pragma once
// A fake Tavorin service on 127.0.0.1 (any free port). Each operation answers what the test scripts
// (status, body, delay, a malformed reply, a stall) or what a registered handler computes; every
// request is recorded as it arrived. Operations are POSTs below base_url(); the bearer token and the
// user agent are checked first. Stateful areas (reports, ...) live in their own fake_<area> files and
// register handlers with on().
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/json.h"

namespace tavorin::test {

struct RecordedRequest {
    std::string method;
    std::string path;       // as sent, query included
    std::string operation;  // "getReport", "axenita/reportSections", "transcription"; empty elsewhere
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // The first header of that name (case-insensitive), empty when absent.
    std::string header(std::string_view name) const;
    bool has_header(std::string_view name) const;
    // The body as JSON (null when it is not JSON).
    json::Json json() const;
};

struct FakeReply {
    int status = 200;
    std::string body = "{}";
    std::string content_type = "application/json";
    std::chrono::milliseconds delay{0};
    bool stall = false;  // never answers; released when the service stops

    static FakeReply json(const json::Json& value, int status = 200);
    static FakeReply text(std::string body, int status = 200, std::string content_type = "text/plain");
    static FakeReply empty(int status);            // no body at all
    static FakeReply malformed(int status = 200);  // a JSON body cut off in the middle
    static FakeReply stalled();
};

class FakeService {
  public:
    using Handler = std::function<FakeReply(const RecordedRequest&)>;

    static constexpr std::string_view token = "test-token-5b1f";
    static constexpr std::string_view transcription_path = "/api/transcribeAudioPromptFromStorage";

    explicit FakeService(std::string expected_token = std::string(token));
    ~FakeService();
    FakeService(const FakeService&) = delete;
    FakeService& operator=(const FakeService&) = delete;

    std::uint16_t port() const;
    std::string origin() const;             // http://127.0.0.1:PORT
    std::string base_url() const;           // origin() + "/api"
    std::string transcription_url() const;  // origin() + transcription_path

    // Handler of a service operation (replaces an earlier one).
    void on(std::string operation, Handler handler);
    // The same reply for every call of the operation.
    void script(std::string operation, FakeReply reply);
    // Replies for the next calls, in order; afterwards the handler (or script) answers again.
    void script_once(std::string operation, FakeReply reply);
    // A handler for any other method and path prefix (uploads, pages); no token check.
    void on_path(std::string method, std::string path_prefix, Handler handler);

    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> requests_for(std::string_view operation) const;
    // The latest call of the operation; an empty request when there is none, so that a missing call
    // fails the test's comparisons instead of reading through an empty optional.
    RecordedRequest last(std::string_view operation) const;
    std::size_t count(std::string_view operation) const;
    void clear_requests();

    // Stops listening and releases stalled replies; the destructor does it too.
    void stop();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace tavorin::test
