// The similar-image scan over generated photos with planted near copies.
//
//   SimilarScanBench                   a small set in a temporary folder: time and pairs found
//   SimilarScanBench --generate DIR N  N photos in DIR, half of them near copies of the other
//                                      half (re-encoded, resized or slightly edited), and
//                                      DIR/../pairs.txt listing "original copy" per line
//   SimilarScanBench --generate-large DIR N
//                                      N distinct 24-megapixel JPEGs in DIR
//   SimilarScanBench --generate-progressive DIR N
//                                      the same as progressive JPEGs, alternately with full
//                                      and halved chroma
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Corvane/SerialGCDService.h"
#include "Platform/Imaging/ImageEncoder.h"
#include "Tessaly/Model/CategoryInformation.h"
#include "Tessaly/Model/FeatureInformation.h"
#include "Tessaly/Model/FileInformation.h"
#include "Tessaly/Model/ModuleInformation.h"
#include "Tessaly/Scan/SimilarImage/SimilarScanService.h"

namespace fs = std::filesystem;
using platform::ImageFormat;

namespace {

struct Rng {
    std::uint32_t s;
    std::uint32_t next() { return s = s * 1664525u + 1013904223u; }
    double unit() { return (next() >> 8) / double(1 << 24); }
};

// A gradient and a few soft ellipses, different for every seed.
platform::Bitmap photo(int w, int h, unsigned seed) {
    Rng rng{seed * 2654435761u + 11};
    platform::Bitmap b;
    b.width = w;
    b.height = h;
    b.rgba.resize(b.pixelCount() * 4);
    const double gx = rng.unit() * 2 - 1, gy = rng.unit() * 2 - 1;
    double base[3], blob[6][6];
    for (double& c : base) c = 40 + rng.unit() * 170;
    for (auto& e : blob)
        for (double& v : e) v = rng.unit();
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const double u = double(x) / w, v = double(y) / h;
            double c[3];
            for (int k = 0; k < 3; ++k) c[k] = base[k] + 60 * (gx * u + gy * v);
            for (const auto& e : blob) {
                const double dx = (u - e[0]) / (0.1 + 0.25 * e[2]),
                             dy = (v - e[1]) / (0.1 + 0.25 * e[3]);
                const double f = std::exp(-(dx * dx + dy * dy));
                const double shade = e[4] > 0.5 ? 120 : -120;
                c[int(e[5] * 2.99)] += shade * f;
                c[(int(e[5] * 2.99) + 1) % 3] += shade * 0.5 * f;
            }
            std::uint8_t* p = &b.rgba[(std::size_t(y) * w + x) * 4];
            for (int k = 0; k < 3; ++k)
                p[k] = static_cast<std::uint8_t>(
                    std::clamp(int(c[k]) + int(rng.next() >> 29) - 4, 0, 255));
            p[3] = 255;
        }
    return b;
}

platform::Bitmap resized(const platform::Bitmap& src, int w, int h) {
    platform::Bitmap b;
    b.width = w;
    b.height = h;
    b.rgba.resize(b.pixelCount() * 4);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const int sx = x * src.width / w, sy = y * src.height / h;
            std::copy_n(&src.rgba[(std::size_t(sy) * src.width + sx) * 4], 4,
                        &b.rgba[(std::size_t(y) * w + x) * 4]);
        }
    return b;
}

// A small bright patch in one corner.
platform::Bitmap edited(platform::Bitmap b) {
    for (int y = 0; y < b.height / 10; ++y)
        for (int x = 0; x < b.width / 10; ++x) {
            std::uint8_t* p = &b.rgba[(std::size_t(y) * b.width + x) * 4];
            for (int k = 0; k < 3; ++k) p[k] = static_cast<std::uint8_t>(std::min(255, p[k] + 60));
        }
    return b;
}

bool write(const fs::path& path, const platform::Bitmap& b, ImageFormat format, int quality) {
    auto data = platform::encodeImage(b, format, quality);
    if (!data) return false;
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(data->data()), std::streamsize(data->size()));
    return true;
}

