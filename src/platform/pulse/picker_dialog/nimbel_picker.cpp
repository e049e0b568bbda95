// nimbel-picker: the window in which the user chooses what nimbel-capture records. It runs as a
// process of its own, started by the capture process, and speaks the line protocol of
// platform/pulse/picker_protocol.h: rows, title and levels on standard input, the answer on
// standard output. The list is updated in place; the highlighted row and the focus stay.
//
// It ends when standard input ends, on "close", after its answer, and when its parent dies, so
// that it never outlives the capture that opened it.
//
// Arguments: --parent PID, the process that must be its parent (the capture process passes its
// own pid, so that a dialog whose parent died before it got here ends at once).

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/pulse/picker_protocol.h"

namespace {

namespace picker = nimbel::pulse::picker;
using picker::Row;

constexpr int kIconSize_px = 32;
constexpr double kLevelFloor_db = -60.0;
constexpr int kExitNoDisplay = 2;
constexpr int kExitOrphaned = 3;

// The widgets of one row and what it shows.
struct RowView {
  // Borrowed pointers: the widgets belong to the list box once the row is inserted, and go when
  // the row is destroyed.
  GtkWidget* row = nullptr;
  GtkWidget* icon = nullptr;
  GtkWidget* label = nullptr;
  GtkWidget* detail = nullptr;
  GtkWidget* marker = nullptr;  // applications: who the row belongs to
  GtkWidget* level = nullptr;
  Row data;
  int order = 0;  // place in the capture's last list
};

struct Dialog {
  GtkWidget* window = nullptr;
  GtkWidget* heading = nullptr;
  GtkWidget* search = nullptr;
  GtkWidget* list = nullptr;
  // Keyed by row id. Each view sits behind a pointer so that its address never changes, because
  // the row widget carries that address (see viewOf).
  std::map<std::string, std::unique_ptr<RowView>> rows;
  picker::LineSplitter input;
  picker::Title title;
  bool listed = false;    // the first list has arrived (and chose the highlight)
  bool answered = false;  // chosen or cancelled: nothing more is said
  bool shown = false;
};

Dialog dialog;

// ---- the answer ----

void say(const picker::Answer& answer) {
  const std::string line = picker::encodeAnswer(answer);
  std::size_t written = 0;
  // A pipe may take only part of the line, so the rest is written in further rounds; a signal in
  // between just repeats the round.
  while (written < line.size()) {
    const ssize_t n = write(STDOUT_FILENO, line.data() + written, line.size() - written);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return;  // the capture is gone; there is no one to tell
    }
    written += static_cast<std::size_t>(n);
  }
}

// The one way to a final answer. The flag is set before anything is written, so a second click,
// key press or window close that follows finds it set and adds no second answer. Quitting the main
// loop then lets main() return.
void answer(const picker::Answer& what) {
  if (dialog.answered) {
    return;
  }
  dialog.answered = true;
  say(what);
  gtk_main_quit();
}

void cancel() {
  answer({picker::Answer::Kind::kCancelled, {}, {}});
}

// Gives back the view that makeRow() attached to the widget. A null row, as when nothing is
// selected, gives null.
RowView* viewOf(GtkListBoxRow* row) {
  return row == nullptr ? nullptr
                        : static_cast<RowView*>(g_object_get_data(G_OBJECT(row), "nimbel-row"));
}

// Without a row nothing is answered and the dialog stays open, for instance when Record is pressed
// while the filter hides every row.
void choose(GtkListBoxRow* row) {
  if (const RowView* view = viewOf(row)) {
    answer({picker::Answer::Kind::kChosen, view->data.id, {}});
  }
}

// ---- the title ----

std::string asker() {
  // The fallback is what the window shows until a title message names the application, since
  // build() already calls showTitle().
  return dialog.title.application.empty() ? std::string("An application")
                                          : dialog.title.application;
}

void showTitle() {
  const std::string who = asker();
  gtk_window_set_title(GTK_WINDOW(dialog.window), (who + ": choose what to record").c_str());
  std::string heading = who + " asks which sound to record.";
  if (dialog.title.microphoneRecording) {
    heading += " The microphone is already recording.";
  }
  gtk_label_set_text(GTK_LABEL(dialog.heading), heading.c_str());
}

