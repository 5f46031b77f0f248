// The page's confirm() as the desktop's own question: WebKit's stock dialog
// is titled with the page's address, cuts long messages short and blocks
// accessibility calls while it is open.

#include "shell/gtk/dialog.h"

#include <string>
#include <string_view>

#include "shell/gtk/shell.h"

namespace velmora::gtk {

namespace {

struct Question {
  WebKitScriptDialog* dialog;  // referenced until answered; the page's script waits for it
};

void on_response(GtkDialog* box, int response, gpointer data) {
  auto* question = static_cast<Question*>(data);
  // Only Remove says yes: Cancel, Escape and closing the dialog say no.
  webkit_script_dialog_confirm_set_confirmed(question->dialog, response == GTK_RESPONSE_OK);
  webkit_script_dialog_close(question->dialog);
  webkit_script_dialog_unref(question->dialog);
  delete question;
  gtk_widget_destroy(GTK_WIDGET(box));
}

gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
  Shell& shell = *static_cast<Shell*>(data);
  // Under WebDriver the session answers the page's dialogs itself.
  if (shell.automation || webkit_script_dialog_get_dialog_type(dialog) != WEBKIT_SCRIPT_DIALOG_CONFIRM) return FALSE;

  // In the form of GNOME's questions: the message's first sentence, up to its
  // question mark, is the heading and the dialog's accessible name; the rest is
  // the body below it.
  const std::string_view message = webkit_script_dialog_get_message(dialog);
  const std::size_t mark = message.find("? ");
  const std::string heading(mark == std::string_view::npos ? message : message.substr(0, mark + 1));
  const std::string body(mark == std::string_view::npos ? std::string_view() : message.substr(mark + 2));

  const auto flags = static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT);
  GtkWidget* box =
      gtk_message_dialog_new(shell.window, flags, GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", heading.c_str());
  if (!body.empty()) gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(box), "%s", body.c_str());
  gtk_window_set_title(GTK_WINDOW(box), PROGRAM_NAME);
  atk_object_set_name(gtk_widget_get_accessible(box), heading.c_str());
  GtkWidget* cancel = gtk_dialog_add_button(GTK_DIALOG(box), "_Cancel", GTK_RESPONSE_CANCEL);
  // The page asks one question, whether to remove this device: its yes is the
  // verb, marked as the step that cannot be undone.
  GtkWidget* yes = gtk_dialog_add_button(GTK_DIALOG(box), "_Remove", GTK_RESPONSE_OK);
  gtk_style_context_add_class(gtk_widget_get_style_context(yes), "destructive-action");
  // The safe answer is the default: Enter right away cancels.
  gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_CANCEL);
  gtk_widget_grab_focus(cancel);
  // The question reads in full, wrapped, never cut.
  GtkWidget* text = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(box));
  GList* labels = gtk_container_get_children(GTK_CONTAINER(text));
  for (GList* at = labels; at != nullptr; at = at->next) {
    if (!GTK_IS_LABEL(at->data)) continue;
    gtk_label_set_line_wrap(GTK_LABEL(at->data), TRUE);
    gtk_label_set_max_width_chars(GTK_LABEL(at->data), 48);
  }
  g_list_free(labels);

  auto* question = new Question{webkit_script_dialog_ref(dialog)};
  g_signal_connect(box, "response", G_CALLBACK(on_response), question);
  gtk_window_present(GTK_WINDOW(box));
  return TRUE;
}

}  // namespace

void ask_with_native_dialogs(Shell& shell, WebKitWebView* view) {
  g_signal_connect(view, "script-dialog", G_CALLBACK(on_script_dialog), &shell);
}

}  // namespace velmora::gtk
