// The script bridge: the interface each local page gets, the commands its frames send and the answers
// that go back to them.
#include <atomic>

#include "core/base/base64.h"
#include "core/base/log.h"
#include "shell/internal.h"

namespace tavorin::shell {

// ---- replies -------------------------------------------------------------------------------

struct Reply::State {
    struct Answer {
        enum class Kind { Value, Error } kind;
        std::string text;  // Value: a JSON object with "value" or "bytes"; Error: the message
    };
    // Weak, so a command that holds its Reply for long does not keep the application alive.
    std::weak_ptr<AppCore> core;
    std::atomic<bool> answered{false};
    WebKitScriptMessageReply* reply = nullptr;  // released on the UI thread
    JSCContext* context = nullptr;

    // The first caller wins: exchange returns false to one caller only, so when ok and error race
    // on two threads, one posts its answer and the other returns without touching the reply.
    void answer(Answer answer) {
        if (answered.exchange(true)) {
            return;
        }
        // Both references move from the state into the posted function, which releases them after
        // delivery. That function must not refer to the state: the destructor also answers through
        // here, and the state is gone by the time the loop runs it.
        WebKitScriptMessageReply* message_reply = std::exchange(reply, nullptr);
        JSCContext* js = std::exchange(context, nullptr);
        auto deliver = [message_reply, js, answer = std::move(answer)](App&) {
            if (answer.kind == Answer::Kind::Value) {
                // As text that the page parses itself: WebKit carries an object to the page with its keys
                // re-sorted.
                internal::GOwned<JSCValue> value(jsc_value_new_string(js, answer.text.c_str()));
                webkit_script_message_reply_return_value(message_reply, value.get());
            } else {
                webkit_script_message_reply_return_error_message(message_reply, answer.text.c_str());
            }
            webkit_script_message_reply_unref(message_reply);
            g_object_unref(js);
        };
        if (!internal::post_to(core.lock(), deliver)) {
            // The loop is gone: the page goes with it; the two references stay with the process.
            log::debug(internal::kWebviewTarget, "command answered after the loop ended");
        }
    }

    // Wraps the text without parsing it, so it must already be valid JSON: 5 becomes {"value":5},
    // and the page script hands the value member to the caller.
    void value(std::string_view json_text) {
        answer({Answer::Kind::Value, fmt::format(R"({{"value":{}}})", json_text)});
    }

    // Runs when the last copy of the Reply is dropped. A command that returns early or loses its
    // Reply still settles the page's promise, with an error, instead of leaving it pending.
    ~State() {
        if (!answered) {
            answer({Answer::Kind::Error, "the command gave no answer"});
        }
    }
};

void Reply::ok(json::Json value) const {
    state_->value(json::compact(value));
}
void Reply::ok(RawJson value) const {
    // Checked: the text is spliced into the answer's envelope.
    if (!json::Json::accept(value.text)) {
        log::warn(internal::kWebviewTarget, "a command's answer is not one JSON value");
        error("the answer is not one JSON value");
        return;
    }
    state_->value(value.text);
}
// The two bytes "hi" travel as {"bytes":"aGk="}. The page script tells the cases apart by the
// outer bytes member; a JSON answer with a member of that name sits one level down, under value,
// and is not mistaken for it.
void Reply::bytes(std::string data) const {
    // Bytes travel as Base64 and become an ArrayBuffer in the page's own realm.
    state_->answer({State::Answer::Kind::Value, json::compact(json::Json{{"bytes", base64::encode(data)}})});
}
void Reply::error(std::string text) const {
    state_->answer({State::Answer::Kind::Error, std::move(text)});
}
bool Reply::answered() const {
    return state_->answered;
}

namespace internal {

namespace {

// The script interface of the pages; it exists only in local content (the user script's allow list),
// and the handler checks the page again.
constexpr const char* kAgentScript = R"js((() => {
  if (window.agent) return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.agent;
  if (!handler) return;
  const listeners = new Map();
  const toBuffer = (base64) => Uint8Array.from(atob(base64), (c) => c.charCodeAt(0)).buffer;
  const agent = {
    invoke(name, args) {
      return handler
        .postMessage({ kind: 'invoke', command: String(name), args: args === undefined ? {} : args })
        .then(
          (text) => {
            const answer = JSON.parse(text);
            return answer.bytes !== undefined ? toBuffer(answer.bytes) : answer.value;
          },
          (error) => {
            throw error && error.message !== undefined ? error.message : String(error);
          });
    },
    listen(event, callback) {
      const name = String(event);
      if (!listeners.has(name)) listeners.set(name, new Set());
      listeners.get(name).add(callback);
      return () => listeners.get(name).delete(callback);
    },
    startDragging() {
      return handler.postMessage({ kind: 'drag' });
    },
  };
  Object.defineProperty(window, 'agent', { value: Object.freeze(agent) });
  Object.defineProperty(window, '__agentDispatch', {
    value: (event, payload) => {
      for (const callback of [...(listeners.get(event) || [])]) {
        try { callback(payload); } catch (error) { console.error(error); }
      }
    },
  });
})();)js";

}  // namespace