// ---- rows ----

int sectionOf(const Row& row) {
  // The number is also the sort rank: 0 puts the built-in rows above the applications, which are
  // 1.
  return row.kind == Row::Kind::kApplication ? 1 : 0;
}

bool isBuiltIn(const Row& row) {
  return row.kind != Row::Kind::kApplication;
}

// An empty label is hidden, so it takes no height in the row; it comes back as soon as it has
// text.
void setText(GtkWidget* label, const std::string& text) {
  gtk_label_set_text(GTK_LABEL(label), text.c_str());
  gtk_widget_set_visible(label, !text.empty());
}

GtkWidget* makeLabel(double scale, bool bold, bool dim) {
  GtkWidget* label = gtk_label_new(nullptr);
  gtk_label_set_xalign(GTK_LABEL(label), 0.0);
  gtk_label_set_ellipsize(GTK_LABEL(label), PANGO_ELLIPSIZE_END);
  gtk_label_set_width_chars(GTK_LABEL(label), 8);  // long names are cut, not the window widened
  gtk_label_set_single_line_mode(GTK_LABEL(label), TRUE);
  gtk_widget_set_hexpand(label, TRUE);
  PangoAttrList* attributes = pango_attr_list_new();
  pango_attr_list_insert(attributes, pango_attr_scale_new(scale));
  if (bold) {
    pango_attr_list_insert(attributes, pango_attr_weight_new(PANGO_WEIGHT_BOLD));
  }
  gtk_label_set_attributes(GTK_LABEL(label), attributes);
  // The label holds its own reference to the list, so only the one taken at creation is dropped
  // here.
  pango_attr_list_unref(attributes);
  if (dim) {
    gtk_style_context_add_class(gtk_widget_get_style_context(label), "dim-label");
  }
  return label;
}

// Maps a linear peak to the bar's 0 to 1 on a decibel scale. A peak of 0.1 is -20 dB, and (-20 +
// 60) / 60 fills two thirds; 0.001 or less shows empty, and above 1.0 shows full. Zero is caught
// first because it has no logarithm.
double meterOf(double peak) {
  if (peak <= 0.0) {
    return 0.0;
  }
  const double db = 20.0 * std::log10(peak);
  return std::clamp((db - kLevelFloor_db) / -kLevelFloor_db, 0.0, 1.0);
}

// A row without a level has no bar at all, which differs from a silent row, whose bar is there but
// empty.
void showLevel(RowView& view) {
  if (view.data.level) {
    gtk_level_bar_set_value(GTK_LEVEL_BAR(view.level), meterOf(*view.data.level));
  }
  gtk_widget_set_visible(view.level, view.data.level.has_value());
}

// The icon: built-in rows have their own, which an application cannot take; an application's
// declared icon when the theme has it, a generic one otherwise.
void showIcon(RowView& view) {
  const char* name = "application-x-executable";
  if (view.data.kind == Row::Kind::kBuiltin) {
    name = "audio-speakers";
  } else if (view.data.kind == Row::Kind::kOutput) {
    name = "audio-card";
  } else if (!view.data.icon.empty() &&
             gtk_icon_theme_has_icon(gtk_icon_theme_get_default(), view.data.icon.c_str())) {
    name = view.data.icon.c_str();
  }
  gtk_image_set_from_icon_name(GTK_IMAGE(view.icon), name, GTK_ICON_SIZE_DND);
  // The pixel size overrides the named size above, so icons from different themes take the same
  // space.
  gtk_image_set_pixel_size(GTK_IMAGE(view.icon), kIconSize_px);
}

// Parts that are unknown are left out: a process "player" with id 4242 gives "Application · player
// · process 4242", and with neither known just "Application".
std::string markerOf(const Row& row) {
  std::string marker = "Application";
  if (!row.process.empty()) {
    marker += " \u00b7 " + row.process;
  }
  if (row.processId > 0) {
    marker += " \u00b7 process " + std::to_string(row.processId);
  }
  return marker;
}

