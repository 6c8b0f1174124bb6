/* An XSETTINGS manager as any desktop program could run one: it owns _XSETTINGS_S<screen> and
 * publishes one string setting, Gtk/Modules, until it is killed.
 *   xsettings-owner <module path>                                                              */
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static size_t padded(size_t n) { return (n + 3) & ~(size_t)3; }

static void put32(unsigned char* at, uint32_t value) { memcpy(at, &value, 4); }

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: xsettings-owner <module path>\n");
        return 2;
    }
    Display* display = XOpenDisplay(NULL);
    if (!display) {
        fprintf(stderr, "xsettings-owner: cannot open the display\n");
        return 1;
    }
    const int screen = DefaultScreen(display);
    char selection_name[32];
    snprintf(selection_name, sizeof selection_name, "_XSETTINGS_S%d", screen);
    const Atom selection = XInternAtom(display, selection_name, False);
    const Atom settings = XInternAtom(display, "_XSETTINGS_SETTINGS", False);
    const Atom manager = XInternAtom(display, "MANAGER", False);
    const Window window = XCreateSimpleWindow(display, RootWindow(display, screen), 0, 0, 1, 1, 0, 0, 0);

    /* Native byte order, serial 1, one setting of type string. */
    const char* name = "Gtk/Modules";
    const char* value = argv[1];
    const size_t name_length = strlen(name), value_length = strlen(value);
    const size_t size = 12 + 4 + padded(name_length) + 4 + 4 + padded(value_length);
    unsigned char* data = calloc(1, size);
    const uint16_t one = 1;
    data[0] = *(const unsigned char*)&one == 1 ? LSBFirst : MSBFirst;
    put32(data + 4, 1);
    put32(data + 8, 1);
    unsigned char* at = data + 12;
    at[0] = 1; /* string */
    const uint16_t length16 = (uint16_t)name_length;
    memcpy(at + 2, &length16, 2);
    memcpy(at + 4, name, name_length);
    at += 4 + padded(name_length);
    put32(at, 0);
    put32(at + 4, (uint32_t)value_length);
    memcpy(at + 8, value, value_length);
    XChangeProperty(display, window, settings, settings, 8, PropModeReplace, data, (int)size);
    free(data);

    XSetSelectionOwner(display, selection, window, CurrentTime);
    if (XGetSelectionOwner(display, selection) != window) {
        fprintf(stderr, "xsettings-owner: another manager owns %s\n", selection_name);
        return 1;
    }
    XClientMessageEvent announce = {0};
    announce.type = ClientMessage;
    announce.window = RootWindow(display, screen);
    announce.message_type = manager;
    announce.format = 32;
    announce.data.l[0] = CurrentTime;
    announce.data.l[1] = (long)selection;
    announce.data.l[2] = (long)window;
    XSendEvent(display, RootWindow(display, screen), False, StructureNotifyMask, (XEvent*)&announce);
    XFlush(display);
    printf("xsettings-owner: publishing Gtk/Modules=%s\n", value);
    fflush(stdout);
    for (;;) {
        XEvent event;
        XNextEvent(display, &event);
    }
}
