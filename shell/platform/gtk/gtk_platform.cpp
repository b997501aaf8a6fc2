/*
 * Runs the shell on GTK and WebKitGTK: one window, one web view and the main loop that drives
 * both. run takes the single-instance guard, registers handover and signal sources and queues the
 * set-up; later work arrives as callbacks that get the platform as their self pointer and ask
 * shell_ what to do. Leaving goes through request_exit, which tells the shell once and quits the
 * loop. window_ and view_ become null when the window is destroyed, so later users test them
 * first. Scripts for the start page are held back until it has loaded.
 */
#include "platform/gtk/gtk_platform.h"

#include <glib-unix.h>
#include <libsoup/soup.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <memory>

#include "core/app_context.h"
#include "core/startup_error.h"
#include "core/system_error.h"

namespace zelmo::shell {
namespace {

constexpr const char* RESOURCE_ROOT = "/ch/zelmo/zavovez/";
constexpr std::array ICON_SIZES{16, 24, 32, 48, 64, 128, 256};

struct GObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};

std::string uri_of(WebKitNavigationAction* action) {
    const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    return uri ? uri : "";
}

bool is_attachment(WebKitURIResponse* response) {
    SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response);
    if (!headers) return false;
    char* disposition = nullptr;
    // The function allocates disposition only when it succeeds, so the early return has nothing to
    // free. The comparison ignores case, as a server may write "Attachment".
    if (!soup_message_headers_get_content_disposition(headers, &disposition, nullptr)) {
        return false;
    }
    const bool attachment = g_ascii_strcasecmp(disposition, "attachment") == 0;
    g_free(disposition);
    return attachment;
}

// The "back" and "forward" buttons of a mouse (X11 buttons 8 and 9).
constexpr guint MOUSE_BACK_BUTTON = 8;
constexpr guint MOUSE_FORWARD_BUTTON = 9;

void set_default_icons() {
    GList* icons = nullptr;
    for (const int size : ICON_SIZES) {
        const std::string name =
            std::string(RESOURCE_ROOT) + "icons/icon-" + std::to_string(size) + ".png";
        if (GdkPixbuf* icon = gdk_pixbuf_new_from_resource(name.c_str(), nullptr)) {
            icons = g_list_append(icons, icon);
        }
    }
    gtk_window_set_default_icon_list(icons);
    // GTK keeps its own references to the icons, so the list and the references made here are
    // released.
    g_list_free_full(icons, g_object_unref);
}

}  // namespace

GtkPlatform::~GtkPlatform() {
    // The sources hold this as their data and must go before the object does. Their callbacks
    // return G_SOURCE_CONTINUE, so each id is still live here; the one-shot set-up source is not
    // recorded because its id ends with its first run.
    for (const guint source : sources_) g_source_remove(source);
    if (window_) gtk_widget_destroy(window_);
}

int GtkPlatform::run(ShellEvents& shell) {
    shell_ = &shell;
    // Taken before GTK starts, so a second launch hands over and ends even where no display can be
    // opened.
    guard_ = SingleInstanceGuard::acquire(APPLICATION_IDENTIFIER);
    if (!guard_) return 0;  // handed over to the running instance

    // gtk_init would end the process by itself on failure; the check variant lets run report the
    // display and return 1.
    if (!gtk_init_check(nullptr, nullptr)) {
        const char* display = gdk_get_display_arg_name();
        if (!display) display = g_getenv("DISPLAY");
        std::fprintf(stderr,
                     "ZELMO Zavovez konnte nicht initialisiert werden: cannot open display: %s\n",
                     display ? display : "");
        return 1;
    }
    g_set_prgname(APPLICATION_IDENTIFIER);
    g_set_application_name(PRODUCT_NAME);
    set_default_icons();

    if (guard_->fd() >= 0) {
        sources_.push_back(g_unix_fd_add(guard_->fd(), G_IO_IN, &GtkPlatform::on_handover, this));
    }
    // GLib calls these handlers from the main loop, not in signal context, so they may use GTK and
    // join threads.
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        sources_.push_back(g_unix_signal_add(signal, &GtkPlatform::on_exit_signal, this));
    }
    // Set-up runs inside the loop, not before it, so that request_exit after a failed set-up finds
    // a running loop to quit.
    g_idle_add_full(G_PRIORITY_HIGH, &GtkPlatform::on_setup, this, nullptr);

    loop_running_ = true;
    gtk_main();
    loop_running_ = false;
    shell.handle_run_event(RunEvent::Exit);
    return exit_code_;
}