// The output joins the application's own detail: "Song" on "Headphones" reads "Song · on
// Headphones", and without a detail "On Headphones".
std::string detailOf(const Row& row) {
  std::string detail = row.detail;
  if (row.kind == Row::Kind::kApplication && !row.output.empty()) {
    detail += (detail.empty() ? "On " : " \u00b7 on ") + row.output;
  }
  return detail;
}

// Brings a row to `data`, touching only the texts and the icon that changed, so a list that
// repeats itself does not disturb the widgets. A view whose id is still empty counts as new and is
// filled in completely. `data` must not refer to view.data, which is moved away before the
// comparison.
void show(RowView& view, const Row& data) {
  const bool first = view.data.id.empty();
  const Row old = std::move(view.data);
  view.data = data;
  if (first || old.label != data.label) {
    setText(view.label, data.label);
  }
  if (first || detailOf(old) != detailOf(data)) {
    setText(view.detail, detailOf(data));
  }
  if (view.marker != nullptr && (first || markerOf(old) != markerOf(data))) {
    setText(view.marker, markerOf(data));
  }
  if (first || old.icon != data.icon) {
    showIcon(view);
  }
  // Done every time, since the level may have appeared, changed or gone; it reads view.data, which
  // is already the new row.
  showLevel(view);
}

std::unique_ptr<RowView> makeRow(const Row& data) {
  auto view = std::make_unique<RowView>();
  const bool builtIn = isBuiltIn(data);
  view->row = gtk_list_box_row_new();
  // A raw pointer: the view has to live as long as the widget, so applyRows() destroys the widget
  // before it erases the view. The sort, header and filter functions all rely on it being set.
  g_object_set_data(G_OBJECT(view->row), "nimbel-row", view.get());
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
  gtk_widget_set_margin_start(box, 10);
  gtk_widget_set_margin_end(box, 10);
  gtk_widget_set_margin_top(box, 6);
  gtk_widget_set_margin_bottom(box, 6);
  view->icon = gtk_image_new();
  gtk_widget_set_valign(view->icon, GTK_ALIGN_CENTER);
  GtkWidget* texts = gtk_box_new(GTK_ORIENTATION_VERTICAL, 2);
  gtk_widget_set_valign(texts, GTK_ALIGN_CENTER);
  gtk_widget_set_hexpand(texts, TRUE);
  view->label = makeLabel(builtIn ? 1.05 : 1.0, builtIn, false);
  view->detail = makeLabel(0.9, false, true);
  gtk_box_pack_start(GTK_BOX(texts), view->label, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(texts), view->detail, FALSE, FALSE, 0);
  if (!builtIn) {
    view->marker = makeLabel(0.85, false, true);
    gtk_box_pack_start(GTK_BOX(texts), view->marker, FALSE, FALSE, 0);
  }
  view->level = gtk_level_bar_new_for_interval(0.0, 1.0);
  gtk_level_bar_set_mode(GTK_LEVEL_BAR(view->level), GTK_LEVEL_BAR_MODE_CONTINUOUS);
  // One colour at every level: the theme's "low" and "high" colours would read as a warning.
  for (const char* offset :
       {GTK_LEVEL_BAR_OFFSET_LOW, GTK_LEVEL_BAR_OFFSET_HIGH, GTK_LEVEL_BAR_OFFSET_FULL}) {
    gtk_level_bar_remove_offset_value(GTK_LEVEL_BAR(view->level), offset);
  }
  gtk_widget_set_size_request(view->level, 72, 6);
  gtk_widget_set_valign(view->level, GTK_ALIGN_CENTER);
  // Keeps gtk_widget_show_all() from revealing the bar; showLevel() alone decides whether it is
  // seen.
  gtk_widget_set_no_show_all(view->level, TRUE);
  gtk_box_pack_start(GTK_BOX(box), view->icon, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), texts, TRUE, TRUE, 0);
  gtk_box_pack_end(GTK_BOX(box), view->level, FALSE, FALSE, 0);
  gtk_container_add(GTK_CONTAINER(view->row), box);
  gtk_widget_show_all(view->row);
  // The labels were just made visible with the row. From here on setText() alone decides, so a
  // later show_all on a parent cannot bring back an empty one.
  for (GtkWidget* label : {view->label, view->detail, view->marker}) {
    if (label != nullptr) {
      gtk_widget_set_no_show_all(label, TRUE);
    }
  }
  // Comes last, because the show_all above would undo the hiding of empty labels.
  show(*view, data);
  return view;
}