// The caller owns the returned manager. The signal handler keeps a bare pointer to the window, so
// the window must outlive the manager's signals.
WebKitUserContentManager* new_agent_content(GtkWindowImpl& window) {
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    const char* allow[] = {"tavorin://localhost/*", nullptr};
    WebKitUserScript* script =
        webkit_user_script_new(kAgentScript, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "agent", nullptr);
    g_signal_connect(content, "script-message-with-reply-received::agent",
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer data) -> gboolean {
                         auto* self = static_cast<GtkWindowImpl*>(data);
                         self->app().on_message(*self, value, reply);
                         // TRUE tells WebKit that the reply is being handled, even if the answer
                         // is given after this returns.
                         return TRUE;
                     }),
                     &window);
    return content;
}

// The Reply is made before any check, so each refusal below goes back to the page through it. The
// message reply and the script context are referenced because a command may answer long after the
// signal has ended.
void GtkApp::on_message(GtkWindowImpl& window, JSCValue* value, WebKitScriptMessageReply* message_reply) {
    auto state = std::make_shared<Reply::State>();
    state->core = core_;
    state->reply = webkit_script_message_reply_ref(message_reply);
    state->context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
    Reply reply(state);

    const char* current = webkit_web_view_get_uri(window.view());
    if (!current || !is_local(current)) {
        log::warn(kWebviewTarget, "webview: command refused from a page outside the agent's content");
        reply.error("refused: the page is not local content");
        return;
    }
    // A value with no JSON form gives null here and counts as empty text; whatever does not parse
    // to an object leaves kind empty and ends as a malformed command.
    char* text = jsc_value_to_json(value, 0);
    json::Json message = json::parse_or_null(text ? text : "");
    g_free(text);
    std::string kind = message.is_object() ? json::string_or(message, "kind") : "";
    if (kind == "drag") {
        window.start_dragging();
        reply.ok();
        return;
    }
    if (kind != "invoke" || !message.contains("command") || !message["command"].is_string()) {
        reply.error("malformed command");
        return;
    }
    // Left out or null, the arguments stay {}, so the command handler gets an object in either
    // case; an array such as [1,2] is refused.
    Call call{message["command"].get<std::string>(), json::Json::object(), window.label()};
    if (message.contains("args") && !message["args"].is_null()) {
        if (!message["args"].is_object()) {
            reply.error("the arguments must be one JSON object");
            return;
        }
        call.args = message["args"];
    }
    // True means the handler has taken the command, and its answer may come later from a copy of
    // the Reply. On false the error below is sent, unless the handler had already answered, in
    // which case it is dropped.
    if (commands_ && commands_(*this, call, reply)) {
        return;
    }
    reply.error(fmt::format("unknown command: {}", call.command));
}

}  // namespace internal

}  // namespace tavorin::shell
