/*
 * Carries messages between a page and the core. A bridge script is injected at document start, and
 * each message to its handler reaches the callback as text with a PageReply, through which the
 * answer may be sent after the signal has returned. Events go the other way, as arguments to a
 * script function called in the view.
 */
#include "gtk/page_channel.hpp"

#include <webkit2/webkit2.h>

#include <utility>

#include "gtk/bridge_script.hpp"
#include "gtk/glib_ref.hpp"

namespace tessaro::gtk {
namespace {

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  const auto& on_message = *static_cast<const PageMessage*>(data);
  std::optional<std::string> text;
  // A string is passed on as it is and any other value is written as JSON, so the string '{"a":1}'
  // and the object {a: 1} give the same text. A value with no JSON form, such as undefined, leaves
  // `text` empty.
  if (jsc_value_is_string(value) != FALSE) {
    text = take_gchar(jsc_value_to_string(value));
  } else if (gchar* json = jsc_value_to_json(value, 0); json != nullptr) {
    text = take_gchar(json);
  }
  on_message(std::move(text), std::make_shared<PageReply>(reply, jsc_value_get_context(value)));
  return TRUE;
}

}  // namespace

// Takes its own references, as the signal's arguments are only borrowed and the answer may come
// later.
PageReply::PageReply(WebKitScriptMessageReply* reply, JSCContext* context)
    : reply_(webkit_script_message_reply_ref(reply)), context_(static_cast<JSCContext*>(g_object_ref(context))) {}

PageReply::~PageReply() {
  webkit_script_message_reply_unref(reply_);
  g_object_unref(context_);
}

void PageReply::send(const std::string& answer_json) {
  if (sent_) return;
  sent_ = true;
  GRef<JSCValue> value(jsc_value_new_string(context_, answer_json.c_str()));
  webkit_script_message_reply_return_value(reply_, value.get());
}

unsigned long connect_page_bridge(WebKitUserContentManager* content, PageMessage on_message) {
  WebKitUserScript* script = webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(content, kBridgeHandler, nullptr)) {
    return 0;
  }
  // The detail after :: limits the signal to messages for this one handler name.
  const std::string signal = std::string("script-message-with-reply-received::") + kBridgeHandler;
  auto* holder = new PageMessage(std::move(on_message));  // freed with the closure
  return g_signal_connect_data(
      content, signal.c_str(), G_CALLBACK(&on_script_message), holder,
      [](gpointer data, GClosure*) { delete static_cast<PageMessage*>(data); }, G_CONNECT_DEFAULT);
}

void deliver_event(WebKitWebView* view, const std::string& event, const std::string& payload_json) {
  GVariantDict args;
  g_variant_dict_init(&args, nullptr);
  g_variant_dict_insert_value(&args, "event", g_variant_new_string(event.c_str()));
  g_variant_dict_insert_value(&args, "payload", g_variant_new_string(payload_json.c_str()));
  webkit_web_view_call_async_javascript_function(view, kDeliverBody, -1, g_variant_dict_end(&args), nullptr, nullptr,
                                                 nullptr, nullptr, nullptr);
}

}  // namespace tessaro::gtk