// Section first, then the capture's order: an application at place 0 still comes after an output
// at place 5, as 1 - 0 is positive.
gint sortRows(GtkListBoxRow* a, GtkListBoxRow* b, gpointer) {
  const RowView* first = viewOf(a);
  const RowView* second = viewOf(b);
  const int bySection = sectionOf(first->data) - sectionOf(second->data);
  return bySection != 0 ? bySection : first->order - second->order;
}

// Section headers keep the built-in rows apart from what applications named themselves.
void headRows(GtkListBoxRow* row, GtkListBoxRow* before, gpointer) {
  const int section = sectionOf(viewOf(row)->data);
  // Only the first row of a section carries a header. A row that had one and now follows a row of
  // its own section loses it here.
  if (before != nullptr && sectionOf(viewOf(before)->data) == section) {
    gtk_list_box_row_set_header(row, nullptr);
    return;
  }
  // A header already in place is kept, not rebuilt each time the headers are invalidated.
  if (gtk_list_box_row_get_header(row) != nullptr) {
    return;
  }
  GtkWidget* header = makeLabel(0.9, true, true);
  gtk_label_set_text(GTK_LABEL(header), section == 0 ? "System audio" : "Applications playing");
  gtk_widget_set_margin_start(header, 10);
  gtk_widget_set_margin_top(header, before == nullptr ? 4 : 12);
  gtk_widget_set_margin_bottom(header, 4);
  gtk_widget_show(header);
  gtk_list_box_row_set_header(row, header);
}

// Makes texts comparable whatever their case and however their accents are encoded. Normalising
// splits accents from their letters, so typing "cafe" finds "Café". Text that is not valid UTF-8
// normalises to null and becomes empty, which no typed filter matches.
std::string folded(const std::string& text) {
  gchar* normal = g_utf8_normalize(text.c_str(), -1, G_NORMALIZE_ALL);
  gchar* fold = g_utf8_casefold(normal != nullptr ? normal : "", -1);
  std::string result = fold;
  g_free(fold);
  g_free(normal);
  return result;
}

// A row stays when the typed text occurs in at least one of its four texts; an empty filter keeps
// all. Built-in rows are filtered like the others. shownRows() and keepHighlight() call this
// directly, so they don't depend on when the list box applies the filter.
gboolean filterRows(GtkListBoxRow* row, gpointer) {
  const std::string wanted = folded(gtk_entry_get_text(GTK_ENTRY(dialog.search)));
  if (wanted.empty()) {
    return TRUE;
  }
  const Row& data = viewOf(row)->data;
  for (const std::string* text : {&data.label, &data.detail, &data.process, &data.output}) {
    if (folded(*text).find(wanted) != std::string::npos) {
      return TRUE;
    }
  }
  return FALSE;
}

// Walks the list in its sorted order. The index counts hidden rows too, so each one is put to the
// filter; the first null marks the end.
std::vector<GtkListBoxRow*> shownRows() {
  std::vector<GtkListBoxRow*> rows;
  for (int i = 0;; ++i) {
    GtkListBoxRow* row = gtk_list_box_get_row_at_index(GTK_LIST_BOX(dialog.list), i);
    if (row == nullptr) {
      return rows;
    }
    if (filterRows(row, nullptr)) {
      rows.push_back(row);
    }
  }
}

// Highlights `row`; the keyboard follows it unless the user is typing a filter.
void highlight(GtkListBoxRow* row) {
  // A null row clears the highlight, after which Enter and Record choose nothing.
  gtk_list_box_select_row(GTK_LIST_BOX(dialog.list), row);
  if (row != nullptr && !gtk_widget_has_focus(dialog.search)) {
    gtk_widget_grab_focus(GTK_WIDGET(row));
  }
}

