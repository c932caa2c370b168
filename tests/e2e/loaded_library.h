// The library loaded through the real dynamic loader, as a front-end loads it, in a case's own
// folder with the simulated scanner: opening, option settings by name, and reading a page.
#pragma once

#include "tests/e2e/e2e_support.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace e2e {

using sim::Mode;
using testing_support::Library;

// Fixture that gives each case its own folder, simulator and initialised library. Cases open a
// handle, pass it to Configure and then read pages with ReadAll; the option helpers look options
// up by name, so no case depends on their numbering.
class LoadedLibrary : public ::testing::Test {
  protected:
    void SetUp() override {
        e2e::InstallSimulator();
        m_lib = std::make_unique<Library>();
        SANE_Int version = 0;
        ASSERT_EQ(m_lib->init(&version, nullptr), SANE_STATUS_GOOD);
    }
    void TearDown() override {
        // m_lib is null if SetUp stopped before creating it. SANE's exit closes handles still
        // open, so it must precede the check for remaining children.
        if (m_lib) m_lib->exit();
        m_lib.reset();
        EXPECT_TRUE(e2e::AllChildrenGone()) << "a backend program outlived its handle";
    }

    // Opens a device by the library's own name for it (the dll backend adds "mq4410:").
    SANE_Handle Open(const std::string& name) {
        SANE_Handle h = nullptr;
        // EXPECT, because gtest's ASSERT needs a void function; on failure callers get the handle
        // as the library left it and should check for null.
        EXPECT_EQ(m_lib->open(name.c_str(), &h), SANE_STATUS_GOOD) << name;
        return h;
    }

    int Find(SANE_Handle h, const char* name) {
        const SANE_Option_Descriptor* count = m_lib->get_option_descriptor(h, 0);
        if (count == nullptr) return -1;
        SANE_Int n = 0;
        if (m_lib->control_option(h, 0, SANE_ACTION_GET_VALUE, &n, nullptr) != SANE_STATUS_GOOD) return -1;
        // Option 0 holds the option count, itself included: a value of 5 means indices 1 to 4 are
        // searched.
        for (int i = 1; i < n; ++i) {
            const SANE_Option_Descriptor* d = m_lib->get_option_descriptor(h, i);
            if (d != nullptr && d->name != nullptr && std::strcmp(d->name, name) == 0) return i;
        }
        return -1;
    }

    // The value is a local copy, so a rounded value written back by the library is not seen by the
    // caller.
    SANE_Status SetWord(SANE_Handle h, const char* name, SANE_Word value) {
        return m_lib->control_option(h, Find(h, name), SANE_ACTION_SET_VALUE, &value, nullptr);
    }

    SANE_Status SetText(SANE_Handle h, const char* name, const std::string& value) {
        const int option = Find(h, name);
        const SANE_Option_Descriptor* d = m_lib->get_option_descriptor(h, option);
        if (d == nullptr) return SANE_STATUS_INVAL;
        std::string buf = value;
        // Pads or cuts the text to the option's declared size, so the library has that whole
        // length to use: "Gray" with size 8 becomes four letters and four NULs.
        buf.resize(static_cast<size_t>(d->size), '\0');
        return m_lib->control_option(h, option, SANE_ACTION_SET_VALUE, buf.data(), nullptr);
    }

    // Applies the scan settings of a page.
    void Configure(SANE_Handle h, const sim::PageSettings& s, int sheets) {
        // Page number, side, device and threshold in s are not applied here; they only describe
        // the expected page.
        const char* mode = s.mode == Mode::color ? "Color" : s.mode == Mode::gray ? "Gray" : "Lineart";
        ASSERT_EQ(SetText(h, "mode", mode), SANE_STATUS_GOOD);
        ASSERT_EQ(SetWord(h, "resolution", s.resolution), SANE_STATUS_GOOD);
        ASSERT_EQ(SetWord(h, "tl-x", s.tl_x), SANE_STATUS_GOOD);
        ASSERT_EQ(SetWord(h, "tl-y", s.tl_y), SANE_STATUS_GOOD);
        ASSERT_EQ(SetWord(h, "br-x", s.br_x), SANE_STATUS_GOOD);
        ASSERT_EQ(SetWord(h, "br-y", s.br_y), SANE_STATUS_GOOD);
        ASSERT_EQ(SetWord(h, "sheets", sheets), SANE_STATUS_GOOD);
    }

    // Reads until read answers anything but GOOD; that status goes to end.
    std::string ReadAll(SANE_Handle h, SANE_Status& end, size_t limit = SIZE_MAX) {
        std::string image;
        std::vector<SANE_Byte> buf(65536);
        for (;;) {
            SANE_Int len = 0;
            // Never asks beyond the limit: with 20000 and 8000 bytes already read, it wants 12000.
            // The subtraction can't wrap, since the loop returns once the limit is reached,
            // leaving end at GOOD.
            const auto want = static_cast<SANE_Int>(std::min(buf.size(), limit - image.size()));
            end = m_lib->read(h, buf.data(), want, &len);
            if (end != SANE_STATUS_GOOD) return image;
            image.append(reinterpret_cast<const char*>(buf.data()), static_cast<size_t>(len));
            if (image.size() >= limit) return image;
        }
    }

    // Declared before m_lib, so it is constructed first and destroyed last.
    testing_support::TestDir m_dir;
    std::unique_ptr<Library> m_lib;
};

} // namespace e2e
