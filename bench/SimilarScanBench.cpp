// The similar-image scan over generated photos with planted near copies.
//
//   SimilarScanBench                   a small set in a temporary folder: time and pairs found
//   SimilarScanBench --generate DIR N [natural]
//                                      N photos in DIR, half of them near copies of the other
//                                      half, one kind of copy in turn (re-saved as PNG, re-saved
//                                      as a JPEG of quality 60, resized to 60 %, a corner
//                                      edited, brightened 1.3x, cropped 3 % at each side), and
//                                      DIR/../pairs.txt listing "original copy kind" per line;
//                                      "natural" makes photos of natural statistics (a 1/f
//                                      spectrum, hard-edged shapes, grain) rather than smooth ones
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

// Makes synthetic photos from seeds, writes them with altered copies beside them, and can time the
// similar scan over such a set. main() picks the mode: generate() draws each original with photo()
// or naturalPhoto(), passes the bitmap through one of the altering functions and encodes the
// result with write(). runSmall() runs the scan over a folder filled this way and blocks until its
// finish callback fires, while generateLarge() only leaves big files on disk. Randomness comes
// from generators seeded by a picture's index, so the same arguments draw the same pixels.
struct Rng {
    std::uint32_t s;
    // Unsigned arithmetic wraps at 2^32, which serves as the modulus of this linear congruential
    // step.
    std::uint32_t next() { return s = s * 1664525u + 1013904223u; }
    // Drops the low 8 bits, the least random ones of such a generator, and divides the other 24 by
    // 2^24, so the result is at least 0 and below 1.
    double unit() { return (next() >> 8) / double(1 << 24); }
};

// A w x h bitmap, its pixels still to be written.
platform::Bitmap blank(int w, int h) {
    platform::Bitmap b;
    b.width = w;
    b.height = h;
    // Four bytes per pixel in the order R, G, B, A; width and height are set first because
    // pixelCount() depends on them.
    b.rgba.resize(b.pixelCount() * 4);
    return b;
}

