// The page's events: queued from any thread, handed to the page in batches
// from the main loop.

#include <algorithm>
#include <iterator>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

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
// MiB higher the longer it lasted, and after a pause of 8 ms an install
// printing as fast as it can was still written out some 110 times a second,
// more often than the page paints. A pause of about a frame halves that; a
// flood faster than it lets through never waits, so it does not slow the
// flood down, and it leaves the page room to paint between deliveries.
constexpr guint DELIVERY_PAUSE_MS = 16;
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
    queue.delivering_bytes = 0;
    full = queue.queued_bytes >= DELIVERY_BYTES;
    queue.pausing = !full;
  }
  queue.room.notify_all();
  if (full) g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, deliver_events, data, nullptr);
  else g_timeout_add_full(G_PRIORITY_DEFAULT_IDLE, DELIVERY_PAUSE_MS, end_pause, data, nullptr);
}

// The page's side of a delivery. The batch travels as an argument holding
// JSON text rather than as script source: JSON.parse reads it in native code,
// much faster than the script parser reads a literal, and it stays fast when
// scripts run without a JIT. The texts of its runs of lines travel beside
// it, as strings of their own: the page gets each as it arrived, with no
// copy made by parsing it out of the batch.
constexpr const char* DELIVER_BATCH = "window.__velmora_deliver && window.__velmora_deliver(JSON.parse(batch), lines);";

// The run's place in the batch's JSON text: a run of lines is `null`, its text the next of the batch's lines.
std::string_view run_opening(RunKind kind) { return kind == RunKind::lines ? ",null" : ",["; }
std::string_view run_end(RunKind kind) { return kind == RunKind::lines ? "" : "]"; }

// All text enters the batches through these two, so queued_bytes stays their
// size. Under the queue's mutex, with a batch begun.
void append(EventQueue& queue, std::string_view text) {
  EventBatch& batch = queue.batches.back();
  batch.runs.append(text);
  batch.bytes += text.size();
  queue.queued_bytes += text.size();
}
// The first line of a run begins its text.
void append_line(EventQueue& queue, std::string_view line, bool first) {
  EventBatch& batch = queue.batches.back();
  if (first) batch.lines.emplace_back().reserve(std::max(BATCH_BYTES + BATCH_BYTES / 8, line.size() + 1));
  else batch.lines.back().push_back('\n');
  batch.lines.back().append(line);
  const size_t bytes = line.size() + (first ? 0 : 1);
  batch.bytes += bytes;
  queue.queued_bytes += bytes;
}

void begin_batch(EventQueue& queue) {
  queue.batches.emplace_back();
  append(queue, "[");
}

void close_batch(EventQueue& queue) {
  append(queue, run_end(queue.open_run->kind));
  append(queue, "]");
  queue.open_run.reset();
}

// A GVariant string of the text itself, not a copy: it ends in the string's
// own terminator, as the bytes of a GVariant string must, and is UTF-8 (the
// serialiser replaces what is not; lines are checked as they are queued).
GVariant* string_variant(std::string&& text) {
  auto* owned = new std::string(std::move(text));
  GBytes* bytes = g_bytes_new_with_free_func(
      owned->c_str(), owned->size() + 1, [](gpointer data) { delete static_cast<std::string*>(data); }, owned);
  GVariant* value = g_variant_new_from_bytes(G_VARIANT_TYPE_STRING, bytes, TRUE);
  g_bytes_unref(bytes);
  return value;
}

