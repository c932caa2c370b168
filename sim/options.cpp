/*
 * Keeps the table of option descriptors and applies SANE's rules when option values are read or
 * set. The table is built once and then only read, while each COptionValues holds its own current
 * values and looks up constraints and string lists in the table. A set finds the field through a
 * slot lookup, fits the request to the constraint or matches it to a listed string, stores it and
 * reports the info bits. page_settings() turns the stored values into input for the page painter.
 * descriptor() indexes the table with the number it is given, so that must lie between 0 and
 * NUM_OPTIONS - 1.
 */
#include "sim/options.h"

#include <sane/saneopts.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <string>
#include <string_view>
#include <strings.h>

namespace sim {

namespace {

constexpr SANE_Int kSettable = SANE_CAP_SOFT_SELECT | SANE_CAP_SOFT_DETECT;
// The stored source is a position in this list and duplex() tests for 1, so the order matters.
constexpr const char* kSources[] = {"ADF Front", "ADF Duplex"};
// page_settings() reads positions 0 and 1 as colour and grey and the rest as lineart, so a new
// order must be matched there and in kLineart.
constexpr const char* kModes[] = {SANE_VALUE_SCAN_MODE_COLOR, SANE_VALUE_SCAN_MODE_GRAY,
                                  SANE_VALUE_SCAN_MODE_LINEART};
constexpr int kLineart = 2; // its entry in kModes
// Ascending, because constrain_word() settles a tie in favour of the entry it meets first.
constexpr SANE_Word kResolutions[] = {100, 150, 200, 300, 600};

// A string option's size: its longest value and the NUL.
SANE_Int list_size(const std::vector<const char*>& list) {
    // For the sources the longest entry is "ADF Duplex" with 10 characters, which gives a size of
    // 11.
    size_t n = 0;
    for (const char* s : list)
        n = std::max(n, std::char_traits<char>::length(s));
    return static_cast<SANE_Int>(n + 1);
}

OptionDesc describe(const char* name, const char* title, const char* desc, SANE_Value_Type type,
                    SANE_Unit unit, SANE_Int size, SANE_Int cap, SANE_Constraint_Type constraint) {
    // The braces zero the range and leave both lists empty, so a constraint has to be added after
    // this call.
    OptionDesc d{};
    d.name = name;
    d.title = title;
    d.desc = desc;
    d.type = type;
    d.unit = unit;
    d.size = size;
    d.cap = cap;
    d.constraint_type = constraint;
    return d;
}

std::vector<OptionDesc> make_descriptors() {
    constexpr SANE_Int kWord = sizeof(SANE_Word);
    // Entries are placed by option number, so the assignments may come in any order, but a number
    // left out would keep a null name.
    std::vector<OptionDesc> d(NUM_OPTIONS);
    d[OPT_NUM_OPTS] =
        describe(SANE_NAME_NUM_OPTIONS, SANE_TITLE_NUM_OPTIONS, SANE_DESC_NUM_OPTIONS, SANE_TYPE_INT,
                 SANE_UNIT_NONE, kWord, SANE_CAP_SOFT_DETECT, SANE_CONSTRAINT_NONE);
    d[OPT_STANDARD_GROUP] = describe(SANE_NAME_STANDARD, SANE_TITLE_STANDARD, SANE_DESC_STANDARD,
                                     SANE_TYPE_GROUP, SANE_UNIT_NONE, 0, 0, SANE_CONSTRAINT_NONE);

    d[OPT_SOURCE] = describe(SANE_NAME_SCAN_SOURCE, SANE_TITLE_SCAN_SOURCE,
                             "Feeds only the front of each sheet, or both sides one after the other.",
                             SANE_TYPE_STRING, SANE_UNIT_NONE, 0, kSettable, SANE_CONSTRAINT_STRING_LIST);
    d[OPT_SOURCE].strings.assign(std::begin(kSources), std::end(kSources));
    // The size depends on the list just filled, which is why describe() was given 0.
    d[OPT_SOURCE].size = list_size(d[OPT_SOURCE].strings);

    d[OPT_MODE] = describe(SANE_NAME_SCAN_MODE, SANE_TITLE_SCAN_MODE, SANE_DESC_SCAN_MODE, SANE_TYPE_STRING,
                           SANE_UNIT_NONE, 0, kSettable, SANE_CONSTRAINT_STRING_LIST);
    d[OPT_MODE].strings.assign(std::begin(kModes), std::end(kModes));
    d[OPT_MODE].size = list_size(d[OPT_MODE].strings);

    d[OPT_RESOLUTION] =
        describe(SANE_NAME_SCAN_RESOLUTION, SANE_TITLE_SCAN_RESOLUTION, SANE_DESC_SCAN_RESOLUTION,
                 SANE_TYPE_INT, SANE_UNIT_DPI, kWord, kSettable, SANE_CONSTRAINT_WORD_LIST);
    // The count goes in front, so the list reads 5, 100, 150, 200, 300, 600.
    d[OPT_RESOLUTION].words.push_back(static_cast<SANE_Word>(std::size(kResolutions)));
    d[OPT_RESOLUTION].words.insert(d[OPT_RESOLUTION].words.end(), std::begin(kResolutions),
                                   std::end(kResolutions));

    d[OPT_SHEETS] = describe("sheets", "Sheets in feeder",
                             "Number of sheets now in the document feeder; setting it loads that many.",
                             SANE_TYPE_INT, SANE_UNIT_NONE, kWord, kSettable, SANE_CONSTRAINT_RANGE);
    d[OPT_SHEETS].range = {0, kMaxSheets, 1};

    d[OPT_GEOMETRY_GROUP] = describe(SANE_NAME_GEOMETRY, SANE_TITLE_GEOMETRY, SANE_DESC_GEOMETRY,
                                     SANE_TYPE_GROUP, SANE_UNIT_NONE, 0, 0, SANE_CONSTRAINT_NONE);
    struct Edge {
        Option option;
        const char* name;
        const char* title;
        const char* desc;
        SANE_Fixed max;
    };
    const Edge edges[] = {
        {OPT_TL_X, SANE_NAME_SCAN_TL_X, SANE_TITLE_SCAN_TL_X, SANE_DESC_SCAN_TL_X, kMaxWidth},
        {OPT_TL_Y, SANE_NAME_SCAN_TL_Y, SANE_TITLE_SCAN_TL_Y, SANE_DESC_SCAN_TL_Y, kMaxHeight},
        {OPT_BR_X, SANE_NAME_SCAN_BR_X, SANE_TITLE_SCAN_BR_X, SANE_DESC_SCAN_BR_X, kMaxWidth},
        {OPT_BR_Y, SANE_NAME_SCAN_BR_Y, SANE_TITLE_SCAN_BR_Y, SANE_DESC_SCAN_BR_Y, kMaxHeight}};
    for (const Edge& e : edges) {
        OptionDesc& o = d[static_cast<size_t>(e.option)];
        o = describe(e.name, e.title, e.desc, SANE_TYPE_FIXED, SANE_UNIT_MM, kWord, kSettable,
                     SANE_CONSTRAINT_RANGE);
        // A step of 0 allows any value up to the limit: constrain_word() then skips its rounding,
        // which would divide by the step.
        o.range = {0, e.max, 0};
    }

    d[OPT_ENHANCEMENT_GROUP] = describe(SANE_NAME_ENHANCEMENT, SANE_TITLE_ENHANCEMENT, SANE_DESC_ENHANCEMENT,
                                        SANE_TYPE_GROUP, SANE_UNIT_NONE, 0, 0, SANE_CONSTRAINT_NONE);
    // In whole percent, so that a front-end meets a range with a step.
    d[OPT_BRIGHTNESS] = describe(SANE_NAME_BRIGHTNESS, SANE_TITLE_BRIGHTNESS, SANE_DESC_BRIGHTNESS,
                                 SANE_TYPE_FIXED, SANE_UNIT_PERCENT, kWord, kSettable, SANE_CONSTRAINT_RANGE);
    d[OPT_BRIGHTNESS].range = {SANE_FIX(-100), SANE_FIX(100), SANE_FIX(1)};
    // Lineart's cut, on the 0..255 scale of a grey sample.
    d[OPT_THRESHOLD] = describe(SANE_NAME_THRESHOLD, SANE_TITLE_THRESHOLD, SANE_DESC_THRESHOLD, SANE_TYPE_INT,
                                SANE_UNIT_NONE, kWord, kSettable, SANE_CONSTRAINT_RANGE);
    d[OPT_THRESHOLD].range = {0, 255, 1};
    return d;
}

// Brings a word within its option's constraint as SANE backends do: a range clamps it and rounds
// it to the range's step, a word list takes the nearest entry (the lower one of two as near).
// True when that changed the value.
bool constrain_word(const OptionDesc& d, SANE_Word& value) {
    const SANE_Word asked = value;
    if (d.constraint_type == SANE_CONSTRAINT_RANGE) {
        const SANE_Range& r = d.range;
        value = std::clamp(value, r.min, r.max);
        if (r.quant > 0) {
            // Adding half a step rounds to the nearest one, counted from the minimum. A brightness
            // of 12.3 lies 112.3 steps above -100, so it takes 112 steps and becomes 12. The
            // 64-bit sum cannot overflow.
            const int64_t steps = (int64_t{value} - r.min + r.quant / 2) / r.quant;
            // Where the range is not a whole number of steps, rounding up could pass the maximum,
            // so the result is capped again.
            value = static_cast<SANE_Word>(std::min<int64_t>(r.min + steps * r.quant, r.max));
        }
    } else if (d.constraint_type == SANE_CONSTRAINT_WORD_LIST && d.words.size() > 1) {
        // Entry 0 is the count, so the search starts at 1. For 250 dpi both 200 and 300 are 50
        // away; the strict comparison keeps 200.
        SANE_Word best = d.words[1];
        for (size_t i = 2; i < d.words.size(); ++i)
            if (std::llabs(int64_t{d.words[i]} - asked) < std::llabs(int64_t{best} - asked))
                best = d.words[i];
        value = best;
    }
    return value != asked;
}

// The entry of a string list that a value names, ignoring case: the entry it equals, else the
// one entry it begins. -1 when it names none or several.
int match_string(const std::vector<const char*>& list, std::string_view value) {
    int match = -1;
    int prefixed = 0;
    for (size_t i = 0; i < list.size(); ++i) {
        const std::string_view entry(list[i]);
        // A value longer than the entry cannot be its prefix, and this check also keeps the
        // comparison within both strings, since a view has no closing NUL to stop at.
        if (value.size() > entry.size() || strncasecmp(value.data(), entry.data(), value.size()) != 0)
            continue;
        // A full match wins at once, even if the value also begins another entry.
        if (value.size() == entry.size()) return static_cast<int>(i);
        match = static_cast<int>(i);
        ++prefixed;
    }
    // "adf d" gives 1, while "ADF" begins both sources and gives -1. An empty value begins each
    // entry, so with several entries it names none.
    return prefixed == 1 ? match : -1;
}

// Whether a new value of the option changes the frame that GET_PARAMETERS reports.
bool shapes_page(int option) {
    // The edge options are tested as a run, so OPT_TL_X to OPT_BR_Y must stay adjacent in the
    // enum. The source is left out because it changes which sides are fed, not the size or format
    // of a frame.
    return option == OPT_MODE || option == OPT_RESOLUTION || (option >= OPT_TL_X && option <= OPT_BR_Y);
}

} // namespace

const std::vector<OptionDesc>& option_descriptors() {
    // Built on the first call and kept until the program ends, so references to it stay valid.
    static const std::vector<OptionDesc> descriptors = make_descriptors();
    return descriptors;
}

// Being a template on Self, one switch serves both const reads and sets. The return type is
// deduced, so the fields must share one type, and the default case spells out a null pointer of
// that same type.
template <typename Self> auto* COptionValues::word_slot(Self& self, int option) {
    switch (option) {
    case OPT_RESOLUTION: return &self.m_resolution;
    case OPT_SHEETS: return &self.m_sheets;
    case OPT_TL_X: return &self.m_tl_x;
    case OPT_TL_Y: return &self.m_tl_y;
    case OPT_BR_X: return &self.m_br_x;
    case OPT_BR_Y: return &self.m_br_y;
    case OPT_BRIGHTNESS: return &self.m_brightness;
    case OPT_THRESHOLD: return &self.m_threshold;
    default: return decltype(&self.m_resolution){};
    }
}

template <typename Self> auto* COptionValues::choice_slot(Self& self, int option) {
    switch (option) {
    case OPT_SOURCE: return &self.m_source;
    case OPT_MODE: return &self.m_mode;
    // Groups and word options end here; callers take the null as "not a string option".
    default: return decltype(&self.m_source){};
    }
}

bool COptionValues::active(int option) const {
    // Threshold and brightness are active in turn, never both, and the stored value of the
    // inactive one is kept for when the mode changes back.
    const bool lineart = m_mode == kLineart;
    if (option == OPT_THRESHOLD) return lineart;
    if (option == OPT_BRIGHTNESS) return !lineart;
    return true;
}

OptionDesc COptionValues::descriptor(int option) const {
    // A copy, so the inactive bit never gets into the table that all devices share.
    OptionDesc d = option_descriptors()[static_cast<size_t>(option)];
    if (!active(option)) d.cap |= SANE_CAP_INACTIVE;
    return d;
}

SANE_Word COptionValues::word(int option) const {
    // The option count has no field of its own, so it is answered before the slot lookup.
    if (option == OPT_NUM_OPTS) return NUM_OPTIONS;
    const SANE_Word* slot = word_slot(*this, option);
    return slot != nullptr ? *slot : 0;
}

std::string COptionValues::text(int option) const {
    const int* slot = choice_slot(*this, option);
    if (slot == nullptr) return {};
    return option_descriptors()[static_cast<size_t>(option)].strings[static_cast<size_t>(*slot)];
}

SetResult COptionValues::set_word(int option, SANE_Word value) {
    SANE_Word* slot = word_slot(*this, option);
    // Groups, string options and the read-only option count have no word slot and are refused
    // here.
    if (slot == nullptr) return {SANE_STATUS_INVAL, 0};
    SANE_Int info = shapes_page(option) ? SANE_INFO_RELOAD_PARAMS : 0;
    // value is this function's own copy; constrain_word() adjusts it in place, so what is stored
    // below is the value taken, not the one asked for.
    if (constrain_word(option_descriptors()[static_cast<size_t>(option)], value)) info |= SANE_INFO_INEXACT;
    *slot = value;
    // take_sheet() lowers only m_sheets, so the loaded number has to be remembered here for
    // refill().
    if (option == OPT_SHEETS) m_loaded = value;
    return {SANE_STATUS_GOOD, info};
}

SetResult COptionValues::set_text(int option, const char* value, size_t size) {
    int* slot = choice_slot(*this, option);
    if (slot == nullptr) return {SANE_STATUS_INVAL, 0};
    size_t len = 0;
    // Stops at the NUL or at the end of the buffer, whichever comes first, so a value without a
    // NUL is never read past its size.
    while (len < size && value[len] != '\0')
        ++len;
    const int i = match_string(option_descriptors()[static_cast<size_t>(option)].strings, {value, len});
    // An unknown or ambiguous name leaves the old value in place.
    if (i < 0) return {SANE_STATUS_INVAL, 0};
    // From Color to Gray only the parameters bit is set; from Gray to Lineart the options bit
    // joins it. That test needs the old choice, so it must come before the store.
    SANE_Int info = shapes_page(option) ? SANE_INFO_RELOAD_PARAMS : 0;
    // SANE backends set the bit only when an option's descriptor changed.
    if (option == OPT_MODE && (*slot == kLineart) != (i == kLineart)) info |= SANE_INFO_RELOAD_OPTIONS;
    *slot = i;
    return {SANE_STATUS_GOOD, info};
}

PageSettings COptionValues::page_settings() const {
    PageSettings s;
    s.mode = m_mode == 0 ? Mode::color : m_mode == 1 ? Mode::gray : Mode::lineart;
    s.threshold = m_threshold;
    s.resolution = m_resolution;
    // Each edge was set on its own; a top-left beyond its bottom-right edge scans the area between.
    s.tl_x = std::min(m_tl_x, m_br_x);
    // Sorting the edges keeps the width and height from going negative; equal edges give a page
    // without pixels.
    s.br_x = std::max(m_tl_x, m_br_x);
    s.tl_y = std::min(m_tl_y, m_br_y);
    s.br_y = std::max(m_tl_y, m_br_y);
    // Sets are rounded to whole percent, so the division drops nothing: -1638400 gives -25.
    s.brightness = static_cast<int>(m_brightness / SANE_FIX(1));
    return s;
}

} // namespace sim