// A gradient and a few soft ellipses, different for every seed.
platform::Bitmap photo(int w, int h, unsigned seed) {
    // The odd multiplier spreads neighbouring seeds over the 32-bit range and gives different
    // seeds different starting states.
    Rng rng{seed * 2654435761u + 11};
    platform::Bitmap b = blank(w, h);
    // Each draw advances the one generator, so adding, dropping or reordering a draw changes
    // everything drawn after it.
    const double gx = rng.unit() * 2 - 1, gy = rng.unit() * 2 - 1;
    double base[3], blob[6][6];
    for (double& c : base) c = 40 + rng.unit() * 170;
    // Per ellipse: centre x and y, the two radii, light or dark, and the channel it tints.
    for (auto& e : blob)
        for (double& v : e) v = rng.unit();
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // Positions are fractions of the picture, so a seed gives the same composition at
            // whatever size it is drawn.
            const double u = double(x) / w, v = double(y) / h;
            double c[3];
            for (int k = 0; k < 3; ++k) c[k] = base[k] + 60 * (gx * u + gy * v);
            for (const auto& e : blob) {
                const double dx = (u - e[0]) / (0.1 + 0.25 * e[2]),
                             dy = (v - e[1]) / (0.1 + 0.25 * e[3]);
                const double f = std::exp(-(dx * dx + dy * dy));
                const double shade = e[4] > 0.5 ? 120 : -120;
                // The factor 2.99 keeps the index within 0 to 2. The next channel, wrapping round,
                // gets half the shade: e[5] = 0.9 gives 2.69, so channel 2 takes it in full and
                // channel 0 takes half.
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

// Nearest-neighbour scaling, up or down: each target pixel copies one source pixel and nothing is
// blended.
platform::Bitmap resized(const platform::Bitmap& src, int w, int h) {
    platform::Bitmap b = blank(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // Multiplying before dividing keeps the integer precision, and x < w keeps sx below
            // src.width: from 400 to 240 wide, x = 239 reads column 398.
            const int sx = x * src.width / w, sy = y * src.height / h;
            std::copy_n(&src.rgba[(std::size_t(sy) * src.width + sx) * 4], 4,
                        &b.rgba[(std::size_t(y) * w + x) * 4]);
        }
    return b;
}

// A small bright patch in one corner.
platform::Bitmap edited(platform::Bitmap b) {
    // A tenth of each side, about 1 % of the area: 40 x 30 pixels at the top left of a 400 x 300
    // picture.
    for (int y = 0; y < b.height / 10; ++y)
        for (int x = 0; x < b.width / 10; ++x) {
            std::uint8_t* p = &b.rgba[(std::size_t(y) * b.width + x) * 4];
            // Saturates instead of wrapping: 220 becomes 255, where a plain byte addition would
            // give 24.
            for (int k = 0; k < 3; ++k) p[k] = static_cast<std::uint8_t>(std::min(255, p[k] + 60));
        }
    return b;
}

// Returns false when the encoder yields nothing, before the path is opened, so a failed encoding
// leaves no empty file.
bool write(const fs::path& path, const platform::Bitmap& b, ImageFormat format, int quality) {
    auto data = platform::encodeImage(b, format, quality);
    if (!data) return false;
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(data->data()), std::streamsize(data->size()));
    return true;
}

// Like a photograph: light from above, detail at every scale with power falling as 1/f (value
// noise summed over octaves), a few objects with hard edges, and sensor grain.
platform::Bitmap naturalPhoto(int w, int h, unsigned seed) {
    Rng rng{seed * 2246822519u + 7};
    constexpr int kOctaves = 6;
    // Grids of (3 << k) + 1 squared values per octave and channel.
    std::vector<std::vector<double>> grid[kOctaves];
    for (int k = 0; k < kOctaves; ++k) {
        // Grid sides run 4, 7, 13, 25, 49, 97: the number of cells across doubles with each
        // octave, and so does the fineness of the detail.
        const int n = (3 << k) + 1;
        for (int c = 0; c < 3; ++c) {
            std::vector<double> g(static_cast<std::size_t>(n) * n);
            for (double& v : g) v = rng.unit() * 2 - 1;
            grid[k].push_back(std::move(g));
        }
    }
    // Bilinear interpolation in the grid of octave k and channel c, at u and v given as fractions
    // of the picture.
    auto noise = [&](int k, int c, double u, double v) {
        const int n = (3 << k) + 1;
        const double x = u * (n - 1), y = v * (n - 1);
        // Stops at the last cell so that x0 + 1 stays inside the grid: for k = 0, u = 1 would give
        // x = 3, x0 = 2 and fx = 1, which reads the last column.
        const int x0 = std::min(int(x), n - 2), y0 = std::min(int(y), n - 2);
        const double fx = x - x0, fy = y - y0;
        const auto& g = grid[k][static_cast<std::size_t>(c)];
        auto at = [&](int i, int j) { return g[static_cast<std::size_t>(j) * n + i]; };
        return (at(x0, y0) * (1 - fx) + at(x0 + 1, y0) * fx) * (1 - fy) +
               (at(x0, y0 + 1) * (1 - fx) + at(x0 + 1, y0 + 1) * fx) * fy;
    };
    double sky[3], ground[3];
    for (int c = 0; c < 3; ++c) {
        sky[c] = 90 + rng.unit() * 140;
        ground[c] = 30 + rng.unit() * 120;
    }
    const double horizon = 0.3 + rng.unit() * 0.4;
    // Centre and half-extents are fractions of the picture; box chooses between a rectangle and an
    // ellipse of those extents.
    struct Shape {
        double x, y, rx, ry, colour[3];
        bool box;
    } shapes[5];
    for (auto& e : shapes) {
        e.x = rng.unit();
        e.y = rng.unit();
        e.rx = 0.04 + rng.unit() * 0.2;
        e.ry = 0.04 + rng.unit() * 0.2;
        e.box = rng.unit() > 0.5;
        for (double& c : e.colour) c = rng.unit() * 255;
    }
    platform::Bitmap b = blank(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const double u = double(x) / w, v = double(y) / h;
            // Sky turns to ground over an eighth of the height around the horizon: with horizon
            // 0.5, t is 0 down to v = 0.4375 and 1 from v = 0.5625.
            const double t = std::clamp((v - horizon) * 8 + 0.5, 0.0, 1.0);
            double c[3];
            for (int k = 0; k < 3; ++k) c[k] = sky[k] * (1 - t) + ground[k] * t;
            for (const auto& e : shapes) {
                const double dx = (u - e.x) / e.rx, dy = (v - e.y) / e.ry;
                const bool inside =
                    e.box ? std::abs(dx) < 1 && std::abs(dy) < 1 : dx * dx + dy * dy < 1;
                // Replaces the colour rather than blending it, which keeps the edge hard; a later
                // shape covers an earlier one. The factor falls from 1 at the top of the picture
                // towards 0.8 at the bottom.
                if (inside)
                    for (int k = 0; k < 3; ++k) c[k] = e.colour[k] * (0.8 + 0.2 * (1 - v));
            }
            // Detail shared by the channels (luminance) and a little of each channel's own.
            for (int o = 0; o < kOctaves; ++o) {
                // The amplitude halves as the grid gets twice as fine: 70, 35, 17.5 and so on down
                // to about 2.2.
                const double amplitude = 70.0 / (1 << o);
                // Channel 0's grid doubles as the shared one, so for k = 0 the two terms add up to
                // the full noise value.
                const double shared = noise(o, 0, u, v);
                for (int k = 0; k < 3; ++k)
                    c[k] += amplitude * (0.8 * shared + 0.2 * noise(o, k, u, v));
            }
            std::uint8_t* p = &b.rgba[(std::size_t(y) * w + x) * 4];
            // One value from -4 to 3 for the whole pixel, so the grain changes brightness; photo()
            // draws one per channel instead.
            const int grain = int(rng.next() >> 29) - 4;
            for (int k = 0; k < 3; ++k)
                p[k] = static_cast<std::uint8_t>(std::clamp(int(c[k]) + grain, 0, 255));
            p[3] = 255;
        }
    return b;
}

platform::Bitmap brightened(platform::Bitmap b, double factor) {
    // Every fourth byte is alpha and stays as it is. The cap comes before the cast: 200 * 1.3 =
    // 260 is stored as 255.
    for (std::size_t i = 0; i < b.rgba.size(); ++i)
        if (i % 4 != 3) b.rgba[i] = static_cast<std::uint8_t>(std::min(255.0, b.rgba[i] * factor));
    return b;
}

// The middle, without `fraction` of the width and height at each side.
platform::Bitmap cropped(const platform::Bitmap& src, double fraction) {
    // The margins are cut to whole pixels and taken off both sides: 3 % of 400 x 300 is 12 and 9,
    // which leaves 376 x 282. The fraction must stay below one half.
    const int dx = int(src.width * fraction), dy = int(src.height * fraction);
    platform::Bitmap b = blank(src.width - 2 * dx, src.height - 2 * dy);
    for (int y = 0; y < b.height; ++y)
        std::copy_n(&src.rgba[(std::size_t(y + dy) * src.width + dx) * 4], std::size_t(b.width) * 4,
                    &b.rgba[std::size_t(y) * b.width * 4]);
    return b;
}

// One original with its altered copy; kind is the label that ends the pair's line in pairs.txt.
struct Planted {
    std::string original, copy, kind;
};

// N photos: N / 2 originals and a copy of each, the kinds of copy in turn.
std::vector<Planted> generate(const fs::path& dir, int count, int w, int h, bool natural = false) {
    fs::create_directories(dir);
    std::vector<Planted> pairs;
    // An odd count rounds down: 7 gives 3 originals and 3 copies.
    for (int i = 0; i < count / 2; ++i) {
        const auto b = natural ? naturalPhoto(w, h, unsigned(i + 1)) : photo(w, h, unsigned(i + 1));
        const std::string stem = (dir / ("p" + std::to_string(i))).string();
        const std::string original = stem + ".jpg";
        write(original, b, ImageFormat::JPEG, 90);
        Planted p{original, "", ""};
        // The index alone decides the kind, so i = 8 gives a resized copy. Each copy is made from
        // the bitmap in memory, not from the JPEG just written, and so does not carry that file's
        // compression losses.
        switch (i % 6) {
            case 0:
                p = {original, stem + "-reencoded.png", "png"};
                write(p.copy, b, ImageFormat::PNG, 100);
                break;
            case 1:
                p = {original, stem + "-q60.jpg", "q60"};
                write(p.copy, b, ImageFormat::JPEG, 60);
                break;
            case 2:
                p = {original, stem + "-small.jpg", "resized"};
                write(p.copy, resized(b, w * 3 / 5, h * 3 / 5), ImageFormat::JPEG, 85);
                break;
            case 3:
                p = {original, stem + "-edited.jpg", "edited"};
                write(p.copy, edited(b), ImageFormat::JPEG, 80);
                break;
            case 4:
                p = {original, stem + "-bright.jpg", "bright"};
                write(p.copy, brightened(b, 1.3), ImageFormat::JPEG, 90);
                break;
            default:
                p = {original, stem + "-crop.jpg", "crop3"};
                write(p.copy, cropped(b, 0.03), ImageFormat::JPEG, 90);
                break;
        }
        pairs.push_back(std::move(p));
    }
    return pairs;
}

int runSmall() {
    // The process id keeps runs going on at the same time out of each other's folders.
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
    std::mutex m;  // guards finished (with cv)
    std::condition_variable cv;
    bool finished = false;
    // Started after the photos are written, so the time covers the scan and not their making.
    const auto start = std::chrono::steady_clock::now();
    // The finish callback refers to locals of this function, so the function must not return
    // before the callback has run; the wait below sees to that.
    tessaly::SimilarScanService::scanProCommonSimilar(
        {platform::URL::fileURLWithPath(tmp.string(), true)}, feature, 3,
        std::make_shared<tessaly::CategoryInformation>(
            0, 0, "All", platform::Image(), 0, "", 1, std::vector<platform::URL>{},
            std::vector<std::shared_ptr<tessaly::FileInformation>>{}, feature, std::any(), 0,
            false),
        nullptr, nullptr, nullptr,
        [&](const auto&, platform::Int64) {
            // Setting the flag and notifying under the lock means the waiter can neither miss the
            // change nor wake and destroy cv during the notify.
            std::lock_guard<std::mutex> lock(m);
            finished = true;
            cv.notify_all();
        },
        dispatch, nullptr, platform::QoSClass::Default);
    std::unique_lock<std::mutex> lock(m);
    // The predicate also covers a scan that finishes before this line is reached: the wait then
    // returns at once.
    cv.wait(lock, [&] { return finished; });
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Both counts come from generate(), not from the scan's result.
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
    // hardware_concurrency() may return 0 when the number is unknown; the clamp then still starts
    // one thread.
    for (unsigned t = 0; t < std::clamp(std::thread::hardware_concurrency(), 1u, 4u); ++t)
        threads.emplace_back([&] {
            // The atomic increment hands each index to exactly one thread, and a thread stops at
            // the first index that reaches count.
            for (int i; (i = next++) < count;) {
                // Both sides grow by 8, so each source pixel becomes an 8 x 8 block. Seeds from
                // 10000 up keep these pictures apart from the low seeds generate() uses.
                const auto big = resized(photo(750, 500, unsigned(10000 + i)), 6000, 4000);
                const auto path = dir / ("large" + std::to_string(i) + ".jpg");
                if (!progressive) {
                    write(path, big, ImageFormat::JPEG, 90);
                    continue;
                }
                // The second flag follows the index, not the thread, so which file gets which
                // setting is the same on every run.
                auto data = platform::encodeJPEG(big, 90, {true, i % 2 == 0});
                if (data)
                    std::ofstream(path, std::ios::binary)
                        .write(reinterpret_cast<const char*>(data->data()),
                               std::streamsize(data->size()));
            }
        });
    // The threads use next, dir and count by reference, so they must end before this function
    // returns.
    for (auto& t : threads) t.join();
    return 0;
}

// Arguments that match no mode exactly, a wrong number of them included, fall through to the small
// benchmark. A count that is not a number makes std::stoi throw.
int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--generate-large")
        return generateLarge(argv[2], std::stoi(argv[3]), false);
    if (argc == 4 && std::string(argv[1]) == "--generate-progressive")
        return generateLarge(argv[2], std::stoi(argv[3]), true);
    if ((argc == 4 || argc == 5) && std::string(argv[1]) == "--generate") {
        const fs::path dir = argv[2];
        const bool natural = argc == 5 && std::string(argv[4]) == "natural";
        const auto pairs = generate(dir, std::stoi(argv[3]), 800, 600, natural);
        // The list goes beside the folder, not into it, so a scan of the folder meets only
        // pictures: "out/set" gives "out/pairs.txt", and a bare "set" puts it in the current
        // directory.
        std::ofstream list(dir.parent_path() / "pairs.txt");
        for (const auto& p : pairs) list << p.original << " " << p.copy << " " << p.kind << "\n";
        return 0;
    }
    return runSmall();
}
