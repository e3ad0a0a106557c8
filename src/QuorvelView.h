// The main dialog's window on GTK 3: a resizable window shown maximised, a
// menu with the about entry, and a drawing area painted by PaintMainDialog.
// Message boxes and the about box are modal to the window but do not block
// the caller: start-up goes on while the operator reads them.
//
// Everything here runs on the GTK thread.
#pragma once

#include <string>

#include <gtk/gtk.h>

#include "MainDialogPaint.h"

class CQuorvelDlg;

class CQuorvelView {
public:
    explicit CQuorvelView(CQuorvelDlg& owner);
    ~CQuorvelView();
    CQuorvelView(const CQuorvelView&) = delete;
    CQuorvelView& operator=(const CQuorvelView&) = delete;

    // Builds the window; pictures are read from the executable's directory.
    void Create(const std::string& title, const std::string& moduleDir);
    void ShowMaximised();
    // The size of the screen (the monitor the window is on).
    void ScreenSize(int* width, int* height) const;
    // What the next paint shows; asks for a repaint.
    void SetShownAddress(const std::string& address, int port, const std::string& webAddress);
    void MessageBox(const char* text);
    void ShowAbout();
    // Closes the window (and any message box over it); the owner's OnDestroy
    // runs while the window goes.
    void Close();

private:
    static gboolean OnDraw(GtkWidget* widget, cairo_t* cr, gpointer view);
    static void OnDestroyWindow(GtkWidget* widget, gpointer view);
    static void OnAboutActivated(GtkMenuItem* item, gpointer view);
    GtkWidget* BuildMenu();
    void FillScreenWithoutWindowManager();

    CQuorvelDlg& m_owner;
    GtkWidget* m_pWindow = nullptr;  // null once destroyed
    GtkWidget* m_pDrawing = nullptr;
    GdkPixbuf* m_pIcon = nullptr;
    cairo_surface_t* m_pBackground = nullptr;
    T_MainDialogPaint m_paint;
    std::string m_strPaintedAddress;  // the address text of the last paint
};
