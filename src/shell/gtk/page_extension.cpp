// The page's side of its command channel, loaded by WebKit into the web
// process that shows the page.
//
// The page's own document gets one function, `post(call, fields, answered)`,
// which hands the call to the window as one message and calls `answered(reply)`
// with the window's answer, or `answered()` when there is none. One message
// each way: the page's status poll costs little more than the read itself,
// where a request to the page's scheme took about ten messages between the
// processes and a response, a body and their promises in the page.

#include <gio/gunixfdlist.h>
#include <sys/mman.h>
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#include <cerrno>
#include <set>
#include <string>
#include <string_view>

#include "base/secret.h"
#include "shell/gtk/page_origin.h"

namespace {

using velmora::gtk::ANSWER_MESSAGE;
using velmora::gtk::CALL_FUNCTION;
using velmora::gtk::CALL_MESSAGE;

WebKitWebExtension* EXTENSION = nullptr;

// The names of the page's files ("/index.html", ...), from the window.
std::set<std::string, std::less<>>* PAGE_FILES = nullptr;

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
  WebKitUserMessage* reply = webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(page), result, nullptr);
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

// Appends the text to the JSON text as a string literal.
void append_json_string(velmora::WipedString& out, std::string_view text) {
  static constexpr char HEX[] = "0123456789abcdef";
  out.push_back('"');
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (byte < 0x20) {
      out.append("\\u00");
      out.push_back(HEX[byte >> 4]);
      out.push_back(HEX[byte & 15]);
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
}

// A JavaScript string's UTF-8 bytes appended to the text, the copy they were
// read into wiped. Whether the value was a string.
bool append_string(velmora::WipedString& out, JSCValue* value, bool as_json) {
  if (!jsc_value_is_string(value)) return false;
  GBytes* bytes = jsc_value_to_string_as_bytes(value);
  if (bytes == nullptr) return false;
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  if (as_json) {
    append_json_string(out, std::string_view(data != nullptr ? data : "", size));
  } else {
    out.append(data != nullptr ? data : "", size);
  }
  // Ours alone: made for this call by the engine and given over whole.
  if (size > 0) velmora::wipe_bytes(const_cast<char*>(data), size);
  g_bytes_unref(bytes);
  return true;
}

// The call's text from the page's arguments: either the whole text, or the
// command's name and an object of strings, whose JSON text is written here,
// where it can be wiped, rather than by the page, whose strings stay in its
// heap until they are collected and are never wiped.
bool call_text(velmora::WipedString& out, JSCValue* call, JSCValue* fields) {
  if (fields == nullptr || !jsc_value_is_object(fields)) return append_string(out, call, false);
  out.push_back('{');
  char** names = jsc_value_object_enumerate_properties(fields);
  bool ok = true;
  for (char** name = names; ok && name != nullptr && *name != nullptr; ++name) {
    if (name != names) out.push_back(',');
    append_json_string(out, *name);
    out.push_back(':');
    JSCValue* value = jsc_value_object_get_property(fields, *name);
    ok = append_string(out, value, true);
    g_object_unref(value);
  }
  g_strfreev(names);
  out.append("}\n");
  return ok && append_string(out, call, false);
}

// The call's text in a file of its own in memory, for the window to read and
// empty: a message's bytes would stay in WebKit's buffers in both processes,
// freed but never wiped. No descriptor when there is no such file.
int call_file(const velmora::WipedString& text) {
  const int fd = memfd_create("velmora-call", MFD_CLOEXEC);
  if (fd < 0) return -1;
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  return fd;
}

// post(call, fields, answered): `call` is the call's whole text, or with an
// object of strings as `fields`, the command's name alone; post(call,
// answered) is the whole text. The text goes in a file with its length, so
// that a NUL in it (a command's name may hold one) goes along rather than
// ending it.
void post(JSCValue* call, JSCValue* fields, JSCValue* answered, gpointer data) {
  if (!jsc_value_is_function(answered)) {
    if (!jsc_value_is_function(fields)) return;
    answered = fields;
  }
  if (answered == fields) fields = nullptr;
  const auto* caller = static_cast<const Caller*>(data);
  WebKitWebPage* page = webkit_web_extension_get_page(EXTENSION, caller->page_id);
  velmora::WipedString text;
  int fd = -1;
  if (page != nullptr && call_text(text, call, fields)) fd = call_file(text);
  velmora::wipe(text);
  if (fd < 0) {
    answer(answered, nullptr);
    return;
  }
  GUnixFDList* files = g_unix_fd_list_new_from_array(&fd, 1);
  WebKitUserMessage* message =
      webkit_user_message_new_with_fd_list(CALL_MESSAGE, g_variant_new("(s)", caller->document.c_str()), files);
  g_object_unref(files);
  webkit_web_page_send_message_to_view(page, message, nullptr, on_reply, g_object_ref(answered));
}

bool is_listed_page_file(std::string_view uri) {
  const std::string_view name = velmora::gtk::page_file_name(uri);
  return !name.empty() && PAGE_FILES != nullptr && PAGE_FILES->contains(name);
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
  if (!webkit_frame_is_main_frame(frame) || page_uri == nullptr || !is_listed_page_file(page_uri)) return;
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
  std::string document = document_url(context);
  if (!is_listed_page_file(document) ||
      velmora::gtk::page_file_name(document) != velmora::gtk::page_file_name(page_uri)) {
    g_object_unref(context);
    return;
  }
  auto* caller = new Caller{webkit_web_page_get_id(page), std::move(document)};
  JSCValue* function = jsc_value_new_function(
      context, nullptr, G_CALLBACK(post), caller, [](gpointer data) { delete static_cast<Caller*>(data); }, G_TYPE_NONE,
      3, JSC_TYPE_VALUE, JSC_TYPE_VALUE, JSC_TYPE_VALUE);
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
  EXTENSION = extension;
  PAGE_FILES = new std::set<std::string, std::less<>>;
  auto* names = const_cast<GVariant*>(data);
  if (names != nullptr && g_variant_is_of_type(names, G_VARIANT_TYPE_STRING_ARRAY)) {
    GVariantIter iter;
    const char* name = nullptr;
    g_variant_iter_init(&iter, names);
    while (g_variant_iter_next(&iter, "&s", &name)) PAGE_FILES->emplace(name);
  }
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_object_cleared),
                   nullptr);
}