// Pairs: (original, copy) paths.
std::vector<std::pair<std::string, std::string>> generate(const fs::path& dir, int count, int w,
                                                          int h) {
    fs::create_directories(dir);
    std::vector<std::pair<std::string, std::string>> pairs;
    for (int i = 0; i < count / 2; ++i) {
        const auto b = photo(w, h, unsigned(i + 1));
        const std::string original = (dir / ("p" + std::to_string(i) + ".jpg")).string();
        write(original, b, ImageFormat::JPEG, 90);
        std::string copy;
        switch (i % 3) {
            case 0:  // re-encoded
                copy = (dir / ("p" + std::to_string(i) + "-reencoded.png")).string();
                write(copy, b, ImageFormat::PNG, 100);
                break;
            case 1:  // resized
                copy = (dir / ("p" + std::to_string(i) + "-small.jpg")).string();
                write(copy, resized(b, w * 3 / 5, h * 3 / 5), ImageFormat::JPEG, 85);
                break;
            default:  // slightly edited
                copy = (dir / ("p" + std::to_string(i) + "-edited.jpg")).string();
                write(copy, edited(b), ImageFormat::JPEG, 80);
                break;
        }
        pairs.emplace_back(original, copy);
    }
    return pairs;
}

int runSmall() {
    const fs::path tmp =
        fs::temp_directory_path() / ("similar-bench-" + std::to_string(::getpid()));
    const auto pairs = generate(tmp, 200, 400, 300);
    auto module = std::make_shared<tessaly::ModuleInformation>(
        0, "M", "M", platform::Image(), "", "1",
        std::vector<std::shared_ptr<tessaly::FeatureInformation>>{});
    auto feature = std::make_shared<tessaly::FeatureInformation>(
        9, 1, platform::Image(), "Similar", "",
        std::vector<std::shared_ptr<tessaly::CategoryInformation>>{}, module, std::any());
    auto dispatch = std::make_shared<platform::SerialGCDService>(platform::GCDQOS::DEFAULT);
    std::mutex m;
    std::condition_variable cv;
    bool finished = false;
    const auto start = std::chrono::steady_clock::now();
    tessaly::SimilarScanService::scanProCommonSimilar(
        {platform::URL::fileURLWithPath(tmp.string(), true)}, feature, 3,
        std::make_shared<tessaly::CategoryInformation>(
            0, 0, "All", platform::Image(), 0, "", 1, std::vector<platform::URL>{},
            std::vector<std::shared_ptr<tessaly::FileInformation>>{}, feature, std::any(), 0,
            false),
        nullptr, nullptr, nullptr,
        [&](const auto&, platform::Int64) {
            std::lock_guard<std::mutex> lock(m);
            finished = true;
            cv.notify_all();
        },
        dispatch, nullptr, platform::QoSClass::Default);
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return finished; });
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("  %zu photos, %zu planted pairs: %.2f s\n", pairs.size() * 2, pairs.size(),
                seconds);
    fs::remove_all(tmp);
    return 0;
}

}  // namespace

// N distinct 6000 x 4000 JPEGs (24 megapixels), made on up to four cores: each a small photo
// stretched up, so that making them takes seconds rather than minutes.
int generateLarge(const fs::path& dir, int count, bool progressive) {
    fs::create_directories(dir);
    std::atomic<int> next{0};
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < std::clamp(std::thread::hardware_concurrency(), 1u, 4u); ++t)
        threads.emplace_back([&] {
            for (int i; (i = next++) < count;) {
                const auto big = resized(photo(750, 500, unsigned(10000 + i)), 6000, 4000);
                const auto path = dir / ("large" + std::to_string(i) + ".jpg");
                if (!progressive) {
                    write(path, big, ImageFormat::JPEG, 90);
                    continue;
                }
                auto data = platform::encodeJPEG(big, 90, {true, i % 2 == 0});
                if (data)
                    std::ofstream(path, std::ios::binary)
                        .write(reinterpret_cast<const char*>(data->data()),
                               std::streamsize(data->size()));
            }
        });
    for (auto& t : threads) t.join();
    return 0;
}

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--generate-large")
        return generateLarge(argv[2], std::stoi(argv[3]), false);
    if (argc == 4 && std::string(argv[1]) == "--generate-progressive")
        return generateLarge(argv[2], std::stoi(argv[3]), true);
    if (argc == 4 && std::string(argv[1]) == "--generate") {
        const fs::path dir = argv[2];
        const auto pairs = generate(dir, std::stoi(argv[3]), 800, 600);
        std::ofstream list(dir.parent_path() / "pairs.txt");
        for (const auto& [a, b] : pairs) list << a << " " << b << "\n";
        return 0;
    }
    return runSmall();
}
