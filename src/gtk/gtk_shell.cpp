#include "gtk/gtk_shell.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include <climits>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "build_config.hpp"
#include "core/log.hpp"
#include "gtk/bridge_script.hpp"
#include "gtk/desktop_notifier.hpp"
#include "gtk/tray_icons.hpp"
#include "gtk/tray_indicator.hpp"
#include "platform/paths.hpp"
#include "shell/window/app_config.hpp"
#include "shell/window/page_bridge.hpp"

namespace tessaro {
namespace {

// Owns a GObject reference; unref'd when dropped.
template <class T>
class GRef {
 public:
  GRef() = default;
  explicit GRef(T* object) : object_(object) {}  // takes the reference
  GRef(const GRef&) = delete;
  GRef& operator=(const GRef&) = delete;
  GRef(GRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  GRef& operator=(GRef&& other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~GRef() {
    if (object_ != nullptr) g_object_unref(object_);
  }
  [[nodiscard]] T* get() const { return object_; }

 private:
  T* object_ = nullptr;
};

template <class T>
GRef<T> ref_of(T* object) {
  return GRef<T>(static_cast<T*>(g_object_ref(object)));
}

// A callback that runs exactly once: when it was never called by the time
// it goes (its dialog could not be shown, its closure never ran), it is
// called with `fallback`.
template <class Arg>
class Once {
 public:
  Once(std::function<void(Arg)> done, Arg fallback) : done_(std::move(done)), fallback_(std::move(fallback)) {}
  Once(const Once&) = delete;
  Once& operator=(const Once&) = delete;
  ~Once() {
    if (done_) done_(std::move(fallback_));
  }
  void operator()(Arg value) {
    auto done = std::exchange(done_, nullptr);
    if (done) done(std::move(value));
  }

 private:
  std::function<void(Arg)> done_;
  Arg fallback_;
};

std::string take_gchar(gchar* text) {
  std::string out = text != nullptr ? text : "";
  g_free(text);
  return out;
}

std::string error_text(GError* error, const char* fallback) {
  std::string out = error != nullptr && error->message != nullptr ? error->message : fallback;
  if (error != nullptr) g_error_free(error);
  return out;
}

// "#RRGGBB" only: the colour goes into a style sheet.
bool plain_colour(const std::string& colour) {
  if (colour.size() != 7 || colour[0] != '#') return false;
  return colour.find_first_not_of("0123456789abcdefABCDEF", 1) == std::string::npos;
}

std::vector<std::string> paths_of(GtkSelectionData* data) {
  std::vector<std::string> paths;
  gchar** uris = gtk_selection_data_get_uris(data);
  if (uris == nullptr) return paths;
  for (gchar** uri = uris; *uri != nullptr; ++uri) {
    gchar* path = g_filename_from_uri(*uri, nullptr, nullptr);
    if (path != nullptr && g_path_is_absolute(path)) paths.emplace_back(path);
    g_free(path);
  }
  g_strfreev(uris);
  return paths;
}

bool offers_uri_list(GdkDragContext* context) {
  GdkAtom uri_list = gdk_atom_intern_static_string("text/uri-list");
  for (GList* t = gdk_drag_context_list_targets(context); t != nullptr; t = t->next) {
    if (GDK_POINTER_TO_ATOM(t->data) == uri_list) return true;
  }
  return false;
}

class GtkShell;

struct NativeWindow {
  GtkShell* shell = nullptr;
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  GRef<WebKitUserContentManager> content;
  int width = -1;
  int height = -1;
  int x = INT_MIN;
  int y = INT_MIN;
  bool first_frame_seen = false;
  gulong after_paint = 0;
  // A file drag from the desktop: the paths come with the data, which is
  // asked for at the first motion and at the drop.
  bool drag_entered = false;
  bool dropping = false;
};

class GtkShell final : public Shell {
 public:
  explicit GtkShell(GtkShellOptions options)
      : options_(std::move(options)), context_(options_.context), assets_(options_.pages) {
    WebKitWebContext* web = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(web, kPageScheme.data(), &GtkShell::on_scheme_request, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
    webkit_security_manager_register_uri_scheme_as_secure(security, kPageScheme.data());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kPageScheme.data());
  }
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;
  ~GtkShell() override = default;

 protected:
  void emit_impl(std::optional<std::string> label, std::string_view event, std::string payload_json) override {
    post_impl([this, label = std::move(label), event = std::string(event), payload = std::move(payload_json)] {
      for (auto& [name, window] : windows_) {
        if (label && *label != name) continue;
        deliver(*window, event, payload);
      }
    });
  }

  void post_impl(std::function<void()> task) override {
    std::unique_lock g(m_);
    if (closed_) {
      g.unlock();
      task = nullptr;  // the loop is gone: freed here, never run
      return;
    }
    queue_.push_back(std::move(task));
    if (!scheduled_) {
      scheduled_ = true;
      g_idle_add_full(G_PRIORITY_DEFAULT, &GtkShell::run_queue, this, nullptr);
    }
  }

  // Any thread: the hand-over waits for the server's answer, a D-Bus round
  // trip, never for the bubble.
  std::optional<std::string> notify_impl(const std::string& title, const std::string& body) override {
    return notifier_.show(title, body);
  }

  std::optional<std::string> create_window_impl(const WindowSpec& spec) override {
    if (windows_.count(spec.label) != 0) return "a window " + spec.label + " is open already";
    if (!plain_colour(spec.background)) return "background colour not of the form #RRGGBB: " + spec.background;
    auto native = std::make_unique<NativeWindow>();
    NativeWindow* w = native.get();
    w->shell = this;
    w->label = spec.label;
    w->content = GRef<WebKitUserContentManager>(webkit_user_content_manager_new());
    WebKitUserScript* script = webkit_user_script_new(gtk::kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(w->content.get(), script);
    webkit_user_script_unref(script);
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(w->content.get(), gtk::kBridgeHandler,
                                                                                nullptr)) {
      return "the page bridge could not be registered";
    }
    const std::string signal = std::string("script-message-with-reply-received::") + gtk::kBridgeHandler;
    g_signal_connect(w->content.get(), signal.c_str(), G_CALLBACK(&GtkShell::on_page_message), w);

    w->view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(w->content.get()));
    WebKitSettings* settings = webkit_web_view_get_settings(w->view);
    webkit_settings_set_enable_developer_extras(settings, options_.developer_extras ? TRUE : FALSE);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, options_.console_to_stdout ? TRUE : FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    GdkRGBA paper;
    gdk_rgba_parse(&paper, spec.background.c_str());
    webkit_web_view_set_background_color(w->view, &paper);
    g_signal_connect(w->view, "decide-policy", G_CALLBACK(&GtkShell::on_decide_policy), w);
    g_signal_connect(w->view, "create", G_CALLBACK(&GtkShell::on_create), w);
    g_signal_connect(w->view, "drag-motion", G_CALLBACK(&GtkShell::on_drag_motion), w);
    g_signal_connect(w->view, "drag-leave", G_CALLBACK(&GtkShell::on_drag_leave), w);
    g_signal_connect(w->view, "drag-drop", G_CALLBACK(&GtkShell::on_drag_drop), w);
    g_signal_connect(w->view, "drag-data-received", G_CALLBACK(&GtkShell::on_drag_data), w);

    w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* window = GTK_WINDOW(w->window);
    gtk_window_set_title(window, spec.title.c_str());
    gtk_window_set_default_size(window, spec.width, spec.height);
    GdkGeometry hints{};
    hints.min_width = spec.min_width;
    hints.min_height = spec.min_height;
    gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    GtkCssProvider* css = gtk_css_provider_new();
    const std::string sheet = "window { background-color: " + spec.background + "; }";
    gtk_css_provider_load_from_data(css, sheet.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(w->window), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
    gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
    gtk_widget_show(GTK_WIDGET(w->view));
    g_signal_connect(w->window, "configure-event", G_CALLBACK(&GtkShell::on_configure), w);
    g_signal_connect(w->window, "focus-in-event", G_CALLBACK(&GtkShell::on_focus), w);
    g_signal_connect(w->window, "focus-out-event", G_CALLBACK(&GtkShell::on_focus), w);
    g_signal_connect(w->window, "map", G_CALLBACK(&GtkShell::on_map), w);
    g_signal_connect(w->window, "destroy", G_CALLBACK(&GtkShell::on_destroy), w);

    {
      std::lock_guard g(m_);
      labels_.insert(spec.label);
    }
    windows_.emplace(spec.label, std::move(native));
    webkit_web_view_load_uri(w->view, page_address(spec.page).c_str());
    return std::nullopt;
  }

  [[nodiscard]] bool window_exists_impl(std::string_view label) const override {
    std::lock_guard g(m_);
    return labels_.find(std::string(label)) != labels_.end();
  }

  [[nodiscard]] std::optional<bool> window_visible_impl(std::string_view label) const override {
    const NativeWindow* w = find(label);
    if (w == nullptr) return std::nullopt;
    return gtk_widget_get_visible(w->window) != FALSE;
  }

  bool show_window_impl(std::string_view label) override {
    NativeWindow* w = find(label);
    if (w == nullptr) return false;
    gtk_widget_show(w->window);
    return true;
  }

  bool focus_window_impl(std::string_view label) override {
    NativeWindow* w = find(label);
    if (w == nullptr) return false;
    gtk_window_present(GTK_WINDOW(w->window));
    return true;
  }

  bool unminimise_window_impl(std::string_view label) override {
    NativeWindow* w = find(label);
    if (w == nullptr) return false;
    gtk_window_deiconify(GTK_WINDOW(w->window));
    return true;
  }

  bool close_window_impl(std::string_view label) override {
    NativeWindow* w = find(label);
    if (w == nullptr) return false;
    gtk_widget_destroy(w->window);  // "destroy" forgets it
    return true;
  }

  int run_main_loop_impl() override {
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    {
      std::lock_guard g(m_);
      loop_ = loop;
    }
    if (!quit_requested()) g_main_loop_run(loop);
    std::deque<std::function<void()>> left;
    int code = 0;
    {
      std::lock_guard g(m_);
      closed_ = true;
      loop_ = nullptr;
      left.swap(queue_);
      code = exit_code_.value_or(0);
    }
    left.clear();  // closures that never ran are freed here
    g_main_loop_unref(loop);
    // A restart only ends the loop here: the desktop program closes the
    // instance socket and then replaces the process (run_desktop).
    return code;
  }

  bool exit_impl(int code) override {
    std::lock_guard g(m_);
    if (closed_) return false;
    if (!exit_code_) exit_code_ = code;
    if (loop_ != nullptr) g_main_loop_quit(loop_);
    return true;
  }

  void restart_impl(std::string executable) override {
    {
      std::lock_guard g(m_);
      if (!restart_) restart_ = std::move(executable);
    }
    (void)exit_impl(0);
  }

  void pick_folder_impl(std::function<void(std::optional<std::string>)> done) override {
    auto once = std::make_shared<Once<std::optional<std::string>>>(std::move(done), std::nullopt);
    post_impl([this, once] {
      GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
          "Ordner auswählen", parent_window(), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "Auswählen", "Abbrechen");
      run_dialog(dialog, [once](GtkFileChooser* chooser, bool accepted) {
        std::optional<std::string> folder;
        if (accepted) {
          std::string path = take_gchar(gtk_file_chooser_get_filename(chooser));
          if (!path.empty()) folder = std::move(path);
        }
        (*once)(std::move(folder));
      });
    });
  }

  void pick_pdf_files_impl(std::string start_folder, std::function<void(std::vector<std::string>)> done) override {
    auto once = std::make_shared<Once<std::vector<std::string>>>(std::move(done), std::vector<std::string>{});
    post_impl([this, once, start = std::move(start_folder)] {
      GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
          "Dokumente auswählen", parent_window(), GTK_FILE_CHOOSER_ACTION_OPEN, "Auswählen", "Abbrechen");
      GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
      gtk_file_chooser_set_select_multiple(chooser, TRUE);
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, "PDF-Dokumente");
      gtk_file_filter_add_pattern(filter, "*.[pP][dD][fF]");
      gtk_file_chooser_add_filter(chooser, filter);  // takes the filter
      if (!start.empty()) gtk_file_chooser_set_current_folder(chooser, start.c_str());
      run_dialog(dialog, [once](GtkFileChooser* c, bool accepted) {
        std::vector<std::string> files;
        if (accepted) {
          GSList* names = gtk_file_chooser_get_filenames(c);
          for (GSList* n = names; n != nullptr; n = n->next) {
            files.push_back(take_gchar(static_cast<gchar*>(n->data)));
          }
          g_slist_free(names);
        }
        (*once)(std::move(files));
      });
    });
  }

