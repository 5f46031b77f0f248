// The page's side of its command channel, loaded by WebKit into the web
// process that shows the page.
//
// The page's own document gets one function, `post(text, answered)`, which
// hands the text to the window as one message and calls `answered(reply)`
// with the window's answer, or `answered()` when there is none. One message
// each way: the page's status poll costs little more than the read itself,
// where a request to the page's scheme took about ten messages between the
// processes and a response, a body and their promises in the page.

#include <webkit2/webkit-web-extension.h>

#include "shell/gtk/page_origin.h"

namespace {

using velmora::gtk::ANSWER_MESSAGE;
using velmora::gtk::CALL_FUNCTION;
using velmora::gtk::CALL_MESSAGE;

WebKitWebExtension* g_extension = nullptr;

void answer(JSCValue* answered, const char* reply) {
  JSCValue* result = reply != nullptr ? jsc_value_function_call(answered, G_TYPE_STRING, reply, G_TYPE_NONE)
                                      : jsc_value_function_call(answered, G_TYPE_NONE);
  // What the page's handler throws stays in the page.
  jsc_context_clear_exception(jsc_value_get_context(answered));
  if (result != nullptr) g_object_unref(result);
}

void on_reply(GObject* page, GAsyncResult* result, gpointer data) {
  auto* answered = static_cast<JSCValue*>(data);
  WebKitUserMessage* reply =
      webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(page), result, nullptr);
  const char* text = nullptr;
  if (reply != nullptr && g_strcmp0(webkit_user_message_get_name(reply), ANSWER_MESSAGE) == 0) {
    GVariant* parameters = webkit_user_message_get_parameters(reply);
    if (parameters != nullptr && g_variant_is_of_type(parameters, G_VARIANT_TYPE_BYTESTRING)) {
      text = g_variant_get_bytestring(parameters);
    }
  }
  answer(answered, text);
  if (reply != nullptr) g_object_unref(reply);
  g_object_unref(answered);
}

// The text goes as bytes with their length, so that a NUL in it (a
// command's name may hold one) goes along rather than ending it.
void post(JSCValue* text, JSCValue* answered, gpointer page_id) {
  if (!jsc_value_is_function(answered)) return;
  WebKitWebPage* page = webkit_web_extension_get_page(g_extension, GPOINTER_TO_SIZE(page_id));
  GBytes* bytes = page != nullptr && jsc_value_is_string(text) ? jsc_value_to_string_as_bytes(text) : nullptr;
  if (bytes == nullptr) {
    answer(answered, nullptr);
    return;
  }
  WebKitUserMessage* message =
      webkit_user_message_new(CALL_MESSAGE, g_variant_new_from_bytes(G_VARIANT_TYPE("ay"), bytes, TRUE));
  g_bytes_unref(bytes);
  webkit_web_page_send_message_to_view(page, message, nullptr, on_reply, g_object_ref(answered));
}

// Only the page's own document, in the top frame, gets the function; the
// bridge script takes it away before any of the page's script runs.
void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  const char* uri = webkit_frame_get_uri(frame);
  if (!webkit_frame_is_main_frame(frame) || uri == nullptr || !velmora::gtk::is_page_uri(uri)) return;
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
  JSCValue* function =
      jsc_value_new_function(context, nullptr, G_CALLBACK(post), GSIZE_TO_POINTER(webkit_web_page_get_id(page)),
                             nullptr, G_TYPE_NONE, 2, JSC_TYPE_VALUE, JSC_TYPE_VALUE);
  JSCValue* window = jsc_context_get_global_object(context);
  jsc_value_object_define_property_data(window, CALL_FUNCTION, JSC_VALUE_PROPERTY_CONFIGURABLE, function);
  g_object_unref(window);
  g_object_unref(function);
  g_object_unref(context);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  g_extension = extension;
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_object_cleared),
                   nullptr);
}
