// The page's events: queued from any thread, handed to the page in batches
// from the main loop.

#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "app/events.h"
#include "shell/gtk/shell.h"

namespace velmora::gtk {

namespace {

// Above this many bytes of queued events a new batch begins, so that a flood
// of install lines reaches the page as several quick deliveries rather than
// one long one that would hold up input and painting: about 1,000 log lines
// or 3,000 small events, a few milliseconds of the page's time even with
// scripts interpreted.
constexpr size_t BATCH_BYTES = 64 * 1024;

// After each delivery the next waits for a pause, then takes every batch
// queued meanwhile, up to DELIVERY_BYTES; as soon as that much is queued it
// goes at once. Each delivery costs the web process more than its events (the
// call itself, the log view written out and laid out again), and what it
// leaves is only collected later: a flood handed over as fast as the page
// took it (about a thousand deliveries a second) left the web process tens of
// MiB higher the longer it lasted. A flood faster than the pause lets through
// never waits, so the pause does not slow it down; it also leaves the page
// room to paint between deliveries.
constexpr guint DELIVERY_PAUSE_MS = 8;
constexpr size_t DELIVERY_BYTES = 512 * 1024;

gboolean deliver_events(gpointer data);

gboolean end_pause(gpointer data) {
  EventQueue& queue = static_cast<Shell*>(data)->shared->events;
  {
    std::lock_guard lock(queue.mutex);
    // A full delivery's worth already ended it.
    if (!queue.pausing) return G_SOURCE_REMOVE;
    queue.pausing = false;
  }
  return deliver_events(data);
}

void on_events_delivered(GObject* view, GAsyncResult* result, gpointer data) {
  // A listener's failure stays in the page; nothing to do with it here.
  if (JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, nullptr)) {
    g_object_unref(value);
  }
  EventQueue& queue = static_cast<Shell*>(data)->shared->events;
  bool full = false;
  {
    std::lock_guard lock(queue.mutex);
    queue.bytes -= queue.in_flight;
    queue.in_flight = 0;
    full = queue.bytes >= DELIVERY_BYTES;
    queue.pausing = !full;
  }
  queue.room.notify_all();
  if (full) g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, deliver_events, data, nullptr);
  else g_timeout_add_full(G_PRIORITY_DEFAULT_IDLE, DELIVERY_PAUSE_MS, end_pause, data, nullptr);
}

// The page's side of a delivery. The batch travels as an argument holding
// JSON text rather than as script source: JSON.parse reads it in native code,
// much faster than the script parser reads a literal, and it stays fast when
// scripts run without a JIT.
constexpr const char* DELIVER_BATCH = "window.__velmora_deliver && window.__velmora_deliver(JSON.parse(batch));";

// Hands the queued batches of events to the page, the oldest first, up to
// DELIVERY_BYTES. The next delivery waits until this one has run and its
// pause has passed (or a full delivery is queued), so the page is never
// flooded with work it cannot keep up with and input and painting get their
// turns.
gboolean deliver_events(gpointer data) {
  Shell& shell = *static_cast<Shell*>(data);
  EventQueue& queue = shell.shared->events;
  std::string batch;
  {
    std::lock_guard lock(queue.mutex);
    if (queue.batches.empty()) {
      queue.busy = false;
      return G_SOURCE_REMOVE;
    }
    if (shell.view == nullptr) {
      // The window is gone: nobody listens any more, and nobody may wait.
      queue.batches.clear();
      queue.bytes = 0;
      queue.busy = false;
      queue.closed = true;
      queue.room.notify_all();
      return G_SOURCE_REMOVE;
    }
    batch = std::move(queue.batches.front());
    queue.batches.pop_front();
    queue.in_flight = batch.size();
    // The next batches join this one: each opens with `[` and a run, which
    // follows this batch's last run.
    while (!queue.batches.empty() && batch.size() + queue.batches.front().size() <= DELIVERY_BYTES) {
      batch.append("],");
      batch.append(std::string_view(queue.batches.front()).substr(1));
      queue.in_flight += queue.batches.front().size();
      queue.batches.pop_front();
    }
  }
  batch.append("]]");
  // Handed over as it is, not copied and checked again: the text is UTF-8
  // (the serialiser replaces what is not) and ends in the string's own
  // terminator, as the bytes of a GVariant string must.
  auto* text = new std::string(std::move(batch));
  GBytes* bytes = g_bytes_new_with_free_func(
      text->c_str(), text->size() + 1, [](gpointer owned) { delete static_cast<std::string*>(owned); }, text);
  GVariantDict arguments;
  g_variant_dict_init(&arguments, nullptr);
  g_variant_dict_insert_value(&arguments, "batch", g_variant_new_from_bytes(G_VARIANT_TYPE_STRING, bytes, TRUE));
  g_bytes_unref(bytes);
  // Owned here and let go after the call: WebKit takes its own reference
  // and never sinks a floating one, which would keep every batch.
  GVariant* sunk = g_variant_ref_sink(g_variant_dict_end(&arguments));
  webkit_web_view_call_async_javascript_function(shell.view, DELIVER_BATCH, -1, sunk, nullptr, nullptr, nullptr,
                                                 on_events_delivered, &shell);
  g_variant_unref(sunk);
  return G_SOURCE_REMOVE;
}

}  // namespace

bool queue_event(Shell& shell, std::string_view event, const Json& payload) {
  // Serialised once, outside the lock, as the start of a run: `["name",[`
  // and the payload, the head put in front within the text's own spare room
  // so a giant line is not copied again on its way into the queue. The next
  // event of the same name adds only `,payload` to the run.
  std::string name = wire_text(Json(event));
  std::string entry = wire_text(payload);
  entry.insert(0, "[" + name + ",[");
  const size_t head = name.size() + 3;

  EventQueue& queue = shell.shared->events;
  bool schedule = false;
  {
    std::unique_lock lock(queue.mutex);
    if (std::this_thread::get_id() != shell.shared->main_thread) {
      queue.room.wait(lock, [&] {
        return queue.closed || queue.bytes == 0 || queue.bytes + entry.size() <= EVENT_QUEUE_BYTES;
      });
    }
    if (queue.closed) return false;
    if (queue.batches.empty() || queue.batches.back().size() >= BATCH_BYTES) {
      // Room for the whole batch at once, unless this one event fills it.
      if (entry.size() < BATCH_BYTES) entry.reserve(BATCH_BYTES + BATCH_BYTES / 8);
      queue.bytes += entry.size();
      queue.batches.push_back(std::move(entry));  // closed when it is taken
      queue.run_name = std::move(name);
    } else if (queue.run_name == name) {
      const std::string_view tail = std::string_view(entry).substr(head);
      queue.bytes += 1 + tail.size();
      queue.batches.back().push_back(',');
      queue.batches.back().append(tail);
    } else {
      const std::string_view tail = std::string_view(entry).substr(1);
      queue.bytes += 2 + tail.size();
      queue.batches.back().append("],");
      queue.batches.back().append(tail);
      queue.run_name = std::move(name);
    }
    if (!queue.busy) {
      queue.busy = true;
      schedule = true;
    } else if (queue.pausing && queue.bytes >= DELIVERY_BYTES) {
      queue.pausing = false;
      schedule = true;
    }
  }
  // One hop to the main loop for however many events arrive meanwhile; below
  // input and painting, so a flood of events never starves the window.
  if (schedule) g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, deliver_events, &shell, nullptr);
  return true;
}

}  // namespace velmora::gtk