gboolean GtkPlatform::on_setup(gpointer self) {
    static_cast<GtkPlatform*>(self)->run_setup();
    return G_SOURCE_REMOVE;
}

void GtkPlatform::run_setup() {
    const auto result = shell_->setup_app();
    // Shell::setup_app reports port and backend errors on the start page and returns ok, so this
    // branch is for a window that could not be created.
    if (!result) {
        std::fprintf(stderr, "Failed to setup app: %s\n", result.error().c_str());
        exit_code_ = 1;
        request_exit();
    }
}

gboolean GtkPlatform::on_handover(gint, GIOCondition, gpointer self) {
    auto* platform = static_cast<GtkPlatform*>(self);
    if (platform->guard_->accept_handovers() > 0) platform->shell_->focus_main_window();
    return G_SOURCE_CONTINUE;
}

gboolean GtkPlatform::on_exit_signal(gpointer self) {
    static_cast<GtkPlatform*>(self)->request_exit();
    return G_SOURCE_CONTINUE;
}

void GtkPlatform::request_exit() {
    // A signal followed by closing the window comes here twice. The flag is set before the call,
    // so the shell hears of the request once.
    if (!exit_requested_) {
        exit_requested_ = true;
        shell_->handle_run_event(RunEvent::ExitRequested);
    }
    if (loop_running_) gtk_main_quit();
}

gboolean GtkPlatform::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
    static_cast<GtkPlatform*>(self)->request_exit();
    return FALSE;  // never cancelled
}

Outcome<bool> GtkPlatform::create_main_window() {
    const std::string page_name = std::string(RESOURCE_ROOT) + "index.html";
    GError* error = nullptr;
    GBytes* page = g_resources_lookup_data(page_name.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, &error);
    if (!page) {
        std::string text = error->message;
        g_error_free(error);
        return Outcome<bool>::failed(text);
    }
    // The bytes are copied with their explicit size before the resource reference is dropped; the
    // string also adds the terminator that the HTML load needs.
    const std::string html(static_cast<const char*>(g_bytes_get_data(page, nullptr)),
                           g_bytes_get_size(page));
    g_bytes_unref(page);

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_set_name(window_, MAIN_WINDOW_LABEL);
    gtk_window_set_title(GTK_WINDOW(window_), PRODUCT_NAME);
    // GTK would size the window to the web view's tiny natural size.
    gtk_window_set_default_size(GTK_WINDOW(window_), 1024, 720);
    g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkPlatform::on_delete), this);
    // Closing the window lets GTK destroy it and the view inside. Clearing both pointers makes
    // later calls, such as a script for the start page, do nothing instead of touching freed
    // widgets.
    g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                         static_cast<GtkPlatform*>(self)->window_ = nullptr;
                         static_cast<GtkPlatform*>(self)->view_ = nullptr;
                     }),
                     this);

    view_ = WEBKIT_WEB_VIEW(webkit_web_view_new());
    g_signal_connect(view_, "load-changed", G_CALLBACK(&GtkPlatform::on_load_changed), this);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkPlatform::on_decide_policy), this);
    g_signal_connect(view_, "create", G_CALLBACK(&GtkPlatform::on_create), this);
    g_signal_connect(webkit_web_view_get_context(view_), "download-started",
                     G_CALLBACK(&GtkPlatform::on_download_started), this);
    // Before the view's own handlers, so that the PDF viewer cannot swallow them.
    g_signal_connect(window_, "key-press-event", G_CALLBACK(&GtkPlatform::on_key_press), this);
    g_signal_connect(view_, "button-press-event", G_CALLBACK(&GtkPlatform::on_button_press), this);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    webkit_web_view_load_html(view_, html.c_str(), nullptr);
    return Outcome<bool>::ok(true);
}

void GtkPlatform::show_main_window() {
    if (window_) gtk_widget_show_all(window_);
}

void GtkPlatform::focus_main_window() {
    if (!window_) return;
    gtk_window_deiconify(GTK_WINDOW(window_));
    gtk_window_present(GTK_WINDOW(window_));
}

void GtkPlatform::load_in_main_window(const std::string& url) {
    if (!view_) return;
    // The state changes before the load starts, so the finished event of the new page is not taken
    // for that of the start page, and scripts still waiting for the start page are dropped.
    start_page_ = StartPage::Left;
    pending_scripts_.clear();
    webkit_web_view_load_uri(view_, url.c_str());
}