// Keeps a row highlighted while there is one to show, so that Enter always chooses something.
void keepHighlight() {
  GtkListBoxRow* selected = gtk_list_box_get_selected_row(GTK_LIST_BOX(dialog.list));
  // A row can stay selected while the filter hides it, so being selected is not enough: otherwise
  // Enter could choose a row the user doesn't see.
  if (selected != nullptr && filterRows(selected, nullptr)) {
    return;
  }
  const auto rows = shownRows();
  highlight(rows.empty() ? nullptr : rows.front());
}

// Makes the list match the message, which is the complete new list: ids missing from it are
// removed, known ones updated in place, new ones added. If an id occurs twice, the later entry
// updates the row of the first. Updating in place is what lets the highlight and focus survive.
void applyRows(const picker::Message& message) {
  GtkListBox* list = GTK_LIST_BOX(dialog.list);
  GtkListBoxRow* selected = gtk_list_box_get_selected_row(list);
  // Noted before any row is destroyed, because the focus goes with the widget.
  const bool focusInList = selected != nullptr && gtk_widget_has_focus(GTK_WIDGET(selected));
  // Rows that are gone, then the rest updated in place or added.
  for (auto it = dialog.rows.begin(); it != dialog.rows.end();) {
    const bool kept = std::any_of(message.rows.begin(), message.rows.end(),
                                  [&](const Row& row) { return row.id == it->first; });
    if (kept) {
      ++it;
      continue;
    }
    if (GTK_LIST_BOX_ROW(it->second->row) == selected) {
      // The local pointer is cleared before the widget goes, so nothing below compares or uses a
      // destroyed row.
      selected = nullptr;
    }
    // Widget first, view second: the widget still points at the view until it is destroyed.
    gtk_widget_destroy(it->second->row);
    it = dialog.rows.erase(it);
  }
  for (std::size_t i = 0; i < message.rows.size(); ++i) {
    const Row& data = message.rows[i];
    auto found = dialog.rows.find(data.id);
    if (found != dialog.rows.end() && found->second->data.kind != data.kind) {
      // A row never changes its kind in place: its look tells kinds apart.
      if (GTK_LIST_BOX_ROW(found->second->row) == selected) {
        selected = nullptr;
      }
      gtk_widget_destroy(found->second->row);
      dialog.rows.erase(found);
      found = dialog.rows.end();
    }
    if (found == dialog.rows.end()) {
      auto view = makeRow(data);
      // Set before the insertion, because inserting already calls sortRows(), which reads it. The
      // position -1 passed below has no weight for the same reason.
      view->order = static_cast<int>(i);
      gtk_list_box_insert(list, view->row, -1);
      dialog.rows.emplace(data.id, std::move(view));
    } else {
      found->second->order = static_cast<int>(i);
      show(*found->second, data);
    }
  }
  // The list box cannot see that orders and texts in the views changed, so it is told to sort,
  // head and filter again.
  gtk_list_box_invalidate_sort(list);
  gtk_list_box_invalidate_headers(list);
  gtk_list_box_invalidate_filter(list);
  // Only the first list may set the highlight; later ones leave the user's own choice alone. If
  // the proposed id isn't in the list, the first shown row is taken through keepHighlight().
  if (!dialog.listed) {
    dialog.listed = true;
    const auto wanted = dialog.rows.find(message.selected);
    if (wanted != dialog.rows.end()) {
      highlight(GTK_LIST_BOX_ROW(wanted->second->row));
      return;
    }
  }
  if (selected == nullptr) {
    gtk_list_box_unselect_all(list);
  }
  keepHighlight();
  // The row with the focus was destroyed, so its successor takes the focus. With the focus neither
  // on a row nor in the search field, onKey() would pass Enter on instead of choosing.
  if (focusInList && selected == nullptr) {
    if (GtkListBoxRow* now = gtk_list_box_get_selected_row(list)) {
      gtk_widget_grab_focus(GTK_WIDGET(now));
    }
  }
}

