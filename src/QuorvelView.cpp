/*
 * Builds and runs the main dialog's GTK window. Create reads the background and icon, then builds
 * a window holding a menu bar above a drawing area. SetShownAddress stores what to paint in
 * m_paint and asks for a repaint; OnDraw then paints it through PaintMainDialog at the current
 * screen size. Whether the window goes through Close, the destructor or the window manager, its
 * "destroy" handler clears the widget pointers, runs the owner's OnDestroy and quits the GTK main
 * loop.
 */
#include "QuorvelView.h"

#include <gdk/gdkx.h>

#include "QuorvelDlg.h"
#include "SDLog.h"

namespace {

// Both files are joined onto moduleDir, so it must end with its separator; a missing file only
// leaves the window without that picture.
constexpr const char kBackgroundFile[] = "QuorvelBackground.png";
constexpr const char kIconFile[] = "QuorvelIcon.png";
constexpr const char kAboutEntry[] = "关于 Quorvel(_A)...";
constexpr const char kAboutCaption[] = "关于 Quorvel";
constexpr const char kAboutVersion[] = "音视频RTP发布端，1.0 版";
constexpr const char kAboutInfo[] =
    "接收一路经 UDP 传来的音视频直播流：前向纠错、重传请求、\n"
    "抖动缓冲与冻结帧，使丢包、乱序和延迟的网络上也能流畅观看。";
constexpr const char kOk[] = "确定";
// The dialog's 457 x 241 dialog units at the usual 1.5 pixels per unit: its
// size when not maximised.
constexpr int kRestoredWidth = 686;
constexpr int kRestoredHeight = 392;

// Uses the monitor holding the window once it has a GdkWindow, otherwise the primary monitor, and
// monitor 0 when neither is known.
GdkMonitor* WindowMonitor(GtkWidget* window) {
    GdkDisplay* display = gdk_display_get_default();
    GdkWindow* gdkWindow = window != nullptr ? gtk_widget_get_window(window) : nullptr;
    GdkMonitor* monitor = gdkWindow != nullptr
                              ? gdk_display_get_monitor_at_window(display, gdkWindow)
                              : gdk_display_get_primary_monitor(display);
    return monitor != nullptr ? monitor : gdk_display_get_monitor(display, 0);
}

// The "response" handler of both the message box and the about box: any button or a close destroys
// the box, whatever the response id.
void DestroyOnResponse(GtkDialog* dialog, gint /*response*/, gpointer /*unused*/) {
    gtk_widget_destroy(GTK_WIDGET(dialog));
}

}  // namespace

CQuorvelView::CQuorvelView(CQuorvelDlg& owner) : m_owner(owner) {}

// Destroying a still-living window here fires OnDestroyWindow, so the owner's OnDestroy runs from
// the destructor as well.
CQuorvelView::~CQuorvelView() {
    if (m_pWindow != nullptr) {
        gtk_widget_destroy(m_pWindow);
    }
    if (m_pIcon != nullptr) {
        g_object_unref(m_pIcon);
    }
    if (m_pBackground != nullptr) {
        cairo_surface_destroy(m_pBackground);
    }
}

