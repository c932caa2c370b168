// The simulated scanner's options: their descriptors and their current values. As in SANE
// backends, some options depend on another's value: in Lineart mode `threshold` is active and
// `brightness` inactive, and the other way round in the other modes, so a mode set that enters or
// leaves Lineart answers SANE_INFO_RELOAD_OPTIONS. Only the SANE_CAP_INACTIVE bits change: the
// number of options and every other field stay as they are while a device is open.
#pragma once

#include "sim/pattern.h"

#include <sane/sane.h>

#include <string>
#include <vector>

namespace sim {

enum Option : int {
    OPT_NUM_OPTS = 0,
    OPT_STANDARD_GROUP,
    OPT_SOURCE,
    OPT_MODE,
    OPT_RESOLUTION,
    OPT_SHEETS,
    OPT_GEOMETRY_GROUP,
    OPT_TL_X,
    OPT_TL_Y,
    OPT_BR_X,
    OPT_BR_Y,
    OPT_ENHANCEMENT_GROUP,
    OPT_BRIGHTNESS,
    OPT_THRESHOLD,
    NUM_OPTIONS
};

// One descriptor as it goes on the wire; the constraint lists live here too.
struct OptionDesc {
    const char* name;
    const char* title;
    const char* desc;
    SANE_Value_Type type;
    SANE_Unit unit;
    SANE_Int size;
    SANE_Int cap;
    SANE_Constraint_Type constraint_type;
    SANE_Range range{};
    std::vector<SANE_Word> words;     // word list: count first, as SANE keeps it
    std::vector<const char*> strings; // string list, without the closing null
};

// The descriptors as they are with every option active.
const std::vector<OptionDesc>& option_descriptors();

inline constexpr int kMaxSheets = 50;

// The outcome of one set: a SANE status and the info bits for the front-end.
struct SetResult {
    SANE_Status status;
    SANE_Int info;
};

class COptionValues {
  public:
    // Whether an option is active with the values as they are; an inactive one is neither read
    // nor set.
    bool active(int option) const;
    // The option's descriptor with the values as they are: inactive ones carry SANE_CAP_INACTIVE.
    OptionDesc descriptor(int option) const;

    // The value of a word option (type BOOL, INT or FIXED).
    SANE_Word word(int option) const;
    // The value of a string option.
    std::string text(int option) const;

    // Sets a word option. A value outside its constraint is brought within it, as SANE backends
    // do, and answered with SANE_INFO_INEXACT; the reply then carries the value taken.
    [[nodiscard]] SetResult set_word(int option, SANE_Word value);
    // Sets a string option from a value buffer that need not hold a NUL: the listed value that it
    // names ignoring case, in full or by a prefix that only one of them begins with. A mode set
    // that enters or leaves Lineart answers SANE_INFO_RELOAD_OPTIONS too.
    [[nodiscard]] SetResult set_text(int option, const char* value, size_t size);

    bool duplex() const { return m_source == 1; }
    int sheets() const { return m_sheets; }
    // A sheet leaves the feeder.
    void take_sheet() { --m_sheets; }
    // Someone refills the feeder with as many sheets as were last loaded.
    void refill() { m_sheets = m_loaded; }

    // The page these options scan, with the page number and side still to be filled in.
    PageSettings page_settings() const;

  private:
    // The field that holds a word option's value, or a string option's index into its list;
    // null for any other option.
    template <typename Self> static auto* word_slot(Self& self, int option);
    template <typename Self> static auto* choice_slot(Self& self, int option);

    int m_source = 0; // index into the source list
    int m_mode = 0;   // index into the mode list
    SANE_Word m_resolution = 150;
    SANE_Word m_sheets = 1; // sheets now in the feeder
    SANE_Word m_loaded = 1; // sheets last loaded: what a refill puts back
    SANE_Fixed m_tl_x = 0;
    SANE_Fixed m_tl_y = 0;
    SANE_Fixed m_br_x = kMaxWidth;
    SANE_Fixed m_br_y = kMaxHeight;
    SANE_Fixed m_brightness = 0;
    SANE_Word m_threshold = kDefaultThreshold;
};

} // namespace sim
