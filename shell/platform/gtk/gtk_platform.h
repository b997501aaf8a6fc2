#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <optional>
#include <string>
#include <vector>

#include "core/platform.h"
#include "platform/gtk/single_instance.h"

namespace zelmo::shell {

// The window framework on Linux: GTK 3 with a WebKitGTK web view.
class GtkPlatform final : public Platform {
  public:
    GtkPlatform() = default;
    GtkPlatform(const GtkPlatform&) = delete;
    GtkPlatform& operator=(const GtkPlatform&) = delete;
    ~GtkPlatform() override;

    int run(ShellEvents& shell) override;

    Outcome<bool> create_main_window() override;
    void show_main_window() override;
    void focus_main_window() override;
    void load_in_main_window(const std::string& url) override;
    void evaluate_in_start_page(const std::string& script) override;
    void open_with_default_handler(const std::string& url) override;
    void post_to_event_loop(std::function<void()> work) override;

    Outcome<std::filesystem::path> backend_program_path() override;
    std::optional<std::string> backend_log_path() override;

  private:
    enum class StartPage { Loading, Loaded, Left };

    void request_exit();
    void run_setup();
    void evaluate(const std::string& script);

    static gboolean on_setup(gpointer self);
    static gboolean on_handover(gint fd, GIOCondition condition, gpointer self);
    static gboolean on_exit_signal(gpointer self);
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer self);
    // Every download, whatever started it: to the default handler, or where the user says
    // in a save dialog; never silently into a folder.
    static void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer self);
    static gboolean on_decide_destination(WebKitDownload* download, gchar* suggested_filename,
                                          gpointer self);
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer self);
    // The window has no buttons of its own: Alt+Left and the mouse's back button go back,
    // Alt+Right and its forward button forward, also from WebKit's PDF viewer. Backspace
    // never navigates: on a focused button it would throw away a half-filled form.
    static gboolean on_key_press(GtkWidget*, GdkEventKey* event, gpointer self);
    static gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer self);
    void go_back();
    void go_forward();

    ShellEvents* shell_ = nullptr;
    std::optional<SingleInstanceGuard> guard_;
    std::vector<guint> sources_;
    GtkWidget* window_ = nullptr;  // owned by GTK's list of toplevels
    WebKitWebView* view_ = nullptr;
    StartPage start_page_ = StartPage::Loading;
    std::vector<std::string> pending_scripts_;
    bool exit_requested_ = false;
    bool loop_running_ = false;
    int exit_code_ = 0;
};

}  // namespace zelmo::shell