void CQuorvelView::Create(const std::string& title, const std::string& moduleDir) {
    const std::string background = moduleDir + kBackgroundFile;
    m_pBackground = cairo_image_surface_create_from_png(background.c_str());
    // On failure cairo returns an error surface rather than null, so the status is checked; the
    // background is then left null for PaintMainDialog.
    if (cairo_surface_status(m_pBackground) != CAIRO_STATUS_SUCCESS) {
        SDLOG_INFO("Background picture %s cannot be read: %s", background.c_str(),
                   cairo_status_to_string(cairo_surface_status(m_pBackground)));
        cairo_surface_destroy(m_pBackground);
        m_pBackground = nullptr;
    }
    // m_paint only borrows the surface; the destructor frees it.
    m_paint.background = m_pBackground;
    const std::string icon = moduleDir + kIconFile;
    // No GError is collected; a null pixbuf simply means no icon.
    m_pIcon = gdk_pixbuf_new_from_file(icon.c_str(), nullptr);
    if (m_pIcon == nullptr) {
        SDLOG_INFO("Icon %s cannot be read", icon.c_str());
    }

    m_pWindow = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(m_pWindow), title.c_str());
    gtk_window_set_resizable(GTK_WINDOW(m_pWindow), TRUE);
    gtk_window_set_default_size(GTK_WINDOW(m_pWindow), kRestoredWidth, kRestoredHeight);
    if (m_pIcon != nullptr) {
        gtk_window_set_icon(GTK_WINDOW(m_pWindow), m_pIcon);
    }
    // The handler gets this, so the view must outlive the window; the destructor destroys the
    // window first.
    g_signal_connect(m_pWindow, "destroy", G_CALLBACK(&CQuorvelView::OnDestroyWindow), this);

    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_pack_start(GTK_BOX(box), BuildMenu(), FALSE, FALSE, 0);
    m_pDrawing = gtk_drawing_area_new();
    g_signal_connect(m_pDrawing, "draw", G_CALLBACK(&CQuorvelView::OnDraw), this);
    // The drawing area expands into all the space below the menu bar, which keeps its natural
    // height.
    gtk_box_pack_start(GTK_BOX(box), m_pDrawing, TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(m_pWindow), box);
}

GtkWidget* CQuorvelView::BuildMenu() {
    GtkWidget* bar = gtk_menu_bar_new();
    GtkWidget* help = gtk_menu_item_new_with_mnemonic("帮助(_H)");
    GtkWidget* menu = gtk_menu_new();
    GtkWidget* about = gtk_menu_item_new_with_mnemonic(kAboutEntry);
    // The about entry goes through the owner's OnSysCommand, not straight to ShowAbout.
    g_signal_connect(about, "activate", G_CALLBACK(&CQuorvelView::OnAboutActivated), this);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), about);
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(help), menu);
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), help);
    return bar;
}

void CQuorvelView::ShowMaximised() {
    gtk_window_maximize(GTK_WINDOW(m_pWindow));
    gtk_widget_show_all(m_pWindow);
    // gtk_window_maximize is only a request to a window manager, made before showing so that the
    // window appears maximised.
    FillScreenWithoutWindowManager();
}

// Maximising is the window manager's work; with none running (a bare X
// server) the window is given the screen's work area itself.
void CQuorvelView::FillScreenWithoutWindowManager() {
    GdkScreen* screen = gtk_widget_get_screen(m_pWindow);
    // Returns on non-X11 backends and when the window manager announces the maximise hint; only a
    // bare X server gets explicit geometry.
    if (!GDK_IS_X11_SCREEN(screen) ||
        gdk_x11_screen_supports_net_wm_hint(
            screen, gdk_atom_intern_static_string("_NET_WM_STATE_MAXIMIZED_VERT"))) {
        return;
    }
    GdkRectangle area;
    // The work area is the monitor without panels, e.g. x 0, y 30, 1920 x 1050, which becomes the
    // window's position and size.
    gdk_monitor_get_workarea(WindowMonitor(m_pWindow), &area);
    gtk_window_move(GTK_WINDOW(m_pWindow), area.x, area.y);
    gtk_window_resize(GTK_WINDOW(m_pWindow), area.width, area.height);
}

void CQuorvelView::ScreenSize(int* width, int* height) const {
    // Zeroed so that without any monitor both sizes come out 0.
    GdkRectangle geometry{0, 0, 0, 0};
    if (GdkMonitor* monitor = WindowMonitor(m_pWindow)) {
        gdk_monitor_get_geometry(monitor, &geometry);
    }
    *width = geometry.width;
    *height = geometry.height;
}

void CQuorvelView::SetShownAddress(const std::string& address, int port,
                                   const std::string& webAddress) {
    m_paint.localAddress = address;
    m_paint.port = port;
    m_paint.webAddress = webAddress;
    // Before Create or after the window has gone, the values are only stored.
    if (m_pDrawing != nullptr) {
        gtk_widget_queue_draw(m_pDrawing);
    }
}

