/*
 * Implements both ends of the bridge's wire format. The injected script posts JSON text, which
 * parse_bridge_message turns into one of three message variants. In the other direction,
 * emit_script builds script text that runs the page's listeners. openable_url screens the address
 * an open message carries. Every function is pure and none shares state.
 */
#include "page_bridge.hpp"

#include <algorithm>

#include "text.hpp"

namespace corvane {

std::string_view bridge_user_script() {
  // The script installs nothing when the bridge already exists or the "corvane" handler is absent.
  // defineProperty makes both globals non-writable and non-configurable, and the bridge is frozen.
  // Emitting walks a copy of the listener list, so a callback that unsubscribes makes no other
  // callback get skipped, and a throwing callback is logged without stopping the rest.
  static constexpr std::string_view kScript = R"JS((function () {
  'use strict';
  if (window.corvaneBridge || !window.webkit || !window.webkit.messageHandlers
      || !window.webkit.messageHandlers.corvane) {
    return;
  }
  const handler = window.webkit.messageHandlers.corvane;
  const listeners = new Map();
  const post = (message) => handler.postMessage(JSON.stringify(message));
  const bridge = {
    invoke(command, args) {
      return post({ kind: 'invoke', command: String(command), args: args === undefined ? {} : args });
    },
    listen(event, callback) {
      const name = String(event);
      if (!listeners.has(name)) listeners.set(name, []);
      listeners.get(name).push(callback);
      return Promise.resolve(() => {
        const list = listeners.get(name) || [];
        const at = list.indexOf(callback);
        if (at >= 0) list.splice(at, 1);
      });
    },
    openUrl(url) {
      return post({ kind: 'open', url: String(url) }).then(() => undefined);
    },
  };
  Object.defineProperty(window, 'corvaneBridge', { value: Object.freeze(bridge) });
  Object.defineProperty(window, '__corvaneEmit', {
    value(event, payload) {
      for (const callback of (listeners.get(event) || []).slice()) {
        try {
          callback({ event, payload });
        } catch (err) {
          console.warn('event handler failed', err);
        }
      }
    },
  });
})();
)JS";
  return kScript;
}

BridgeMessage parse_bridge_message(std::string_view json_text) {
  // Parses without exceptions: malformed text gives a discarded value, which is reported as a
  // BadMessage.
  nlohmann::json message = nlohmann::json::parse(json_text, nullptr, false);
  if (message.is_discarded() || !message.is_object()) return BadMessage{"message is not a JSON object"};
  auto kind = message.find("kind");
  if (kind == message.end() || !kind->is_string()) return BadMessage{"message has no kind"};
  if (*kind == "invoke") {
    auto command = message.find("command");
    if (command == message.end() || !command->is_string()) return BadMessage{"invoke has no command"};
    auto args = message.find("args");
    nlohmann::json object = nlohmann::json::object();
    // A missing or null args becomes an empty object, matching the {} the script sends for
    // undefined; any other non-object is refused.
    if (args != message.end() && !args->is_null()) {
      if (!args->is_object()) return BadMessage{"command arguments must be an object"};
      object = *args;
    }
    return InvokeMessage{command->get<std::string>(), std::move(object)};
  }
  if (*kind == "open") {
    auto url = message.find("url");
    if (url == message.end() || !url->is_string()) return BadMessage{"open has no url"};
    return OpenUrlMessage{url->get<std::string>()};
  }
  return BadMessage{"unknown message kind"};
}

std::string emit_script(std::string_view event, const nlohmann::json& payload) {
  using nlohmann::json;
  // ensure_ascii is on and invalid UTF-8 is replaced rather than thrown on. The event name is
  // dumped as a JSON string too, so both arguments are quoted literals.
  const auto dump = [](const json& value) { return value.dump(-1, ' ', true, json::error_handler_t::replace); };
  // The leading check makes the call do nothing in a document where the bridge script never ran.
  return "window.__corvaneEmit && window.__corvaneEmit(" + dump(json(std::string(event))) + ", " + dump(payload) + ");";
}

bool openable_url(std::string_view url) {
  const std::string lower = drive_core::to_ascii_lower(url.substr(0, 8));
  const bool scheme_ok = lower.rfind("https://", 0) == 0 || lower.rfind("http://", 0) == 0;
  const bool clean =
      std::none_of(url.begin(), url.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
  const std::size_t host_at = url.find("//") + 2;
  return scheme_ok && clean && host_at < url.size() && url[host_at] != '/';
}

}  // namespace corvane
