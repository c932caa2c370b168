// LD_LIBRARY_PATH read by its two readers: the dynamic loader, for the program's libraries, and
// SANE's dll backend, for the backend's library. The rules differ, and a check that read it one
// way for both would look in folders the other never tries.
#include "check/lists.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace {

using Folders = std::vector<std::string>;

// The variable as a row sets it, restored afterwards.
class CLibraryPathEnv {
  public:
    explicit CLibraryPathEnv(const std::optional<std::string>& value) {
        if (const char* had = std::getenv("LD_LIBRARY_PATH")) m_had = had;
        if (value)
            ::setenv("LD_LIBRARY_PATH", value->c_str(), 1);
        else
            ::unsetenv("LD_LIBRARY_PATH");
    }
    ~CLibraryPathEnv() {
        if (m_had)
            ::setenv("LD_LIBRARY_PATH", m_had->c_str(), 1);
        else
            ::unsetenv("LD_LIBRARY_PATH");
    }

  private:
    std::optional<std::string> m_had;
};

TEST(CheckLibraryPath, EachReaderSplitsItByItsOwnRule) {
    struct Row {
        const char* what;
        std::optional<std::string> value;
        Folders loader;
        std::optional<Folders> backend; // unset: a case the row does not speak for
    };
    const Row rows[] = {
        {"unset", std::nullopt, {}, Folders{}},
        {"set but empty: the loader ignores it", "", {}, std::nullopt},
        {"colons", "/a:/b", {"/a", "/b"}, Folders{"/a", "/b"}},
        {"a semicolon separates for the loader only", "/a;/b", {"/a", "/b"}, Folders{"/a;/b"}},
        {"an empty element is the loader's working folder", "/a::/b", {"/a", "", "/b"}, std::nullopt},
        {"empty elements at both ends", ":/a:", {"", "/a", ""}, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const CLibraryPathEnv env(row.value);
        EXPECT_EQ(check::LoaderLibraryPath(), row.loader);
        if (row.backend) {
            EXPECT_EQ(check::BackendLibraryPath(), *row.backend);
        }
    }
}

} // namespace