// Changes only the bars, with no sorting or filtering. Rows not named keep their last level, and
// ids without a row are ignored.
void applyLevels(const std::map<std::string, double>& levels) {
  for (const auto& [id, level] : levels) {
    const auto found = dialog.rows.find(id);
    if (found != dialog.rows.end()) {
      found->second->data.level = level;
      showLevel(*found->second);
    }
  }
}

// ---- input ----

gboolean readInput(gint fd, GIOCondition, gpointer) {
  char chunk[16384];
  // One read per wake-up: the main loop calls again while there is more, so a long message never
  // blocks the window. When the other end hangs up, the read returns 0 once the pipe is drained.
  const ssize_t got = read(fd, chunk, sizeof chunk);
  if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
    return G_SOURCE_CONTINUE;
  }
  if (got <= 0) {
    // The capture has closed the pipe or is gone: the question is withdrawn.
    dialog.answered = true;
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }
  for (const auto& line : dialog.input.feed({chunk, static_cast<std::size_t>(got)})) {
    const auto message = picker::decodeMessage(line);
    // Lines that do not decode are skipped and the next one is tried. Once the question is
    // answered, the lines left in this chunk no longer change the dialog.
    if (!message || dialog.answered) {
      continue;
    }
    switch (message->kind) {
      case picker::Message::Kind::kRows:
        applyRows(*message);
        break;
      case picker::Message::Kind::kTitle:
        dialog.title = message->title;
        showTitle();
        break;
      case picker::Message::Kind::kLevels:
        applyLevels(message->levels);
        break;
      case picker::Message::Kind::kClose:
        // Set without calling answer(): the capture asked for the end, so it gets no answer back,
        // not even a cancellation.
        dialog.answered = true;
        gtk_main_quit();
        return G_SOURCE_REMOVE;
    }
  }
  return G_SOURCE_CONTINUE;
}

// ---- keys and buttons ----

void moveHighlight(int step) {
  // Moves the highlight among the rows the filter shows, without taking the focus from the search
  // field. The early return also keeps the range for the clamp below from being empty.
  const auto rows = shownRows();
  if (rows.empty()) {
    return;
  }
  GtkListBoxRow* selected = gtk_list_box_get_selected_row(GTK_LIST_BOX(dialog.list));
  const auto at = std::find(rows.begin(), rows.end(), selected);
  // With no shown row selected it starts at the first. Otherwise it stops at the ends: from the
  // last of three rows, index 2, a step down gives 3 and is brought back to 2.
  long index = at == rows.end() ? 0 : (at - rows.begin()) + step;
  index = std::clamp(index, 0L, static_cast<long>(rows.size()) - 1);
  gtk_list_box_select_row(GTK_LIST_BOX(dialog.list), rows[static_cast<std::size_t>(index)]);
}

// Connected to the window, so it sees a key before the focused widget does; stopping the event
// keeps the key from that widget, propagating it leaves the usual GTK handling in place.
gboolean onKey(GtkWidget*, GdkEventKey* event, gpointer) {
  switch (event->keyval) {
    case GDK_KEY_Escape:
      cancel();
      return GDK_EVENT_STOP;
    case GDK_KEY_Return:
    case GDK_KEY_KP_Enter:
    case GDK_KEY_ISO_Enter:
      if (!gtk_widget_has_focus(dialog.search) &&
          !GTK_IS_LIST_BOX_ROW(gtk_window_get_focus(GTK_WINDOW(dialog.window)))) {
        return GDK_EVENT_PROPAGATE;  // a button has the focus: it acts
      }
      choose(gtk_list_box_get_selected_row(GTK_LIST_BOX(dialog.list)));
      return GDK_EVENT_STOP;
    case GDK_KEY_Up:
    case GDK_KEY_Down:
      // In the search field the arrows move the highlight, so the user can type and pick without
      // leaving it. Elsewhere GTK's own navigation applies.
      if (gtk_widget_has_focus(dialog.search)) {
        moveHighlight(event->keyval == GDK_KEY_Down ? 1 : -1);
        return GDK_EVENT_STOP;
      }
      return GDK_EVENT_PROPAGATE;
    default:
      break;
  }
  // Typing anywhere filters the list.
  if (!gtk_widget_has_focus(dialog.search) &&
      gtk_search_entry_handle_event(GTK_SEARCH_ENTRY(dialog.search),
                                    reinterpret_cast<GdkEvent*>(event)) == GDK_EVENT_STOP) {
    // A plain focus grab would select the text, and the second key typed would replace the first.
    gtk_entry_grab_focus_without_selecting(GTK_ENTRY(dialog.search));
    return GDK_EVENT_STOP;
  }
  return GDK_EVENT_PROPAGATE;
}

