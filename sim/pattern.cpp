/*
 * Computes a synthetic test page, pixel by pixel, from positions on the sheet in micrometres, so
 * resolution and scan area change the sampling but not where the features lie. For each line
 * CPagePainter works out a row key, the part of the picture that depends on y, and then picks a
 * colour for each x, applies the brightness and packs the result for the mode. CPageLines renders
 * each distinct key once and shares the pixels between lines with equal keys. page_checksum()
 * instead renders each line anew and hashes the bytes. Pages are computed from their settings
 * alone, so equal settings give equal bytes.
 */
#include "sim/pattern.h"

#include <algorithm>
#include <array>
#include <map>
#include <utility>
#include <vector>

namespace sim {

namespace {

constexpr long kMm = 1000; // the painter works in micrometres

// 5 x 7 glyphs, one byte per row, bit 4 the leftmost column.
struct Glyph {
    char c;
    std::array<unsigned char, 7> rows;
};
// Holds capitals, digits, '-' and ':' only, so text for the page has to be in capitals to show.
constexpr Glyph kFont[] = {
    {'0', {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}}, {'1', {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E}},
    {'2', {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}}, {'3', {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E}},
    {'4', {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}}, {'5', {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E}},
    {'6', {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}}, {'7', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08}},
    {'8', {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}}, {'9', {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C}},
    {'A', {0x0E, 0x11, 0x11, 0x11, 0x1F, 0x11, 0x11}}, {'B', {0x1E, 0x11, 0x11, 0x1E, 0x11, 0x11, 0x1E}},
    {'C', {0x0E, 0x11, 0x10, 0x10, 0x10, 0x11, 0x0E}}, {'D', {0x1C, 0x12, 0x11, 0x11, 0x11, 0x12, 0x1C}},
    {'E', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x1F}}, {'F', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x10}},
    {'G', {0x0E, 0x11, 0x10, 0x17, 0x11, 0x11, 0x0F}}, {'H', {0x11, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}},
    {'I', {0x0E, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0E}}, {'J', {0x07, 0x02, 0x02, 0x02, 0x02, 0x12, 0x0C}},
    {'K', {0x11, 0x12, 0x14, 0x18, 0x14, 0x12, 0x11}}, {'L', {0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x1F}},
    {'M', {0x11, 0x1B, 0x15, 0x15, 0x11, 0x11, 0x11}}, {'N', {0x11, 0x11, 0x19, 0x15, 0x13, 0x11, 0x11}},
    {'O', {0x0E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}}, {'P', {0x1E, 0x11, 0x11, 0x1E, 0x10, 0x10, 0x10}},
    {'Q', {0x0E, 0x11, 0x11, 0x11, 0x15, 0x12, 0x0D}}, {'R', {0x1E, 0x11, 0x11, 0x1E, 0x14, 0x12, 0x11}},
    {'S', {0x0F, 0x10, 0x10, 0x0E, 0x01, 0x01, 0x1E}}, {'T', {0x1F, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04}},
    {'U', {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}}, {'V', {0x11, 0x11, 0x11, 0x11, 0x11, 0x0A, 0x04}},
    {'W', {0x11, 0x11, 0x11, 0x15, 0x15, 0x15, 0x0A}}, {'X', {0x11, 0x11, 0x0A, 0x04, 0x0A, 0x11, 0x11}},
    {'Y', {0x11, 0x11, 0x11, 0x0A, 0x04, 0x04, 0x04}}, {'Z', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x10, 0x1F}},
    {'-', {0x00, 0x00, 0x00, 0x1F, 0x00, 0x00, 0x00}}, {':', {0x00, 0x0C, 0x0C, 0x00, 0x0C, 0x0C, 0x00}},
};

const Glyph* glyph_of(char c) {
    for (const Glyph& g : kFont)
        if (g.c == c) return &g;
    return nullptr; // a space, or a character the font lacks: blank
}

// The glyph row of text set at oy with cells of px micrometres that row y crosses, or -1.
int text_row(long oy, long px, long y) {
    // With oy 12000 and px 1200 the text covers 12000 up to, but not including, 20400; y = 14500
    // falls in row 2.
    return y >= oy && y < oy + 7 * px ? static_cast<int>((y - oy) / px) : -1;
}

