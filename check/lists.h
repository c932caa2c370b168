// Lists in the texts the checks read and write: search paths split at their separators, words
// split at blanks, and the lists that the verdict lines show.
#pragma once

#include <string>
#include <vector>

namespace check {

// Every element between the separators, the empty ones too (a search path's empty element
// means something to the program that reads it).
std::vector<std::string> Elements(const std::string& s, const char* seps);
// Only the elements that are not empty.
std::vector<std::string> Split(const std::string& s, const char* seps);
// The parts with sep between them; a part that comes while nothing is written yet gets no
// separator before it.
std::string Join(const std::vector<std::string>& parts, const char* sep);

// LD_LIBRARY_PATH as the dynamic loader reads it: split at colons and semicolons, an empty
// element the working folder; set but empty, no folders at all.
std::vector<std::string> LoaderLibraryPath();
// LD_LIBRARY_PATH as SANE's dll backend reads it to find a backend's library: split at colons,
// empty elements passed over. Empty when it is not set.
std::vector<std::string> BackendLibraryPath();

} // namespace check