void onSearchChanged(GtkEditable*, gpointer) {
  gtk_list_box_invalidate_filter(GTK_LIST_BOX(dialog.list));
  gtk_list_box_invalidate_headers(GTK_LIST_BOX(dialog.list));
  // Last, so that the highlight moves to the first match when the new text hides the row that had
  // it.
  keepHighlight();
}

void onRowActivated(GtkListBox*, GtkListBoxRow* row, gpointer) {
  choose(row);
}

void onRecord(GtkButton*, gpointer) {
  choose(gtk_list_box_get_selected_row(GTK_LIST_BOX(dialog.list)));
}

void onCancel(GtkButton*, gpointer) {
  cancel();
}

gboolean onDelete(GtkWidget*, GdkEvent*, gpointer) {
  cancel();
  return TRUE;  // the window goes with the process
}

gboolean onMapped(GtkWidget*, GdkEvent*, gpointer) {
  // A window can be mapped again, for instance after being minimised; the capture is told only the
  // first time. This goes through say(), not answer(), so the question stays open.
  if (!dialog.shown) {
    dialog.shown = true;
    say({picker::Answer::Kind::kShown, {}, {}});
  }
  return FALSE;
}

void build() {
  dialog.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(dialog.window), 560, 600);
  gtk_window_set_position(GTK_WINDOW(dialog.window), GTK_WIN_POS_CENTER);
  gtk_window_set_icon_name(GTK_WINDOW(dialog.window), "audio-input-microphone");
  GtkWidget* content = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
  gtk_container_set_border_width(GTK_CONTAINER(content), 12);

  dialog.heading = gtk_label_new(nullptr);
  gtk_label_set_xalign(GTK_LABEL(dialog.heading), 0.0);
  gtk_label_set_line_wrap(GTK_LABEL(dialog.heading), TRUE);
  gtk_label_set_max_width_chars(GTK_LABEL(dialog.heading), 60);
  GtkWidget* explanation = gtk_label_new(
      "An application is recorded alone; all system audio is everything the "
      "outputs play.");
  gtk_label_set_xalign(GTK_LABEL(explanation), 0.0);
  gtk_label_set_line_wrap(GTK_LABEL(explanation), TRUE);
  gtk_style_context_add_class(gtk_widget_get_style_context(explanation), "dim-label");

  dialog.search = gtk_search_entry_new();
  gtk_entry_set_placeholder_text(GTK_ENTRY(dialog.search), "Type to find an application");

  dialog.list = gtk_list_box_new();
  gtk_list_box_set_selection_mode(GTK_LIST_BOX(dialog.list), GTK_SELECTION_BROWSE);
  // A single click only highlights; a double click or Enter records.
  gtk_list_box_set_activate_on_single_click(GTK_LIST_BOX(dialog.list), FALSE);
  gtk_list_box_set_sort_func(GTK_LIST_BOX(dialog.list), sortRows, nullptr, nullptr);
  gtk_list_box_set_header_func(GTK_LIST_BOX(dialog.list), headRows, nullptr, nullptr);
  gtk_list_box_set_filter_func(GTK_LIST_BOX(dialog.list), filterRows, nullptr, nullptr);
  GtkWidget* scroller = gtk_scrolled_window_new(nullptr, nullptr);
  // No sideways scrolling: the rows get the window's width, and their labels shorten long names to
  // fit.
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller), GTK_POLICY_NEVER,
                                 GTK_POLICY_AUTOMATIC);
  gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(scroller), GTK_SHADOW_IN);
  gtk_widget_set_vexpand(scroller, TRUE);
  gtk_container_add(GTK_CONTAINER(scroller), dialog.list);

  GtkWidget* buttons = gtk_button_box_new(GTK_ORIENTATION_HORIZONTAL);
  gtk_button_box_set_layout(GTK_BUTTON_BOX(buttons), GTK_BUTTONBOX_END);
  gtk_box_set_spacing(GTK_BOX(buttons), 8);
  GtkWidget* cancelButton = gtk_button_new_with_mnemonic("_Cancel");
  GtkWidget* recordButton = gtk_button_new_with_mnemonic("_Record");
  gtk_style_context_add_class(gtk_widget_get_style_context(recordButton), "suggested-action");
  gtk_container_add(GTK_CONTAINER(buttons), cancelButton);
  gtk_container_add(GTK_CONTAINER(buttons), recordButton);

  gtk_box_pack_start(GTK_BOX(content), dialog.heading, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(content), explanation, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(content), dialog.search, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(content), scroller, TRUE, TRUE, 0);
  gtk_box_pack_start(GTK_BOX(content), buttons, FALSE, FALSE, 0);
  gtk_container_add(GTK_CONTAINER(dialog.window), content);

  // Connected before main() shows the window, so the first map event is not missed.
  g_signal_connect(dialog.window, "key-press-event", G_CALLBACK(onKey), nullptr);
  g_signal_connect(dialog.window, "delete-event", G_CALLBACK(onDelete), nullptr);
  g_signal_connect(dialog.window, "map-event", G_CALLBACK(onMapped), nullptr);
  // "changed", not the search entry's delayed "search-changed": Enter right after typing
  // chooses from the filtered list.
  g_signal_connect(dialog.search, "changed", G_CALLBACK(onSearchChanged), nullptr);
  g_signal_connect(dialog.list, "row-activated", G_CALLBACK(onRowActivated), nullptr);
  g_signal_connect(recordButton, "clicked", G_CALLBACK(onRecord), nullptr);
  g_signal_connect(cancelButton, "clicked", G_CALLBACK(onCancel), nullptr);
  // Gives the window its text before a title message has come.
  showTitle();
}

}  // namespace

