// A second X client, to hold key grabs the way another program would.
#pragma once

#include <string>

typedef struct _XDisplay Display;

namespace quilby::test {

class OtherXClient {
public:
    OtherXClient();  // connects to $DISPLAY
    ~OtherXClient();
    OtherXClient(const OtherXClient&) = delete;
    OtherXClient& operator=(const OtherXClient&) = delete;

    bool connected() const { return display_ != nullptr; }
    // Grabs a key (an X keysym name: "g", "7", "F7") with exactly these modifiers (Shortcut
    // modifier bits; Super is Mod4) on the root window. True when the X server gave the grab.
    bool grab(const std::string& keysym, unsigned modifiers);
    void ungrab(const std::string& keysym, unsigned modifiers);

    // Puts the keysym on a key code that the keymap leaves empty, as `xmodmap -e 'keycode N = F13'`
    // would; 0 when there is none. unmap_key empties it again.
    int map_spare_key(const std::string& keysym);
    void unmap_key(int keycode);

private:
    Display* display_;
};

}  // namespace quilby::test
