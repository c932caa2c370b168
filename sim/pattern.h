// The simulated scanner's test page: what every page of the simulator looks like, pixel by pixel.
// The simulator streams it and the end-to-end tests compute the same page to check what a front-end
// received, so this is the one description of a page's content.
#pragma once

#include <sane/sane.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sim {

enum class Mode { color, gray, lineart };
enum class Side { front, back };

// The largest sheet the feeder takes: US legal, 8.5 x 14 in.
inline constexpr SANE_Fixed kMaxWidth = SANE_FIX(215.9);
inline constexpr SANE_Fixed kMaxHeight = SANE_FIX(355.6);

// The cut of a Lineart page: a sample below it is black.
inline constexpr int kDefaultThreshold = 128;

// Everything that decides a page's bytes.
struct PageSettings {
    Mode mode = Mode::color;
    int resolution = 150;
    SANE_Fixed tl_x = 0;
    SANE_Fixed tl_y = 0;
    SANE_Fixed br_x = kMaxWidth;
    SANE_Fixed br_y = kMaxHeight;
    int brightness = 0; // percent, -100 to 100: added to every sample before grey; not in lineart
    int threshold = kDefaultThreshold; // lineart: a sample (0..255) below it is black
    int page = 1;                      // counts the sides served since the device was opened, from 1
    Side side = Side::front;
    std::string device; // printed on the page, so two scanners give different pages
};

// Pixels across a length of mm (SANE fixed point) at a resolution, rounded to the nearest pixel.
int pixels_for(SANE_Fixed length, int resolution);

// The frame that a page with these settings has: what GET_PARAMETERS reports and START streams.
SANE_Parameters parameters_for(const PageSettings& settings);

struct Rgb {
    unsigned char r, g, b;
    bool operator==(const Rgb&) const = default;
};

// Draws the page with these settings line by line. Every decision that depends on the line alone
// is taken once per line (its row key), so two lines with equal keys hold the same pixels.
class CPagePainter {
  public:
    explicit CPagePainter(PageSettings settings);

    const SANE_Parameters& parameters() const { return m_params; }
    // Writes line y (0 <= y < lines) in the page's mode: bytes_per_line bytes.
    void render_line(int y, unsigned char* out) const;
    // The colour of pixel (x, y) before conversion to grey or lineart.
    Rgb color_at(int x, int y) const;
    // The sample of pixel (x, y) as the mode sends it: grey value 0..255, or for lineart 1 for black.
    int gray_at(int x, int y) const;

    // What a line's pixels depend on besides x: the features the line crosses and where.
    struct RowKey {
        int top_across = -1; // the top ruler: a distance from the top edge that stands for the row
        long left_tick = 0;  // length of the left ruler's tick on this row (0: none)
        bool outer = false, inner = false;                // within the frame's outer and inner edge
        int title = -1, info = -1, device = -1, big = -1; // glyph row of each text, or -1
        bool bars = false, steps = false, ramp = false;
        int pairs = 0;     // line pairs: 0 none, 1 across the page, 2 the gap, 3 along the page
        int pairs_ink = 0; // along the page: bit p set when patch p is black on this row
        int checker = -1;  // row of the checkerboard's squares, or -1
        auto operator<=>(const RowKey&) const = default;
    };
    RowKey row_key(int y) const;
    // Writes a line with this key.
    void render_row(const RowKey& row, unsigned char* out) const;

  private:
    // The pixel as scanned: the drawing, then the brightness.
    Rgb shade(const RowKey& row, long x_um) const;
    Rgb paint(const RowKey& row, long x_um) const;
    long x_um(int x) const;
    long y_um(int y) const;

    PageSettings m_settings;
    SANE_Parameters m_params{};
    std::string m_title;
    std::string m_info;
    std::string m_device;
    std::string m_big;
    std::array<unsigned char, 256> m_levels{}; // each sample's value after the brightness
};

// A whole page ready to stream: each distinct line drawn once, when it is first asked for, the
// others shared with it. A test page repeats most of its lines, so this costs a small part of
// drawing every line, spread over the page rather than all before its first record.
class CPageLines {
  public:
    explicit CPageLines(const PageSettings& settings);
    const SANE_Parameters& parameters() const { return m_painter.parameters(); }
    // Line y (0 <= y < lines): bytes_per_line bytes.
    const unsigned char* line(int y);

  private:
    struct Row {
        CPagePainter::RowKey key;
        std::vector<unsigned char> pixels; // empty until first asked for
    };
    CPagePainter m_painter;
    std::vector<Row> m_rows;          // the distinct lines
    std::vector<uint32_t> m_line_row; // for each line, its entry in m_rows
};

// 64-bit FNV-1a, continued from h.
inline constexpr uint64_t kFnvOffset = 0xcbf29ce484222325ull;
uint64_t fnv1a64(const void* data, size_t n, uint64_t h = kFnvOffset);

// The checksum of all image bytes of a page, exactly as START streams them.
uint64_t page_checksum(const PageSettings& settings);

} // namespace sim
