/*
 * Implements the Shell by passing each call on to the part that does the job, and joins those
 * parts through one main loop. Events, tasks and file dialogs are queued on the loop, while
 * window, clipboard, browser, notification and tray calls go straight to their part on the calling
 * thread. In the other direction, window events and tray clicks reach the handlers set on the
 * Shell, and page messages go through the loop to the page bridge and back as a reply.
 */
#include "gtk/gtk_shell.hpp"

#include <gtk/gtk.h>

#include <memory>
#include <optional>
#include <utility>

#include "build_config.hpp"
#include "gtk/desktop_handoff.hpp"
#include "gtk/desktop_notifier.hpp"
#include "gtk/file_dialogs.hpp"
#include "gtk/main_loop.hpp"
#include "gtk/once.hpp"
#include "gtk/page_scheme.hpp"
#include "gtk/shell_tray.hpp"
#include "gtk/web_windows.hpp"
#include "gtk/window_icon.hpp"
#include "shell/window/app_config.hpp"
#include "shell/window/page_bridge.hpp"

namespace tessaro {
namespace {

// The Shell's calls, each handed to the part of gtk/ that does that one
// job; what stays here is the wiring between them and the core.
class GtkShell final : public Shell {
 public:
  // Members are built in the order of their declaration, not of this list. options_ has to come
  // before context_, scheme_ and windows_, whose initialisers read it; the tray's closures only
  // keep `this` and use it later.
  explicit GtkShell(GtkShellOptions options)
      : options_(std::move(options)),
        context_(options_.context),
        scheme_(options_.pages, options_.page_overlay),
        windows_(window_options()),
        tray_([this](std::function<void()> task) { loop_.post(std::move(task)); },
              [this](const std::string& id) {
                // The handler is looked up at each click, so one set after the shell was built is
                // still used, and a click with no handler does nothing.
                if (tray_handler()) tray_handler()(id);
              },
              [this] {
                if (tray_host_handler()) tray_host_handler()();
              }) {}
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;
  ~GtkShell() override = default;

 protected:
  void emit_impl(std::optional<std::string> label, std::string_view event, std::string payload_json) override {
    // The event name is copied into a string, since the view passed in may point to text that is
    // gone when the loop runs the closure.
    loop_.post([this, label = std::move(label), event = std::string(event), payload = std::move(payload_json)] {
      windows_.deliver(label, event, payload);
    });
  }
  void post_impl(std::function<void()> task) override { loop_.post(std::move(task)); }
  std::optional<std::string> notify_impl(const std::string& title, const std::string& body) override {
    return notifier_.show(title, body);
  }

  std::optional<std::string> create_window_impl(const WindowSpec& spec) override {
    return windows_.create(spec, page_address(spec.page));
  }
  [[nodiscard]] bool window_exists_impl(std::string_view label) const override { return windows_.exists(label); }
  [[nodiscard]] std::optional<bool> window_visible_impl(std::string_view label) const override {
    return windows_.visible(label);
  }
  bool show_window_impl(std::string_view label) override { return windows_.show(label); }
  bool focus_window_impl(std::string_view label) override { return windows_.focus(label); }
  bool unminimise_window_impl(std::string_view label) override { return windows_.unminimise(label); }
  bool close_window_impl(std::string_view label) override { return windows_.close(label); }

  int run_main_loop_impl() override { return loop_.run(); }
  // The first code wins: after exit(3), a later exit(0) returns true but the loop still ends with
  // 3. Once the loop has ended the answer is false.
  bool exit_impl(int code) override { return loop_.exit(code); }
  void restart_impl(std::string executable) override { loop_.restart(std::move(executable)); }