// Whether x falls on an inked cell of glyph row `row` of text set at ox with cells of px micrometres.
bool text_hit(const std::string& text, long ox, long px, int row, long x) {
    // The test against ox matters because division truncates towards zero: a point just left of
    // the text would otherwise count as column 0.
    if (row < 0 || x < ox) return false;
    const long col = (x - ox) / px;
    // Each character takes six columns, five of glyph and one blank. With cells of 800, a point
    // 6000 right of ox is in column 7: character 1, glyph column 1.
    const auto index = static_cast<size_t>(col / 6);
    const long cx = col % 6;
    if (index >= text.size() || cx == 5) return false;
    const Glyph* g = glyph_of(text[index]);
    if (g == nullptr) return false;
    return ((g->rows[static_cast<size_t>(row)] >> (4 - cx)) & 1) != 0;
}

// Ruler ticks along one edge: every mm, longer every 5 and 10 mm. The tick's length at `along`,
// 0 between ticks.
long tick_length(long along) {
    const long k = along / kMm;
    // A tick is 0.3 mm wide, starting at the whole millimetre: 10200 lies on a 6 mm tick, 10300 on
    // none.
    if (along % kMm >= 300) return 0;
    return k % 10 == 0 ? 6 * kMm : k % 5 == 0 ? 4 * kMm : 2 * kMm;
}

// Where the page's features lie, in micrometres.
constexpr long kLeft = 14 * kMm;
// The widths fill about the same span from kLeft: 8 bars take 188 mm, 11 steps 187 mm and 4
// patches 180 mm.
constexpr long kBarWidth = 23500;
constexpr long kStepWidth = 17000;
constexpr long kPatchWidth = 45000;

// SANE_Fixed counts 1/65536 mm, so 1.5 mm is 98304 and becomes 1500. The product is formed in 64
// bits because it soon exceeds 32.
long fixed_to_um(SANE_Fixed v) { return static_cast<long>(static_cast<int64_t>(v) * 1000 / 65536); }

constexpr Rgb kWhite{255, 255, 255};
constexpr Rgb kBlack{0, 0, 0};
constexpr Rgb kBars[8] = {{255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0},
                          {255, 0, 255},   {255, 0, 0},   {0, 0, 255},   {0, 0, 0}};
constexpr Rgb kFrames[6] = {{220, 40, 40},  {40, 160, 60},  {40, 80, 220},
                            {230, 150, 20}, {150, 40, 180}, {20, 160, 170}};

const char* mode_word(Mode m) {
    switch (m) {
    case Mode::color: return "COLOR";
    case Mode::gray: return "GRAY";
    case Mode::lineart: return "LINEART";
    }
    return "";
}

// The weights add up to 1000, so white stays 255, and the 500 rounds to nearest: pure red gives
// 76.
int luminance(Rgb c) { return (299 * c.r + 587 * c.g + 114 * c.b + 500) / 1000; }

} // namespace

int pixels_for(SANE_Fixed length, int resolution) {
    if (length <= 0 || resolution <= 0) return 0;
    // length / 65536 mm * resolution / 25.4 mm, rounded to nearest
    const int64_t den = 254LL * 65536;
    // The factor 10 keeps 25.4 a whole number. 100 mm at 150 dpi is 590.55 and gives 591; adding
    // half the divisor does the rounding.
    return static_cast<int>((static_cast<int64_t>(length) * resolution * 10 + den / 2) / den);
}

SANE_Parameters parameters_for(const PageSettings& settings) {
    SANE_Parameters p{};
    p.last_frame = SANE_TRUE;
    // Expects the edges in order, as COptionValues::page_settings() leaves them; a reversed pair
    // gives 0 pixels.
    p.pixels_per_line = pixels_for(settings.br_x - settings.tl_x, settings.resolution);
    p.lines = pixels_for(settings.br_y - settings.tl_y, settings.resolution);
    switch (settings.mode) {
    case Mode::color:
        p.format = SANE_FRAME_RGB;
        p.depth = 8;
        p.bytes_per_line = 3 * p.pixels_per_line;
        break;
    case Mode::gray:
        p.format = SANE_FRAME_GRAY;
        p.depth = 8;
        p.bytes_per_line = p.pixels_per_line;
        break;
    case Mode::lineart:
        p.format = SANE_FRAME_GRAY;
        p.depth = 1;
        // Eight pixels share a byte and the last byte may be partly used: 591 pixels take 74 bytes
        // with one spare bit.
        p.bytes_per_line = (p.pixels_per_line + 7) / 8;
        break;
    }
    return p;
}