void GtkPlatform::evaluate_in_start_page(const std::string& script) {
    // A call made while the start page still loads would find no showStartupError.
    if (start_page_ == StartPage::Loading) {
        pending_scripts_.push_back(script);
    } else {
        evaluate(script);
    }
}

void GtkPlatform::evaluate(const std::string& script) {
    if (view_) {
        webkit_web_view_evaluate_javascript(view_, script.c_str(),
                                            static_cast<gssize>(script.size()), nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
    }
}

void GtkPlatform::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
    auto* platform = static_cast<GtkPlatform*>(self);
    // The signal comes for each stage of each load; only the first finished load in the Loading
    // state counts.
    if (event != WEBKIT_LOAD_FINISHED || platform->start_page_ != StartPage::Loading) return;
    platform->start_page_ = StartPage::Loaded;
    // exchange empties the member before the loop, so the scripts run once, in the order they were
    // queued.
    for (const auto& script : std::exchange(platform->pending_scripts_, {})) {
        platform->evaluate(script);
    }
}

gboolean GtkPlatform::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                       WebKitPolicyDecisionType type, gpointer self) {
    auto* platform = static_cast<GtkPlatform*>(self);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        // A click on a link aimed at a new window arrives here, window.open() as "create".
        auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        const std::string uri =
            uri_of(webkit_navigation_policy_decision_get_navigation_action(navigation));
        // The decision is settled first, because the shell may start a load in this same view.
        // Returning TRUE tells WebKit that the decision is made; FALSE leaves it to the default
        // handling.
        webkit_policy_decision_ignore(decision);
        platform->shell_->handle_new_window(uri);
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        // A link, form or redirect of the page: an address the window cannot show (mailto:,
        // tel:, another host) must not replace the page with an error page.
        auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitURIRequest* request = webkit_navigation_action_get_request(
            webkit_navigation_policy_decision_get_navigation_action(navigation));
        const gchar* method = webkit_uri_request_get_http_method(request);
        const gchar* uri = webkit_uri_request_get_uri(request);
        // Drop and OpenWithDefaultHandler need no distinction here, since handle_navigation has
        // already launched the handler: both keep the present page. A missing method counts as
        // GET.
        if (platform->shell_->handle_navigation(method ? method : "GET", uri ? uri : "") ==
            NavigationAction::Show) {
            return FALSE;
        }
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        // Images, scripts and frames keep WebKit's own handling; only the page's main document can
        // turn into a download here.
        if (!webkit_response_policy_decision_is_main_frame_main_resource(response_decision)) {
            return FALSE;
        }
        WebKitURIResponse* response =
            webkit_response_policy_decision_get_response(response_decision);
        // A type the view can show is still downloaded when the server marked it as an attachment;
        // both conditions must hold for it to stay in the window.
        if (webkit_response_policy_decision_is_mime_type_supported(response_decision) &&
            !is_attachment(response)) {
            return FALSE;
        }
        // A download, which on_download_started routes like every other.
        webkit_policy_decision_download(decision);
        return TRUE;
    }
    return FALSE;
}

void GtkPlatform::on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer self) {
    auto* platform = static_cast<GtkPlatform*>(self);
    WebKitURIRequest* request = webkit_download_get_request(download);
    const gchar* method = webkit_uri_request_get_http_method(request);
    const gchar* uri = webkit_uri_request_get_uri(request);
    if (platform->shell_->handle_download(method ? method : "GET", uri ? uri : "") ==
        DownloadAction::OpenWithDefaultHandler) {
        webkit_download_cancel(download);  // the default handler has it now
        return;
    }
    g_signal_connect(download, "decide-destination",
                     G_CALLBACK(&GtkPlatform::on_decide_destination), self);
}

namespace {

// A download waiting for the user's answer in the save dialog.
struct SaveQuestion {
    // This reference is owned here: it keeps the download alive while the dialog is open and is
    // released in on_save_answer.
    WebKitDownload* download;
    GtkFileChooserNative* dialog;
};

void on_save_answer(GtkNativeDialog*, gint response, gpointer data) {
    std::unique_ptr<SaveQuestion> question(static_cast<SaveQuestion*>(data));
    GFile* file = response == GTK_RESPONSE_ACCEPT
                      ? gtk_file_chooser_get_file(GTK_FILE_CHOOSER(question->dialog))
                      : nullptr;
    // A place without a local path gives null, which cancels the download just as a refusal in the
    // dialog does.
    gchar* path = file ? g_file_get_path(file) : nullptr;
    if (path) {
        // The dialog has asked before replacing a file.
        webkit_download_set_allow_overwrite(question->download, TRUE);
        webkit_download_set_destination(question->download, path);
    } else {
        webkit_download_cancel(question->download);
    }
    g_free(path);
    if (file) g_object_unref(file);
    g_object_unref(question->dialog);
    g_object_unref(question->download);
}

}  // namespace

