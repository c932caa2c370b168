/*
 * Cuts text at any character of a separator set; Split and both LD_LIBRARY_PATH readers build on
 * Elements.
 */
#include "check/lists.h"

#include <algorithm>
#include <cstdlib>

namespace check {

std::vector<std::string> Elements(const std::string& s, const char* seps) {
    std::vector<std::string> out;
    // At the size itself one more pass runs, so "a:" yields "a" and "".
    for (size_t at = 0; at <= s.size();) {
        // With no separator left, npos becomes the size and the loop ends.
        const size_t end = std::min(s.find_first_of(seps, at), s.size());
        out.push_back(s.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

std::vector<std::string> Split(const std::string& s, const char* seps) {
    std::vector<std::string> out = Elements(s, seps);
    out.erase(std::remove(out.begin(), out.end(), std::string()), out.end());
    return out;
}

std::string Join(const std::vector<std::string>& parts, const char* sep) {
    std::string s;
    for (const std::string& p : parts)
        s += (s.empty() ? "" : sep) + p;
    return s;
}

std::vector<std::string> LoaderLibraryPath() {
    const char* v = std::getenv("LD_LIBRARY_PATH");
    // Elements makes one empty element of "", which would mean the working folder.
    return v != nullptr && *v != '\0' ? Elements(v, ":;") : std::vector<std::string>{};
}

std::vector<std::string> BackendLibraryPath() {
    const char* v = std::getenv("LD_LIBRARY_PATH");
    // Split drops that element, so set but empty needs no test.
    return v != nullptr ? Split(v, ":") : std::vector<std::string>{};
}

} // namespace check