// Hands the queued batches of events to the page, the oldest first, up to
// DELIVERY_BYTES. The next delivery waits until this one has run and its
// pause has passed (or a full delivery is queued), so the page is never
// flooded with work it cannot keep up with and input and painting get their
// turns.
gboolean deliver_events(gpointer data) {
  Shell& shell = *static_cast<Shell*>(data);
  EventQueue& queue = shell.shared->events;
  EventBatch batch;
  {
    std::lock_guard lock(queue.mutex);
    if (queue.batches.empty()) {
      queue.busy = false;
      return G_SOURCE_REMOVE;
    }
    if (shell.view == nullptr) {
      // The window is gone: nobody listens any more, and nobody may wait.
      queue.batches.clear();
      queue.open_run.reset();
      queue.queued_bytes = 0;
      queue.busy = false;
      queue.closed = true;
      queue.room.notify_all();
      return G_SOURCE_REMOVE;
    }
    if (queue.open_run) close_batch(queue);
    // Closed batches join into one array, `[a,b]` and `[c]` making `[a,b,c]`,
    // and their lines into one list.
    size_t taken = 0;
    for (bool first = true; !queue.batches.empty(); first = false) {
      EventBatch& next = queue.batches.front();
      if (!first && taken + next.bytes > DELIVERY_BYTES) break;
      taken += next.bytes;
      if (first) {
        batch = std::move(next);
      } else {
        batch.runs.back() = ',';
        batch.runs.append(std::string_view(next.runs).substr(1));
        std::move(next.lines.begin(), next.lines.end(), std::back_inserter(batch.lines));
      }
      queue.batches.pop_front();
    }
    queue.queued_bytes -= taken;
    queue.delivering_bytes = taken;
  }
  GVariantDict lines;
  g_variant_dict_init(&lines, nullptr);
  for (size_t i = 0; i < batch.lines.size(); ++i) {
    g_variant_dict_insert_value(&lines, std::to_string(i).c_str(), string_variant(std::move(batch.lines[i])));
  }
  GVariantDict arguments;
  g_variant_dict_init(&arguments, nullptr);
  g_variant_dict_insert_value(&arguments, "batch", string_variant(std::move(batch.runs)));
  g_variant_dict_insert_value(&arguments, "lines", g_variant_dict_end(&lines));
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
  // Serialised once, outside the lock. A line goes as it is, to be joined to
  // the lines before it in one string: one holding a line break would make
  // two lines, and one that is no valid UTF-8 or holds a NUL cannot be a
  // GVariant string, so those go as values.
  const std::string name = wire_text(Json(event));
  const std::string* line = payload.is_string() ? &payload.get_ref<const std::string&>() : nullptr;
  // (g_utf8_validate_len refuses a NUL too.)
  if (line != nullptr &&
      (line->find('\n') != std::string::npos || !g_utf8_validate_len(line->data(), line->size(), nullptr))) {
    line = nullptr;
  }
  const RunKind kind = line != nullptr ? RunKind::lines : RunKind::values;
  const std::string value = line != nullptr ? std::string() : wire_text(payload);
  const size_t piece_bytes = line != nullptr ? line->size() : value.size();
  // At most what the event adds to a batch: a new run with its name, after the end of the last.
  const size_t most_bytes = 2 + name.size() + 5 + piece_bytes;

  EventQueue& queue = shell.shared->events;
  bool schedule = false;
  {
    std::unique_lock lock(queue.mutex);
    if (std::this_thread::get_id() != shell.shared->main_thread) {
      queue.room.wait(lock, [&] {
        const size_t held = queue.queued_bytes + queue.delivering_bytes;
        return queue.closed || held == 0 || held + most_bytes <= EVENT_QUEUE_BYTES;
      });
    }
    if (queue.closed) return false;
    const bool batch_full = queue.open_run && queue.batches.back().bytes >= BATCH_BYTES;
    const bool same_run = queue.open_run && !batch_full && queue.open_run->name == name && queue.open_run->kind == kind;
    if (!same_run) {
      // A new run: after the open one, or at the start of a new batch.
      if (batch_full) close_batch(queue);
      if (queue.open_run) {
        append(queue, run_end(queue.open_run->kind));
        append(queue, ",");
      } else {
        begin_batch(queue);
      }
      append(queue, name);
      append(queue, run_opening(kind));
      queue.open_run = OpenRun{name, kind};
    }
    if (kind == RunKind::lines) {
      append_line(queue, *line, !same_run);
    } else {
      // Room for a whole batch of values at once; a batch of lines alone keeps its runs' text small.
      std::string& runs = queue.batches.back().runs;
      if (runs.capacity() < BATCH_BYTES) {
        runs.reserve(std::max(BATCH_BYTES + BATCH_BYTES / 8, runs.size() + most_bytes));
      }
      if (same_run) append(queue, ",");
      append(queue, value);
    }
    if (!queue.busy) {
      queue.busy = true;
      schedule = true;
    } else if (queue.pausing && queue.queued_bytes >= DELIVERY_BYTES) {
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
