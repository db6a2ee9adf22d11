#pragma once
// The bridge between the window's page and the program: the script that
// gives the page window.corvaneBridge, and the pure parts of the messages
// that cross it.
//
// Page to program: the script posts {kind:"invoke", command, args} or
// {kind:"open", url} to the script message handler "corvane" and gets a
// reply (a promise): {ok:true, value} or a rejection whose message is the
// error text. Program to page: evaluate_javascript runs the text of
// emit_script(event, payload), which calls every listener of the event with
// {event, payload}.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>

namespace corvane {

// The name of the script message handler the bridge posts to.
inline constexpr std::string_view kBridgeHandlerName = "corvane";

// The user script injected at document start into our page's top frame.
std::string_view bridge_user_script();

struct InvokeMessage {
  std::string command;
  nlohmann::json args;  // always an object
};
struct OpenUrlMessage {
  std::string url;
};
struct BadMessage {
  std::string reason;
};
using BridgeMessage = std::variant<InvokeMessage, OpenUrlMessage, BadMessage>;

// Reads one posted message (its JSON text).
BridgeMessage parse_bridge_message(std::string_view json_text);

// The script text that delivers one event to the page. The payload is
// written as ASCII-only JSON (invalid UTF-8 replaced), so no text of it can
// end the script's literal.
std::string emit_script(std::string_view event, const nlohmann::json& payload);

// True for the addresses the page may open in the browser: http and https.
bool openable_url(std::string_view url);

}  // namespace corvane