int main(int argc, char** argv) {
  // First of all, before anything can take time: the parent this process was started by.
  const pid_t startedBy = getppid();
  // Asks the kernel to end this process with SIGTERM when its parent dies, even while the main
  // loop is busy or standard input is still held open elsewhere.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  // Without --parent this only catches a parent that died since the first line of main(). The pid
  // passed by the capture also covers a death before that line, when getppid() already named
  // another process.
  pid_t expected = startedBy;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--parent") == 0) {
      expected = static_cast<pid_t>(std::strtol(argv[i + 1], nullptr, 10));
    }
  }
  // A parent that died before the death signal was asked for is noticed here.
  if (getppid() != expected) {
    return kExitOrphaned;
  }
  signal(SIGPIPE, SIG_IGN);  // a capture gone is seen as a failed write
  // The checking variant returns false without a display instead of ending the process, so the
  // capture can still be told why no dialog appears.
  if (!gtk_init_check(nullptr, nullptr)) {
    say({picker::Answer::Kind::kFailed, {}, picker::Answer::Failure::kNoDisplay});
    return kExitNoDisplay;
  }
  build();
  // Ahead of the user's input: a key pressed after the list changed acts on the new list.
  g_unix_fd_add_full(G_PRIORITY_HIGH, STDIN_FILENO,
                     static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), readInput, nullptr,
                     nullptr);
  gtk_widget_show_all(dialog.window);
  gtk_window_present(GTK_WINDOW(dialog.window));
  // Runs until answer() or readInput() quits it. The status is 0 whether a row was chosen, the
  // user cancelled or the question was withdrawn; the line on standard output tells these apart.
  gtk_main();
  return 0;
}