void CQuorvelView::MessageBox(const char* text) {
    SDLOG_INFO("Message box: %s", text);
    // The text goes through "%s", so a '%' in it is not read as a format; the box is shown and
    // this returns at once.
    GtkWidget* box = gtk_message_dialog_new(GTK_WINDOW(m_pWindow), GTK_DIALOG_DESTROY_WITH_PARENT,
                                            GTK_MESSAGE_INFO, GTK_BUTTONS_NONE, "%s", text);
    gtk_dialog_add_button(GTK_DIALOG(box), kOk, GTK_RESPONSE_OK);
    gtk_window_set_title(GTK_WINDOW(box), "Quorvel");
    gtk_window_set_modal(GTK_WINDOW(box), TRUE);
    g_signal_connect(box, "response", G_CALLBACK(&DestroyOnResponse), nullptr);
    gtk_widget_show_all(box);
}

void CQuorvelView::ShowAbout() {
    GtkWidget* about = gtk_dialog_new_with_buttons(
        kAboutCaption, GTK_WINDOW(m_pWindow),
        static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), kOk,
        GTK_RESPONSE_OK, nullptr);
    gtk_window_set_resizable(GTK_WINDOW(about), FALSE);
    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 16);
    gtk_container_set_border_width(GTK_CONTAINER(row), 16);
    if (m_pIcon != nullptr) {
        // The image keeps its own reference to the 64 x 64 copy, so the local one is dropped.
        GdkPixbuf* small = gdk_pixbuf_scale_simple(m_pIcon, 64, 64, GDK_INTERP_BILINEAR);
        gtk_box_pack_start(GTK_BOX(row), gtk_image_new_from_pixbuf(small), FALSE, FALSE, 0);
        g_object_unref(small);
    }
    GtkWidget* texts = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
    GtkWidget* version = gtk_label_new(kAboutVersion);
    gtk_label_set_xalign(GTK_LABEL(version), 0);
    GtkWidget* info = gtk_label_new(kAboutInfo);
    gtk_label_set_xalign(GTK_LABEL(info), 0);
    gtk_box_pack_start(GTK_BOX(texts), version, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(texts), info, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(row), texts, TRUE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(gtk_dialog_get_content_area(GTK_DIALOG(about))), row, TRUE, TRUE, 0);
    g_signal_connect(about, "response", G_CALLBACK(&DestroyOnResponse), nullptr);
    gtk_widget_show_all(about);
}

// Destroyed outright rather than sent a delete event: while a modal message
// box holds the grab, GTK would hand that event to the box, and a SIGTERM
// would only close the box.
void CQuorvelView::Close() {
    // OnDestroyWindow nulls m_pWindow, so a later Close or the destructor does nothing.
    if (m_pWindow != nullptr) {
        gtk_widget_destroy(m_pWindow);
    }
}

gboolean CQuorvelView::OnDraw(GtkWidget* /*widget*/, cairo_t* cr, gpointer view) {
    CQuorvelView* self = static_cast<CQuorvelView*>(view);
    // Refreshed on every paint, so a window moved to another monitor is painted for that monitor's
    // size.
    self->ScreenSize(&self->m_paint.screenWidth, &self->m_paint.screenHeight);
    PaintMainDialog(cr, self->m_paint);
    // Said once for every address text the window shows.
    const std::string shown = MainDialogAddressText(self->m_paint);
    if (shown != self->m_strPaintedAddress) {
        self->m_strPaintedAddress = shown;
        SDLOG_INFO("Main dialog painted %s on a %dx%d screen", shown.c_str(),
                   self->m_paint.screenWidth, self->m_paint.screenHeight);
    }
    // FALSE lets the draw signal go on to any other handlers.
    return FALSE;
}

void CQuorvelView::OnDestroyWindow(GtkWidget* /*widget*/, gpointer view) {
    CQuorvelView* self = static_cast<CQuorvelView*>(view);
    // Nulled before the owner's OnDestroy runs, so calls back into the view during shut-down find
    // no window.
    self->m_pWindow = nullptr;
    self->m_pDrawing = nullptr;
    self->m_owner.OnDestroy();
    // Ends the main loop that DoModal runs.
    gtk_main_quit();
}

void CQuorvelView::OnAboutActivated(GtkMenuItem* /*item*/, gpointer view) {
    static_cast<CQuorvelView*>(view)->m_owner.OnSysCommand(CQuorvelDlg::kAboutCommand);
}