// Shows the dialog without waiting for it. on_save_answer sets the destination or cancels later,
// and the event loop keeps running meanwhile.
gboolean GtkPlatform::on_decide_destination(WebKitDownload* download, gchar* suggested_filename,
                                            gpointer self) {
    auto* platform = static_cast<GtkPlatform*>(self);
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        "Speichern unter", platform->window_ ? GTK_WINDOW(platform->window_) : nullptr,
        GTK_FILE_CHOOSER_ACTION_SAVE, "_Speichern", "_Abbrechen");
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    const gchar* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    gtk_file_chooser_set_current_folder(chooser, folder ? folder : g_get_home_dir());
    if (suggested_filename && *suggested_filename) {
        gtk_file_chooser_set_current_name(chooser, suggested_filename);
    }
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    auto* question = new SaveQuestion{WEBKIT_DOWNLOAD(g_object_ref(download)), dialog};
    g_signal_connect(dialog, "response", G_CALLBACK(on_save_answer), question);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    return TRUE;  // the destination follows with the answer
}

GtkWidget* GtkPlatform::on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer self) {
    static_cast<GtkPlatform*>(self)->shell_->handle_new_window(uri_of(action));
    return nullptr;  // no new window
}

gboolean GtkPlatform::on_key_press(GtkWidget*, GdkEventKey* event, gpointer self) {
    auto* platform = static_cast<GtkPlatform*>(self);
    // Masking first ignores Caps Lock and Num Lock. Only Alt alone matches, so Alt+Shift+Left
    // still reaches the page.
    if ((event->state & gtk_accelerator_get_default_mod_mask()) != GDK_MOD1_MASK) return FALSE;
    if (event->keyval == GDK_KEY_Left || event->keyval == GDK_KEY_KP_Left) {
        platform->go_back();
        return TRUE;
    }
    if (event->keyval == GDK_KEY_Right || event->keyval == GDK_KEY_KP_Right) {
        platform->go_forward();
        return TRUE;
    }
    return FALSE;
}

gboolean GtkPlatform::on_button_press(GtkWidget*, GdkEventButton* event, gpointer self) {
    // GDK sends an extra double-click event besides the two normal presses; skipping it makes two
    // quick clicks go two steps, not three.
    if (event->type != GDK_BUTTON_PRESS) return FALSE;
    auto* platform = static_cast<GtkPlatform*>(self);
    if (event->button == MOUSE_BACK_BUTTON) {
        platform->go_back();
        return TRUE;
    }
    if (event->button == MOUSE_FORWARD_BUTTON) {
        platform->go_forward();
        return TRUE;
    }
    return FALSE;
}

void GtkPlatform::go_back() {
    if (view_ && webkit_web_view_can_go_back(view_)) webkit_web_view_go_back(view_);
}

void GtkPlatform::go_forward() {
    if (view_ && webkit_web_view_can_go_forward(view_)) webkit_web_view_go_forward(view_);
}

void GtkPlatform::open_with_default_handler(const std::string& url) {
    GError* error = nullptr;
    // The outcome is ignored, as with every window request.
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) g_error_free(error);
}

void GtkPlatform::post_to_event_loop(std::function<void()> work) {
    // The health wait calls this from its own thread, which g_idle_add_full allows. The work moves
    // to the heap because it runs after this call has returned; the destroy function deletes it
    // after the run or when the source is dropped.
    auto task = std::make_unique<std::function<void()>>(std::move(work));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        +[](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        task.release(), +[](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

Outcome<std::filesystem::path> GtkPlatform::backend_program_path() {
    std::error_code error;
    // The link names the running binary, so the backend is looked for beside it whatever the
    // working directory or the way of starting.
    const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return Outcome<std::filesystem::path>::failed(system_error_text(error.value()));
    return Outcome<std::filesystem::path>::ok(program.parent_path() / BACKEND_PROGRAM_NAME);
}

std::optional<std::string> GtkPlatform::backend_log_path() {
    // The backend's data folder on Linux; the Windows rule is windows_backend_log_path.
    return xdg_backend_log_path(process_environment());
}

}  // namespace zelmo::shell
