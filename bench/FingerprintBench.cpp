// Fingerprints per second of generated 12-megapixel JPEGs, 4K PNGs and 12-megapixel HEIC files,
// on all cores, every picture decoded at full size. scripts/bench runs findimagedupes over the
// same files in the same run and prints the ratios.
//
//   FingerprintBench                 generates a small set in a temporary folder and times it
//   FingerprintBench --generate DIR  writes the full set (jpeg/, png/, heic/) into DIR
//   FingerprintBench --dir DIR       times the set in DIR: "<set> <images> <seconds>"

#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Imaging/ImageEncoder.h"
#include "Platform/System/Processors.h"
#include "Tessaly/Scan/SimilarImage/SimilarScanService.h"

namespace fs = std::filesystem;
using platform::ImageFormat;

namespace {

// Sums slow sine waves and a little pseudo-random noise per pixel. Everything derives from the
// seed, so the same size and seed give the same picture again.
platform::Bitmap photo(int w, int h, unsigned seed) {
    platform::Bitmap b;
    b.width = w;
    b.height = h;
    b.rgba.resize(b.pixelCount() * 4);
    std::uint32_t state = seed * 2654435761u + 7;
    // The remainders vary the wave counts in small steps: seed 7 gives fx = 1.3 + 2 * 0.4 = 2.1
    // and fy = 0.7 + 1 * 0.5 = 1.2.
    const double fx = 1.3 + seed % 5 * 0.4, fy = 0.7 + seed % 3 * 0.5;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            state = state * 1664525u + 1013904223u;
            // The top four bits give 0 to 15, so n runs from -8 to 7. The low bits of such a
            // generator repeat after short periods and would show as a pattern. One n serves all
            // three channels, so the noise changes brightness, not hue.
            const int n = static_cast<int>(state >> 28) - 8;
            const double u = double(x) / w, v = double(y) / h;
            const double c[3] = {
                128 + 100 * std::sin(fx * 6.28 * u + seed) * std::cos(fy * 3.1 * v),
                128 + 90 * std::cos(fy * 6.28 * v + seed * 0.5), 60 + 150 * u * v};
            std::uint8_t* p = &b.rgba[(std::size_t(y) * w + x) * 4];
            for (int k = 0; k < 3; ++k)
                p[k] = static_cast<std::uint8_t>(std::clamp(int(c[k]) + n, 0, 255));
            p[3] = 255;
        }
    return b;
}

void generate(const fs::path& dir, int jpegs, int pngs, int heics) {
    const struct {
        const char* sub;
        const char* ext;
        ImageFormat format;
        int count, w, h;
    } sets[] = {{"jpeg", "jpg", ImageFormat::JPEG, jpegs, 4000, 3000},
                {"png", "png", ImageFormat::PNG, pngs, 3840, 2160},
                {"heic", "heic", ImageFormat::HEIF, heics, 4000, 3000}};
    for (const auto& s : sets) {
        fs::create_directories(dir / s.sub);
        // The folder already exists here, so a format that cannot be encoded leaves it empty and
        // measure() prints no line for it.
        if (!platform::canEncode(s.format)) continue;
        for (int i = 0; i < s.count; ++i) {
            auto data = platform::encodeImage(photo(s.w, s.h, unsigned(i + 1)), s.format, 85);
            // A failed picture leaves a gap in the numbering; measure() counts the files it finds,
            // not the number asked for.
            if (!data) continue;
            std::ofstream(dir / s.sub / ("img" + std::to_string(i) + "." + s.ext), std::ios::binary)
                .write(reinterpret_cast<const char*>(data->data()), std::streamsize(data->size()));
        }
    }
}

void measure(const fs::path& dir) {
    const unsigned threads = static_cast<unsigned>(platform::availableProcessorCount());
    for (const char* set : {"jpeg", "png", "heic"}) {
        std::vector<std::string> files;
        if (fs::is_directory(dir / set))
            for (const auto& e : fs::directory_iterator(dir / set))
                files.push_back(e.path().string());
        // Directory order is unspecified; sorting hands the files out in the same order on each
        // run.
        std::sort(files.begin(), files.end());
        if (files.empty()) continue;
        {
            // Shared by the workers: next++ gives each index to exactly one thread, and each
            // thread stops at its first index past the end. With 8 files and 4 threads it finishes
            // at 12.
            std::atomic<std::size_t> next{0};
            std::atomic<int> failed{0};
            // Listing and sorting stay outside the timing; starting and joining the threads are
            // inside it.
            const auto start = std::chrono::steady_clock::now();
            std::vector<std::thread> pool;
            for (unsigned t = 0; t < threads; ++t)
                pool.emplace_back([&] {
                    for (std::size_t i; (i = next++) < files.size();)
                        if (!tessaly::SimilarScanService::getFingerprint(
                                platform::URL::fileURLWithPath(files[i]),
                                tessaly::SimilarScanService::AlgorithmEnum::DHA))
                            ++failed;
                });
            // The workers hold references to next, failed and files, so they must end before this
            // scope does, and before failed is read.
            for (auto& t : pool) t.join();
            const double seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            std::printf("%s %zu %.3f%s\n", set, files.size(), seconds,
                        failed ? " (some failed)" : "");
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--generate") {
        generate(argv[2], 32, 24, 8);
        return 0;
    }
    if (argc == 3 && std::string(argv[1]) == "--dir") {
        measure(argv[2]);
        return 0;
    }
    // The process id keeps runs at the same time from sharing, and then deleting, one folder.
    const fs::path tmp =
        fs::temp_directory_path() / ("fingerprint-bench-" + std::to_string(::getpid()));
    generate(tmp, 8, 8, 2);
    std::printf("set images seconds (all %zu cores)\n", platform::availableProcessorCount());
    measure(tmp);
    fs::remove_all(tmp);
    return 0;
}
