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

#include <set>
#include <string>
#include <string_view>

#include "shell/gtk/page_origin.h"

namespace {

using velmora::gtk::ANSWER_MESSAGE;
using velmora::gtk::CALL_FUNCTION;
using velmora::gtk::CALL_MESSAGE;
using velmora::gtk::CALL_TYPE;

WebKitWebExtension* g_extension = nullptr;

// The names of the page's files ("/index.html", ...), from the window.
std::set<std::string, std::less<>>* g_page_files = nullptr;

// A document given the function: the page it is shown in, and its own URL.
struct Caller {
  guint64 page_id;
  std::string document;
};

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
void post(JSCValue* text, JSCValue* answered, gpointer data) {
  if (!jsc_value_is_function(answered)) return;
  const auto* caller = static_cast<const Caller*>(data);
  WebKitWebPage* page = webkit_web_extension_get_page(g_extension, caller->page_id);
  GBytes* bytes = page != nullptr && jsc_value_is_string(text) ? jsc_value_to_string_as_bytes(text) : nullptr;
  if (bytes == nullptr) {
    answer(answered, nullptr);
    return;
  }
  GVariant* parameters = g_variant_new("(s@ay)", caller->document.c_str(),
                                       g_variant_new_from_bytes(G_VARIANT_TYPE("ay"), bytes, TRUE));
  WebKitUserMessage* message = webkit_user_message_new(CALL_MESSAGE, parameters);
  g_bytes_unref(bytes);
  webkit_web_page_send_message_to_view(page, message, nullptr, on_reply, g_object_ref(answered));
}

bool is_page_file(std::string_view uri) {
  const std::string_view name = velmora::gtk::page_file_name(uri);
  return !name.empty() && g_page_files != nullptr && g_page_files->contains(name);
}

// The document's own word on what it is, read before any of its script has
// run. WebKit's error page for a missing name, say, is shown in a frame whose
// URI is that name, but the document is about:blank with the null origin.
std::string document_url(JSCContext* context) {
  static const std::string script =
      "self.origin === '" + std::string(velmora::gtk::PAGE_ORIGIN) + "' ? document.URL : ''";
  JSCValue* value = jsc_context_evaluate(context, script.c_str(), static_cast<gssize>(script.size()));
  std::string url;
  if (value != nullptr && jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    url = text;
    g_free(text);
  }
  jsc_context_clear_exception(context);
  if (value != nullptr) g_object_unref(value);
  return url;
}

// Only a document that is one of the page's files, shown in the top frame,
// gets the function, judged by the page's URI and by the document itself;
// the bridge script takes it away before any of the page's script runs.
void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  const char* page_uri = webkit_web_page_get_uri(page);
  if (!webkit_frame_is_main_frame(frame) || page_uri == nullptr || !is_page_file(page_uri)) return;
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
  std::string document = document_url(context);
  if (!is_page_file(document) ||
      velmora::gtk::page_file_name(document) != velmora::gtk::page_file_name(page_uri)) {
    g_object_unref(context);
    return;
  }
  auto* caller = new Caller{webkit_web_page_get_id(page), std::move(document)};
  JSCValue* function = jsc_value_new_function(
      context, nullptr, G_CALLBACK(post), caller, [](gpointer data) { delete static_cast<Caller*>(data); },
      G_TYPE_NONE, 2, JSC_TYPE_VALUE, JSC_TYPE_VALUE);
  JSCValue* window = jsc_context_get_global_object(context);
  jsc_value_object_define_property_data(window, CALL_FUNCTION, JSC_VALUE_PROPERTY_CONFIGURABLE, function);
  g_object_unref(window);
  g_object_unref(function);
  g_object_unref(context);
}

}  // namespace

// The window hands over the names of the page's files, an array of strings.
extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension,
                                                                                const GVariant* data) {
  g_extension = extension;
  g_page_files = new std::set<std::string, std::less<>>;
  auto* names = const_cast<GVariant*>(data);
  if (names != nullptr && g_variant_is_of_type(names, G_VARIANT_TYPE_STRING_ARRAY)) {
    GVariantIter iter;
    const char* name = nullptr;
    g_variant_iter_init(&iter, names);
    while (g_variant_iter_next(&iter, "&s", &name)) g_page_files->emplace(name);
  }
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_object_cleared),
                   nullptr);
}
