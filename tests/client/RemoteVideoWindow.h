// The real client's "Remote Video" window seen from outside through Xlib, as
// a user (or a window manager) sees it: screenshots (Shot) and the boxes of
// the pixels in them that pass a test (Box), and resizing. For the suites
// that look at what the client draws on a virtual X server; they link X11.
//
//   RemoteVideoWindow window;
//   Shot shot = window.Grab();          // empty while the window is hidden
//   Box square = shot.White();
//   shot.Save(path);                    // a PNG to look at when a check fails
//
// Include it last: Xlib's macros (None, Bool, Status) would clash with names
// in headers included after it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <sys/types.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace quorvel_client {

// The bounding box of the pixels that pass a test.
struct Box {
    int left = 1 << 30;
    int top = 1 << 30;
    int right = -1;  // exclusive
    int bottom = -1;
    bool Empty() const { return right < 0; }
    int Width() const { return Empty() ? 0 : right - left; }
    int Height() const { return Empty() ? 0 : bottom - top; }
    std::string Text() const {
        return std::to_string(Width()) + "x" + std::to_string(Height()) + " at " +
               std::to_string(left) + "," + std::to_string(top);
    }
};

// One screenshot of a window: RGB, three bytes a pixel.
struct Shot {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgb;

    template <typename Test>
    Box BoxOf(Test test) const {
        Box box;
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                const uint8_t* p = &rgb[(static_cast<size_t>(y) * width + x) * 3];
                if (test(p[0], p[1], p[2])) {
                    box.left = std::min(box.left, x);
                    box.top = std::min(box.top, y);
                    box.right = std::max(box.right, x + 1);
                    box.bottom = std::max(box.bottom, y + 1);
                }
            }
        }
        return box;
    }
    // A white square's pixels, and everything that is not a black bar.
    Box White() const {
        return BoxOf([](int r, int g, int b) { return std::min({r, g, b}) >= 200; });
    }
    Box Picture() const {
        return BoxOf([](int r, int g, int b) { return std::max({r, g, b}) >= 24; });
    }

    void Save(const std::string& path) const {
        if (width == 0) {
            return;
        }
        GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(rgb.data(), GDK_COLORSPACE_RGB, FALSE, 8,
                                                     width, height, width * 3, nullptr, nullptr);
        gdk_pixbuf_save(pixbuf, path.c_str(), "png", nullptr, nullptr);
        g_object_unref(pixbuf);
    }
};

class RemoteVideoWindow {
public:
    // pid: the client whose window it is (0: any client's), so that another
    // program's window of the same title on the server is never taken.
    explicit RemoteVideoWindow(pid_t pid = 0) : m_pid(pid), m_display(XOpenDisplay(nullptr)) {
        // A window that goes away between two calls must not end the test.
        XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    }
    ~RemoteVideoWindow() {
        if (m_display != nullptr) {
            XCloseDisplay(m_display);
        }
    }
    RemoteVideoWindow(const RemoteVideoWindow&) = delete;
    RemoteVideoWindow& operator=(const RemoteVideoWindow&) = delete;

    bool Connected() const { return m_display != nullptr; }
    int ScreenWidth() const { return DisplayWidth(m_display, DefaultScreen(m_display)); }
    int ScreenHeight() const { return DisplayHeight(m_display, DefaultScreen(m_display)); }

    // A screenshot of the window while it is shown; empty otherwise.
    Shot Grab() {
        Shot shot;
        if (!Find()) {
            return shot;
        }
        XWindowAttributes attributes{};
        if (XGetWindowAttributes(m_display, m_window, &attributes) == 0 ||
            attributes.map_state != IsViewable) {
            return shot;
        }
        XImage* image = XGetImage(m_display, m_window, 0, 0, attributes.width, attributes.height,
                                  AllPlanes, ZPixmap);
        if (image == nullptr) {
            return shot;
        }
        shot.width = attributes.width;
        shot.height = attributes.height;
        shot.rgb.resize(static_cast<size_t>(shot.width) * shot.height * 3);
        uint8_t* out = shot.rgb.data();
        for (int y = 0; y < shot.height; ++y) {
            for (int x = 0; x < shot.width; ++x) {
                const unsigned long pixel = XGetPixel(image, x, y);
                *out++ = Channel(pixel, image->red_mask);
                *out++ = Channel(pixel, image->green_mask);
                *out++ = Channel(pixel, image->blue_mask);
            }
        }
        XDestroyImage(image);
        return shot;
    }

    bool Resize(int width, int height) {
        if (!Find()) {
            return false;
        }
        XResizeWindow(m_display, m_window, static_cast<unsigned>(width),
                      static_cast<unsigned>(height));
        XSync(m_display, False);
        return true;
    }

private:
    static uint8_t Channel(unsigned long pixel, unsigned long mask) {
        if (mask == 0) {
            return 0;
        }
        const int shift = __builtin_ctzl(mask);
        return static_cast<uint8_t>(((pixel & mask) >> shift) * 255 / (mask >> shift));
    }

    bool Find() {
        if (m_window == 0 && m_display != nullptr) {
            XSync(m_display, False);
            m_window = Search(DefaultRootWindow(m_display));
        }
        return m_window != 0;
    }

    Window Search(Window parent) {
        Window root = 0;
        Window up = 0;
        Window* children = nullptr;
        unsigned count = 0;
        if (XQueryTree(m_display, parent, &root, &up, &children, &count) == 0) {
            return 0;
        }
        Window found = 0;
        for (unsigned i = 0; i < count && found == 0; ++i) {
            // The title's bytes, whatever encoding the property names.
            XTextProperty name{};
            if (XGetWMName(m_display, children[i], &name) != 0 && name.value != nullptr) {
                if (std::string(reinterpret_cast<const char*>(name.value), name.nitems) ==
                        "Remote Video" &&
                    (m_pid == 0 || WindowPid(children[i]) == m_pid)) {
                    found = children[i];
                }
                XFree(name.value);
            }
            if (found == 0) {
                found = Search(children[i]);
            }
        }
        if (children != nullptr) {
            XFree(children);
        }
        return found;
    }

    // The window's _NET_WM_PID (SDL sets it), or 0.
    pid_t WindowPid(Window window) {
        const Atom property = XInternAtom(m_display, "_NET_WM_PID", True);
        Atom type = 0;
        int format = 0;
        unsigned long items = 0;
        unsigned long after = 0;
        unsigned char* value = nullptr;
        pid_t pid = 0;
        if (property != 0 &&
            XGetWindowProperty(m_display, window, property, 0, 1, False, XA_CARDINAL, &type,
                               &format, &items, &after, &value) == Success &&
            value != nullptr && format == 32 && items == 1) {
            pid = static_cast<pid_t>(*reinterpret_cast<unsigned long*>(value));
        }
        if (value != nullptr) {
            XFree(value);
        }
        return pid;
    }

    pid_t m_pid;
    Display* m_display;
    Window m_window = 0;
};

}  // namespace quorvel_client
