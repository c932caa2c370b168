#include "sim/pattern.h"

#include <array>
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

// Whether (x, y) falls on an inked cell of text set at (ox, oy) with cells of px micrometres.
bool text_hit(const std::string& text, long ox, long oy, long px, long x, long y) {
    if (x < ox || y < oy || y >= oy + 7 * px) return false;
    const long col = (x - ox) / px;
    const auto index = static_cast<size_t>(col / 6);
    const long cx = col % 6;
    if (index >= text.size() || cx == 5) return false;
    const Glyph* g = glyph_of(text[index]);
    if (g == nullptr) return false;
    const auto row = static_cast<size_t>((y - oy) / px);
    return ((g->rows[row] >> (4 - cx)) & 1) != 0;
}

// Ruler ticks along one edge: every mm, longer every 5 and 10 mm.
bool tick_hit(long along, long across) {
    const long k = along / kMm;
    if (along % kMm >= 300) return false;
    const long len = k % 10 == 0 ? 6 * kMm : k % 5 == 0 ? 4 * kMm : 2 * kMm;
    return across < len;
}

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

int luminance(Rgb c) { return (299 * c.r + 587 * c.g + 114 * c.b + 500) / 1000; }

} // namespace

int pixels_for(SANE_Fixed length, int resolution) {
    if (length <= 0 || resolution <= 0) return 0;
    // length / 65536 mm * resolution / 25.4 mm, rounded to nearest
    const int64_t den = 254LL * 65536;
    return static_cast<int>((static_cast<int64_t>(length) * resolution * 10 + den / 2) / den);
}

SANE_Parameters parameters_for(const PageSettings& settings) {
    SANE_Parameters p{};
    p.last_frame = SANE_TRUE;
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
        p.bytes_per_line = (p.pixels_per_line + 7) / 8;
        break;
    }
    return p;
}

CPagePainter::CPagePainter(PageSettings settings)
    : m_spec(std::move(settings)), m_params(parameters_for(m_spec)) {
    m_title = "MQ-4410 TEST PAGE";
    m_info = "PAGE " + std::to_string(m_spec.page) + (m_spec.side == Side::front ? " FRONT " : " BACK ") +
             std::to_string(m_spec.resolution) + " DPI " + mode_word(m_spec.mode);
    std::string dev = m_spec.device;
    if (dev.rfind("libusb:", 0) == 0) dev.erase(0, 7);
    m_device = "DEVICE " + dev;
    m_big = std::to_string(m_spec.page);
}

long CPagePainter::x_um(int x) const {
    return fixed_to_um(m_spec.tl_x) + (2L * x + 1) * 25400 / (2L * m_spec.resolution);
}

long CPagePainter::y_um(int y) const {
    return fixed_to_um(m_spec.tl_y) + (2L * y + 1) * 25400 / (2L * m_spec.resolution);
}

Rgb CPagePainter::paint(long x, long y) const {
    const long width = fixed_to_um(kMaxWidth);
    const long height = fixed_to_um(kMaxHeight);

    if (y < 6 * kMm && tick_hit(x, y)) return kBlack;
    if (x < 6 * kMm && tick_hit(y, x)) return kBlack;

    // A frame whose colour changes from page to page.
    const bool in_outer = x >= 8 * kMm && x < width - 8 * kMm && y >= 8 * kMm && y < height - 8 * kMm;
    const bool in_inner = x >= 9500 && x < width - 9500 && y >= 9500 && y < height - 9500;
    if (in_outer && !in_inner) return kFrames[static_cast<size_t>((m_spec.page - 1) % 6)];

    if (text_hit(m_title, 14 * kMm, 12 * kMm, 1200, x, y)) return {20, 40, 120};
    if (text_hit(m_info, 14 * kMm, 24 * kMm, 800, x, y)) return kBlack;
    if (text_hit(m_device, 14 * kMm, 32 * kMm, 800, x, y)) return {90, 90, 90};

    const long left = 14 * kMm;
    if (x >= left && y >= 44 * kMm && y < 84 * kMm && x < left + 8 * 23500)
        return kBars[static_cast<size_t>((x - left) / 23500)];
    if (x >= left && y >= 88 * kMm && y < 112 * kMm && x < left + 11 * 17000) {
        const auto v = static_cast<unsigned char>(255 * (10 - (x - left) / 17000) / 10);
        return {v, v, v};
    }
    // The resolution ruler: line pairs of 2, 1, 0.5 and 0.25 mm, across and then along the page.
    if (x >= left && x < left + 4 * 45000 && y >= 118 * kMm && y < 182 * kMm) {
        const long patch = (x - left) / 45000;
        const long period = 2000 >> patch;
        if (y < 148 * kMm) return ((x - left) % period) < period / 2 ? kBlack : kWhite;
        if (y >= 152 * kMm) return ((y - 152 * kMm) % period) < period / 2 ? kBlack : kWhite;
        return kWhite;
    }
    if (text_hit(m_big, 20 * kMm, 194 * kMm, 8 * kMm, x, y))
        return m_spec.side == Side::front ? Rgb{200, 30, 30} : Rgb{30, 90, 200};
    if (x >= left && x < left + 188 * kMm && y >= 266 * kMm && y < 296 * kMm) {
        const auto t = static_cast<unsigned char>((x - left) * 255 / (188 * kMm));
        return {t, static_cast<unsigned char>(255 - t), static_cast<unsigned char>((m_spec.page * 40) % 256)};
    }
    if (x >= left && x < left + 188 * kMm && y >= 300 * kMm && y < 340 * kMm) {
        const long shift = m_spec.page + (m_spec.side == Side::back ? 1 : 0);
        return ((x - left) / (5 * kMm) + (y - 300 * kMm) / (5 * kMm) + shift) % 2 == 0 ? kBlack : kWhite;
    }
    return kWhite;
}

Rgb CPagePainter::color_at(int x, int y) const { return paint(x_um(x), y_um(y)); }

int CPagePainter::gray_at(int x, int y) const {
    const int v = luminance(color_at(x, y));
    if (m_spec.mode == Mode::lineart) return v < 128 ? 1 : 0;
    return v;
}

void CPagePainter::render_line(int y, unsigned char* out) const {
    const int n = m_params.pixels_per_line;
    const long yu = y_um(y);
    switch (m_spec.mode) {
    case Mode::color:
        for (int x = 0; x < n; ++x) {
            const Rgb c = paint(x_um(x), yu);
            *out++ = c.r;
            *out++ = c.g;
            *out++ = c.b;
        }
        break;
    case Mode::gray:
        for (int x = 0; x < n; ++x)
            *out++ = static_cast<unsigned char>(luminance(paint(x_um(x), yu)));
        break;
    case Mode::lineart:
        for (int i = 0; i < m_params.bytes_per_line; ++i)
            out[i] = 0;
        for (int x = 0; x < n; ++x)
            if (luminance(paint(x_um(x), yu)) < 128)
                out[x / 8] = static_cast<unsigned char>(out[x / 8] | (0x80 >> (x % 8)));
        break;
    }
}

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
        painter.render_line(y, line.data());
        h = fnv1a64(line.data(), line.size(), h);
    }
    return h;
}

} // namespace sim
