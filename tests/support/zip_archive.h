// Zip archives made with libzip, for tests that serve an addon download.
#pragma once

#include <zip.h>

#include <string>
#include <vector>

namespace quilby::test {

struct Entry {
    std::string name;
    std::string data = "data of " + name;
    int method = ZIP_CM_DEFLATE;
    bool encrypted = false;
};

// A zip archive with these entries, in order.
std::string make_zip(const std::vector<Entry>& entries);

}  // namespace quilby::test