  std::optional<std::string> open_url_impl(const std::string& address) override {
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri(address.c_str(), nullptr, &error) != FALSE) return std::nullopt;
    return error_text(error, "no program opens the address");
  }

  std::optional<std::string> copy_text_impl(const std::string& text) override {
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    if (clipboard == nullptr) return "no clipboard";
    gtk_clipboard_set_text(clipboard, text.c_str(), static_cast<gint>(text.size()));
    return std::nullopt;
  }

  void show_tray_impl(const TrayView& view) override {
    if (!tray_) {
      // Without a host the item stays unseen, and registers when one comes
      // (a panel that starts after the program at login).
      if (!TrayIndicator::host_present()) {
        log_warn(log_target::kTray,
                 "no tray host (no StatusNotifierWatcher on the session bus): running without a tray");
      }
      std::string theme;
      if (auto icons = write_tray_icons(runtime_dir() / "tray-icons")) {
        theme = icons->string();
      } else {
        log_warn(log_target::kTray, "tray icons not written, the desktop's own are used: {}", icons.error().detail);
      }
      tray_ = std::make_unique<TrayIndicator>(std::move(theme), [this](const std::string& id) {
        // Answered from the loop, not inside the menu's signal: a click may
        // end the loop or change the menu it came from.
        post_impl([this, id] {
          if (tray_handler()) tray_handler()(id);
        });
      });
    }
    tray_->apply(view);
  }

