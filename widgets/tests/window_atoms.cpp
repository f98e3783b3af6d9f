// A bare Xvfb runs no window manager, so the EWMH atoms that JUCE looks up
// without creating them do not exist and its first desktop window fails with
// BadAtom. Before main() (and so before JUCE opens its display), the window
// test run interns them. The connection stays open for the whole run: a
// server whose last client leaves resets and forgets its atoms.
#include "product_fixture.h"

#include <dlfcn.h>

namespace window_atoms {

struct DisplayAtoms
{
    void* held = nullptr;

    DisplayAtoms()
    {
        if (!widgettest::windowTestsEnabled())
            return;
        void* x11 = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
        if (x11 == nullptr)
            return;
        using OpenDisplay = void* (*)(const char*);
        using InternAtom = unsigned long (*)(void*, const char*, int);
        auto open = reinterpret_cast<OpenDisplay>(dlsym(x11, "XOpenDisplay"));
        auto intern = reinterpret_cast<InternAtom>(dlsym(x11, "XInternAtom"));
        if (open != nullptr && intern != nullptr)
            if (void* display = open(nullptr))
            {
                for (const char* name :
                     {"WM_CHANGE_STATE", "WM_DELETE_WINDOW", "WM_PROTOCOLS", "WM_STATE", "WM_TAKE_FOCUS",
                      "_MOTIF_WM_HINTS", "_NET_FRAME_EXTENTS", "_NET_WM_ALLOWED_ACTIONS", "_NET_WM_PING",
                      "_NET_WM_STATE", "_NET_WM_STATE_ABOVE", "_NET_WM_STATE_FULLSCREEN", "_NET_WM_STATE_HIDDEN",
                      "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_COMBO",
                      "_NET_WM_WINDOW_TYPE_NORMAL", "_NET_WORKAREA", "_KDE_NET_WM_WINDOW_TYPE_OVERRIDE"})
                    intern(display, name, 0);
                held = display;
            }
    }
};

const DisplayAtoms kAtoms;

} // namespace window_atoms