// m_params is computed from the member, not from the argument that was moved away, so m_settings
// must stay declared before m_params in the class.
CPagePainter::CPagePainter(PageSettings settings)
    : m_settings(std::move(settings)), m_params(parameters_for(m_settings)) {
    m_title = "MQ-4410 TEST PAGE";
    m_info = "PAGE " + std::to_string(m_settings.page) +
             (m_settings.side == Side::front ? " FRONT " : " BACK ") + std::to_string(m_settings.resolution) +
             " DPI " + mode_word(m_settings.mode);
    std::string dev = m_settings.device;
    // The font has no small letters, so the prefix would print as blanks; "libusb:003:007" shows
    // as "DEVICE 003:007".
    if (dev.rfind("libusb:", 0) == 0) dev.erase(0, 7);
    m_device = "DEVICE " + dev;
    m_big = std::to_string(m_settings.page);
    // Lineart has a threshold instead.
    const int brightness = m_settings.mode == Mode::lineart ? 0 : m_settings.brightness;
    // Turns percent into sample levels. Division truncates towards zero, so the half added takes
    // the sign of the value: 10 gives 26 and -10 gives -26.
    const int offset = (brightness * 255 + (brightness < 0 ? -50 : 50)) / 100;
    // Precomputed for each sample value, so that shade() needs only a lookup per channel; the
    // clamp stops bright or dark samples from wrapping round.
    for (int v = 0; v < 256; ++v)
        m_levels[static_cast<size_t>(v)] = static_cast<unsigned char>(std::clamp(v + offset, 0, 255));
}

long CPagePainter::x_um(int x) const {
    // Takes the centre of the pixel: at 100 dpi pixel 0 lies at 127 and pixel 1 at 381. The
    // resolution must not be 0; a page with resolution 0 has no lines, so the rendering loops do
    // not get here.
    return fixed_to_um(m_settings.tl_x) + (2L * x + 1) * 25400 / (2L * m_settings.resolution);
}

long CPagePainter::y_um(int y) const {
    return fixed_to_um(m_settings.tl_y) + (2L * y + 1) * 25400 / (2L * m_settings.resolution);
}

// Gathers all that y contributes to a row. CPageLines gives lines with equal keys the same pixels,
// so anything new in paint() that depends on y needs a field here, or lines would show the wrong
// picture.
CPagePainter::RowKey CPagePainter::row_key(int line) const {
    const long y = y_um(line);
    const long height = fixed_to_um(kMaxHeight);
    RowKey k;
    // The top ruler's ticks are 2, 4 or 6 mm long: only which of them reach the row matters.
    if (y < 6 * kMm) k.top_across = y < 2 * kMm ? 0 : y < 4 * kMm ? 2 * kMm : 4 * kMm;
    k.left_tick = tick_length(y);
    // The frame is the area inside outer but not inner, a band 1.5 mm thick that starts 8 mm from
    // the edge.
    k.outer = y >= 8 * kMm && y < height - 8 * kMm;
    k.inner = y >= 9500 && y < height - 9500;
    k.title = text_row(12 * kMm, 1200, y);
    k.info = text_row(24 * kMm, 800, y);
    k.device = text_row(32 * kMm, 800, y);
    k.bars = y >= 44 * kMm && y < 84 * kMm;
    k.steps = y >= 88 * kMm && y < 112 * kMm;
    if (y >= 118 * kMm && y < 182 * kMm) {
        // 1 is the band of lines side by side, 2 the white gap of 4 mm, and 3 the band of lines
        // one below the other.
        k.pairs = y < 148 * kMm ? 1 : y < 152 * kMm ? 2 : 3;
        if (k.pairs == 3)
            for (int p = 0; p < 4; ++p) {
                // A row crosses all four patches, so each gets its own bit. At 600 below the
                // band's start the periods 2000, 500 and 250 are in their dark half and 1000 is
                // not, which gives 13.
                const long period = 2000 >> p;
                if ((y - 152 * kMm) % period < period / 2) k.pairs_ink |= 1 << p;
            }
    }
    k.big = text_row(194 * kMm, 8 * kMm, y);
    k.ramp = y >= 266 * kMm && y < 296 * kMm;
    // Numbers the eight rows of squares from 0 to 7; y = 312000 is in row 2.
    if (y >= 300 * kMm && y < 340 * kMm) k.checker = static_cast<int>((y - 300 * kMm) / (5 * kMm));
    return k;
}

