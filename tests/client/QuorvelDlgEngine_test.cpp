// ctest-needs: display
// The dialog with its media engine, in this process on a virtual X server:
// a start whose engine cannot go online shows its message box and stays up,
// offline, until it is closed.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include <SDL.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "LogCapture.h"
#include "PortMonitoring.h"
#include "QuorvelDlg.h"
#include "SDSocket.h"
#include "TempDir.h"

namespace {

constexpr char kLoginFailed[] = "登录服务器失败, 原因见日志";

// A visible message box with the text, among the toplevel windows.
bool MessageBoxShown(const char* text) {
    bool found = false;
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w != nullptr; w = w->next) {
        if (!GTK_IS_MESSAGE_DIALOG(w->data) || !gtk_widget_get_visible(GTK_WIDGET(w->data))) {
            continue;
        }
        gchar* shown = nullptr;
        g_object_get(w->data, "text", &shown, nullptr);
        found = found || (shown != nullptr && std::string(shown) == text);
        g_free(shown);
    }
    g_list_free(windows);
    return found;
}

struct Observed {
    CQuorvelDlg* dialog;
    bool online = true;
    bool boxShown = false;
    int port = 0;
};

TEST(QuorvelDlgEngine, AStartWhoseEngineCannotGoOnlineShowsTheBoxAndStaysUp) {
    ASSERT_NE(getenv("DISPLAY"), nullptr) << "run under tools/with-xvfb";
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    SDL_SetHint(SDL_HINT_RENDER_DRIVER, "software");
    SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    single_set_probe_host("127.0.0.1");

    // The port search sees empty tables and offers the base it starts from:
    // a port that the kernel handed to this test, which holds it, so that
    // the engine cannot bind it and no other program is in the way.
    TempDir dir("dialog-engine");
    const std::string table = dir.Path() + "udp";
    std::ofstream(table) << "   sl  local_address rem_address   st\n";
    CPortMonitoring::SetUdpTables(table.c_str(), table.c_str());
    const int holder = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    socklen_t length = sizeof(address);
    ASSERT_EQ(getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const uint16_t held = ntohs(address.sin_port);
    ASSERT_LE(held + 3, CPortMonitoring::kMaxPort);
    CQuorvelDlg::SetFirstBasePort(held);

    LogCapture logs;
    {
        CQuorvelDlg dialog;
        g_pMainDlg = &dialog;
        Observed observed{&dialog};
        // Runs once start-up is over and the main loop turns: the dialog is
        // still up; then it is closed as its close button would.
        g_idle_add(
            [](gpointer data) -> gboolean {
                auto* o = static_cast<Observed*>(data);
                o->online = o->dialog->IsOnline();
                o->port = o->dialog->Port();
                o->boxShown = MessageBoxShown(kLoginFailed);
                o->dialog->RequestClose();
                return G_SOURCE_REMOVE;
            },
            &observed);
        dialog.DoModal();
        g_pMainDlg = nullptr;
        EXPECT_FALSE(observed.online);
        EXPECT_EQ(observed.port, held);
        EXPECT_TRUE(observed.boxShown);
    }
    EXPECT_EQ(logs.Count(std::string("Message box: ") + kLoginFailed), 1);
    EXPECT_TRUE(logs.Contains("IFace_OnlineUser failed with type:2"));
    EXPECT_TRUE(logs.Contains("Main dialog closed"));
    close(holder);
    CQuorvelDlg::SetFirstBasePort(0);
    CPortMonitoring::SetUdpTables(nullptr, nullptr);
}

}  // namespace