  void pick_folder_impl(std::string title, std::function<void(std::optional<std::string>)> done) override {
    // `done` is called even if no dialog runs. When the queued closure is freed unrun, the last
    // owner of `once` goes and `done` gets nullopt; when the loop has ended already, this local is
    // the last owner and `done` runs on the calling thread as the function returns.
    auto once = std::make_shared<gtk::Once<std::optional<std::string>>>(std::move(done), std::nullopt);
    loop_.post([this, once, title = std::move(title)] {
      gtk::run_folder_dialog(windows_.main_window(), title,
                             [once](std::optional<std::string> folder) { (*once)(std::move(folder)); });
    });
  }

  void pick_pdf_files_impl(std::string title, std::string start_folder,
                           std::function<void(std::vector<std::string>)> done) override {
    // Here the fallback is an empty list instead of nullopt, so `done` receives a list in either
    // case.
    auto once = std::make_shared<gtk::Once<std::vector<std::string>>>(std::move(done), std::vector<std::string>{});
    loop_.post([this, once, title = std::move(title), start = std::move(start_folder)] {
      gtk::run_pdf_dialog(windows_.main_window(), title, start,
                          [once](std::vector<std::string> files) { (*once)(std::move(files)); });
    });
  }

  std::optional<std::string> open_url_impl(const std::string& address) override {
    return gtk::open_with_default_handler(address);
  }
  std::optional<std::string> copy_text_impl(const std::string& text) override { return gtk::put_on_clipboard(text); }
  void show_tray_impl(const TrayView& view) override { tray_.show(view); }
  [[nodiscard]] std::optional<bool> tray_host_impl() const override { return tray_.host(); }

 private:
  gtk::WebWindowsOptions window_options() {
    gtk::WebWindowsOptions o;
    o.developer_extras = options_.developer_extras;
    o.console_to_stdout = options_.console_to_stdout;
    o.post = [this](std::function<void()> task) { loop_.post(std::move(task)); };
    o.on_event = [this](std::string_view label, WindowEvent event) {
      if (window_event_handler()) window_event_handler()(label, event);
    };
    o.on_page_message = [this](const std::string& label, std::optional<std::string> text,
                               std::shared_ptr<gtk::PageReply> reply) {
      loop_.post([this, label, text = std::move(text), reply = std::move(reply)] { answer_page(label, text, reply); });
    };
    o.on_first_frame = options_.on_first_frame;
    return o;
  }

  // Main thread, from the loop.
  void answer_page(const std::string& label, const std::optional<std::string>& text,
                   const std::shared_ptr<gtk::PageReply>& reply) {
    // Holds `reply` by shared pointer, so an answer can still be sent after answer_page has
    // returned; a second answer is dropped by PageReply::send.
    auto answer = [this, reply](std::string answer_json) {
      // The responder may answer on a task thread: the reply goes from the loop.
      loop_.post([reply, answer_json = std::move(answer_json)] { reply->send(answer_json); });
    };
    if (!text) {
      answer(page_refusal_json("the page's message is not JSON"));
      return;
    }
    PageShellActions actions;
    actions.close_window = [this](std::string_view l) {
      // The label is copied before the closure is queued, and the window is closed from the loop,
      // not in the midst of the message being handled.
      loop_.post([this, l = std::string(l)] { (void)windows_.close(l); });
    };
    handle_page_message(context_, label, *text, page_call_handler(), actions, std::move(answer));
  }

  // The loop first: the others post to it, and it outlives them.
  gtk::MainLoop loop_;
  GtkShellOptions options_;
  AppContext context_;
  gtk::PageScheme scheme_;
  DesktopNotifier notifier_{std::string(build::PRODUCT_NAME)};
  gtk::WebWindows windows_;
  gtk::ShellTray tray_;
};

}  // namespace

std::unique_ptr<Shell> make_gtk_shell(int& argc, char**& argv, GtkShellOptions options) {
  if (gtk_init_check(&argc, &argv) == FALSE) return nullptr;
  gtk::set_default_window_icon();
  return std::make_unique<GtkShell>(std::move(options));
}

}  // namespace tessaro
