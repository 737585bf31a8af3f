#include <cstdlib>

#include "sync/settings.h"

// Placeholder entry point until the desktop shell lands: resolves and reads the settings.
int main() {
    auto path = quilby::default_settings_path();
    if (path) (void)quilby::load_settings(*path);
    return EXIT_SUCCESS;
}
