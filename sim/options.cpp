#include "sim/options.h"

#include <sane/saneopts.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <string>
#include <strings.h>

namespace sim {

namespace {

constexpr SANE_Int kSettable = SANE_CAP_SOFT_SELECT | SANE_CAP_SOFT_DETECT;
constexpr const char* kSources[] = {"ADF Front", "ADF Duplex"};
constexpr const char* kModes[] = {SANE_VALUE_SCAN_MODE_COLOR, SANE_VALUE_SCAN_MODE_GRAY,
                                  SANE_VALUE_SCAN_MODE_LINEART};
constexpr SANE_Word kResolutions[] = {100, 150, 200, 300, 600};

// A string option's size: its longest value and the NUL.
SANE_Int list_size(const std::vector<const char*>& list) {
    size_t n = 0;
    for (const char* s : list)
        n = std::max(n, std::char_traits<char>::length(s));
    return static_cast<SANE_Int>(n + 1);
}

OptionDesc describe(const char* name, const char* title, const char* desc, SANE_Value_Type type,
                    SANE_Unit unit, SANE_Int size, SANE_Int cap, SANE_Constraint_Type constraint) {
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
    d[OPT_SOURCE].size = list_size(d[OPT_SOURCE].strings);

    d[OPT_MODE] = describe(SANE_NAME_SCAN_MODE, SANE_TITLE_SCAN_MODE, SANE_DESC_SCAN_MODE, SANE_TYPE_STRING,
                           SANE_UNIT_NONE, 0, kSettable, SANE_CONSTRAINT_STRING_LIST);
    d[OPT_MODE].strings.assign(std::begin(kModes), std::end(kModes));
    d[OPT_MODE].size = list_size(d[OPT_MODE].strings);

    d[OPT_RESOLUTION] =
        describe(SANE_NAME_SCAN_RESOLUTION, SANE_TITLE_SCAN_RESOLUTION, SANE_DESC_SCAN_RESOLUTION,
                 SANE_TYPE_INT, SANE_UNIT_DPI, kWord, kSettable, SANE_CONSTRAINT_WORD_LIST);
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
        o.range = {0, e.max, 0};
    }
    return d;
}

SANE_Status check_range(const SANE_Range& r, SANE_Word v) {
    return v < r.min || v > r.max ? SANE_STATUS_INVAL : SANE_STATUS_GOOD;
}

} // namespace

const std::vector<OptionDesc>& option_descriptors() {
    static const std::vector<OptionDesc> descriptors = make_descriptors();
    return descriptors;
}

SANE_Word COptionValues::word(int option) const {
    switch (option) {
    case OPT_NUM_OPTS: return NUM_OPTIONS;
    case OPT_RESOLUTION: return m_resolution;
    case OPT_SHEETS: return m_sheets;
    case OPT_TL_X: return m_tl_x;
    case OPT_TL_Y: return m_tl_y;
    case OPT_BR_X: return m_br_x;
    case OPT_BR_Y: return m_br_y;
    default: return 0;
    }
}

std::string COptionValues::text(int option) const {
    if (option == OPT_SOURCE) return kSources[m_source];
    if (option == OPT_MODE) return kModes[m_mode];
    return {};
}

SetResult COptionValues::set_word(int option, SANE_Word value) {
    const auto& d = option_descriptors();
    switch (option) {
    case OPT_RESOLUTION: {
        if (value < kResolutions[0] || value > kResolutions[std::size(kResolutions) - 1])
            return {SANE_STATUS_INVAL, 0};
        // A value between the listed ones is taken to the nearest, as SANE's word lists expect.
        SANE_Word best = kResolutions[0];
        for (SANE_Word r : kResolutions)
            if (std::abs(r - value) < std::abs(best - value)) best = r;
        m_resolution = best;
        SANE_Int info = SANE_INFO_RELOAD_PARAMS;
        if (best != value) info |= SANE_INFO_INEXACT;
        return {SANE_STATUS_GOOD, info};
    }
    case OPT_SHEETS:
        if (check_range(d[OPT_SHEETS].range, value) != SANE_STATUS_GOOD) return {SANE_STATUS_INVAL, 0};
        m_sheets = value;
        return {SANE_STATUS_GOOD, 0};
    case OPT_TL_X:
    case OPT_TL_Y:
    case OPT_BR_X:
    case OPT_BR_Y: {
        const auto index = static_cast<size_t>(option);
        if (check_range(d[index].range, value) != SANE_STATUS_GOOD) return {SANE_STATUS_INVAL, 0};
        SANE_Fixed* fields[] = {&m_tl_x, &m_tl_y, &m_br_x, &m_br_y};
        *fields[option - OPT_TL_X] = value;
        return {SANE_STATUS_GOOD, SANE_INFO_RELOAD_PARAMS};
    }
    default: return {SANE_STATUS_INVAL, 0};
    }
}

SetResult COptionValues::set_text(int option, const char* value, size_t size) {
    size_t len = 0;
    while (len < size && value[len] != '\0')
        ++len;
    const std::string wanted(value, len);
    const auto match = [&wanted](const auto& list) -> int {
        for (size_t i = 0; i < std::size(list); ++i)
            if (strcasecmp(wanted.c_str(), list[i]) == 0) return static_cast<int>(i);
        return -1;
    };
    if (option == OPT_SOURCE) {
        const int i = match(kSources);
        if (i < 0) return {SANE_STATUS_INVAL, 0};
        m_source = i;
        return {SANE_STATUS_GOOD, 0};
    }
    if (option == OPT_MODE) {
        const int i = match(kModes);
        if (i < 0) return {SANE_STATUS_INVAL, 0};
        m_mode = i;
        return {SANE_STATUS_GOOD, SANE_INFO_RELOAD_PARAMS};
    }
    return {SANE_STATUS_INVAL, 0};
}

PageSettings COptionValues::page_settings() const {
    PageSettings s;
    s.mode = m_mode == 0 ? Mode::color : m_mode == 1 ? Mode::gray : Mode::lineart;
    s.resolution = m_resolution;
    s.tl_x = m_tl_x;
    s.tl_y = m_tl_y;
    s.br_x = m_br_x;
    s.br_y = m_br_y;
    return s;
}

} // namespace sim
