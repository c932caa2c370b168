// The main of the fuzz targets when they are not built for libFuzzer: replays the inputs given
// (files, or folders of them) and, with --generate N, N mutations of them as well. Under g++ the
// suite runs this; the coverage build replays the fuzzing corpus with it.
#include "codec/wire.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

using Input = std::vector<uint8_t>;

void Load(const std::filesystem::path& path, std::vector<Input>& out) {
    if (std::filesystem::is_directory(path)) {
        std::vector<std::filesystem::path> files;
        for (const auto& entry : std::filesystem::directory_iterator(path))
            if (entry.is_regular_file()) files.push_back(entry.path());
        std::sort(files.begin(), files.end());
        for (const auto& f : files)
            Load(f, out);
        return;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        std::exit(2);
    }
    out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Truncations, bit flips, random bytes, boundary words over a word's place, and dropped bytes.
Input Mutate(const Input& seed, std::mt19937& rng) {
    Input s = seed;
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits && !s.empty(); ++e) {
        const size_t at = rng() % s.size();
        switch (rng() % 5) {
        case 0: s.resize(at); break;
        case 1: s[at] = static_cast<uint8_t>(s[at] ^ (1u << (rng() % 8))); break;
        case 2: s[at] = static_cast<uint8_t>(rng()); break;
        case 3: {
            static const int32_t words[] = {-1, 0, 1, 4096, 4097, 0x7fffffff, -2147483647 - 1, 65536};
            unsigned char b[4];
            wire::putWord(b, words[rng() % std::size(words)]);
            const size_t pos = at & ~size_t{3};
            for (size_t k = 0; k < 4 && pos + k < s.size(); ++k)
                s[pos + k] = b[k];
            break;
        }
        default: s.erase(s.begin() + static_cast<long>(at)); break;
        }
    }
    return s;
}

} // namespace

int main(int argc, char** argv) {
    long runs = 0;
    int first = 1;
    if (argc >= 3 && std::strcmp(argv[1], "--generate") == 0) {
        runs = std::strtol(argv[2], nullptr, 10);
        first = 3;
    }
    std::vector<Input> inputs;
    for (int i = first; i < argc; ++i)
        Load(argv[i], inputs);
    if (inputs.empty()) {
        std::fprintf(stderr, "usage: %s [--generate N] INPUT|FOLDER...\n", argv[0]);
        return 2;
    }
    for (const Input& input : inputs)
        LLVMFuzzerTestOneInput(input.data(), input.size());
    std::mt19937 rng(12345);
    for (long i = 0; i < runs; ++i) {
        const Input input = Mutate(inputs[static_cast<size_t>(i) % inputs.size()], rng);
        LLVMFuzzerTestOneInput(input.data(), input.size());
    }
    std::printf("%zu inputs and %ld mutations survived\n", inputs.size(), runs);
    return 0;
}