// The first test that matches decides the colour, so the order below is the stacking order: rulers
// on top, then the frame, the text and the test fields, with white where nothing matches.
Rgb CPagePainter::paint(const RowKey& row, long x) const {
    const long width = fixed_to_um(kMaxWidth);

    // At y = 3 mm top_across is 2 mm, so the 4 and 6 mm ticks still ink the row and the 2 mm ones
    // have ended. Between ticks the length is 0 and nothing is drawn.
    if (row.top_across >= 0 && row.top_across < tick_length(x)) return kBlack;
    if (x < row.left_tick) return kBlack;

    // A frame whose colour changes from page to page.
    const bool in_outer = row.outer && x >= 8 * kMm && x < width - 8 * kMm;
    const bool in_inner = row.inner && x >= 9500 && x < width - 9500;
    // Pages count from 1, which keeps the index in range; page 7 has the colour of page 1 again.
    if (in_outer && !in_inner) return kFrames[static_cast<size_t>((m_settings.page - 1) % 6)];

    if (text_hit(m_title, 14 * kMm, 1200, row.title, x)) return {20, 40, 120};
    if (text_hit(m_info, 14 * kMm, 800, row.info, x)) return kBlack;
    if (text_hit(m_device, 14 * kMm, 800, row.device, x)) return {90, 90, 90};

    if (row.bars && x >= kLeft && x < kLeft + 8 * kBarWidth)
        return kBars[static_cast<size_t>((x - kLeft) / kBarWidth)];
    if (row.steps && x >= kLeft && x < kLeft + 11 * kStepWidth) {
        // Falls in eleven steps from white to black: step 0 is 255, step 5 is 127 and step 10 is
        // 0.
        const auto v = static_cast<unsigned char>(255 * (10 - (x - kLeft) / kStepWidth) / 10);
        return {v, v, v};
    }
    // The resolution ruler: line pairs of 2, 1, 0.5 and 0.25 mm, across and then along the page.
    if (row.pairs != 0 && x >= kLeft && x < kLeft + 4 * kPatchWidth) {
        const long patch = (x - kLeft) / kPatchWidth;
        const long period = 2000 >> patch;
        // The phase is measured from kLeft, not from the patch, yet each patch opens with a full
        // dark line because its start is a multiple of its own period.
        if (row.pairs == 1) return ((x - kLeft) % period) < period / 2 ? kBlack : kWhite;
        if (row.pairs == 3) return (row.pairs_ink >> patch) & 1 ? kBlack : kWhite;
        return kWhite;
    }
    // Red marks a front and blue a back, so the two sides can be told apart even where the page
    // number is the same.
    if (text_hit(m_big, 20 * kMm, 8 * kMm, row.big, x))
        return m_settings.side == Side::front ? Rgb{200, 30, 30} : Rgb{30, 90, 200};
    if (row.ramp && x >= kLeft && x < kLeft + 188 * kMm) {
        // t runs from 0 to 254 across the ramp while green runs the other way; blue depends only
        // on the page, so page 7 has 280 % 256 = 24.
        const auto t = static_cast<unsigned char>((x - kLeft) * 255 / (188 * kMm));
        return {t, static_cast<unsigned char>(255 - t),
                static_cast<unsigned char>((m_settings.page * 40) % 256)};
    }
    if (row.checker >= 0 && x >= kLeft && x < kLeft + 188 * kMm) {
        // Swaps black and white from one page to the next and between the two sides of a page. The
        // top left square is white on the front of page 1 and black on its back.
        const long shift = m_settings.page + (m_settings.side == Side::back ? 1 : 0);
        return ((x - kLeft) / (5 * kMm) + row.checker + shift) % 2 == 0 ? kBlack : kWhite;
    }
    return kWhite;
}

// Brightness is applied to each colour channel, before grey and lineart take their luminance, so
// all modes start from the same picture.
Rgb CPagePainter::shade(const RowKey& row, long x) const {
    const Rgb c = paint(row, x);
    return {m_levels[c.r], m_levels[c.g], m_levels[c.b]};
}