 private:
  [[nodiscard]] NativeWindow* find(std::string_view label) const {
    const auto found = windows_.find(std::string(label));
    return found == windows_.end() ? nullptr : found->second.get();
  }

  [[nodiscard]] GtkWindow* parent_window() const {
    NativeWindow* main = find(kMainWindow);
    return main != nullptr ? GTK_WINDOW(main->window) : nullptr;
  }

  [[nodiscard]] bool quit_requested() const {
    std::lock_guard g(m_);
    return exit_code_.has_value();
  }

  void window_event(NativeWindow& w, WindowEvent event) const {
    if (window_event_handler()) window_event_handler()(w.label, event);
  }

  void deliver(NativeWindow& w, const std::string& event, const std::string& payload) const {
    GVariantDict args;
    g_variant_dict_init(&args, nullptr);
    g_variant_dict_insert_value(&args, "event", g_variant_new_string(event.c_str()));
    g_variant_dict_insert_value(&args, "payload", g_variant_new_string(payload.c_str()));
    webkit_web_view_call_async_javascript_function(w.view, gtk::kDeliverBody, -1, g_variant_dict_end(&args), nullptr,
                                                   nullptr, nullptr, nullptr, nullptr);
  }

  using DialogDone = std::function<void(GtkFileChooser*, bool accepted)>;
  static void run_dialog(GtkFileChooserNative* dialog, DialogDone done) {
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    auto* holder = new DialogDone(std::move(done));
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(&GtkShell::on_dialog_response), holder,
        [](gpointer data, GClosure*) { delete static_cast<DialogDone*>(data); }, G_CONNECT_DEFAULT);
    // The dialog keeps itself until it answers; its reference goes then.
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  }

  static void on_dialog_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    auto& done = *static_cast<DialogDone*>(data);
    done(GTK_FILE_CHOOSER(dialog), response == GTK_RESPONSE_ACCEPT);
    g_object_unref(dialog);
  }

  static gboolean run_queue(gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard g(self->m_);
      batch.swap(self->queue_);
      self->scheduled_ = false;
    }
    for (auto& task : batch) task();  // no lock held: a task may post again
    return G_SOURCE_REMOVE;
  }

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    const PageResponse page =
        serve_page(self->assets_, webkit_uri_scheme_request_get_uri(request), self->options_.page_overlay);
    GBytes* bytes = g_bytes_new(page.body.data(), page.body.size());
    GRef<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
    g_bytes_unref(bytes);
    GRef<WebKitURISchemeResponse> response(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(page.body.size())));
    webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(page.status),
                                          page.status == 200 ? "OK" : "Not Found");
    webkit_uri_scheme_response_set_content_type(response.get(), page.content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    if (page.content_security_policy) {
      soup_message_headers_append(headers, "Content-Security-Policy", page.content_security_policy->c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response.get());
  }

  // A page's message is taken out of the signal at once and handled from
  // the loop; the reply object is kept until the answer comes.
  static gboolean on_page_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                  gpointer data) {
    auto* w = static_cast<NativeWindow*>(data);
    GtkShell* self = w->shell;
    std::optional<std::string> text;
    if (jsc_value_is_string(value) != FALSE) {
      text = take_gchar(jsc_value_to_string(value));
    } else if (gchar* json = jsc_value_to_json(value, 0); json != nullptr) {
      text = take_gchar(json);
    }
    auto answer_to = std::make_shared<Replier>(reply, jsc_value_get_context(value));
    std::string label = w->label;
    self->post_impl([self, label = std::move(label), text = std::move(text), answer_to] {
      auto answer = [self, answer_to](std::string answer_json) {
        // The responder may answer on a task thread: the reply goes from the loop.
        self->post_impl([answer_to, answer_json = std::move(answer_json)] { answer_to->send(answer_json); });
      };
      if (!text) {
        answer(page_refusal_json("the page's message is not JSON"));
        return;
      }
      PageShellActions actions;
      actions.close_window = [self](std::string_view l) {
        self->post_impl([self, l = std::string(l)] { (void)self->close_window_impl(l); });
      };
      handle_page_message(self->context_, label, *text, self->page_call_handler(), actions, std::move(answer));
    });
    return TRUE;
  }

  // One page call's reply channel. A reply object that goes unanswered (the
  // loop ended first) is released, and the page's promise is left to its
  // page.
  class Replier {
   public:
    Replier(WebKitScriptMessageReply* reply, JSCContext* context)
        : reply_(webkit_script_message_reply_ref(reply)), context_(ref_of(context)) {}
    Replier(const Replier&) = delete;
    Replier& operator=(const Replier&) = delete;
    ~Replier() { webkit_script_message_reply_unref(reply_); }
    void send(const std::string& answer_json) {
      if (sent_) return;
      sent_ = true;
      GRef<JSCValue> value(jsc_value_new_string(context_.get(), answer_json.c_str()));
      webkit_script_message_reply_return_value(reply_, value.get());
    }

   private:
    WebKitScriptMessageReply* reply_;
    GRef<JSCContext> context_;
    bool sent_ = false;
  };

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer) {
    switch (type) {
      case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        // Our own pages only: a link or a dropped file never replaces the page.
        if (uri != nullptr && page_path(uri)) {
          webkit_policy_decision_use(decision);
        } else {
          webkit_policy_decision_ignore(decision);
        }
        return TRUE;
      }
      case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: webkit_policy_decision_ignore(decision); return TRUE;
      default: return FALSE;
    }
  }

  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

  static gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
    auto* w = static_cast<NativeWindow*>(data);
    const bool resized = event->width != w->width || event->height != w->height;
    const bool moved = event->x != w->x || event->y != w->y;
    w->width = event->width;
    w->height = event->height;
    w->x = event->x;
    w->y = event->y;
    if (resized) w->shell->window_event(*w, WindowEvent::Resized);
    if (moved) w->shell->window_event(*w, WindowEvent::Moved);
    return FALSE;
  }

  static gboolean on_focus(GtkWidget*, GdkEventFocus*, gpointer data) {
    auto* w = static_cast<NativeWindow*>(data);
    w->shell->window_event(*w, WindowEvent::FocusChanged);
    return FALSE;
  }

  static void on_map(GtkWidget* widget, gpointer data) {
    auto* w = static_cast<NativeWindow*>(data);
    if (w->first_frame_seen || !w->shell->options_.on_first_frame) return;
    GdkFrameClock* clock = gtk_widget_get_frame_clock(widget);
    if (clock == nullptr) return;
    w->after_paint = g_signal_connect(clock, "after-paint", G_CALLBACK(&GtkShell::on_after_paint), w);
  }

  static void on_after_paint(GdkFrameClock* clock, gpointer data) {
    auto* w = static_cast<NativeWindow*>(data);
    g_signal_handler_disconnect(clock, w->after_paint);
    w->after_paint = 0;
    w->first_frame_seen = true;
    w->shell->options_.on_first_frame(w->label);
  }

  static void on_destroy(GtkWidget* widget, gpointer data) {
    auto* w = static_cast<NativeWindow*>(data);
    GtkShell* self = w->shell;
    if (w->after_paint != 0) {
      if (GdkFrameClock* clock = gtk_widget_get_frame_clock(widget)) g_signal_handler_disconnect(clock, w->after_paint);
    }
    g_signal_handlers_disconnect_by_data(w->content.get(), w);
    const std::string label = w->label;
    {
      std::lock_guard g(self->m_);
      self->labels_.erase(label);
    }
    // The record goes from the loop: GTK is still inside its signals.
    auto found = self->windows_.find(label);
    if (found != self->windows_.end()) {
      std::shared_ptr<NativeWindow> gone(std::move(found->second));
      self->windows_.erase(found);
      self->post_impl([gone] {});
    }
    if (self->window_event_handler()) self->window_event_handler()(label, WindowEvent::Destroyed);
  }

  // File drags from the desktop: the paths go to the page as window events,
  // and WebKit never sees the drop (it would open the file in the view).
  void drag_event(NativeWindow& w, const char* event, const std::string& payload) {
    window_event(w, WindowEvent::FileDrag);
    deliver(w, event, payload);
  }

  static gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer data) {
    auto* w = static_cast<NativeWindow*>(data);
    if (!offers_uri_list(context)) return FALSE;
    gdk_drag_status(context, GDK_ACTION_COPY, time);
    if (!w->drag_entered) {
      w->drag_entered = true;
      gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
    } else {
      w->shell->drag_event(*w, "window-drag-over", "{}");
    }
    return TRUE;
  }

  // GTK says "leave" just before "drop" too: the leave is told from the
  // loop, once it is clear that no drop followed.
  static void on_drag_leave(GtkWidget*, GdkDragContext* context, guint, gpointer data) {
    auto* w = static_cast<NativeWindow*>(data);
    if (!w->drag_entered || !offers_uri_list(context)) return;
    GtkShell* self = w->shell;
    const std::string label = w->label;
    self->post_impl([self, label] {
      NativeWindow* now = self->find(label);
      if (now == nullptr || now->dropping || !now->drag_entered) return;
      now->drag_entered = false;
      self->drag_event(*now, "window-drag-leave", "null");
    });
  }

  static gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer data) {
    auto* w = static_cast<NativeWindow*>(data);
    if (!offers_uri_list(context)) return FALSE;
    w->dropping = true;
    gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
    return TRUE;
  }

  static void on_drag_data(GtkWidget*, GdkDragContext* context, gint, gint, GtkSelectionData* selection, guint,
                           guint time, gpointer data) {
    auto* w = static_cast<NativeWindow*>(data);
    const std::string payload =
        nlohmann::json{{"paths", paths_of(selection)}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    g_signal_stop_emission_by_name(w->view, "drag-data-received");
    if (w->dropping) {
      w->dropping = false;
      w->drag_entered = false;
      gtk_drag_finish(context, TRUE, FALSE, time);
      w->shell->drag_event(*w, "window-drag-drop", payload);
    } else {
      w->shell->drag_event(*w, "window-drag-enter", payload);
    }
  }

  GtkShellOptions options_;
  AppContext context_;
  AssetTable assets_;
  DesktopNotifier notifier_{std::string(build::PRODUCT_NAME)};
  // Main thread only.
  std::map<std::string, std::unique_ptr<NativeWindow>> windows_;
  std::unique_ptr<TrayIndicator> tray_;

  // m_ guards what other threads reach: the posted closures, the labels of
  // the open windows, the loop and its exit.
  mutable std::mutex m_;
  std::deque<std::function<void()>> queue_;
  bool scheduled_ = false;
  bool closed_ = false;
  std::set<std::string> labels_;
  GMainLoop* loop_ = nullptr;
  std::optional<int> exit_code_;
  std::optional<std::string> restart_;
};

}  // namespace

std::unique_ptr<Shell> make_gtk_shell(int& argc, char**& argv, GtkShellOptions options) {
  if (gtk_init_check(&argc, &argv) == FALSE) return nullptr;
  return std::make_unique<GtkShell>(std::move(options));
}

}  // namespace tessaro
