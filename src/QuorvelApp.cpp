// The client's entry: answers --help (and refuses any other argument),
// configures the logger from Quorvel.ini beside the executable and runs the
// main dialog for the life of the process.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <X11/Xlib.h>
#include <gtk/gtk.h>

#include "QuorvelCommandLine.h"
#include "QuorvelDlg.h"
#include "SDCommon.h"
#include "SDLog.h"

namespace {

bool HasDisplay() {
    const char* x11 = getenv("DISPLAY");
    const char* wayland = getenv("WAYLAND_DISPLAY");
    return (x11 != nullptr && x11[0] != '\0') || (wayland != nullptr && wayland[0] != '\0');
}

}  // namespace

class CQuorvelApp {
public:
    // Runs the whole application; answers the process's exit status.
    int InitInstance(int argc, char** argv);
};

int CQuorvelApp::InitInstance(int argc, char** argv) {
    // Arguments first: "--help" needs no display, and a wrong argument must
    // not start the window.
    const T_QuorvelCommandLine line = ParseQuorvelCommandLine(argc, argv);
    if (line.command != QuorvelCommand::kRun) {
        char moduleDir[SD_MAX_PATH] = {};
        SD_GetModuleDir(moduleDir, sizeof(moduleDir));
        const std::string usage = QuorvelUsage(moduleDir);
        if (line.command == QuorvelCommand::kHelp) {
            fputs(usage.c_str(), stdout);
            return 0;
        }
        fprintf(stderr, "Quorvel: unknown argument '%s'\n\n%s", line.badArgument.c_str(),
                usage.c_str());
        return 2;
    }
    if (!HasDisplay()) {
        fprintf(stderr,
                "Quorvel: no display (neither DISPLAY nor WAYLAND_DISPLAY is set); "
                "start it in a graphical session\n");
        return 1;
    }
    // The display window's thread talks to X beside GTK's own connection.
    if (getenv("DISPLAY") != nullptr) {
        XInitThreads();
    }
    char iniPath[SD_MAX_PATH] = {};
    SD_GetIniPath(iniPath, sizeof(iniPath));
    if (!CSDLog::IsInit()) {
        CSDLog::Init(iniPath);
    }
    if (!gtk_init_check(&argc, &argv)) {
        fprintf(stderr, "Quorvel: cannot open the display %s\n", gdk_get_display_arg_name());
        Orlimar::alog::ILogManager::Instance()->Stop();
        return 1;
    }
    {
        CQuorvelDlg dialog;
        g_pMainDlg = &dialog;
        dialog.DoModal();
    }
    g_pMainDlg = nullptr;
    // The writer thread drains every queued line before it ends.
    Orlimar::alog::ILogManager::Instance()->Stop();
    return 0;
}

int main(int argc, char** argv) {
    CQuorvelApp app;
    return app.InitInstance(argc, argv);
}