Rgb CPagePainter::color_at(int x, int y) const { return shade(row_key(y), x_um(x)); }

int CPagePainter::gray_at(int x, int y) const {
    const int v = luminance(color_at(x, y));
    // In lineart 1 means black. The comparison is strict, so a threshold of 0 leaves the page all
    // white, and at 255 pure white still stays white.
    if (m_settings.mode == Mode::lineart) return v < m_settings.threshold ? 1 : 0;
    return v;
}

void CPagePainter::render_line(int y, unsigned char* out) const { render_row(row_key(y), out); }

// The caller provides bytes_per_line bytes at out. The row's key is fixed for the whole line, so
// only x is worked out per pixel.
void CPagePainter::render_row(const RowKey& row, unsigned char* out) const {
    const int n = m_params.pixels_per_line;
    switch (m_settings.mode) {
    case Mode::color:
        for (int x = 0; x < n; ++x) {
            const Rgb c = shade(row, x_um(x));
            *out++ = c.r;
            *out++ = c.g;
            *out++ = c.b;
        }
        break;
    case Mode::gray:
        for (int x = 0; x < n; ++x)
            *out++ = static_cast<unsigned char>(luminance(shade(row, x_um(x))));
        break;
    case Mode::lineart:
        // The loop below only sets bits, so old contents must go first; this also leaves the spare
        // bits of the last byte at 0.
        for (int i = 0; i < m_params.bytes_per_line; ++i)
            out[i] = 0;
        // The leftmost pixel is the highest bit: pixel 10 is bit 0x20 of byte 1.
        for (int x = 0; x < n; ++x)
            if (luminance(shade(row, x_um(x))) < m_settings.threshold)
                out[x / 8] = static_cast<unsigned char>(out[x / 8] | (0x80 >> (x % 8)));
        break;
    }
}

CPageLines::CPageLines(const PageSettings& settings) : m_painter(settings) {
    const auto lines = static_cast<size_t>(std::max(m_painter.parameters().lines, 0));
    m_line_row.resize(lines);
    std::map<CPagePainter::RowKey, uint32_t> seen;
    for (size_t y = 0; y < lines; ++y) {
        const CPagePainter::RowKey key = m_painter.row_key(static_cast<int>(y));
        // The candidate index is the place the next new row will take in m_rows, so it is right
        // exactly when the key is new; for a known key the map returns the earlier index.
        const auto [it, fresh] = seen.try_emplace(key, static_cast<uint32_t>(m_rows.size()));
        // Pixels stay empty until line() first needs them, so building the object costs keys but
        // no painting.
        if (fresh) m_rows.push_back({key, {}});
        m_line_row[y] = it->second;
    }
}

const unsigned char* CPageLines::line(int y) {
    Row& row = m_rows[m_line_row[static_cast<size_t>(y)]];
    // Rendered on first use and not changed afterwards. Since m_rows no longer grows after the
    // constructor, pointers for several lines stay valid together, as CPageStream needs when it
    // gathers a record. y must be below the page's line count.
    if (row.pixels.empty()) {
        row.pixels.resize(static_cast<size_t>(m_painter.parameters().bytes_per_line));
        m_painter.render_row(row.key, row.pixels.data());
    }
    return row.pixels.data();
}

// Passing the previous result as h continues a hash, so data fed in pieces gives the same value as
// in one run; with n = 0, h comes back unchanged.
uint64_t fnv1a64(const void* data, size_t n, uint64_t h) {
    const auto* p = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < n; ++i) {
        h ^= p[i];
        h *= 0x100000001b3ull;
    }
    return h;
}

uint64_t page_checksum(const PageSettings& settings) {
    const CPagePainter painter(settings);
    const SANE_Parameters& p = painter.parameters();
    std::vector<unsigned char> line(static_cast<size_t>(p.bytes_per_line));
    uint64_t h = kFnvOffset;
    for (int y = 0; y < p.lines; ++y) {
        // Uses the painter directly, so the sum does not depend on the row sharing in CPageLines.
        // It covers pixel bytes only, not record headers, and a page without lines gives
        // kFnvOffset.
        painter.render_line(y, line.data());
        h = fnv1a64(line.data(), line.size(), h);
    }
    return h;
}

} // namespace sim
